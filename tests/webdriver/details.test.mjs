import assert from 'node:assert/strict';
import { book, fillLibrary } from '../lib/library.mjs';

const ENTER = '\uE007';

const pressKey = (app, key) =>
  app.session.performActions([{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }]);

const openEdit = (app, id) => app.execute(async (bookId) => (await import('/app.js')).openEdit(bookId), id);

const form = (app) =>
  app.execute(() => {
    const value = (id) => document.getElementById(id).value;
    return {
      open: document.querySelector('#editDialog').open,
      isbn: value('eIsbn'), title: value('eTitle'), author: value('eAuthor'), translator: value('eTranslator'),
      publisher: value('ePublisher'), cat: value('eCat'), tags: value('eTags'), series: value('eSeries'),
      seriesNo: value('eSeriesNo'), status: value('eStatus'), source: value('eSource'),
      shelves: [...document.querySelectorAll('#eShelves input')].map((box) => `${box.checked ? '☑' : '☐'}${box.parentElement.textContent.trim()}`),
      note: document.querySelector('#eShelves').textContent.trim(),
      message: document.querySelector('#isbnMsg').textContent,
      del: document.querySelector('#delBtn').textContent,
    };
  });

const fill = (app, values) =>
  app.execute((fields) => {
    for (const [id, value] of Object.entries(fields)) document.getElementById(id).value = value;
  }, values);

const stored = (app, id) => app.execute(async (bookId) => (await (await import('/db.js')).getBook(bookId)) ?? null, id);

// Stands in for Google Books: records the addresses asked for and answers from a script
// of { status, body } / 'hang' (never answers until aborted) / 'fail' (no connection).
const standIn = (app, answers) =>
  app.execute((script) => {
    window.__asked = [];
    window.__answers = script;
    window.__pending = [];
    window.fetch = (url, options) => {
      window.__asked.push(String(url));
      const answer = window.__answers.shift();
      if (answer === 'fail') return Promise.reject(new TypeError('Load failed'));
      return new Promise((resolve, reject) => {
        const reply = () => resolve(new Response(JSON.stringify(answer.body), { status: answer.status }));
        options?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        if (answer === 'hang') return;
        if (answer.held) window.__pending.push(reply);
        else reply();
      });
    };
  }, answers);

// Runs one lookup through the button and waits for its message.
const lookUp = (app, isbn) =>
  app.execute(async (text) => {
    document.querySelector('#eIsbn').value = text;
    const message = document.querySelector('#isbnMsg');
    document.querySelector('#isbnBtn').click();
    const settled = () => !['查詢中…'].includes(message.textContent);
    if (!settled()) {
      await new Promise((resolve) => new MutationObserver((_, observer) => {
        if (!settled()) return;
        observer.disconnect();
        resolve();
      }).observe(message, { childList: true, characterData: true, subtree: true }));
    }
    return { message: message.textContent, asked: window.__asked.slice() };
  }, isbn);

