// Times the paginator inside the real engine against the bare engine doing the
// same layout work, and prints each ratio to its floor:
//   - a page turn without animation (next() → relocate) at the first, middle
//     and last page of a 1 MB section, against one scroll write plus a forced
//     layout; the CFI share of each turn is reported apart;
//   - a section load (goTo → relocate) of 100 KB and 1 MB, against the same
//     document laid out in a bare frame with the same column rules (floor 2×);
//   - a resize and a font-size change → anchored relocate, against a bare
//     re-layout; also against a bare frame with the glyph line-box rule (lines
//     as tall as their glyphs) on every line, which alone costs the engine a
//     slower line layout and which the paginator spares paragraphs of bare text;
//   - during a one-second window drag over the 100 KB section, re-layouts per frame.
//
// usage: node bench/paginator.mjs --binary build-test/shell/pellori   (a test build)

import { benchOptions, withApp } from './lib/app.mjs';

const options = benchOptions();

// Runs in the page, which keeps the figures in window.__bench when done.
function startMeasuring() {
async function measure() {
  const note = text => window.__benchLog.push(`${Math.round(performance.now())} ${text}`);
  const { chineseText, paragraphs, syntheticBook } = await import('/tests/fixtures/synthetic-book.js');
  await import('/engine/view.js');
  const STYLE = 'html { writing-mode: vertical-rl; font-family: "Noto Serif CJK TC", serif; font-size: 20px; line-height: 1.8; } p { margin: 0; text-indent: 2em; }';
  const bodyOfSize = bytes => {
    let body = '';
    for (let seed = 1; body.length * 3 < bytes; seed++) body += paragraphs(chineseText(50, seed));
    return body;
  };
  const bodies = { '100 KB': bodyOfSize(100e3), '1 MB': bodyOfSize(1e6) };
  const book = syntheticBook([{ body: '<p>始。</p>' }, { body: bodies['100 KB'] }, { body: bodies['1 MB'] }]);
  const median = list => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const frame = () => new Promise(r => requestAnimationFrame(r));

  document.body.replaceChildren();
  const host = document.createElement('div');
  host.style.cssText = 'position: fixed; left: 0; top: 0; width: 1100px; height: 760px';
  const view = document.createElement('pellori-view');
  view.style.cssText = 'width: 100%; height: 100%';
  host.append(view);
  document.body.append(host);
  await view.open(book);
  for (const [k, v] of Object.entries({ flow: 'paginated', margin: '68px', gap: '8%', 'max-inline-size': '760px' })) view.renderer.setAttribute(k, v);
  view.renderer.setStyles(STYLE);
  await view.init({ lastLocation: 0 });
  const { renderer } = view;
  let settledAt = 0;
  view.addEventListener('relocate', () => (settledAt = performance.now()));
  const docs = new Map();
  view.addEventListener('load', e => docs.set(e.detail.index, e.detail.doc));

  // The bare engine: the same document in a plain frame with the same column rules.
  async function bareLayout(body, glyphBoxes = false) {
    const url = URL.createObjectURL(new Blob([`<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><style>${STYLE}</style></head><body>${body}</body></html>`], { type: 'application/xhtml+xml' }));
    const iframe = document.createElement('iframe');
    iframe.style.cssText = 'position: fixed; left: 0; top: 0; width: 1000px; height: 640px; border: 0; visibility: hidden';
    const start = performance.now();
    await new Promise(r => { iframe.onload = r; iframe.src = url; document.body.append(iframe); });
    const root = iframe.contentDocument.documentElement;
    Object.assign(root.style, { columnWidth: '560px', columnGap: '56px', columnFill: 'auto', width: '1000px', height: '616px', padding: '28px 0', overflow: 'hidden' });
    if (glyphBoxes) root.style.setProperty('-webkit-line-box-contain', 'block glyphs replaced');
    const range = iframe.contentDocument.createRange();
    range.selectNodeContents(iframe.contentDocument.body);
    range.getClientRects();
    await iframe.contentDocument.fonts.ready;
    const loaded = performance.now() - start;
    return { iframe, loaded, url };
  }

  const results = {};
  note('set up');
  for (const [label, index] of [['100 KB', 1], ['1 MB', 2]]) {
    const runs = [];
    const bare = [];
    for (let run = 0; run < 3; run++) {
      await view.goTo(0);
      await frame();
      const start = performance.now();
      await view.goTo(index);
      await docs.get(index).fonts.ready;
      await frame();
      runs.push(settledAt - start);
      const b = await bareLayout(bodies[label]);
      bare.push(b.loaded);
      b.iframe.remove();
      URL.revokeObjectURL(b.url);
    }
    note(`loaded ${label}`);
    results[`section load ${label}`] = { ms: median(runs), bare: median(bare), floor: 2 };
  }

  // Turns inside the 1 MB section.
  const pages = renderer.pages;
  const b = await bareLayout(bodies['1 MB']);
  const bareRoot = b.iframe.contentDocument.documentElement;
  const scroller = b.iframe.contentDocument.scrollingElement;
  for (const [label, fraction] of [['first', 0], ['middle', 0.5], ['last', 1]]) {
    const turns = [];
    const cfis = [];
    const bares = [];
    for (let run = 0; run < 7; run++) {
      await renderer.goTo({ index: 2, anchor: fraction === 1 ? 1 - 2 / (pages - 2) : fraction });
      const start = performance.now();
      const done = renderer.next();
      turns.push(settledAt - start);
      await done;
      const t = performance.now();
      view.getCFI(2, view.lastLocation.range);
      cfis.push(performance.now() - t);
      const s = performance.now();
      scroller.scrollTop = (run + 1) * 616;
      bareRoot.getBoundingClientRect();
      bares.push(performance.now() - s);
    }
    note(`turned at ${label}`);
    results[`turn at ${label} page of 1 MB`] = { ms: median(turns), bare: median(bares), cfi: median(cfis) };
  }

  // Resize → anchored relocate, against a bare re-layout of the same document.
  // Settled: three frames in a row without a relocate.
  const settle = async () => {
    let quiet = 0;
    let seen = settledAt;
    while (quiet < 3) {
      await frame();
      if (settledAt === seen) quiet++;
      else [quiet, seen] = [0, settledAt];
    }
  };
  // Each change is timed on the paginator, then on the two bare frames.
  const glyphFrame = await bareLayout(bodies['1 MB'], true);
  const bares = [b, glyphFrame].map(({ iframe }) => {
    const range = iframe.contentDocument.createRange();
    range.selectNodeContents(iframe.contentDocument.body);
    return { root: iframe.contentDocument.documentElement, range };
  });
  const timeChange = async (label, change, bareChange) => {
    const ms = [];
    const bare = [[], []];
    for (let run = 0; run < 4; run++) {
      await settle();
      const start = performance.now();
      change(run);
      await settle();
      ms.push(settledAt - start);
      bares.forEach(({ root, range }, i) => {
        const s = performance.now();
        bareChange(root, run);
        range.getClientRects();
        bare[i].push(performance.now() - s);
      });
    }
    note(label);
    results[label] = { ms: median(ms), bare: median(bare[0]), glyphBare: median(bare[1]) };
  };
  await timeChange('resize 1 MB', run => (host.style.width = run % 2 ? '1100px' : '1000px'),
    (root, run) => (root.style.width = run % 2 ? '1000px' : '900px'));
  await timeChange('font size 1 MB', run => renderer.setStyles(run % 2 ? STYLE : `${STYLE} html { font-size: 22px; }`),
    (root, run) => (root.style.fontSize = run % 2 ? '20px' : '22px'));
  glyphFrame.iframe.remove();

  await view.goTo(1);
  await settle();
  // During a one-second drag, how many re-layouts run per frame at most.
  let relayouts = 0;
  let frames = 0;
  let most = 0;
  const count = () => relayouts++;
  view.addEventListener('relocate', count);
  const dragStart = performance.now();
  while (performance.now() - dragStart < 1000) {
    host.style.width = `${900 + Math.round(Math.random() * 200)}px`;
    const before = relayouts;
    await frame();
    frames++;
    most = Math.max(most, relayouts - before);
  }
  view.removeEventListener('relocate', count);
  results['drag 1 s, 100 KB'] = { frames, relayouts, mostPerFrame: most };
  b.iframe.remove();
  view.close();
  book.destroy();
  return results;
}
window.__benchLog = [];
measure().then(r => (window.__bench = r), e => (window.__bench = { error: String(e?.stack ?? e) }));
return true;
}

