import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const SIMPLIFIED = readFileSync(new URL('../../../shared/books/txt/yuxiang-zh-Hans.gb18030.txt', import.meta.url));

// Counts the converter's workers made in the page from now on, and those ended; with
// `path`, those workers run `path` instead of the converter's own script.
const watchWorkers = (app, path = null) =>
  app.execute((target) => {
    const Native = (window.nativeWorker ??= window.Worker);
    const counts = (window.converterWorkers = { made: 0, ended: 0 });
    window.Worker = class extends Native {
      constructor(url, options) {
        const converter = String(url).includes('/converter-worker.js');
        super(converter && target ? target : url, options);
        this.converter = converter;
        if (converter) counts.made++;
      }

      terminate() {
        if (this.converter) counts.ended++;
        super.terminate();
      }
    };
  }, path);
const workers = (app) => app.execute(() => window.converterWorkers);

export default [
  ['with conversion off nothing is loaded and nothing changes', async (ctx) => {
    const app = await ctx.app();
    await app.navigate('/');
    await watchWorkers(app);
    const result = await app.execute(async (base64) => {
      const { conv, convertDoc, importFiles, loadBooks, openReader, closeReader, settings } = await import('/app.js');
      const db = await import('/db.js');
      const doc = new DOMParser().parseFromString('<html lang="zh-CN"><body><p>软件和信息</p></body></html>', 'text/html');
      await convertDoc(doc);
      // A Simplified book opened with conversion off keeps its text.
      await loadBooks();
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      await importFiles([new File([bytes], '雨巷书店.txt')]);
      const { id } = (await db.allBooks()).find((book) => book.title === '雨巷书店');
      await openReader(id);
      const shown = window.__pellori.current.view.lastLocation.range.startContainer.ownerDocument;
      const book = { converted: shown.documentElement.getAttribute('lang') === 'zh-Hant-TW', simplified: /[书这来]/.test(shown.body.textContent) };
      await closeReader();
      return { setting: settings.conv, label: conv('软件'), text: doc.body.textContent, lang: doc.documentElement.lang, book, opencc: typeof window.OpenCC };
    }, SIMPLIFIED.toString('base64'));
    assert.deepEqual(result, {
      setting: 'none', label: '软件', text: '软件和信息', lang: 'zh-CN', book: { converted: false, simplified: true }, opencc: 'undefined',
    });
    assert.deepEqual(await workers(app), { made: 0, ended: 0 });
  }],

  ['a failed load shows the toast, keeps the setting and is tried again later', async (ctx) => {
    const app = await ctx.app();
    // First the worker's script cannot be fetched, then it runs but fails before making a converter.
    for (const path of ['/opencc/missing.js', '/helpers.js']) {
      await watchWorkers(app, path);
      await app.execute(() => {
        document.querySelector('#toast').textContent = '';
        document.querySelector('#segConv [data-value="none"]').click();
        document.querySelector('#segConv [data-value="twp"]').click();
      });
      await app.waitFor(() => app.session.text('#toast').then((text) => text === '繁簡轉換載入失敗'), { what: `the toast after loading ${path}` });
      const state = await app.execute(async () => {
        const { settings } = await import('/app.js');
        return { setting: settings.conv, stored: JSON.parse(localStorage.getItem('readerSettings')).conv };
      });
      assert.deepEqual(state, { setting: 'twp', stored: 'twp' }, path);
      assert.deepEqual(await workers(app), { made: 1, ended: 1 }, `the failed worker is ended (${path})`);
    }

    await watchWorkers(app);
    const retried = await app.execute(async () => {
      const { loadConverter } = await import('/app.js');
      const [first, second] = await Promise.all([loadConverter(), loadConverter()]);
      return { same: first === second && first === (await loadConverter()), converted: await first(['软件']), opencc: typeof window.OpenCC };
    });
    assert.deepEqual(retried, { same: true, converted: ['軟體'], opencc: 'undefined' });
    assert.deepEqual(await workers(app), { made: 1, ended: 0 }, 'concurrent callers share one worker');
  }],

  ['Simplified documents are converted; documents declared in another language are not', async (ctx) => {
    const app = await ctx.app();
    const result = await app.execute(async () => {
      const { conv, convertDoc, loadConverter, settings } = await import('/app.js');
      settings.conv = 'twp';
      const converter = await loadConverter();
      const xhtml = (attributes, body) => new DOMParser().parseFromString(
        `<html xmlns="http://www.w3.org/1999/xhtml" ${attributes}><head><title>软件</title></head><body>${body}</body></html>`,
        'application/xhtml+xml');
      const html = (body) => new DOMParser().parseFromString(`<html><body>${body}</body></html>`, 'text/html');
      const cases = {
        simplified: xhtml('lang="zh-CN" xml:lang="zh-CN"', '<p>这个软件的<em>信息</em>很有用。</p><pre>鼠标</pre>'),
        untagged: html('<p>鼠标和软件</p>'),
        underscore: xhtml('xml:lang="zh_CN"', '<p>软件</p>'),
        english: xhtml('lang="en"', '<p>The word 软件 means software.</p>'),
        japanese: xhtml('xml:lang="ja"', '<p>学校へ行く</p>'),
        untaggedEnglish: html('<p>Plain English text.</p>'),
      };
      const out = {};
      for (const [name, doc] of Object.entries(cases)) {
        await convertDoc(doc);
        const root = doc.documentElement;
        out[name] = [doc.body.textContent, root.getAttribute('lang'), root.getAttribute('xml:lang')];
      }
      out.labels = await converter(['第一章　软件', '（未命名）']);
      // Each text node converts as it would alone: no word is matched across two nodes,
      // also beside an ideographic description character or a NUL.
      for (const [body, addNul] of [['<p>软<b>件</b>和信<i>息</i></p>', false], ['<p>⿰<b>软件</b></p>', false], ['<p>软<b>件</b></p>', true]]) {
        const doc = html(body);
        const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
        const texts = [];
        for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
        if (addNul) texts[0].nodeValue += '\0';
        const alone = await Promise.all(texts.map(async (node) => (await converter([node.nodeValue]))[0]));
        await convertDoc(doc);
        (out.alone ??= []).push([texts.map((node) => node.nodeValue), alone]);
      }
      settings.conv = 'none';
      const after = html('<p>软件</p>');
      await convertDoc(after);
      out.off = [after.body.textContent, conv('软件')];
      return out;
    });
    assert.deepEqual(result, {
      simplified: ['這個軟體的資訊很有用。滑鼠', 'zh-Hant-TW', 'zh-Hant-TW'],
      untagged: ['滑鼠和軟體', 'zh-Hant-TW', null],
      underscore: ['軟體', 'zh-Hant-TW', 'zh-Hant-TW'],
      english: ['The word 软件 means software.', 'en', null],
      japanese: ['学校へ行く', null, 'ja'],
      untaggedEnglish: ['Plain English text.', null, null],
      labels: ['第一章　軟體', '（未命名）'],
      alone: [
        [['軟', '件', '和信', '息'], ['軟', '件', '和信', '息']],
        [['⿰', '軟體'], ['⿰', '軟體']],
        [['軟\0', '件'], ['軟\0', '件']],
      ],
      off: ['软件', '软件'],
    });
  }],
  ['a book opened before its converter has arrived shows its first page and contents converted', async (ctx) => {
    const app = await ctx.app();
    // A new page: no converter has been made in it yet.
    await app.navigate('/');
    const shown = await app.execute(async (base64) => {
      const { importFiles, loadBooks, openReader, settings } = await import('/app.js');
      const db = await import('/db.js');
      await loadBooks();
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      await importFiles([new File([bytes], '雨巷书店.txt')]);
      const { id } = (await db.allBooks()).find((book) => book.title === '雨巷书店');
      settings.conv = 'twp';
      // The converter becomes ready only once the reader's view is there, that is after the
      // book has been parsed and while its first section is being built.
      const book = document.querySelector('#book');
      const viewThere = new Promise((resolve) => {
        new MutationObserver((records, observer) => {
          if (!book.querySelector('pellori-view')) return;
          observer.disconnect();
          resolve();
        }).observe(book, { childList: true });
      });
      const Native = window.Worker;
      let held = 0;
      window.Worker = class extends Native {
        constructor(...args) {
          super(...args);
          held++;
        }

        addEventListener(type, listener, options) {
          const late = type === 'message' ? (event) => viewThere.then(() => listener.call(this, event)) : listener;
          super.addEventListener(type, late, options);
        }
      };
      await openReader(id);
      window.Worker = Native;
      const { view } = window.__pellori.current;
      const doc = view.lastLocation.range.startContainer.ownerDocument;
      const first = { lang: doc.documentElement.getAttribute('lang'), text: doc.body.textContent };
      // On to the first chapter, which the contents list names.
      await view.next();
      return {
        held,
        ...first,
        chapter: document.querySelector('#chapLabel').textContent,
        toc: [...document.querySelectorAll('#toc .toc-item')].map((item) => item.textContent),
        current: document.querySelector('#toc .toc-item.cur')?.textContent ?? null,
        title: document.querySelector('#readerTitle').textContent,
      };
    }, SIMPLIFIED.toString('base64'));
    assert.equal(shown.held, 1, 'the converter was loaded during the opening');
    assert.equal(shown.lang, 'zh-Hant-TW');
    assert.ok(shown.text.includes('書') && !/[书这来从]/.test(shown.text), shown.text.slice(0, 80));
    assert.ok(shown.toc.includes('第一章　雨夜來客') && shown.toc.includes('第二章　舊書之謎'), shown.toc.join(' / '));
    assert.ok(shown.toc.includes(shown.chapter), `chapter label ${shown.chapter}`);
    assert.equal(shown.current, shown.chapter);
    assert.equal(shown.title, '雨巷书店');
  }],
];
