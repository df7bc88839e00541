import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

// The two real books, imported and read as a new user would: shelf records
// and covers, vertical pages, a jump through the contents and a footnote link.
const BOOKS = [
  { name: 'calibre-mobi6-yuxiang-zh-Hans.mobi', title: '雨巷书店', chapter: '第三章　城南往事', note: '《全唐诗》' },
  { name: 'calibre-azw3-yuxiang-zh-Hant.azw3', title: '雨巷書店', chapter: '第三章　城南往事', note: '《全唐詩》' },
];

// What is on the visible pages, once the view has settled after a move.
const visible = (app, what) => app.waitFor(() => app.execute(() => {
  const location = window.__pellori.current?.view.lastLocation;
  return location?.range && { index: location.index, toc: location.tocItem?.label ?? null, text: location.range.toString() };
}), { what, timeout: 20000 });

export default [
  ['both real books import with their titles and covers and read in vertical mode with contents and links', async (ctx) => {
    const app = await ctx.app();
    const specs = BOOKS.map(({ name }) => ({ name, base64: readFileSync(`../shared/books/mobi/${name}`).toString('base64') }));
    const imported = await app.execute(async (specs) => {
      const files = specs.map((s) => new File([Uint8Array.from(atob(s.base64), (c) => c.charCodeAt(0))], s.name));
      const counts = await window.__pellori.importFiles(files);
      const db = await import('/db.js');
      const books = (await db.allBooks()).map((b) => ({ id: b.id, title: b.title, author: b.author, fileName: b.fileName }));
      return { counts, books };
    }, specs);
    assert.deepEqual(imported.counts, { added: 2, dup: 0, failed: 0, skipped: 0 });
    const covers = await app.waitFor(() => app.execute(() => {
      const images = [...document.querySelectorAll('.cover img')];
      return images.length === 2 && images.every((img) => img.complete && img.naturalWidth) && images.map((img) => [img.naturalWidth, img.naturalHeight]);
    }), { what: 'both covers decoded' });
    assert.deepEqual(covers, [[1000, 1500], [1000, 1500]]);
    await app.screenshot('mobi-reading-shelf');

    await app.execute(() => { window.__pellori.settings.mode = 'vertical'; });
    for (const { name, title, chapter, note } of BOOKS) {
      const record = imported.books.find((b) => b.fileName === name);
      assert.equal(record.title, title, name);
      assert.equal(record.author, '周以安', name);

      await app.execute(async (id) => {
        await window.__pellori.openReader(id);
        // Section documents as the view loads them, to follow a link inside one.
        window.__sections = new Map();
        window.__pellori.current.view.addEventListener('load', ({ detail }) => window.__sections.set(detail.index, detail.doc));
      }, record.id);
      const first = await visible(app, `${name}: the first page`);
      assert.match(first.text, /雨巷/, `${name}: the book opens at its start`);

      await app.execute((label) => {
        [...document.querySelectorAll('#toc [data-index]')].find((entry) => entry.textContent.includes(label)).click();
      }, chapter);
      const atChapter = await app.waitFor(async () => {
        const shown = await visible(app, `${name}: ${chapter}`);
        return shown.text.includes(chapter) && shown;
      }, { what: `${name}: ${chapter} shown`, timeout: 20000 });
      assert.equal(atChapter.toc, chapter, `${name}: the contents entry of the page`);
      await app.screenshot(`mobi-reading-${name.split('-')[1]}-chapter`);

      // Chapter 1's footnote reference leads to the note.
      await app.execute(() => {
        [...document.querySelectorAll('#toc [data-index]')].find((entry) => entry.textContent.includes('第一章')).click();
      });
      await app.waitFor(() => app.execute(() => [...window.__sections.values()].some((doc) => /第一章/.test(doc.body.textContent))),
        { what: `${name}: chapter 1 loaded` });
      await app.execute(() => {
        const doc = [...window.__sections.values()].find((d) => /第一章/.test(d.body.textContent));
        [...doc.querySelectorAll('a[href]')].find((a) => a.textContent.trim() === '1').click();
      });
      const atNote = await app.waitFor(async () => {
        const shown = await visible(app, `${name}: the footnote`);
        return shown.text.includes(note) && shown;
      }, { what: `${name}: the footnote shown`, timeout: 20000 });
      assert.ok(atNote.text.includes(note));
      await app.execute(() => window.__pellori.closeReader());
    }
  }],

  ['a DRM-flagged or damaged MOBI counts as failed and nothing of it is kept', async (ctx) => {
    const app = await ctx.app();
    const result = await app.execute(async () => {
      const { writeMobi6 } = await import('/tests/fixtures/mobi-writer.js');
      const db = await import('/db.js');
      const before = (await db.allBooks()).length;
      const good = writeMobi6({ html: '<p>正文</p>', title: '好書' });
      const damaged = good.slice(0, 100);
      const files = [
        new File([writeMobi6({ html: '<p>正文</p>', title: '加密', encryption: 2 })], 'drm.azw'),
        new File([damaged], 'damaged.mobi'),
      ];
      const toasts = [];
      const take = (records) => records.forEach((r) => r.addedNodes.forEach((n) => toasts.push(n.textContent)));
      const observer = new MutationObserver(take);
      observer.observe(document.querySelector('#toast'), { childList: true });
      const counts = await window.__pellori.importFiles(files);
      take(observer.takeRecords());
      observer.disconnect();
      return { counts, added: (await db.allBooks()).length - before, toasts };
    });
    assert.deepEqual(result.counts, { added: 0, dup: 0, failed: 2, skipped: 0 });
    assert.equal(result.added, 0);
    assert.ok(result.toasts.some((text) => text.includes('2 個打不開')), result.toasts.join(' / '));
  }],
];
