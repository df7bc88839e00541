import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const SIMPLIFIED = readFileSync(new URL('../../../shared/books/txt/yuxiang-zh-Hans.gb18030.txt', import.meta.url));

// Imports the book under a Simplified title and opens it.
async function openSimplifiedBook(app) {
  return app.execute(async (base64) => {
    const { importFiles, openReader } = await import('/app.js');
    const db = await import('/db.js');
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    await importFiles([new File([bytes], '雨巷书店.txt')]);
    const [book] = await db.allBooks();
    await openReader(book.id);
    return book.id;
  }, SIMPLIFIED.toString('base64'));
}

// What the reader shows and the section document it shows, after an optional page turn
// (the turn's promise settles once the move, crossing into the next section included, is
// over and reported).
function readPage(app, { turn = false } = {}) {
  return app.execute(async (turnPage) => {
    const { view } = window.__pellori.current;
    if (turnPage) await view.next();
    const doc = view.lastLocation.range.startContainer.ownerDocument;
    const tcy = doc.querySelector('.pellori-tcy');
    return {
      lang: doc.documentElement.getAttribute('lang'),
      typeset: doc.documentElement.getAttribute('data-pellori-typeset'),
      text: doc.body.textContent,
      tcy: tcy && { text: tcy.textContent },
      heads: view.renderer.heads?.map((cell) => cell.textContent) ?? [],
      chapter: document.querySelector('#chapLabel').textContent,
      title: document.querySelector('#readerTitle').textContent,
      toc: [...document.querySelectorAll('#toc .toc-item')].map((item) => item.textContent),
      current: document.querySelector('#toc .toc-item.cur')?.textContent ?? null,
    };
  }, turn);
}

export default [
  ['a Simplified book reads in Taiwan usage, typeset for vertical reading, with its shelf title kept', async (ctx) => {
    const app = await ctx.app();
    await openSimplifiedBook(app);
    assert.equal(await app.execute(() => document.querySelectorAll('script[src*="/opencc/"]').length), 0, 'nothing loaded while conversion is off');
    const before = await readPage(app, { turn: true });
    assert.equal(before.lang, 'zh-Hans');
    assert.ok(/[书这来从]/.test(before.text), 'unconverted text');
    assert.ok(before.toc.includes('第一章　雨夜来客'));
    assert.equal(before.chapter, '第一章　雨夜来客');

    // The reader moves on to the second chapter while the book is parsed again for the
    // conversion (reading its bytes waits for the move): the re-opened book must show where
    // the reader is then, not where it was when conversion was asked for.
    await app.execute(() => {
      const { view } = window.__pellori.current;
      window.viewBeforeConversion = view;
      const { arrayBuffer } = Blob.prototype;
      Blob.prototype.arrayBuffer = async function readWhileMoving() {
        Blob.prototype.arrayBuffer = arrayBuffer;
        await view.goTo(view.getCFI(2));
        return arrayBuffer.call(this);
      };
    });
    await app.session.click('#setBtn');
    await app.session.click('#segConv [data-value="twp"]');
    await app.waitFor(() => app.execute(() => {
      const view = window.__pellori.current?.view;
      return view && view !== window.viewBeforeConversion && view.lastLocation !== null;
    }), { timeout: 20000, what: 'the book open again and showing a page' });
    const after = await readPage(app);
    assert.equal(after.lang, 'zh-Hant-TW');
    assert.equal(after.chapter, '第二章　舊書之謎', 'the page the reader had moved to, in Taiwan usage');
    assert.equal(after.typeset, '1');
    assert.ok(after.text.includes('書') && !/[书这来从]/.test(after.text), after.text.slice(0, 80));
    assert.ok(after.text.includes('「') && !after.text.includes('“'), 'a converted book gets corner brackets');
    assert.ok(after.text.includes('二〇二四年'), 'years in Chinese numerals');
    assert.ok(after.toc.includes('第一章　雨夜來客') && after.toc.includes('第二章　舊書之謎'), after.toc.join(' / '));
    assert.ok(after.text.startsWith(after.chapter), `chapter label ${after.chapter}`);
    assert.equal(after.current, after.chapter);
    assert.equal(after.title, '雨巷书店', 'the title is not converted');
    assert.ok(after.tcy && /^[0-9]{1,2}$/.test(after.tcy.text), `short numbers are set upright: ${JSON.stringify(after.tcy)}`);

    for (const theme of ['xuan', 'kraft', 'bamboo', 'night']) {
      await app.execute((key) => document.querySelector(`#swatches [data-theme="${key}"]`).click(), theme);
      await app.execute(() => document.querySelector('#setBtn').click());
      await app.screenshot(`vertical-reading-${theme}`);
      await app.execute(() => document.querySelector('#setBtn').click());
    }

    await app.execute(() => window.__pellori.closeReader());
    const card = await app.execute(() => document.querySelector('#grid').textContent);
    assert.ok(card.includes('雨巷书店'), 'the shelf keeps the stored title');
  }],
];
