import { test, assert } from './lib/harness.js';
import { pageSize } from '/engine/fixed-layout.js';
import { makeBook } from '/engine/view.js';
import { mountFixed, syntheticBook } from '/tests/fixtures/synthetic-book.js';
import { chapter, epubFile, packageDocument } from '/tests/fixtures/epub-writer.js';
import { writeZip } from '/tests/fixtures/zip-writer.js';

// A page of the given size, showing its number.
const page = (n, { width = 1200, height = 1600 } = {}) => `<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>p</title>
<meta name="viewport" content="width=${width}, height=${height}"/></head>
<body style="margin: 0"><div style="width: ${width}px; height: ${height}px; background: #ddd">${n}</div></body></html>`;

const fixedBook = (count, { dir, spread, sizes = [] } = {}) => syntheticBook(
  Array.from({ length: count }, (_, i) => ({ markup: page(i + 1, sizes[i]) })),
  { dir, rendition: { layout: 'pre-paginated', spread } },
);

function mount(book, width, height) {
  const { host, element: fxl, events, docs } = mountFixed('pellori-fxl', width, height);
  fxl.open(book);
  // Where each page is on screen, from its frame; a hidden page has no box.
  const box = index => docs.get(index)?.defaultView?.frameElement?.getBoundingClientRect();
  const shown = () => [...docs].filter(([index]) => box(index)?.width > 0).map(([index]) => index).sort((a, b) => a - b);
  return {
    fxl, events, docs, box, shown,
    async step(action) {
      const before = events.length;
      await action();
      return events.length === before ? null : events.at(-1);
    },
    remove() {
      fxl.destroy();
      host.remove();
      book.destroy();
    },
  };
}

const near = (actual, expected, label) => assert.ok(Math.abs(actual - expected) < 1.5, `${label}: ${actual} ≠ ${expected}`);

for (const dir of ['ltr', 'rtl']) {
  test(`a ${dir} book in a landscape window: pages paired, the first alone on its side, scaled to fit`, async () => {
    const mounted = mount(fixedBook(5, { dir }), 1000, 800);
    try {
      const first = await mounted.step(() => mounted.fxl.next());
      assert.deepEqual({ ...first }, { reason: 'page', range: null, index: 0, fraction: 0, size: 1 });
      const alone = mounted.box(0);
      // Two 1200 × 1600 pages side by side in 1000 × 800: 0.4167 each.
      near(alone.width, 500, 'scaled width');
      near(alone.left, dir === 'ltr' ? 500 : 0, 'the first page is on its own side');
      const turned = [];
      while (true) {
        const detail = await mounted.step(() => mounted.fxl.next());
        if (!detail) break;
        const [a, b] = mounted.shown();
        turned.push([detail.index, a, b]);
        const [leftPage, rightPage] = dir === 'ltr' ? [a, b] : [b, a];
        near(mounted.box(leftPage).right, mounted.box(rightPage).left, `pages ${a} and ${b} meet`);
        near(mounted.box(leftPage).left, 0, 'the spread fills the width');
      }
      assert.deepEqual(turned, [[1, 1, 2], [3, 3, 4]]);
      const back = await mounted.step(() => mounted.fxl.prev());
      assert.equal(back.index, 2, 'back to the last page of the previous spread');
      await mounted.fxl.goTo({ index: 0 });
      assert.equal(await mounted.step(() => mounted.fxl.prev()), null, 'nothing before the first spread');
    } finally {
      mounted.remove();
    }
  });
}

