import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { chapter, epubFile, packageDocument } from '../fixtures/epub-writer.js';

// A picture book of five coloured pages that declares left-to-right pairing
// and gives its page size in the package only.
async function pictureBook() {
  const colours = ['#b03a2e', '#1f618d', '#239b56', '#b7950b', '#6c3483'];
  const page = (i) => chapter(`<div style="width: 1200px; height: 1600px; background: ${colours[i]}; color: white;
    font-size: 400px; display: flex; align-items: center; justify-content: center">${i + 1}</div>`,
  '<title>頁</title><style>body { margin: 0 }</style>');
  const entries = {
    'OEBPS/content.opf': packageDocument({
      metadata: `<dc:title>五頁圖畫書</dc:title><dc:identifier id="uid">urn:uuid:5f0c9a1e-2b7d-4c1e-9f3a-6d8e7b2a1c40</dc:identifier>
        <meta property="rendition:layout">pre-paginated</meta><meta property="rendition:viewport">width=1200, height=1600</meta>`,
      manifest: colours.map((_, i) => `<item id="p${i}" href="p${i}.xhtml" media-type="application/xhtml+xml"/>`).join(''),
      spine: colours.map((_, i) => `<itemref idref="p${i}"/>`).join(''),
      spineAttributes: 'page-progression-direction="ltr"',
    }),
  };
  colours.forEach((_, i) => (entries[`OEBPS/p${i}.xhtml`] = page(i)));
  return Buffer.from(await epubFile(entries, 'picture-book.epub').arrayBuffer()).toString('base64');
}

// The pages the reader shows, left to right, once the move has been reported.
const shownPages = (app, section, what) => app.waitFor(() => app.execute((wanted) => {
  if (window.__pellori.current?.view.lastLocation?.section.current !== wanted) return null;
  const boxes = [...window.__pages].map(([index, doc]) => [index, doc.defaultView?.frameElement?.getBoundingClientRect()])
    .filter(([, box]) => box?.width > 0);
  return boxes.sort((a, b) => a[1].left - b[1].left).map(([index, box]) => ({ index, left: box.left, right: box.right }));
}, section), { what, timeout: 20000 });

async function openInReader(app, fileName, mode) {
  await app.execute(async (name, readingMode) => {
    const db = await import('/db.js');
    const record = (await db.allBooks()).find((b) => b.fileName === name);
    window.__pellori.settings.mode = readingMode;
    // Page documents as the book view reports them.
    window.__pages = new Map();
    document.addEventListener('load', (event) => {
      if (event.target.localName === 'pellori-view') window.__pages.set(event.detail.index, event.detail.doc);
    }, true);
    await window.__pellori.openReader(record.id);
  }, fileName, mode);
}

const touching = ([a, b]) => Math.abs(a.right - b.left) < 2;

export default [
  ['a FictionBook, a comic book and a fixed-layout EPUB import with title and cover; the two last read in spreads', async (ctx) => {
    const app = await ctx.app();
    await app.session.setWindowRect({ width: 1280, height: 820 });
    const files = [
      { name: 'imagemagick-6pages-numeric-names-shuffled.cbz', base64: readFileSync('../shared/books/cbz/imagemagick-6pages-numeric-names-shuffled.cbz').toString('base64') },
      { name: 'calibre-fb2-yuxiang-zh-Hant.fb2', base64: readFileSync('../shared/books/fb2/calibre-fb2-yuxiang-zh-Hant.fb2').toString('base64') },
      { name: 'picture-book.epub', base64: await pictureBook() },
    ];
    const imported = await app.execute(async (specs) => {
      const counts = await window.__pellori.importFiles(specs.map((s) => new File([Uint8Array.from(atob(s.base64), (c) => c.charCodeAt(0))], s.name)));
      const db = await import('/db.js');
      return { counts, titles: (await db.allBooks()).map((b) => [b.fileName, b.title, Boolean(b.cover)]).sort() };
    }, files);
    assert.deepEqual(imported.counts, { added: 3, dup: 0, failed: 0, skipped: 0 });
    assert.deepEqual(imported.titles, [
      ['calibre-fb2-yuxiang-zh-Hant.fb2', '雨巷書店', true],
      ['imagemagick-6pages-numeric-names-shuffled.cbz', 'imagemagick-6pages-numeric-names-shuffled.cbz', true],
      ['picture-book.epub', '五頁圖畫書', false],
    ]);
    await app.waitFor(() => app.execute(() => {
      const images = [...document.querySelectorAll('.cover img')];
      return images.length === 2 && images.every((img) => img.complete && img.naturalWidth > 0);
    }), { what: 'both covers loaded on the shelf' });
    await app.execute(() => Promise.all([...document.querySelectorAll('.cover img')].map((img) => img.decode())));
    await app.screenshot('fixed-layout-shelf');

    // The FictionBook reads page by page.
    await openInReader(app, 'calibre-fb2-yuxiang-zh-Hant.fb2', 'vertical');
    const page = () => app.waitFor(() => app.execute(() => {
      const location = window.__pellori.current?.view.lastLocation;
      return location?.range?.toString().trim() && location.fraction;
    }), { what: 'a page of the FictionBook', timeout: 20000 });
    const start = await page();
    await app.execute(() => window.__pellori.current.view.next());
    assert.ok(await app.waitFor(async () => (await page()) > start, { what: 'the next page' }));
    await app.execute(() => window.__pellori.closeReader());

    // Vertical reading pairs a comic book right to left.
    await openInReader(app, 'imagemagick-6pages-numeric-names-shuffled.cbz', 'vertical');
    assert.deepEqual((await shownPages(app, 0, 'the first comic page')).map((p) => p.index), [0]);
    await app.execute(() => window.__pellori.current.view.goLeft());
    const comic = await shownPages(app, 1, 'the comic spread of pages 2 and 3');
    assert.deepEqual(comic.map((p) => p.index), [2, 1]);
    assert.ok(touching(comic), JSON.stringify(comic));
    await app.screenshot('fixed-layout-comic-spread');
    await app.execute(() => window.__pellori.closeReader());

    // A book that declares its pairing keeps it in vertical reading.
    await openInReader(app, 'picture-book.epub', 'vertical');
    const first = await shownPages(app, 0, 'the first picture page');
    assert.deepEqual(first.map((p) => p.index), [0]);
    await app.execute(() => window.__pellori.current.view.goRight());
    const spread = await shownPages(app, 1, 'pages 2 and 3 side by side');
    assert.deepEqual(spread.map((p) => p.index), [1, 2]);
    assert.ok(touching(spread), JSON.stringify(spread));
    await app.screenshot('fixed-layout-epub-spread');
    await app.execute(() => window.__pellori.closeReader());
  }],
];
