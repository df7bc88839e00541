import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const BOOKS = '../shared/books/epub';

// Opens an EPUB from the shared books in a full-window book view with the
// reader's renderer settings, forcing the given writing mode; walks one
// chapter page by page and reports what every page showed.
async function readChapter(app, file, mode, chapter) {
  await app.navigate('/tests/browser/runner.html?only=none');
  const bytes = readFileSync(`${BOOKS}/${file}`).toString('base64');
  return app.execute(async (bytes, name, mode, chapter) => {
    const { makeBook } = await import('/engine/view.js');
    const data = Uint8Array.from(atob(bytes), c => c.charCodeAt(0));
    const book = await makeBook(new File([data], name, { type: 'application/epub+zip' }));
    book.dir = mode === 'vertical-rl' ? 'rtl' : 'ltr';
    document.body.replaceChildren();
    document.body.style.cssText = 'margin: 0; background: #f6f1e7';
    const view = document.createElement('pellori-view');
    view.style.cssText = 'position: fixed; inset: 0';
    document.body.append(view);
    const docs = new Map();
    const locations = [];
    view.addEventListener('load', e => docs.set(e.detail.index, e.detail.doc));
    view.addEventListener('relocate', e => {
      locations.push(e.detail);
      const { renderer } = view;
      renderer.heads.forEach((head, i) => (head.textContent = i ? e.detail.tocItem?.label ?? '' : book.metadata.title));
      renderer.feet.forEach((foot, i) => (foot.textContent = i ? `${Math.round(e.detail.fraction * 100)}%` : String(renderer.page)));
    });
    await view.open(book);
    for (const [key, value] of Object.entries({ flow: 'paginated', margin: '68px', gap: '8%', animated: '', 'max-inline-size': '760px', 'max-column-count': '2' })) {
      view.renderer.setAttribute(key, value);
    }
    view.renderer.setStyles(`html, body { writing-mode: ${mode} !important; background: transparent !important; }
      html { font-family: "Noto Serif CJK TC", serif; font-size: 21px; line-height: 1.9; color: #2b2620; }`);
    const index = book.sections.findIndex(s => s.id === chapter || String(s.id).includes(chapter));
    await view.init({ lastLocation: index });
    const pages = [];
    while (view.lastLocation.section.current === index) {
      const { cfi, fraction, range } = view.lastLocation;
      pages.push({ cfi, fraction, text: range.toString().replace(/\s+/g, '') });
      const before = locations.length;
      await view.next();
      if (locations.length === before) break;
    }
    window.__book = { view, book, docs, index, pages };
    return { pages, whole: docs.get(index).body.textContent.replace(/\s+/g, ''), sections: book.sections.length };
  }, bytes, file, mode, chapter);
}

const showPage = (app, at) => app.execute(async (at) => {
  const { view, index } = window.__book;
  await view.renderer.goTo({ index, anchor: at });
  return view.lastLocation.cfi;
}, at);

export default [
  ...[
    ['pandoc-epub3-vertical-rtl-mengzi-zh-Hant.epub', 'vertical-rl', 'ch002'],
    ['pandoc-epub3-nested-toc-guwenguanzhi-zh-Hant.epub', 'vertical-rl', 'ch003'],
    ['pandoc-epub3-nested-toc-guwenguanzhi-zh-Hant.epub', 'horizontal-tb', 'ch004'],
  ].map(([file, mode, chapter]) => [`${file} ${mode}: a chapter read page by page, every position a CFI`, async (ctx) => {
    const app = await ctx.app();
    const { pages, whole } = await readChapter(app, file, mode, chapter);
    assert.ok(pages.length >= 2, `several pages (${pages.length})`);
    assert.equal(pages.map(p => p.text).join(''), whole, 'the chapter read once, in order');
    for (const page of pages) {
      assert.match(page.cfi, /^epubcfi\(\/6\/\d+(\[[^\]]*\])?!\/4/);
      assert.ok(page.fraction > 0 && page.fraction <= 1, `fraction ${page.fraction}`);
    }
    const short = file.split('-')[2];
    for (const [name, at] of [['first', 0], ['middle', 0.5], ['last', 1]]) {
      await showPage(app, at);
      await app.screenshot(`book-${short}-${mode}-${name}`);
    }
  }]),
];