test('a portrait window shows one page of a spread at a time; the book may ask for spreads anyway', async () => {
  const mounted = mount(fixedBook(5), 600, 900);
  try {
    const seen = [];
    for (let detail = await mounted.step(() => mounted.fxl.next()); detail; detail = await mounted.step(() => mounted.fxl.next())) {
      seen.push([detail.index, ...mounted.shown()]);
    }
    assert.deepEqual(seen, [[0, 0], [1, 1], [2, 2], [3, 3], [4, 4]]);
    near(mounted.box(4).width, 600, 'one page fits the width');
    assert.deepEqual([(await mounted.step(() => mounted.fxl.prev())).index, ...mounted.shown()], [3, 3]);
    const other = await mounted.step(() => mounted.fxl.goTo({ index: 4 }));
    assert.equal(other?.index, 4, 'going to the other page of the shown spread is a move');
  } finally {
    mounted.remove();
  }
  const both = mount(fixedBook(5, { spread: 'both' }), 600, 900);
  try {
    const indices = [];
    for (let detail = await both.step(() => both.fxl.next()); detail; detail = await both.step(() => both.fxl.next())) {
      indices.push(detail.index);
    }
    assert.deepEqual(indices, [0, 1, 3]);
    assert.deepEqual(both.shown(), [3, 4]);
  } finally {
    both.remove();
  }
});

test('a centre page and a fixed zoom', async () => {
  const mounted = mount(fixedBook(2, { spread: 'none' }), 1000, 800);
  try {
    await mounted.fxl.next();
    near(mounted.box(0).width, 600, 'a 1200 × 1600 centre page in 1000 × 800 at 0.5');
    near(mounted.box(0).left, 200, 'centred');
    mounted.fxl.setAttribute('zoom', 'fit-width');
    near(mounted.box(0).width, 1000, 'fit-width');
    mounted.fxl.setAttribute('zoom', '0.25');
    near(mounted.box(0).width, 300, 'a fixed factor');
  } finally {
    mounted.remove();
  }
});

test('page sizes: sources in order, read leniently, hostile values refused', () => {
  const parse = (markup, type = 'application/xhtml+xml') => new DOMParser().parseFromString(markup, type);
  const svg = attributes => parse(`<svg xmlns="http://www.w3.org/2000/svg" ${attributes}/>`, 'image/svg+xml');
  const html = viewport => parse(`<html xmlns="http://www.w3.org/1999/xhtml"><head>${viewport == null ? '' : `<meta name="viewport" content="${viewport}"/>`}</head><body/></html>`);
  const cases = [
    ['view box', svg('viewBox="0 0 600 800"'), undefined, { width: 600, height: 800 }],
    ['view box with commas', svg('viewBox="0,0,600,800"'), undefined, { width: 600, height: 800 }],
    ['no view box: the size attributes', svg('width="300" height="400"'), undefined, { width: 300, height: 400 }],
    ['no view box nor size: the book', svg(''), 'width=1200, height=1600', { width: 1200, height: 1600 }],
    ['units', html('width=1200px, height=1600px'), undefined, { width: 1200, height: 1600 }],
    ['the book\'s text viewport', html(null), 'width=1200, height=1600', { width: 1200, height: 1600 }],
    ['the book\'s record viewport', html(null), { width: 800, height: '900' }, { width: 800, height: 900 }],
    ['zero falls through', html('width=0, height=0'), { width: 800, height: 900 }, { width: 800, height: 900 }],
    ['20,000 pixels falls through', html('width=20000, height=30000'), 'width=1200, height=1600', { width: 1200, height: 1600 }],
    ['nothing usable', html('width=device-width, initial-scale=1'), 'width=Infinity, height=NaN', null],
    ['negative and huge view box', svg('viewBox="0 0 -5 1e9"'), undefined, null],
  ];
  for (const [name, doc, viewport, expected] of cases) assert.deepEqual(pageSize(doc, viewport), expected, name);
});

test('a page without size information is shown at 1000 × 2000', async () => {
  const book = syntheticBook([{ markup: '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title></head><body>無</body></html>' }],
    { rendition: { layout: 'pre-paginated', viewport: 'width=20000, height=20000' } });
  const mounted = mount(book, 500, 1000);
  try {
    await mounted.fxl.next();
    const frame = mounted.docs.get(0).defaultView.frameElement;
    assert.deepEqual([frame.style.width, frame.style.height], ['1000px', '2000px']);
    near(mounted.box(0).height, 1000, 'scaled to fit');
  } finally {
    mounted.remove();
  }
});

