import assert from 'node:assert/strict';
import { book, fillLibrary } from '../lib/library.mjs';

// The sidebar as text: each group's heading followed by "label count" of its items.
const sidebar = (app) =>
  app.execute(() =>
    [...document.querySelectorAll('#sideGroups .side-group')].map((group) => [
      group.querySelector('.side-head').firstChild.textContent,
      ...[...group.querySelectorAll('.side-item')].map((item) =>
        `${item.querySelector('.label').textContent} ${item.querySelector('.count').textContent}`),
    ]),
  );

// Types a name into the sidebar field and presses Enter (optionally while composing).
const newShelf = (app, name, { composing = false } = {}) =>
  app.execute((text, isComposing) => {
    document.querySelector('#newShelfBtn').click();
    const field = document.querySelector('#newShelfInput');
    field.value = text;
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing, bubbles: true, cancelable: true }));
    return { fieldShown: !field.hidden, toast: document.querySelector('#toast').textContent };
  }, name, composing);

const shelfIds = (app) => app.execute(() => JSON.parse(localStorage.getItem('shelves') ?? '[]'));

// Drags the card of `cardId` onto the sidebar item matching `target`, with a DataTransfer
// made in the page (WebDriver cannot drive HTML drag and drop). Resolves once the toast
// of the change shows; reports whether the window saw the drop.
const dragCard = (app, cardId, target) =>
  app.execute(async (id, selector) => {
    const data = new DataTransfer();
    const fire = (element, type) =>
      element.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    let windowSawDrop = false;
    const spy = () => (windowSawDrop = true);
    window.addEventListener('drop', spy);
    const toast = document.querySelector('#toast');
    toast.textContent = '';
    const shown = new Promise((resolve) => new MutationObserver((_, observer) => {
      observer.disconnect();
      resolve(toast.textContent);
    }).observe(toast, { childList: true, characterData: true, subtree: true }));
    fire(document.querySelector(`.card[data-id="${id}"]`), 'dragstart');
    const item = document.querySelector(selector);
    const allowed = !fire(item, 'dragover');
    const highlighted = item.classList.contains('drop-over');
    fire(item, 'drop');
    window.removeEventListener('drop', spy);
    return { allowed, highlighted, windowSawDrop, toast: await shown };
  }, cardId, target);

const stored = (app, ids) =>
  app.execute(async (list) => {
    const db = await import('/db.js');
    return Promise.all(list.map(async (id) => {
      const b = await db.getBook(id);
      return { shelves: b.shelves, category: b.category, status: b.status };
    }));
  }, ids);

const clickCard = (app, id, modifier) =>
  app.execute((bookId, key) => {
    const cover = document.querySelector(`.card[data-id="${bookId}"] .cover`);
    cover.dispatchEvent(new MouseEvent('click', { bubbles: true, [key]: true }));
  }, id, modifier);

