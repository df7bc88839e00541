import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

// Opens a real book in the page, as window.__mobiBook.
async function openInPage(app, name) {
  const base64 = readFileSync(`../shared/books/mobi/${name}`).toString('base64');
  await app.execute(async (data, fileName) => {
    const { makeBook } = await import('/engine/view.js');
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    window.__mobiBook = await makeBook(new File([bytes], fileName));
  }, base64, name);
}

// What a book object made from the file shows in the real engine.
async function inspect(app, name) {
  await openInPage(app, name);
  return app.execute(async () => {
    const book = window.__mobiBook;
    const flat = (items = []) => items.flatMap((item) => [item, ...flat(item.subitems ?? [])]);
    const cover = await book.getCover();
    const bitmap = cover && await createImageBitmap(cover);
    const text = async (index) => {
      const url = await book.sections[index].load();
      const response = await fetch(url);
      const type = response.headers.get('content-type');
      return new DOMParser().parseFromString(await response.text(), type.split(';')[0]);
    };
    const toc = [];
    for (const item of flat(book.toc)) {
      const target = await book.resolveHref(item.href);
      const doc = target && await text(target.index);
      const anchor = doc && target.anchor(doc);
      // The text from the anchor on starts with the chapter's title.
      let startsChapter = false;
      if (anchor) {
        const range = doc.createRange();
        range.setStartBefore(anchor);
        range.setEndAfter(doc.body);
        startsChapter = range.toString().trim().startsWith(item.label);
      }
      toc.push({ label: item.label, index: target?.index, startsChapter });
    }
    const links = [];
    for (const [index, section] of book.sections.entries()) {
      if (!section.load) continue;
      const doc = await text(index);
      for (const a of doc.querySelectorAll('a[href]')) {
        const href = a.getAttribute('href');
        if (book.isExternal(href)) continue;
        const target = await Promise.resolve(book.resolveHref(href)).catch(() => ({ index: href }));
        const anchor = target?.anchor && target.anchor(await text(target.index));
        links.push({ from: index, text: a.textContent.trim(), to: target?.index, anchor: Boolean(anchor) });
      }
    }
    const result = {
      links,
      metadata: book.metadata,
      dir: book.dir,
      sections: book.sections.length,
      cover: bitmap && [bitmap.width, bitmap.height],
      toc,
      landmarks: book.landmarks?.map((l) => [l.label, l.type]),
      first: (await text(book.sections.findIndex((s) => s.load))).body.textContent.slice(0, 200),
    };
    book.destroy();
    return result;
  });
}

const CHAPTERS = {
  Hans: ['第一章　雨夜来客', '第二章　旧书之谜', '第三章　城南往事', '第四章　信笺残页', '第五章　午夜电话', '第六章　茶馆相逢',
    '第七章　老街拆迁', '第八章　故人来信', '第九章　书页夹层', '第十章　风雨归途', '第十一章　灯下夜读', '第十二章　春回雨巷'],
  Hant: ['第一章　雨夜來客', '第二章　舊書之謎', '第三章　城南往事', '第四章　信箋殘頁', '第五章　午夜電話', '第六章　茶館相逢',
    '第七章　老街拆遷', '第八章　故人來信', '第九章　書頁夾層', '第十章　風雨歸途', '第十一章　燈下夜讀', '第十二章　春回雨巷'],
};

// Shows chapter 1 of a book in vertical columns, in a frame sandboxed as the
// paginator's are, for a screenshot.
async function showChapter(app, name) {
  await openInPage(app, name);
  await app.execute(async () => {
    const book = window.__mobiBook;
    const { index } = await book.resolveHref(book.toc[0].href);
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-same-origin';
    frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;background:white;z-index:99';
    document.body.append(frame);
    await new Promise((resolve) => {
      frame.onload = resolve;
      book.sections[index].load().then((url) => { frame.src = url; });
    });
    frame.contentDocument.documentElement.style.cssText = 'writing-mode:vertical-rl;font-size:22px;line-height:1.8';
    window.__mobiFrame = frame;
  });
}

export default [
  ['the MOBI 6 and AZW3 books open with their real titles, covers, contents and links', async (ctx) => {
    const app = await ctx.app();
    for (const [name, script] of [['calibre-mobi6-yuxiang-zh-Hans.mobi', 'Hans'], ['calibre-azw3-yuxiang-zh-Hant.azw3', 'Hant']]) {
      const book = await inspect(app, name);
      assert.equal(book.metadata.title, script === 'Hans' ? '雨巷书店' : '雨巷書店', name);
      assert.deepEqual(book.metadata.author, ['周以安'], name);
      assert.deepEqual(book.metadata.language, ['zh'], name);
      assert.deepEqual(book.cover, [1000, 1500], name);
      assert.equal(book.dir ?? undefined, undefined, name);
      assert.match(book.first, script === 'Hans' ? /雨巷书店/ : /雨巷書店/, name);
      // Every chapter of the contents leads to the section that holds it.
      const chapters = book.toc.slice(0, 12);
      assert.deepEqual(chapters.map((c) => c.label), CHAPTERS[script], name);
      for (const chapter of chapters) assert.ok(chapter.startsChapter, `${name}: ${chapter.label}`);
      assert.deepEqual(book.landmarks, [[script === 'Hans' ? '雨巷书店' : '雨巷書店', ['toc']]], name);
      // Footnote references and their back-links resolve to their targets.
      const notes = book.links.filter((link) => link.text === '1' || link.text === '↩︎');
      assert.equal(notes.length, 4, name);
      for (const note of notes) assert.ok(note.to === note.from && note.anchor, `${name}: ${JSON.stringify(note)}`);
    }
  }],

  ['a chapter of each book shows its text and no script runs', async (ctx) => {
    const app = await ctx.app();
    for (const name of ['calibre-mobi6-yuxiang-zh-Hans.mobi', 'calibre-azw3-yuxiang-zh-Hant.azw3']) {
      await showChapter(app, name);
      const shown = await app.execute(() => {
        const doc = window.__mobiFrame.contentDocument;
        return { text: doc.body.textContent.slice(0, 200), width: doc.documentElement.scrollWidth, csp: doc.head.firstElementChild.getAttribute('http-equiv') };
      });
      assert.match(shown.text, /2024年3月5日/);
      assert.equal(shown.csp, 'Content-Security-Policy');
      await app.screenshot(`mobi-chapter-${name.split('-')[1]}`);
      await app.execute(() => window.__mobiFrame.remove());
    }
  }],
];
