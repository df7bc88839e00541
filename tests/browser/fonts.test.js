import { test, assert } from './lib/harness.js';

// The faces a style sheet declares, read from its rules.
function declaredFaces(sheet) {
  return [...sheet.cssRules].filter((rule) => rule instanceof CSSFontFaceRule).map((rule) => ({
    family: rule.style.getPropertyValue('font-family').replace(/"/g, ''),
    weight: rule.style.getPropertyValue('font-weight'),
    display: rule.style.getPropertyValue('font-display'),
    src: rule.style.getPropertyValue('src'),
  }));
}

test('fonts.css declares both built-in families, one WOFF2 source per face, shown only when loaded', async () => {
  const css = await (await fetch('/fonts/fonts.css')).text();
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(css);
  const faces = declaredFaces(sheet);
  const count = (family) => faces.filter((face) => face.family === family).length;
  assert.equal(count('Pellori Serif'), 108);
  assert.equal(count('Pellori Kai'), 115);
  assert.equal(faces.length, 223);
  for (const face of faces) {
    assert.equal(face.display, 'block', face.src);
    assert.equal(face.weight, face.family === 'Pellori Serif' ? '700' : '400', face.src);
    assert.match(face.src, /^url\("?(serif-700|kai-400)-(\d+|x[0-9a-f]{8})\.woff2"?\) format\("woff2"\)$/);
  }
  for (const licence of ['serif-OFL.txt', 'kai-OFL.txt']) {
    assert.match(await (await fetch(`/fonts/${licence}`)).text(), /SIL Open Font License, Version 1\.1/);
  }
});

test('every face of fonts.css loads in a document shown from a blob address', async () => {
  const html = `<!doctype html><style>@import url("${location.origin}/fonts/fonts.css");</style><body>字</body>`;
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-same-origin';
  const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  frame.src = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
  document.body.append(frame);
  try {
    await loaded;
    const faces = [...frame.contentDocument.fonts];
    assert.equal(faces.length, 223);
    const results = await Promise.all(faces.map((face) => face.load().then(() => face.status, (error) => `${face.family}: ${error}`)));
    const failed = results.filter((status) => status !== 'loaded');
    assert.deepEqual(failed, []);
  } finally {
    URL.revokeObjectURL(frame.src);
    frame.remove();
  }
});