test('work a load listener hands back is finished before the page is measured and shown', async () => {
  const mounted = mount(fixedBook(1), 1000, 800);
  let release;
  const held = new Promise(resolve => (release = resolve));
  let announce;
  const announced = new Promise(resolve => (announce = resolve));
  mounted.fxl.addEventListener('load', ({ detail: { doc, waitUntil } }) => {
    waitUntil(held.then(() => doc.querySelector('meta[name="viewport"]').setAttribute('content', 'width=600, height=900')));
    announce();
  });
  try {
    const shown = mounted.fxl.next();
    await announced;
    assert.equal(mounted.events.length, 0, 'nothing is reported while the work is pending');
    release();
    await shown;
    const frame = mounted.docs.get(0).defaultView.frameElement;
    assert.deepEqual([frame.style.width, frame.style.height], ['600px', '900px'], 'the page has the size the work gave it');
  } finally {
    mounted.remove();
  }
});

test('overlapping moves: only the last one shows and reports, whatever order the pages arrive in', async () => {
  const book = fixedBook(9);
  let release;
  const slow = book.sections[3];
  const load = slow.load.bind(slow);
  slow.load = () => new Promise(resolve => (release = () => resolve(load())));
  const mounted = mount(book, 1000, 800);
  try {
    await mounted.fxl.next();
    const before = mounted.events.length;
    const slowMove = mounted.fxl.goToSpread(2, 'left');
    const moves = [mounted.fxl.next(), mounted.fxl.next(), mounted.fxl.next()];
    await Promise.all(moves);
    release();
    await slowMove;
    assert.deepEqual(mounted.events.slice(before).map(detail => detail.index), [7], 'one report, of the last move');
    assert.deepEqual(mounted.shown(), [7, 8]);
    assert.ok(![3, 4].some(index => mounted.docs.get(index)?.defaultView), 'the dropped spread left no frames');
  } finally {
    mounted.remove();
  }
});

// Long runs of turns and the memory they take are measured in bench/fixed-layout.mjs.
test('a book turned end to end keeps only the spreads around the shown one', async () => {
  const book = fixedBook(30);
  const mounted = mount(book, 1000, 800);
  try {
    let turns = 0;
    while (await mounted.step(() => mounted.fxl.next())) turns++;
    assert.equal(turns, 16);
    assert.equal(mounted.fxl.index, 29);
    const held = book.sections.filter(section => section.loads > section.unloads).length;
    assert.ok(held <= 6, `${held} pages still loaded`);
    assert.deepEqual([...mounted.docs].filter(([, doc]) => doc.defaultView).map(([index]) => index), [29]);
  } finally {
    mounted.remove();
  }
  assert.ok(book.sections.every(section => section.loads === section.unloads), 'destroying the renderer unloads the rest');
});

test('a book without sections shows nothing and fails nothing', async () => {
  const mounted = mount(syntheticBook([], { rendition: { layout: 'pre-paginated' } }), 800, 600);
  try {
    assert.deepEqual(mounted.fxl.spreads, []);
    assert.equal(await mounted.step(() => mounted.fxl.next()), null);
    assert.equal(await mounted.step(() => mounted.fxl.goTo({ index: 0 })), null);
    assert.equal(mounted.fxl.index, -1);
  } finally {
    mounted.remove();
  }
});

// The routes by which a page might run a script; each that runs leaves its name.
const attack = route => `parent.__fxlRoutes.push('${route}')`;