export default [
  ['bookcases: created from the sidebar field, duplicates refused, input methods respected', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.removeItem('shelves'));
    await fillLibrary(app, [book({ title: '甲' })]);
    assert.deepEqual(await sidebar(app), [['書櫃']]);
    assert.equal(await app.execute(() => document.querySelector('.side-hint').textContent), '按 ＋ 建一個書櫃，把書拖進來');

    assert.deepEqual(await newShelf(app, '枕邊', { composing: true }), { fieldShown: true, toast: '' }, 'Enter ends the composition only');
    assert.deepEqual(await newShelf(app, '  枕邊書 '), { fieldShown: false, toast: '建好「枕邊書」書櫃，可以把書拖進去' });
    assert.deepEqual((await newShelf(app, '枕邊書')).toast, '已經有這個書櫃了');
    const hostile = '<b>"&amp;';
    await newShelf(app, hostile);
    assert.deepEqual(await sidebar(app), [['書櫃', '枕邊書 0', `${hostile} 0`]]);
    const list = await shelfIds(app);
    assert.deepEqual(list.map((s) => s.name), ['枕邊書', hostile]);
    assert.match(list[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    // Escape empties and hides the field; a half-typed name survives a redraw.
    const field = await app.execute(async () => {
      const input = document.querySelector('#newShelfInput');
      document.querySelector('#newShelfBtn').click();
      input.value = '寫到一半';
      await (await import('/app.js')).loadBooks();
      const survived = [input.value, document.activeElement === input, !input.hidden];
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      return [...survived, input.value, input.hidden];
    });
    assert.deepEqual(field, ['寫到一半', true, true, '', true]);
  }],

  ['dragging cards onto bookcases and categories', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.setItem('shelves', JSON.stringify([{ id: 'case-a', name: '甲櫃' }, { id: 'case-b', name: '乙櫃' }])));
    await app.restart();
    const books = [book({ title: '一' }), book({ title: '二' }), book({ title: '三', category: '820' }), book({ title: '四' })];
    await fillLibrary(app, books);
    const ids = books.map((b) => b.id);

    // Two selected cards; dragging an unselected one moves only that one.
    await clickCard(app, ids[0], 'ctrlKey');
    await clickCard(app, ids[1], 'metaKey');
    const lone = await dragCard(app, ids[3], '.side-item[data-value="case-a"]');
    assert.deepEqual(lone, { allowed: true, highlighted: true, windowSawDrop: false, toast: '1 本書放進「甲櫃」' });
    const both = await dragCard(app, ids[0], '.side-item[data-value="case-b"]');
    assert.equal(both.toast, '2 本書放進「乙櫃」');
    // A second drop on the same bookcase repeats nothing.
    assert.equal((await dragCard(app, ids[0], '.side-item[data-value="case-b"]')).toast, '2 本書放進「乙櫃」');
    assert.deepEqual((await stored(app, ids)).map((b) => b.shelves), [['case-b'], ['case-b'], [], ['case-a']]);

    // Onto the main class: 800 counts under 語言文學 together with the 820 book.
    assert.equal((await dragCard(app, ids[3], '.side-item[data-scope="cat"][data-value="820"]')).toast, '1 本書分到「中國文學」');
    await app.execute(async () => (await import('/app.js')).setSelecting(false));
    assert.equal((await dragCard(app, ids[0], '.side-item[data-scope="cat"][data-value="800"]')).toast, '1 本書分到「語言文學」');
    assert.deepEqual((await stored(app, ids)).map((b) => b.category), ['800', '', '820', '820']);
    assert.deepEqual((await sidebar(app)).slice(0, 2), [['書櫃', '甲櫃 1', '乙櫃 2'], ['分類', '語言文學 3', '中國文學 2']]);

    // Files dragged in from outside and cards dropped on groups that take nothing.
    const ignored = await app.execute(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'lib-00001');
      const item = document.querySelector('.side-item[data-value="case-a"]');
      let reachedWindow = false;
      const spy = () => (reachedWindow = true);
      window.addEventListener('dragover', spy);
      item.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      window.removeEventListener('dragover', spy);
      return [reachedWindow, item.classList.contains('drop-over')];
    });
    assert.deepEqual(ignored, [true, false], 'a drag without card ids is left to the file drop');

    // Ids that are not on the shelf are dropped.
    const forged = await app.execute(async () => {
      const data = new DataTransfer();
      data.setData('text/x-pellori', 'no-such-book');
      document.querySelector('.side-item[data-value="case-a"]')
        .dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
      return (await (await import('/db.js')).getBook('no-such-book')) ?? null;
    });
    assert.equal(forged, null);
  }],

  ['selection mode and its bar', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.setItem('shelves', JSON.stringify([{ id: 'case-a', name: '甲櫃' }])));
    await app.restart();
    const books = [book({ title: '雨巷' }), book({ title: '雨夜' }), book({ title: '晴天' })];
    await fillLibrary(app, books);
    const bar = () => app.execute(() => ({
      shown: !document.querySelector('#selbar').hidden,
      count: document.querySelector('#selCount').textContent,
      selected: [...document.querySelectorAll('#grid .card.selected .name')].map((n) => n.textContent),
      shelfMenu: [...document.querySelectorAll('#selShelf option')].map((o) => `${o.value}:${o.textContent}`),
      menus: ['#selShelf', '#selCat', '#selStatus'].map((m) => document.querySelector(m).value),
      catFirst: [...document.querySelectorAll('#selCat option')].slice(0, 2).map((o) => o.textContent),
      sub: [...document.querySelectorAll('#grid .card .sub')].map((n) => n.textContent),
    }));
    await app.session.click('#selectBtn');
    await app.execute(() => {
      const q = document.querySelector('#q');
      q.value = '雨';
      q.dispatchEvent(new InputEvent('input'));
    });
    await app.session.click('#selAll');
    let state = await bar();
    assert.deepEqual([state.shown, state.count, state.selected], [true, '已選 2 本', ['雨夜', '雨巷']]);
    assert.deepEqual(state.shelfMenu, [':放進書櫃…', 'case-a:甲櫃', '__new:＋ 新書櫃…']);
    assert.deepEqual(state.catFirst, ['設定分類…', '000 總類']);

    const choose = (menu, value) => app.execute((selector, v) => {
      const select = document.querySelector(selector);
      select.value = v;
      select.dispatchEvent(new Event('change'));
    }, menu, value);
    await choose('#selStatus', 'done');
    await app.waitFor(() => app.execute(() => document.querySelector('#toast').textContent === '2 本書改成「讀完了」'), { what: 'the status change' });
    await choose('#selCat', '850');
    await app.waitFor(() => app.execute(() => document.querySelector('#toast').textContent === '2 本書分到「中國各體文學（小說散文詩）」'), { what: 'the category change' });
    state = await bar();
    assert.deepEqual(state.menus, ['', '', 'done'], 'the status menu keeps its choice');
    assert.deepEqual(state.sub, ['作者不詳 · 讀完了', '作者不詳 · 讀完了']);
    assert.equal(state.shown, true, 'bulk changes leave selection mode on');

    // A new bookcase from the menu, through the name dialog.
    await choose('#selShelf', '__new');
    await app.execute(() => {
      document.querySelector('#nameField').value = ' 雨天讀 ';
      document.querySelector('#nameDialog button[value="ok"]').click();
    });
    await app.waitFor(() => app.execute(() => document.querySelector('#toast').textContent === '2 本書放進「雨天讀」'), { what: 'the new bookcase' });

    // A write that fails puts the book back as stored and says so.
    const failed = await app.execute(async (id) => {
      const put = IDBObjectStore.prototype.put;
      IDBObjectStore.prototype.put = function (record) {
        if (record.id === id) throw new DOMException('disk full', 'QuotaExceededError');
        return put.call(this, record);
      };
      const app = await import('/app.js');
      try {
        await app.applyToBooks([id], { status: 'want' });
      } finally {
        IDBObjectStore.prototype.put = put;
      }
      const db = await import('/db.js');
      return [document.querySelector('#toast').textContent, (await db.getBook(id)).status,
        document.querySelector(`.card[data-id="${id}"] .sub`).textContent];
    }, books[0].id);
    assert.deepEqual(failed, ['沒能存好：0 本已經改成「想讀」，其餘沒有改', 'done', '作者不詳 · 讀完了']);

    await app.session.click('#selDone');
    state = await bar();
    assert.deepEqual([state.shown, state.selected], [false, []]);
  }],

  ['renaming and deleting a bookcase from its context menu', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.setItem('shelves', JSON.stringify([{ id: 'case-a', name: '甲櫃' }, { id: 'case-b', name: '乙櫃' }])));
    await app.restart();
    const kept = book({ title: '留下', shelves: ['case-a', 'case-b'] });
    await fillLibrary(app, [kept, book({ title: '別的' })]);
    const answer = (text, button = 'ok') => app.execute((value, which) => {
      const item = document.querySelector('.side-item[data-value="case-a"]');
      item.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      const question = document.querySelector('#nameAsk').textContent;
      const prefilled = document.querySelector('#nameField').value;
      document.querySelector('#nameField').value = value;
      document.querySelector(`#nameDialog button[value="${which}"]`).click();
      return [question, prefilled];
    }, text, button);

    assert.deepEqual(await answer('改掉', 'cancel'), ['重新命名「甲櫃」（清空就刪除這個書櫃，書不會被刪）', '甲櫃']);
    await answer('  甲櫃二 ');
    await app.waitFor(async () => (await sidebar(app))[0][1] === '甲櫃二 1', { what: 'the renamed bookcase' });

    await app.execute(async () => (await import('/app.js')).setScope({ type: 'shelf', value: 'case-a' }));
    assert.equal(await app.execute(() => document.querySelector('#shelfTitle').textContent), '甲櫃二');
    await answer('   ');
    await app.waitFor(async () => (await sidebar(app))[0].length === 2, { what: 'the bookcase deleted' });
    const after = await app.execute(() => ({
      title: document.querySelector('#shelfTitle').textContent,
      cards: document.querySelectorAll('#grid .card').length,
      shelves: JSON.parse(localStorage.getItem('shelves')).map((s) => s.name),
    }));
    assert.deepEqual(after, { title: '我的書架', cards: 2, shelves: ['乙櫃'] });
    await app.waitFor(async () => JSON.stringify((await stored(app, [kept.id]))[0].shelves) === '["case-b"]', { what: 'the book written without the bookcase' });
  }],

  ['series, sources and tags are grouped, counted over the whole library and escaped', async (ctx) => {
    const app = await ctx.app();
    const hostile = '<i>"&';
    await fillLibrary(app, [
      book({ title: '一', series: '雨巷', tags: ['試讀', hostile], source: '小書店' }),
      book({ title: '二', series: '古文', tags: ['試讀'], status: 'done' }),
      book({ title: '三', series: hostile, source: hostile }),
    ]);
    // A search and a tab leave the counts alone.
    await app.execute(() => {
      document.querySelector('#tabs [data-status="done"]').click();
      const q = document.querySelector('#q');
      q.value = '二';
      q.dispatchEvent(new InputEvent('input'));
    });
    assert.deepEqual((await sidebar(app)).slice(1), [
      ['叢書', `${hostile} 1`, '古文 1', '雨巷 1'],
      ['買在哪', '小書店 1', '自己的檔案 1', `${hostile} 1`],
      ['標籤', `#${hostile} 1`, '#試讀 2'],
    ]);
    assert.equal(await app.execute(() => document.querySelectorAll('#sideGroups i:not(.mark)').length), 0);

    // Every book one's own file: no sources group.
    await fillLibrary(app, [book({ title: '甲' }), book({ title: '乙' })]);
    assert.deepEqual((await sidebar(app)).map((group) => group[0]), ['書櫃']);

    // A click on an item scopes the shelf, a second click on it clears the scope.
    await fillLibrary(app, [book({ title: '有標籤', tags: ['試讀'] }), book({ title: '沒標籤' })]);
    await app.session.click('.side-item[data-scope="tag"]');
    const scoped = await app.execute(() => [document.querySelector('#shelfTitle').textContent,
      document.querySelectorAll('#grid .card').length, document.querySelectorAll('.nav-item.active').length,
      document.querySelector('.side-item.active .label').textContent]);
    assert.deepEqual(scoped, ['#試讀', 1, 0, '#試讀']);
    await app.session.click('.side-item[data-scope="tag"]');
    assert.equal(await app.execute(() => document.querySelector('#shelfTitle').textContent), '我的書架');
  }],
];
