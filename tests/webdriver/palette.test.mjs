import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launchApp } from '../lib/app.mjs';
import { book, fillLibrary } from '../lib/library.mjs';

const CONTROL = '\uE009';
const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const DOWN = '\uE015';

// Presses keys together (a chord), then lets them go, as a keyboard would.
const chord = (app, ...keys) =>
  app.session.performActions([{
    type: 'key',
    id: 'keyboard',
    actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...keys.reverse().map((value) => ({ type: 'keyUp', value }))],
  }]);

const palette = (app) =>
  app.execute(() => ({
    open: document.querySelector('#palette').open,
    items: [...document.querySelectorAll('#palList .pal-item')].map((item) =>
      [item.querySelector('.pal-title').textContent, item.querySelector('.pal-sub').textContent, item.querySelector('.pal-end').textContent]),
    on: [...document.querySelectorAll('#palList .pal-item.on')].map((item) => Number(item.dataset.i)),
    empty: document.querySelector('#palList .pal-empty')?.textContent ?? null,
  }));

const query = (app, text) =>
  app.execute((value) => {
    const field = document.querySelector('#palQ');
    field.value = value;
    field.dispatchEvent(new InputEvent('input', { data: value }));
  }, text);

const key = (app, name, init = {}) =>
  app.execute((k, options) => {
    const target = document.activeElement ?? document.body;
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...options }));
  }, name, init);

// Where the highlighted result lies in the list's visible box, once the frame that
// brings it into sight has been drawn.
const highlightInList = (app) =>
  app.execute(async () => {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const list = document.querySelector('#palList');
    const view = list.getBoundingClientRect();
    const item = list.querySelector('.pal-item.on').getBoundingClientRect();
    return {
      overflows: list.scrollHeight > list.clientHeight,
      scrollTop: list.scrollTop,
      above: item.top - view.top,
      below: view.bottom - item.bottom,
    };
  });

const closePalette = (app) => app.execute(() => document.querySelector('#palette').close());

const titles = (state) => state.items.map(([title]) => title);