test('a fixed-layout EPUB pairs its pages by their hints, sized from the package, and runs none of its scripts', async () => {
  const script = URL.createObjectURL(new Blob([attack('blob')], { type: 'text/javascript' }));
  const hostile = `<script>${attack('inline')}</script><script src="${script}"></script>
<img src="missing.png" onerror="${attack('onerror').replace(/'/g, '&apos;')}"/>
<a id="js" href="javascript:${attack('link').replace(/'/g, '&apos;')}">頁</a>`;
  const hints = ['page-spread-right', 'page-spread-left', 'page-spread-right', 'rendition:page-spread-center', 'page-spread-left', 'page-spread-right'];
  const entries = {
    'OEBPS/content.opf': packageDocument({
      metadata: `<dc:title>圖</dc:title><dc:identifier id="uid">urn:uuid:1</dc:identifier>
        <meta property="rendition:layout">pre-paginated</meta><meta property="rendition:viewport">width=1200, height=1600</meta>`,
      manifest: hints.map((_, i) => `<item id="p${i}" href="p${i}.xhtml" media-type="application/xhtml+xml"/>`).join(''),
      spine: hints.map((hint, i) => `<itemref idref="p${i}" properties="${hint}"/>`).join(''),
    }),
  };
  hints.forEach((_, i) => (entries[`OEBPS/p${i}.xhtml`] = chapter(`${i === 1 ? hostile : ''}<p>第${i + 1}頁</p>`)));
  window.__fxlRoutes = [];
  const { host, element: view, events, docs } = mountFixed('pellori-view', 1000, 800);
  const book = await makeBook(epubFile(entries, 'fixed.epub'));
  try {
    await view.open(book);
    assert.equal(view.renderer.localName, 'pellori-fxl');
    await view.init({});
    const spreads = [];
    const shown = () => [...docs].filter(([, doc]) => doc.defaultView?.frameElement?.getBoundingClientRect().width > 0);
    do {
      spreads.push(shown().map(([index, doc]) => [index, Math.round(doc.defaultView.frameElement.getBoundingClientRect().left)]));
      if (spreads.length === 2) {
        docs.get(1).getElementById('js').click();
        const frame = docs.get(1).defaultView.frameElement;
        assert.deepEqual([frame.style.width, frame.style.height], ['1200px', '1600px'], 'the package viewport');
      }
      const before = events.length;
      await view.next();
      if (events.length === before) break;
    } while (spreads.length < 10);
    assert.deepEqual(spreads.map(spread => spread.sort((a, b) => a[1] - b[1]).map(([index]) => index)),
      [[0], [1, 2], [3], [4, 5]], 'left then right page of each spread');
    assert.equal(spreads[0][0][1], 500, 'the first page alone on the right');
    assert.equal(events.at(-1).cfi, book.sections[4].cfi, 'located by the page\'s own CFI');
    assert.equal(events.at(-1).range, null);
    assert.deepEqual(window.__fxlRoutes, []);
  } finally {
    view.close();
    host.remove();
    book.destroy();
    URL.revokeObjectURL(script);
  }
});

// A picture of the given size as PNG bytes.
async function png(width, height, color) {
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d');
  context.fillStyle = color;
  context.fillRect(0, 0, width, height);
  return new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
}

test('a comic book is paired in landscape, right to left when the reader asks, each page its picture\'s size', async () => {
  const zip = writeZip([
    { name: 'p10.png', data: await png(300, 400, '#c33') },
    { name: 'p2.png', data: await png(300, 400, '#3c3') },
    { name: 'p1.png', data: await png(600, 400, '#33c') },
  ]);
  const book = await makeBook(new File([zip], 'comic.cbz'));
  book.dir = 'rtl';
  const { host, element: view, docs } = mountFixed('pellori-view', 1200, 400);
  try {
    await view.open(book);
    await view.init({});
    assert.deepEqual([...docs.keys()], [0], 'the first page alone');
    await view.goLeft();
    const left = index => docs.get(index).defaultView.frameElement.getBoundingClientRect().left;
    assert.ok(left(2) < left(1), 'p10 left of p2');
    assert.equal(docs.get(1).defaultView.frameElement.style.width, '300px');
    assert.equal(view.lastLocation.section.current, 1);
  } finally {
    view.close();
    host.remove();
    book.destroy();
  }
});