export default [
  ['the dialog shows a record and saves only on 儲存', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.setItem('shelves', JSON.stringify([{ id: 'case-a', name: '甲櫃' }, { id: 'case-b', name: '<乙>' }])));
    await app.restart();
    const record = book({ title: '雨巷書店', author: '周以安', category: '850', tags: ['小說', '雨'], series: '雨巷', seriesNo: '2',
      shelves: ['case-b'], status: 'reading', source: '讀墨', isbn: '978-986-123' });
    await fillLibrary(app, [record]);
    await app.session.click(`.card[data-id="${record.id}"] .more`);
    assert.deepEqual(await form(app), {
      open: true, isbn: '978-986-123', title: '雨巷書店', author: '周以安', translator: '', publisher: '', cat: '850',
      tags: '小說、雨', series: '雨巷', seriesNo: '2', status: 'reading', source: '讀墨',
      shelves: ['☐甲櫃', '☑<乙>'], note: '甲櫃 <乙>',
      message: '輸入 ISBN 可自動補書名、作者、出版社（資料來自 Google Books，台灣書可能不齊）。',
      del: '從書架移除',
    });

    // Enter in a text field closes through 取消: nothing changes.
    await fill(app, { eAuthor: '別人' });
    await app.execute(() => document.querySelector('#eTitle').focus());
    await pressKey(app, ENTER);
    await app.waitFor(async () => !(await form(app)).open, { what: 'the dialog closed by Enter' });
    assert.equal((await stored(app, record.id)).author, '周以安');

    await openEdit(app, record.id);
    await fill(app, { eTitle: '   ', eAuthor: ' 周 以安 ', eTranslator: '某譯者', eTags: '雨, 夜，雨 小說、  散文', eCat: '', eStatus: 'done',
      eSource: '', eSeriesNo: '2.5', eIsbn: ' 9789861234567 ' });
    await app.execute(() => {
      for (const box of document.querySelectorAll('#eShelves input')) box.checked = !box.checked;
    });
    await app.session.click('#saveBtn');
    await app.waitFor(() => app.execute(() => document.querySelector('#toast').textContent === '已儲存'), { what: 'the save' });
    const saved = await stored(app, record.id);
    assert.deepEqual(
      [saved.title, saved.author, saved.translator, saved.tags, saved.category, saved.status, saved.source, saved.seriesNo, saved.isbn, saved.shelves],
      ['雨巷書店', '周 以安', '某譯者', ['雨', '夜', '小說', '散文'], '', 'done', '', '2.5', '9789861234567', ['case-a']],
    );
    assert.equal(await app.execute(() => document.querySelector('#grid .card .sub').textContent), '周 以安 · 讀完了');

    // Escape after an earlier save does not save again.
    await openEdit(app, record.id);
    await fill(app, { eAuthor: '不要存' });
    await app.execute(() => document.querySelector('#eAuthor').focus());
    await pressKey(app, '\uE00C');
    await app.waitFor(async () => !(await form(app)).open, { what: 'the dialog closed by Escape' });
    assert.equal((await stored(app, record.id)).author, '周 以安');
  }],

  ['without bookcases a note; removing takes two presses, and every closing resets it', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.removeItem('shelves'));
    await app.restart();
    const [first, second] = [book({ title: '留著' }), book({ title: '要移除' })];
    await fillLibrary(app, [first, second]);
    await openEdit(app, second.id);
    assert.equal((await form(app)).note, '還沒有書櫃，在左邊「書櫃」按 ＋ 新增');
    await app.session.click('#delBtn');
    assert.deepEqual([(await form(app)).del, (await form(app)).open], ['再按一次確定移除', true]);
    await app.execute(() => document.querySelector('#editDialog').close());
    await openEdit(app, second.id);
    assert.equal((await form(app)).del, '從書架移除');
    await app.session.click('#delBtn');
    await app.session.click('#delBtn');
    await app.waitFor(() => app.execute(() => document.querySelector('#toast').textContent === '已從書架移除'), { what: 'the removal' });
    assert.deepEqual([(await form(app)).open, await stored(app, second.id)], [false, null]);
    assert.deepEqual(await app.execute(() => [...document.querySelectorAll('#grid .name')].map((n) => n.textContent)), ['留著']);

    // Saving a book removed meanwhile does not bring it back.
    await openEdit(app, first.id);
    await app.execute(async (id) => (await import('/app.js')).removeBook(id), first.id);
    await app.session.click('#saveBtn');
    assert.equal(await stored(app, first.id), null);

    // A failed write puts the record back as it was and says so.
    const third = book({ title: '原名' });
    await fillLibrary(app, [third]);
    await openEdit(app, third.id);
    await fill(app, { eTitle: '新名' });
    const failed = await app.execute(async () => {
      const put = IDBObjectStore.prototype.put;
      IDBObjectStore.prototype.put = () => {
        throw new DOMException('disk full', 'QuotaExceededError');
      };
      const toast = document.querySelector('#toast');
      const shown = new Promise((resolve) => new MutationObserver((_, observer) => {
        observer.disconnect();
        resolve(toast.textContent);
      }).observe(toast, { childList: true }));
      document.querySelector('#saveBtn').click();
      const message = await shown;
      IDBObjectStore.prototype.put = put;
      return [message, document.querySelector('#grid .name').textContent];
    });
    assert.deepEqual(failed, ['沒能儲存，請再試一次', '原名']);
  }],

  ['ISBN lookup against a stand-in for Google Books', async (ctx) => {
    const app = await ctx.app();
    const [one, other] = [book({ title: '舊書名', author: '舊作者', translator: '譯者甲' }), book({ title: '另一本' })];
    await fillLibrary(app, [one, other]);
    await openEdit(app, one.id);
    const volume = { title: '雨巷書店', subtitle: '<b>一個故事</b>', authors: ['周以安', '林某'], publisher: '遠流', publishedDate: '2020-05' };
    await standIn(app, [
      { status: 200, body: { items: [{ volumeInfo: volume }] } },
      { status: 200, body: { totalItems: 0 } },
      { status: 429, body: { error: { code: 429 } } },
      'fail',
      { status: 200, body: { items: [{ volumeInfo: { title: 'T' } }] } },
    ]);
    const api = 'https://www.googleapis.com/books/v1/volumes?q=isbn:';

    assert.deepEqual(await lookUp(app, '978-957-33 1724-1'), {
      message: '找到了（出版：2020-05），確認後按儲存。', asked: [`${api}9789573317241`],
    });
    const filled = await form(app);
    assert.deepEqual([filled.title, filled.author, filled.publisher, filled.translator],
      ['雨巷書店：<b>一個故事</b>', '周以安、林某', '遠流', '譯者甲']);
    assert.equal(await app.execute(() => document.querySelectorAll('#editDialog b').length), 0);

    assert.deepEqual(await lookUp(app, '957-331'), { message: 'ISBN 應該是 10 或 13 碼。', asked: [`${api}9789573317241`] });
    assert.equal((await lookUp(app, '957331724x')).message, '查不到這本書，可以手動填。');
    assert.equal((await app.execute(() => window.__asked)).at(-1), `${api}957331724x`);
    assert.equal((await lookUp(app, '9573317241')).message, '連不上書目資料庫，請稍後再試。', 'a 429 answer');
    assert.equal((await lookUp(app, '9573317241')).message, '連不上書目資料庫，請稍後再試。', 'no connection');

    // Enter in the ISBN field looks up and leaves the dialog open.
    await app.execute(() => {
      const field = document.querySelector('#eIsbn');
      field.value = '9573317241';
      field.focus();
    });
    await pressKey(app, ENTER);
    await app.waitFor(async () => (await form(app)).message === '找到了，確認後按儲存。', { what: 'the lookup by Enter' });
    assert.equal((await form(app)).open, true);

    // A lookup that never answers gives up after ten seconds (the clock is hurried).
    await standIn(app, ['hang']);
    const timedOut = await app.execute(async () => {
      const realSetTimeout = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => realSetTimeout(fn, ms >= 10000 ? 0 : ms, ...rest);
      try {
        document.querySelector('#isbnBtn').click();
        const message = document.querySelector('#isbnMsg');
        await new Promise((resolve) => new MutationObserver((_, observer) => {
          if (message.textContent === '查詢中…') return;
          observer.disconnect();
          resolve();
        }).observe(message, { childList: true }));
        return message.textContent;
      } finally {
        window.setTimeout = realSetTimeout;
      }
    });
    assert.equal(timedOut, '連不上書目資料庫，請稍後再試。');

    // An answer that arrives after the dialog was reopened on another book is dropped.
    await standIn(app, [{ status: 200, held: true, body: { items: [{ volumeInfo: { title: '遲到的書名' } }] } }]);
    const late = await app.execute(async (otherId) => {
      const app = await import('/app.js');
      const lookup = app.lookupIsbn();
      document.querySelector('#editDialog').close();
      app.openEdit(otherId);
      while (!window.__pending.length) await new Promise((resolve) => requestAnimationFrame(resolve));
      window.__pending.forEach((reply) => reply());
      await lookup;
      return [document.querySelector('#eTitle').value, document.querySelector('#isbnMsg').textContent];
    }, other.id);
    assert.deepEqual(late, ['另一本', '輸入 ISBN 可自動補書名、作者、出版社（資料來自 Google Books，台灣書可能不齊）。']);
  }],

  ['splitTags', async (ctx) => {
    const app = await ctx.app();
    const cases = [
      ['小說, 散文，小說、 詩\t新詩', ['小說', '散文', '詩', '新詩']],
      ['', []],
      [null, []],
      [' ,，、 ', []],
    ];
    const results = await app.execute(async (inputs) => {
      const { splitTags } = await import('/app.js');
      return inputs.map((text) => splitTags(text));
    }, cases.map(([text]) => text));
    assert.deepEqual(results, cases.map(([, tags]) => tags));
  }],
];