export default [
  ['the palette ranks, limits and highlights its results', async (ctx) => {
    const app = await ctx.app();
    const records = [];
    for (let i = 1; i <= 15; i++) records.push(book({ title: `閒書${i}`, addedAt: 1000 + i }));
    records.push(
      book({ title: '雨巷書店', author: '周以安', chapter: '第三章', status: 'reading', progress: 0.42, lastReadAt: 900 }),
      book({ title: '讀完的書', status: 'done', progress: 1, lastReadAt: 800 }),
      book({ title: '小巷人家', addedAt: 5 }),
      book({ title: '作者的', author: '巷口阿伯', addedAt: 4 }),
      // "İ" lower-cases to two code units: the author still counts as the author.
      book({ title: 'İstanbul', author: '巷', addedAt: 2.5 }),
      book({ title: '叢書的', series: '巷弄叢書', addedAt: 3 }),
      book({ title: '標籤的', tags: ['巷子'], addedAt: 2 }),
      book({ title: '出版的', publisher: '小巷出版', addedAt: 1 }),
      book({ title: '巷戰', addedAt: 0 }),
    );
    await fillLibrary(app, records);
    await chord(app, CONTROL, 'k');
    let state = await palette(app);
    assert.equal(state.open, true);
    assert.deepEqual(titles(state), ['閒書15', '閒書14', '閒書13', '閒書12', '閒書11', '閒書10', '閒書9', '閒書8'], 'the 8 most recent');
    assert.deepEqual(state.on, [0]);
    assert.equal(await app.execute(() => document.activeElement.id), 'palQ');

    await query(app, '巷');
    state = await palette(app);
    assert.deepEqual(titles(state), ['巷戰', '雨巷書店', '小巷人家', '作者的', 'İstanbul', '叢書的', '標籤的', '出版的']);
    assert.deepEqual(state.items[1], ['雨巷書店', '周以安・讀到 第三章', '42%']);
    assert.deepEqual(state.items[2], ['小巷人家', '作者不詳', '想讀']);

    await query(app, '讀完');
    assert.deepEqual((await palette(app)).items, [['讀完的書', '作者不詳', '100%']]);
    await query(app, '閒書');
    assert.equal((await palette(app)).items.length, 12, 'at most 12');

    // Arrows move and stop at the ends; a narrower query pulls the highlight back in.
    for (let i = 0; i < 14; i++) await key(app, 'ArrowDown');
    assert.deepEqual((await palette(app)).on, [11]);
    // The highlight stays in sight with the least scrolling of the list: flush with the
    // edge it came in at, and no scrolling while it moves within sight.
    let sight = await highlightInList(app);
    assert.ok(sight.overflows, 'the window is short enough for 12 results to scroll');
    assert.ok(Math.abs(sight.below) <= 1, `flush with the bottom: ${JSON.stringify(sight)}`);
    await key(app, 'ArrowUp');
    assert.equal((await highlightInList(app)).scrollTop, sight.scrollTop, 'still in sight: no scrolling');
    for (let i = 0; i < 10; i++) await key(app, 'ArrowUp');
    sight = await highlightInList(app);
    assert.deepEqual((await palette(app)).on, [0]);
    assert.ok(Math.abs(sight.above) <= 1, `flush with the top: ${JSON.stringify(sight)}`);
    // Results that stay as they were keep their elements; the others are drawn anew.
    await app.execute(() => document.querySelectorAll('#palList .pal-item').forEach((item) => (item.kept = true)));
    await key(app, 'ArrowDown');
    assert.deepEqual((await palette(app)).on, [1]);
    assert.deepEqual(await app.execute(() => [...document.querySelectorAll('#palList .pal-item')].map((item) => !!item.kept)),
      Array(12).fill(true), 'moving the highlight redraws no result');
    await query(app, '閒書1');
    state = await palette(app);
    assert.deepEqual(titles(state), ['閒書15', '閒書14', '閒書13', '閒書12', '閒書11', '閒書10', '閒書1']);
    assert.deepEqual(await app.execute(() => [...document.querySelectorAll('#palList .pal-item')].map((item) => !!item.kept)),
      [true, true, true, true, true, true, false]);
    assert.deepEqual(state.on, [0], 'a new query starts at the top');
    await key(app, 'ArrowUp');
    assert.deepEqual((await palette(app)).on, [0]);
    await key(app, 'ArrowDown', { isComposing: true });
    assert.deepEqual((await palette(app)).on, [0], 'arrows belong to the input method while composing');

    // Pattern characters are text.
    await query(app, '.*');
    assert.equal((await palette(app)).empty, '找不到這本書');
    await closePalette(app);

    await fillLibrary(app, []);
    await chord(app, CONTROL, 'k');
    assert.equal((await palette(app)).empty, '書架還空著');
    await key(app, 'Enter');
    assert.equal((await palette(app)).open, true, 'Enter without results does nothing');
    await chord(app, ESCAPE);
    assert.equal((await palette(app)).open, false);
  }],

  ['the palette finds a book by the details just saved, not by the ones it had', async (ctx) => {
    const app = await ctx.app();
    const edited = book({ title: '舊名', tags: ['舊標籤'] });
    await fillLibrary(app, [edited, book({ title: '別的書' })]);
    await chord(app, CONTROL, 'k');
    await query(app, '舊');
    assert.deepEqual(titles(await palette(app)), ['舊名']);
    await closePalette(app);

    await app.execute(async (id) => (await import('/app.js')).openEdit(id), edited.id);
    await app.execute(() => {
      document.querySelector('#eTitle').value = '新名';
      document.querySelector('#eTags').value = '新標籤';
    });
    await app.session.click('#saveBtn');
    await app.waitFor(() => app.execute(() => document.querySelector('#toast').textContent === '已儲存'), { what: 'the save' });

    await chord(app, CONTROL, 'k');
    const found = [];
    for (const text of ['新名', '新標籤', '舊']) {
      await query(app, text);
      const state = await palette(app);
      found.push(state.empty ?? titles(state).join());
    }
    assert.deepEqual(found, ['新名', '新名', '找不到這本書']);
    await closePalette(app);
  }],

  ['shortcuts: Mod+K anywhere but over another dialog, Mod+F, "/" and the Escape chain', async (ctx) => {
    const app = await ctx.app();
    const [first] = [book({ title: '雨巷', tags: ['試讀'] }), book({ title: '晴天' })];
    await fillLibrary(app, [first, book({ title: '晴天' })]);

    // Typing in the search field: "/" is a slash, Mod+K still opens the palette.
    await app.session.click('#q');
    await chord(app, '/');
    assert.equal(await app.execute(() => document.querySelector('#q').value), '/');
    await chord(app, CONTROL, 'K');
    assert.equal((await palette(app)).open, true);
    await chord(app, ESCAPE);
    await app.execute(() => {
      const q = document.querySelector('#q');
      q.value = '';
      q.dispatchEvent(new InputEvent('input'));
      q.blur();
    });
    await chord(app, '/');
    assert.equal((await palette(app)).open, true, '"/" outside text fields opens the palette');
    await closePalette(app);

    await chord(app, CONTROL, 'f');
    assert.equal(await app.execute(() => document.activeElement.id), 'q');
    await app.execute(() => document.activeElement.blur());

    // Not over the details dialog.
    await app.execute(async (id) => (await import('/app.js')).openEdit(id), first.id);
    await chord(app, CONTROL, 'k');
    assert.equal((await palette(app)).open, false);
    assert.equal(await app.execute(() => document.querySelector('#editDialog').open), true);
    await chord(app, ESCAPE);

    // Selection mode, then the scope; an Escape that closes a dialog clears neither.
    await app.execute(async () => (await import('/app.js')).setScope({ type: 'tag', value: '試讀' }));
    await app.session.click('#selectBtn');
    await app.execute(() => document.activeElement.blur());
    await chord(app, CONTROL, 'k');
    await chord(app, ESCAPE);
    const state = () => app.execute(() => [!document.querySelector('#selbar').hidden, document.querySelector('#shelfTitle').textContent]);
    assert.deepEqual(await state(), [true, '#試讀']);
    await chord(app, ESCAPE);
    assert.deepEqual(await state(), [false, '#試讀']);
    await chord(app, ESCAPE);
    assert.deepEqual(await state(), [false, '我的書架']);
  }],

  ['choosing in the palette closes the open book first, also when asked from inside the book', async (ctx) => {
    const app = await ctx.app();
    const epub = readFileSync(new URL('../../../shared/books/epub/pandoc-epub3-yuxiang-zh-Hant.epub', import.meta.url)).toString('base64');
    const [reading, next] = [book({ title: '正在讀的', lastReadAt: 2000 }), book({ title: '下一本', lastReadAt: 1000 })];
    await fillLibrary(app, [reading, next]);
    await app.execute(async (ids, bytes) => {
      const db = await import('/db.js');
      const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
      for (const id of ids) await db.putFile(id, new File([data], 'book.epub', { type: 'application/epub+zip' }));
      await window.__pellori.openReader(ids[0]);
    }, [reading.id, next.id], epub);
    assert.equal(await app.execute(() => window.__pellori.current?.rec.id), reading.id);

    // Focus inside the book's page, then Ctrl+K there.
    await app.session.click('#book');
    await chord(app, CONTROL, 'k');
    await app.waitFor(async () => (await palette(app)).open, { what: 'the palette over the reader' });
    // Log the order of closing and opening.
    await app.execute(() => {
      window.__order = [];
      const reader = document.querySelector('#reader');
      new MutationObserver(() => window.__order.push(reader.hidden ? 'closed' : `open:${window.__pellori.current?.rec.id ?? ''}`))
        .observe(reader, { attributes: true, attributeFilter: ['hidden'] });
    });
    await key(app, 'ArrowDown');
    await key(app, 'Enter');
    await app.waitFor(() => app.execute((id) => window.__pellori.current?.rec.id === id, next.id), { what: 'the next book open' });
    const order = await app.execute(() => window.__order);
    assert.equal(order[0], 'closed', 'the reader closed before the next book opened');
    await app.execute(() => window.__pellori.closeReader());
  }],

  ['reading statistics: minutes, streaks and the log', async (ctx) => {
    const app = await ctx.app();
    const stats = (log, now) =>
      app.execute(async (entries, at) => {
        localStorage.setItem('readLog', JSON.stringify(entries));
        const { renderStats } = await import('/app.js');
        renderStats(new Date(at));
        return [...document.querySelectorAll('#stats > div')].map((line) => line.textContent);
      }, log, now);
    const noon = '2026-06-10T12:00:00';
    const cases = [
      [{ '2026-06-10': 59 }, ['今天讀了 1 分鐘', '今天讀滿一分鐘，開始連續紀錄']],
      [{ '2026-06-10': 29 }, ['今天讀了 0 分鐘', '今天讀滿一分鐘，開始連續紀錄']],
      [{ '2026-06-08': 60, '2026-06-09': 600, '2026-06-10': 90 }, ['今天讀了 2 分鐘', '連續閱讀第 3 天']],
      [{ '2026-06-08': 60, '2026-06-09': 600 }, ['今天讀了 0 分鐘', '連續閱讀第 2 天']],
      [{ '2026-06-07': 60, '2026-06-09': 600, '2026-06-10': 120 }, ['今天讀了 2 分鐘', '連續閱讀第 2 天']],
      [{ '2026-06-08': 60, '2026-06-09': 59, '2026-06-10': 120 }, ['今天讀了 2 分鐘', '連續閱讀第 1 天']],
      [{ '2026-06-10': 'lots', '2026-06-09': null }, ['今天讀了 0 分鐘', '今天讀滿一分鐘，開始連續紀錄']],
      [[120], ['今天讀了 0 分鐘', '今天讀滿一分鐘，開始連續紀錄']],
    ];
    for (const [log, lines] of cases) assert.deepEqual(await stats(log, noon), lines, JSON.stringify(log));

    // Credits: only positive finite seconds; entries older than three years go.
    const log = await app.execute(async () => {
      localStorage.setItem('readLog', JSON.stringify({ '2023-06-09': 100, '2023-06-11': 100, '2026-06-10': 'x' }));
      const { addReadingSeconds } = await import('/app.js');
      const now = new Date('2026-06-10T12:00:00');
      for (const seconds of [0, -30, NaN, Infinity, 45]) addReadingSeconds(seconds, now);
      return JSON.parse(localStorage.getItem('readLog'));
    });
    assert.deepEqual(log, { '2023-06-11': 100, '2026-06-10': 45 });
  }],

  ['local days: half past midnight in Taipei, and streaks across daylight-saving changes', async (ctx) => {
    for (const [zone, check] of [
      ['Asia/Taipei', async (app) => {
        const key = await app.execute(async () => {
          localStorage.removeItem('readLog');
          (await import('/app.js')).addReadingSeconds(30, new Date('2026-03-01T16:30:00Z'));
          return Object.keys(JSON.parse(localStorage.getItem('readLog')));
        });
        assert.deepEqual(key, ['2026-03-02'], '00:30 on 2 March in UTC+8');
      }],
      ['America/New_York', async (app) => {
        const streaks = await app.execute(async () => {
          const { readingStreak } = await import('/app.js');
          const week = (first, days) => Object.fromEntries(Array.from({ length: days }, (_, i) => {
            const date = new Date(first);
            date.setDate(date.getDate() + i);
            return [`${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`, 60];
          }));
          return [
            readingStreak(week(new Date(2026, 2, 5, 12), 7), new Date(2026, 2, 11, 0, 30)),
            readingStreak(week(new Date(2026, 9, 29, 12), 7), new Date(2026, 10, 4, 23, 30)),
          ];
        });
        assert.deepEqual(streaks, [7, 7], 'spring forward on 8 March, fall back on 1 November');
      }],
    ]) {
      const app = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir, env: { TZ: zone } });
      try {
        assert.equal(await app.execute(() => Intl.DateTimeFormat().resolvedOptions().timeZone), zone);
        await check(app);
      } finally {
        await app.close();
      }
    }
  }],

  ['the sidebar, the details dialog and the palette, light and dark', async (ctx) => {
    const shelves = [{ id: 'case-a', name: '床頭' }, { id: 'case-b', name: '通勤路上讀的一個名字很長的書櫃' }];
    const records = [
      book({ title: '雨巷書店', author: '周以安', shelves: ['case-a'], category: '850', series: '雨巷', seriesNo: '1', status: 'reading', progress: 0.42, lastReadAt: 9, chapter: '第三章', isbn: '9789573317241', tags: ['小說'], source: '讀墨' }),
      book({ title: '孟子', author: '孟軻', category: '100', tags: ['經典'], shelves: ['case-b'] }),
      book({ title: '古文觀止', author: '吳楚材', category: '820', tags: ['經典', '試讀'], source: '小書店' }),
      book({ title: '論語', author: '孔子門人', category: '100', series: '四書', seriesNo: '1' }),
      book({ title: '浮生六記', author: '沈復', category: '850', status: 'done', progress: 1, lastReadAt: 5 }),
    ];
    for (const [name, env] of [['light', {}], ['dark', { GTK_THEME: 'Adwaita:dark' }]]) {
      const app = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir, env });
      try {
        await app.execute((list) => {
          localStorage.setItem('shelves', JSON.stringify(list));
          localStorage.setItem('readLog', JSON.stringify({ [new Date().toLocaleDateString('sv')]: 1500 }));
        }, shelves);
        await app.restart();
        await fillLibrary(app, records);
        await app.execute(() => {
          // Each click redraws the grid: find the next cover afresh.
          for (const i of [0, 1]) {
            document.querySelectorAll('#grid .card .cover')[i].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
          }
        });
        const overflow = await app.execute(() => [...document.querySelectorAll('.side-item')]
          .filter((item) => item.scrollWidth > item.clientWidth).length);
        assert.equal(overflow, 0, 'sidebar items keep within the sidebar');
        await app.screenshot(`library-sidebar-${name}`);
        await app.execute(() => document.querySelector('#selDone').click());

        await app.execute(async (id) => (await import('/app.js')).openEdit(id), records[0].id);
        await app.screenshot(`details-dialog-${name}`);
        await app.execute(() => document.querySelector('#editDialog').close());

        await chord(app, CONTROL, 'k');
        await query(app, '記');
        await query(app, '');
        await app.screenshot(`palette-${name}`);
      } finally {
        await app.close();
      }
    }
  }],
];
