import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const BOOKS = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'shared', 'books', 'epub');

// Opens a real book in the program's engine and describes it.
const describeBook = (app, name) => app.execute(async (name, base64) => {
  const { makeBook } = await import('/engine/view.js');
  const bytes = Uint8Array.from(atob(base64), c => c.charCodeAt(0));
  const book = await makeBook(new File([bytes], name, { type: 'application/epub+zip' }));
  const cover = await book.getCover();
  const count = items => (items ?? []).reduce((sum, item) => sum + 1 + count(item.subitems), 0);
  const chapter = book.sections.findIndex(section => /ch001/.test(section.id));
  const text = new DOMParser().parseFromString(await (await fetch(await book.sections[chapter].load())).text(), 'application/xhtml+xml')
    .body.textContent.trim().slice(0, 12);
  // Ranges between text nodes all over the chapter go to book CFIs and back.
  const { fromRange, joinIndir } = await import('/engine/epubcfi.js');
  const doc = await book.sections[chapter].createDocument();
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  const texts = [];
  while (walker.nextNode()) texts.push(walker.currentNode);
  let roundTrips = 0;
  const misses = [];
  for (let i = 0; i + 7 < texts.length; i += 2) {
    const range = doc.createRange();
    range.setStart(texts[i], texts[i].length >> 1);
    range.setEnd(texts[i + 7], texts[i + 7].length);
    const cfi = joinIndir(book.sections[chapter].cfi, fromRange(range));
    const target = book.resolveCFI(cfi);
    const back = target.anchor(doc);
    const same = target.index === chapter && back.startContainer === range.startContainer && back.startOffset === range.startOffset
      && back.endContainer === range.endContainer && back.endOffset === range.endOffset;
    if (same) roundTrips++;
    else misses.push(cfi);
  }
  const found = book.resolveHref(book.toc.at(-1).subitems?.at(-1)?.href ?? book.toc.at(-1).href);
  const summary = {
    title: book.metadata.title,
    author: book.metadata.author,
    language: book.metadata.language,
    publisher: book.metadata.publisher,
    dir: book.dir ?? 'none',
    cover: cover && [cover.type, cover.size],
    sections: book.sections.map(section => section.id.replace(/^EPUB\/text\//, '')),
    tocTop: book.toc.map(item => item.label),
    tocAll: count(book.toc),
    lastTarget: found && [book.sections[found.index].id, typeof found.anchor],
    landmarks: book.landmarks?.map(item => item.type?.join(' ')),
    text,
    roundTrips,
    misses,
  };
  book.destroy();
  return summary;
}, name, readFileSync(join(BOOKS, name)).toString('base64'));

const chapters = count => Array.from({ length: count }, (_, i) => `ch${String(i + 1).padStart(3, '0')}.xhtml`);

export default [
  ['the three pandoc EPUBs open in the engine with their metadata, cover, spine and contents', async (ctx) => {
    const app = await ctx.app();
    const yuxiang = await describeBook(app, 'pandoc-epub3-yuxiang-zh-Hant.epub');
    assert.equal(yuxiang.title, '雨巷書店');
    assert.deepEqual(yuxiang.author, { name: '周以安', role: 'aut' });
    assert.equal(yuxiang.language, 'zh-Hant');
    assert.equal(yuxiang.cover?.[0], 'image/jpeg');
    assert.ok(yuxiang.cover[1] > 10000, 'a whole JPEG');
    assert.deepEqual(yuxiang.sections, ['cover.xhtml', 'title_page.xhtml', 'EPUB/nav.xhtml', ...chapters(12)]);
    assert.equal(yuxiang.tocTop.length, 12, 'the navigation document\'s contents');
    assert.equal(yuxiang.dir, 'none');

    const mengzi = await describeBook(app, 'pandoc-epub3-vertical-rtl-mengzi-zh-Hant.epub');
    assert.equal(mengzi.title, '孟子');
    assert.equal(mengzi.dir, 'rtl');
    assert.equal(mengzi.cover?.[0], 'image/jpeg');
    assert.deepEqual(mengzi.sections.slice(-14), chapters(14));

    const guwen = await describeBook(app, 'pandoc-epub3-nested-toc-guwenguanzhi-zh-Hant.epub');
    assert.equal(guwen.title, '古文觀止');
    assert.deepEqual(guwen.author, [{ name: '吳楚材', role: 'aut' }, { name: '吳調侯', role: 'aut' }]);
    assert.equal(guwen.publisher, '語料測試出版社');
    assert.equal(guwen.cover?.[0], 'image/png');
    assert.equal(guwen.tocTop.length, 12);
    assert.ok(guwen.tocAll > 200, `${guwen.tocAll} contents entries, nested`);
    assert.deepEqual(guwen.lastTarget, ['EPUB/text/ch012.xhtml', 'function'], 'a nested entry leads into the middle of a chapter');
    for (const book of [yuxiang, mengzi, guwen]) {
      assert.ok(book.text.length > 0, 'the first chapter has text');
      assert.deepEqual(book.misses, []);
      assert.ok(book.roundTrips >= 10, `${book.roundTrips} ranges went to CFIs and back`);
    }
  }],
];
