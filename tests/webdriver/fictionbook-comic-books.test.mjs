import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

// Opens a real book in the page as window.__book and shows one of its
// sections in a frame sandboxed as the paginator's are.
async function openAndShow(app, path, sectionIndex) {
  const base64 = readFileSync(`../shared/books/${path}`).toString('base64');
  return app.execute(async (data, name, index) => {
    const { makeBook } = await import('/engine/view.js');
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const book = await makeBook(new File([bytes], name));
    window.__book = book;
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-same-origin';
    frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;background:white;z-index:99';
    document.body.append(frame);
    await new Promise((resolve) => {
      frame.onload = resolve;
      Promise.resolve(book.sections[index].load()).then((url) => { frame.src = url; });
    });
    window.__frame = frame;
    const cover = await book.getCover();
    const bitmap = cover && await createImageBitmap(cover);
    return {
      metadata: book.metadata,
      toc: book.toc.map((item) => [item.label, item.href, item.subitems?.length ?? 0]),
      sections: book.sections.map((section) => [section.id, section.linear ?? null]),
      cover: bitmap && [bitmap.width, bitmap.height],
    };
  }, base64, path.split('/').pop(), sectionIndex);
}

const CHAPTERS = ['第一章　雨夜來客', '第二章　舊書之謎', '第三章　城南往事', '第四章　信箋殘頁', '第五章　午夜電話', '第六章　茶館相逢',
  '第七章　老街拆遷', '第八章　故人來信', '第九章　書頁夾層', '第十章　風雨歸途', '第十一章　燈下夜讀', '第十二章　春回雨巷'];

export default [
  ['the real FictionBook opens with its title, author, chapters, cover and pictures', async (ctx) => {
    const app = await ctx.app();
    const book = await openAndShow(app, 'fb2/calibre-fb2-yuxiang-zh-Hant.fb2', 1);
    assert.equal(book.metadata.title, '雨巷書店');
    assert.deepEqual(book.metadata.author, [{ name: '周以安', sortAs: '周以安' }]);
    assert.equal(book.metadata.language, 'zh');
    assert.equal(book.metadata.publisher, '語料測試出版社');
    assert.ok(book.cover && book.cover[0] > 0, JSON.stringify(book.cover));
    assert.equal(book.sections.length, 13);
    assert.deepEqual(book.toc.slice(1).map(([label]) => label), CHAPTERS);
    const shown = await app.execute(() => {
      const doc = window.__frame.contentDocument;
      doc.documentElement.style.cssText = 'writing-mode:vertical-rl;font-size:22px;line-height:1.8';
      return { text: doc.body.textContent, csp: doc.head.firstElementChild.getAttribute('http-equiv'), title: doc.querySelector('h1')?.textContent };
    });
    assert.equal(shown.csp, 'Content-Security-Policy');
    assert.equal(shown.title, CHAPTERS[0]);
    await app.screenshot('fb2-chapter-1');
    // Every picture of the book decodes where it stands.
    const pictures = await app.execute(async () => {
      const sizes = [];
      for (const section of window.__book.sections) {
        const doc = new DOMParser().parseFromString(await (await fetch(await section.load())).text(), 'application/xhtml+xml');
        for (const img of doc.querySelectorAll('img')) {
          const image = new Image();
          image.src = img.getAttribute('src');
          await image.decode();
          sizes.push(image.naturalWidth);
        }
      }
      window.__frame.remove();
      window.__book.destroy();
      return sizes;
    });
    assert.ok(pictures.length >= 1 && pictures.every((width) => width > 0), JSON.stringify(pictures));
  }],

  ['the real comic book opens in page order and shows its first page', async (ctx) => {
    const app = await ctx.app();
    const book = await openAndShow(app, 'cbz/imagemagick-6pages-numeric-names-shuffled.cbz', 0);
    assert.equal(book.metadata.title, 'imagemagick-6pages-numeric-names-shuffled.cbz');
    assert.deepEqual(book.sections.map(([id]) => id), ['p1.png', 'p2.jpg', 'p3.png', 'p9.png', 'p10.jpg', 'p11.png']);
    assert.ok(book.cover[0] > 0);
    const width = await app.execute(() => window.__frame.contentDocument.querySelector('img').naturalWidth);
    assert.equal(width, book.cover[0]);
    await app.screenshot('cbz-page-1');
    await app.execute(() => { window.__frame.remove(); window.__book.destroy(); });
  }],
];