await withApp(options.binary, async (app) => {
  await app.navigate('/tests/browser/runner.html?only=none');
  await app.execute(startMeasuring);
  let shown = 0;
  const results = await app.waitFor(async () => {
    const { log, result } = await app.execute(() => ({ log: window.__benchLog, result: window.__bench }));
    for (const line of log.slice(shown)) console.log(`  … ${line}`);
    shown = log.length;
    return result;
  }, { timeout: 600000, interval: 2000, what: 'the figures' });
  if (results.error) throw new Error(results.error);
  for (const [name, r] of Object.entries(results)) {
    if ('frames' in r) {
      console.log(`${name}: ${r.frames} frames, ${r.relayouts} re-layouts, at most ${r.mostPerFrame} per frame (floor 1)`);
      continue;
    }
    const ratio = r.ms / r.bare;
    const extra = r.cfi !== undefined ? `, CFI ${r.cfi.toFixed(2)} ms` : '';
    const glyph = r.glyphBare !== undefined ? `; with the same line-box rule ${r.glyphBare.toFixed(1)} ms = ${(r.ms / r.glyphBare).toFixed(2)}×` : '';
    const floor = r.floor ? ` (floor ${r.floor}×: ${(ratio / r.floor).toFixed(2)} of it)` : '';
    console.log(`${name}: ${r.ms.toFixed(1)} ms vs bare ${r.bare.toFixed(1)} ms = ${ratio.toFixed(2)}×${glyph}${floor}${extra}`);
  }
});
