// Times opening a 30 MB illustrated FictionBook to its first page in the real
// engine (makeBook, the book view, the first page shown and reported),
// against one decode and one DOMParser parse of the same bytes. Building the
// first section and showing it should add little to reading the document
// once: the floor is 2.5×. Both sides run in turns; it prints the medians of
// wall time and, beside them, of the main thread's processor time.
//
// usage: node bench/fb2-open.mjs --binary build-test/shell/pellori   (a test build)

import { cpuLine, inPage, openToFirstPage, paired, ratioLine, withEngine } from './lib/engine.mjs';

await withEngine(async (app, mainThread) => {
  // 300 chapters of about 20 KB of text, each with one of 160 pictures of
  // about 110 KB, stored as Base64 broken into lines as converters write it.
  const size = await inPage(app, async () => {
    const { chineseText, paragraphs } = await import('/tests/fixtures/synthetic-book.js');
    const { randomBytes } = await import('/tests/fixtures/random.js');
    const canvas = new OffscreenCanvas(600, 800);
    canvas.getContext('2d').fillRect(0, 0, 300, 400);
    const png = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
    const base64 = bytes => {
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(binary).replace(/.{76}/g, '$&\n');
    };
    const binaries = Array.from({ length: 160 }, (_, i) => {
      // Bytes after the end of a PNG are ignored by decoders.
      const picture = new Uint8Array(110000);
      picture.set(png);
      picture.set(randomBytes(picture.length - png.length, i + 1), png.length);
      return `<binary id="p${i}.png" content-type="image/png">\n${base64(picture)}\n</binary>`;
    });
    const sections = Array.from({ length: 300 }, (_, i) => `<section><title><p>第${i + 1}章</p></title>
      <image l:href="#p${i % 160}.png"/>${paragraphs(chineseText(60, i + 1))}</section>`);
    const text = `<?xml version="1.0" encoding="utf-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">
<description><title-info><author><first-name>以安</first-name><last-name>周</last-name></author><book-title>插圖長篇</book-title>
<lang>zh</lang><coverpage><image l:href="#p0.png"/></coverpage></title-info></description>
<body>${sections.join('\n')}</body>${binaries.join('\n')}</FictionBook>`;
    window.__fb2 = new File([new TextEncoder().encode(text)], 'bench.fb2');
    return window.__fb2.size;
  });
  const parseOnce = () => inPage(app, async () => {
    const start = performance.now();
    const bytes = new Uint8Array(await window.__fb2.arrayBuffer());
    const doc = new DOMParser().parseFromString(new TextDecoder().decode(bytes), 'application/xml');
    const end = performance.now();
    if (!doc.documentElement.childElementCount) throw new Error('nothing parsed');
    return [performance.timeOrigin + start, performance.timeOrigin + end];
  });
  const opening = await paired(5, () => openToFirstPage(app, '__fb2', 1100, 760), parseOnce, mainThread);
  const [opened, parsed] = opening.wall;
  console.log(ratioLine(`${(size / 1e6).toFixed(0)} MB: open to the first page`, opened, parsed, 'decode and parse', 2.5));
  console.log(cpuLine(opening.cpu, 'decode and parse'));
});
