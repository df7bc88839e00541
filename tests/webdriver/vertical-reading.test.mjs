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

// Turns a page and reports what the reader shows and the section document it shows, read
// when the move is reported (a section may be unloaded soon after the next one loads).
function readPage(app) {
  return app.execute(async () => {
    const { view } = window.__pellori.current;
    const snapshot = (location) => {
      const doc = location.range.startContainer.ownerDocument;
      const tcy = doc.querySelector('.pellori-tcy');
      return {
        lang: doc.documentElement.getAttribute('lang'),
        typeset: doc.documentElement.getAttribute('data-pellori-typeset'),
        text: doc.body.textContent,
        tcy: tcy && { text: tcy.textContent },
        heads: view.renderer.heads?.map((cell) => cell.textContent) ?? [],
      };
    };
    const page = await new Promise((resolve, reject) => {
      const listener = (event) => {
        if (!event.detail.range?.startContainer.ownerDocument.defaultView) return;
        view.removeEventListener('relocate', listener);
        try {
          resolve(snapshot(event.detail));
        } catch (error) {
          reject(new Error(`reading the page failed: ${error.message}`));
        }
      };
      view.addEventListener('relocate', listener);
      view.next();
    });
    return {
      ...page,
      chapter: document.querySelector('#chapLabel').textContent,
      title: document.querySelector('#readerTitle').textContent,
      toc: [...document.querySelectorAll('#toc .toc-item')].map((item) => item.textContent),
      current: document.querySelector('#toc .toc-item.cur')?.textContent ?? null,
    };
  });
}

export default [
  ['a Simplified book reads in Taiwan usage, typeset for vertical reading, with its shelf title kept', async (ctx) => {
    const app = await ctx.app();
    await openSimplifiedBook(app);
    assert.equal(await app.execute(() => document.querySelectorAll('script[src*="/opencc/"]').length), 0, 'nothing loaded while conversion is off');
    const before = await readPage(app);
    assert.equal(before.lang, 'zh-Hans');
    assert.ok(/[书这来从]/.test(before.text), 'unconverted text');
    assert.ok(before.toc.includes('第一章　雨夜来客'));

    await app.session.click('#setBtn');
    await app.session.click('#segConv [data-value="twp"]');
    // The book is open again once its first position is reported in the new contents.
    await app.waitFor(() => app.execute(() => {
      const chapter = document.querySelector('#chapLabel').textContent;
      return /[來書]/.test(chapter) && [...document.querySelectorAll('#toc .toc-item')].some((item) => item.textContent === chapter);
    }), { timeout: 20000, what: 'the book open again in Taiwan usage' });
    const after = await readPage(app);
    assert.equal(after.lang, 'zh-Hant-TW');
    assert.equal(after.typeset, '1');
    assert.ok(after.text.includes('書') && !/[书这来从]/.test(after.text), after.text.slice(0, 80));
    assert.ok(after.text.includes('「') && !after.text.includes('“'), 'a converted book gets corner brackets');
    assert.ok(after.text.includes('二〇二四年'), 'years in Chinese numerals');
    assert.ok(after.toc.includes('第一章　雨夜來客') && after.toc.includes('第二章　舊書之謎'), after.toc.join(' / '));
    assert.ok(after.toc.includes(after.chapter) && after.text.startsWith(after.chapter), `chapter label ${after.chapter}`);
    assert.equal(after.current, after.chapter);
    assert.ok(after.heads.includes(after.chapter), `running heads: ${after.heads}`);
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
