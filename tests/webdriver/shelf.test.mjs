import assert from 'node:assert/strict';
import { launchApp } from '../lib/app.mjs';
import { book, fillLibrary, realCovers } from '../lib/library.mjs';

// The grid as text: group heads as "## name", cards by title.
const gridOrder = (app) =>
  app.execute(() =>
    [...document.querySelectorAll('#grid > *')].map((el) =>
      el.classList.contains('group-head') ? `## ${el.textContent}` : el.querySelector('.name').textContent,
    ),
  );

const chooseSort = (app, order) =>
  app.execute((value) => {
    const menu = document.querySelector('#sort');
    menu.value = value;
    menu.dispatchEvent(new Event('change'));
  }, order);

const search = (app, text) =>
  app.execute((value) => {
    const field = document.querySelector('#q');
    field.value = value;
    field.dispatchEvent(new InputEvent('input', { data: value }));
  }, text);

const setScope = (app, scope) => app.execute(async (sc) => (await import('/app.js')).setScope(sc), scope);

const shelfHeading = (app) =>
  app.execute(() => ({
    title: document.querySelector('#shelfTitle').textContent,
    tabs: [...document.querySelectorAll('#tabs .tab')].map((tab) => tab.textContent),
    strip: !document.querySelector('#continue').hidden,
    empty: !document.querySelector('#empty').hidden,
  }));

export default [
  ['the six sort orders, with series and author group heads and stable ties', async (ctx) => {
    const app = await ctx.app();
    await fillLibrary(app, [
      book({ title: '十號', series: '雨巷', seriesNo: '10', author: '周以安', addedAt: 5, lastReadAt: 0 }),
      book({ title: '無叢書', author: '', addedAt: 4, lastReadAt: 90 }),
      book({ title: '二號', series: '雨巷', seriesNo: '2', author: '周以安', addedAt: 3, lastReadAt: 0 }),
      book({ title: '二點五號', series: '雨巷', seriesNo: '2.5', author: '孟軻', addedAt: 2, lastReadAt: 50 }),
      book({ title: '三號', series: '雨巷', seriesNo: '三', author: '周以安', addedAt: 6, lastReadAt: 0 }),
      book({ title: '阿房宮', series: '古文', author: '杜牧', addedAt: 1, lastReadAt: 0 }),
      book({ title: '同時加入', addedAt: 6, lastReadAt: 0 }),
    ]);
    const expected = {
      // lastReadAt, or addedAt when never read; equal times keep the list order.
      recent: ['無叢書', '二點五號', '三號', '同時加入', '十號', '二號', '阿房宮'],
      added: ['三號', '同時加入', '十號', '無叢書', '二號', '二點五號', '阿房宮'],
      series: ['## 古文', '阿房宮', '## 雨巷', '三號', '二號', '二點五號', '十號',
        '## 不屬於任何叢書', '同時加入', '無叢書'],
      // ㄇ孟 ㄉ杜 ㄓ周; under 周以安: ㄕ十 ㄙ三 ㄦ二.
      author: ['## 孟軻', '二點五號', '## 杜牧', '阿房宮', '## 周以安', '十號', '三號', '二號',
        '## 作者不詳', '同時加入', '無叢書'],
      // An unknown value sorts as the most recent first.
      bogus: ['無叢書', '二點五號', '三號', '同時加入', '十號', '二號', '阿房宮'],
    };
    for (const [order, titles] of Object.entries(expected)) {
      await chooseSort(app, order);
      assert.deepEqual(await gridOrder(app), titles, order);
    }
    // The choice is kept as a preference.
    await chooseSort(app, 'series');
    assert.equal(await app.execute(() => localStorage.getItem('sort')), '"series"');
  }],

  ['Zhuyin and stroke orders of real titles', async (ctx) => {
    const app = await ctx.app();
    const titles = ['儒林外史', '三國演義', '紅樓夢', '水滸傳', '西遊記', '人間詞話'];
    await fillLibrary(app, titles.map((title) => book({ title })));
    const collations = await app.execute(() =>
      ['zhuyin', 'stroke'].map((co) => new Intl.Collator(`zh-TW-u-co-${co}`).resolvedOptions().collation),
    );
    assert.deepEqual(collations, ['zhuyin', 'stroke'], 'this WebKit offers both collations');
    await chooseSort(app, 'zhuyin');
    // ㄏ紅 ㄒ西 ㄕ水 ㄖ人 ㄖ儒 ㄙ三
    assert.deepEqual(await gridOrder(app), ['紅樓夢', '西遊記', '水滸傳', '人間詞話', '儒林外史', '三國演義']);
    await chooseSort(app, 'stroke');
    // 人 2 strokes, 三 3, 水 4, 西 6, 紅 9, 儒 16
    assert.deepEqual(await gridOrder(app), ['人間詞話', '三國演義', '水滸傳', '西遊記', '紅樓夢', '儒林外史']);
  }],

  ['scopes narrow the shelf and head it; the tabs count the scope, not the search', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.setItem('shelves', JSON.stringify([{ id: 'case-1', name: '枕邊書' }])));
    await app.restart();
    await fillLibrary(app, [
      book({ title: '中國各體', category: '850', source: '博客來', status: 'reading', shelves: ['case-1'], tags: ['散文'] }),
      book({ title: '語言總論', category: '800', status: 'done', series: '叢刊' }),
      book({ title: '歷史', category: '600' }),
      book({ title: '自己的', tags: ['散文', '試讀'] }),
    ]);
    await chooseSort(app, 'zhuyin');
    const cases = [
      // ㄓ中 ㄌ歷 ㄗ自 ㄩ語
      [{ type: 'cat', value: '800' }, '800 語言文學', ['中國各體', '語言總論']],
      [{ type: 'cat', value: '850' }, '850 中國各體文學（小說散文詩）', ['中國各體']],
      [{ type: 'src', value: '' }, '自己的檔案', ['歷史', '自己的', '語言總論']],
      [{ type: 'src', value: '博客來' }, '博客來', ['中國各體']],
      [{ type: 'tag', value: '散文' }, '#散文', ['中國各體', '自己的']],
      [{ type: 'series', value: '叢刊' }, '叢刊', ['語言總論']],
      [{ type: 'shelf', value: 'case-1' }, '枕邊書', ['中國各體']],
      [{ type: 'shelf', value: 'gone' }, '書櫃', []],
    ];
    for (const [scope, heading, titles] of cases) {
      await setScope(app, scope);
      assert.deepEqual([(await shelfHeading(app)).title, await gridOrder(app)], [heading, titles], JSON.stringify(scope));
    }

    await setScope(app, { type: 'cat', value: '800' });
    const scoped = await shelfHeading(app);
    assert.deepEqual(scoped.tabs, ['全部 2', '正在讀 1', '讀完了 1', '想讀 0']);
    assert.equal(scoped.strip, false);
    await search(app, '總論');
    assert.deepEqual(await gridOrder(app), ['語言總論']);
    assert.deepEqual((await shelfHeading(app)).tabs, scoped.tabs, 'the search leaves the counts alone');
    await search(app, '沒有這本');
    assert.deepEqual(await gridOrder(app), []);
    assert.equal((await shelfHeading(app)).empty, false, 'no empty state for a search without match');
    await search(app, '');

    // Back to the whole library: the navigation item lights up again.
    await setScope(app, null);
    const unscoped = await shelfHeading(app);
    assert.deepEqual([unscoped.title, unscoped.tabs], ['我的書架', ['全部 4', '正在讀 1', '讀完了 1', '想讀 2']]);
    assert.equal(await app.execute(() => document.querySelector('.nav-item.active')?.dataset.view), 'shelf');
  }],

  ['search looks in every text field, case-blind, and waits for input methods to finish', async (ctx) => {
    const app = await ctx.app();
    await fillLibrary(app, [
      book({ title: 'Walden', author: 'Thoreau' }),
      book({ title: '湖濱散記', translator: '孔繁雲' }),
      book({ title: '乙', publisher: '遠流' }),
      book({ title: '丙', series: '新潮文庫' }),
      book({ title: '丁', tags: ['Nature'] }),
    ]);
    await chooseSort(app, 'added');
    for (const [query, titles] of [
      ['THOREAU', ['Walden']], ['孔繁', ['湖濱散記']], ['遠流', ['乙']], ['文庫', ['丙']], ['nature', ['丁']],
      ['  walden ', ['Walden']],
    ]) {
      await search(app, query);
      assert.deepEqual(await gridOrder(app), titles, query);
    }

    // A half-typed syllable does not redraw; the end of the composition does.
    const redrawn = await app.execute(() => {
      const field = document.querySelector('#q');
      const grid = document.querySelector('#grid');
      const before = grid.firstElementChild;
      field.value = 'ㄏㄨˊ';
      field.dispatchEvent(new InputEvent('input', { data: 'ㄏㄨˊ', isComposing: true }));
      const duringComposition = grid.firstElementChild === before;
      field.value = '湖';
      field.dispatchEvent(new CompositionEvent('compositionend', { data: '湖' }));
      return { duringComposition, titles: [...grid.querySelectorAll('.name')].map((n) => n.textContent) };
    });
    assert.deepEqual(redrawn, { duringComposition: true, titles: ['湖濱散記'] });
    await search(app, '');
  }],

  ['the continue-reading strip offers the last book read that is not finished', async (ctx) => {
    const app = await ctx.app();
    const strip = () => app.execute(() => {
      const box = document.querySelector('#continue');
      return box.hidden ? null : {
        title: box.querySelector('.continue-title').textContent,
        opens: [...box.querySelectorAll('[data-open]')].map((el) => el.dataset.open),
        percent: box.querySelector('.continue-progress span').textContent,
      };
    });
    const reading = book({ title: '雨巷書店', status: 'reading', progress: 0.42, lastReadAt: 2000, chapter: '第三章' });
    await fillLibrary(app, [
      book({ title: '讀完的', status: 'done', progress: 1, lastReadAt: 3000 }),
      reading,
      book({ title: '沒打開過', status: 'want', lastReadAt: 0, addedAt: 9000 }),
      book({ title: '早先讀的', status: 'reading', lastReadAt: 1000 }),
    ]);
    await chooseSort(app, 'recent');
    assert.deepEqual(await strip(), { title: '雨巷書店 · 第三章', opens: [reading.id, reading.id], percent: '42%' });
    await search(app, '雨');
    assert.equal(await strip(), null, 'hidden while searching');
    await search(app, '');
    assert.notEqual(await strip(), null);
    await app.session.click('.nav-item[data-view="reading"]');
    const readingView = await shelfHeading(app);
    assert.deepEqual([await strip(), readingView.title, await gridOrder(app)], [null, '正在讀', ['雨巷書店', '早先讀的']]);
    await app.session.click('.nav-item[data-view="shelf"]');

    await fillLibrary(app, [book({ status: 'done', lastReadAt: 5 }), book({ status: 'want', lastReadAt: 0 })]);
    assert.equal(await strip(), null, 'nothing to go on with');
  }],

  ['cards: generated covers, one cover address per run, broken covers and hostile metadata', async (ctx) => {
    const app = await ctx.app();
    const [jpeg] = await realCovers();
    const hostile = '<img src=x onerror="window.__owned=1">"&\'';
    const pictured = book({ title: '有封面', ...jpeg });
    await fillLibrary(app, [
      book({ title: 'abc', author: hostile, series: hostile, seriesNo: '3', status: 'reading', progress: 0.985 }),
      book({ title: hostile, id: `id-${hostile}` }),
      pictured,
      book({ title: '不是圖', cover: 'a text, not a picture' }),
      book({ title: '空圖', coverBytes: '', coverType: 'image/png' }),
      book({ title: '文件', coverBytes: btoa('<html>'), coverType: 'text/html' }),
      book({ title: '壞圖', coverBytes: btoa('not really a png'), coverType: 'image/png' }),
    ]);
    await chooseSort(app, 'added');
    const cards = () => app.execute(() =>
      Object.fromEntries([...document.querySelectorAll('#grid .card')].map((card) => {
        const cover = card.querySelector('.cover');
        return [card.querySelector('.name').textContent, {
          id: card.dataset.id,
          img: cover.querySelector('img')?.getAttribute('src') ?? null,
          colours: cover.querySelector('img') ? null : [getComputedStyle(cover).backgroundColor, getComputedStyle(cover).color],
          sub: card.querySelector('.sub').textContent,
          series: card.querySelector('.series')?.textContent ?? null,
          labels: [card.querySelector('.more').getAttribute('aria-label'), card.querySelector('[data-open]').getAttribute('aria-label')],
          edit: card.querySelector('[data-edit]').dataset.edit,
          open: card.querySelector('[data-open]').dataset.open,
        }];
      })),
    );
    const first = await app.waitFor(async () => {
      const now = await cards();
      return now['壞圖'].img === null && now; // the decoding failure swaps the cover
    }, { what: 'the broken cover replaced' });

    assert.deepEqual(first.abc.colours, ['rgb(35, 38, 43)', 'rgb(232, 228, 218)'], 'hash("abc") = 304891, colour 3');
    assert.equal(first.abc.sub, `${hostile} · 99%`);
    assert.equal(first.abc.series, `${hostile}・第 3 集`);
    const hostileCard = first[hostile];
    assert.deepEqual(hostileCard.labels, [`編輯 ${hostile} 的資料`, `打開 ${hostile}`]);
    assert.deepEqual([hostileCard.id, hostileCard.edit, hostileCard.open], Array(3).fill(`id-${hostile}`));
    assert.equal(hostileCard.sub, '作者不詳 · 想讀');
    assert.equal(await app.execute(() => window.__owned ?? null), null);
    assert.equal(await app.execute(() => document.querySelectorAll('#grid img').length), 1, 'only the real cover is a picture');
    assert.match(first['有封面'].img, /^blob:/);
    for (const title of ['不是圖', '空圖', '文件', '壞圖']) assert.equal(first[title].img, null, title);

    // Redrawing reuses the address; removing the book releases it.
    await search(app, '');
    await chooseSort(app, 'zhuyin');
    const again = await cards();
    assert.equal(again['有封面'].img, first['有封面'].img);
    assert.equal(again['壞圖'].img, null, 'a cover that failed once stays generated');
    const released = await app.execute(async (id, url) => {
      await (await import('/app.js')).removeBook(id);
      return fetch(url).then(() => false, () => true);
    }, pictured.id, first['有封面'].img);
    assert.equal(released, true);
  }],

  ['a click on a cover or the strip, or Enter on a focused cover, opens the book', async (ctx) => {
    const app = await ctx.app();
    const last = book({ title: '沒有檔案', status: 'reading', lastReadAt: 5 });
    await fillLibrary(app, [last]);
    // The book has no stored file, so each opening ends in the reader's message.
    const opened = (how) => app.execute(async (action) => {
      const toast = document.querySelector('#toast');
      toast.hidden = true;
      const shown = new Promise((resolve) => {
        new MutationObserver((_, observer) => {
          if (toast.hidden) return;
          observer.disconnect();
          resolve(toast.textContent);
        }).observe(toast, { attributes: true });
      });
      const target = document.querySelector(action.selector);
      if (action.key) {
        target.focus();
        target.dispatchEvent(new KeyboardEvent('keydown', { key: action.key, bubbles: true, cancelable: true }));
      } else {
        target.click();
      }
      return shown;
    }, how);
    for (const how of [
      { selector: '#grid [data-open] .cover' },
      { selector: '#continue .btn[data-open]' },
      { selector: '#grid [data-open]', key: 'Enter' },
      { selector: '#continue [data-open][role="button"]', key: ' ' },
    ]) {
      assert.equal(await opened(how), '找不到這本書的檔案', JSON.stringify(how));
    }
  }],

  ['a long shelf: cards beyond the view follow in order, a newer drawing drops them, the view stays put', async (ctx) => {
    const app = await ctx.app();
    const COUNT = 150;
    const records = Array.from({ length: COUNT }, (_, i) => book({ title: `第${String(i).padStart(3, '0')}本`, addedAt: i }));
    await fillLibrary(app, records);
    await chooseSort(app, 'added');
    const newestFirst = records.map((r) => r.title).reverse();
    const frames = (count) => app.execute(async (n) => {
      for (let i = 0; i < n; i++) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }, count);
    const whole = (count) => app.waitFor(
      () => app.execute((n) => document.querySelectorAll('#grid .card').length >= n, count),
      { what: `${count} cards` },
    );

    // The same keystroke path as typing: the first cards at once, the rest later.
    const atOnce = await app.execute(() => {
      const field = document.querySelector('#q');
      field.value = '';
      field.dispatchEvent(new InputEvent('input', { data: null }));
      return document.querySelectorAll('#grid .card').length;
    });
    assert.ok(atOnce > 0 && atOnce < COUNT, `${atOnce} cards at once`);
    await whole(COUNT);
    await frames(10);
    assert.deepEqual(await gridOrder(app), newestFirst);

    // Redrawn in another order while the cards of the drawing before are still coming:
    // each book once, in the newer order.
    await app.execute(() => {
      const field = document.querySelector('#q');
      field.dispatchEvent(new InputEvent('input', { data: null }));
      const menu = document.querySelector('#sort');
      menu.value = 'zhuyin';
      menu.dispatchEvent(new Event('change'));
    });
    await whole(COUNT);
    await frames(10);
    assert.deepEqual(await gridOrder(app), [...newestFirst].reverse());
    await chooseSort(app, 'added');

    // A redraw far down the shelf (a card picked in selection mode) leaves the view where
    // it was, with the picked card in it: the cards drawn at once reach past the view.
    await app.session.click('#selectBtn');
    await whole(COUNT);
    await frames(2);
    const view = await app.execute(async () => {
      const main = document.querySelector('#shelfView');
      main.scrollTop = main.scrollHeight * 0.7;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const before = main.scrollTop;
      const middle = main.getBoundingClientRect().top + main.clientHeight / 2;
      const card = [...document.querySelectorAll('#grid .card')].find((el) => el.getBoundingClientRect().bottom > middle);
      const picked = card.dataset.id;
      card.querySelector('.cover').click();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const redrawn = document.querySelector(`#grid .card[data-id="${picked}"]`);
      const box = redrawn?.querySelector('.cover').getBoundingClientRect();
      const frame = main.getBoundingClientRect();
      return {
        far: before > main.clientHeight * 3,
        selected: redrawn?.classList.contains('selected') ?? false,
        inView: Boolean(box) && box.bottom > frame.top && box.top < frame.bottom,
      };
    });
    assert.deepEqual(view, { far: true, selected: true, inView: true });
    await app.session.click('#selDone');
    await app.execute(() => document.querySelector('#shelfView').scrollTo(0, 0));
  }],

  ['forty books on the shelf, light and dark', async (ctx) => {
    const covers = await realCovers();
    const titles = ['雨巷書店', '孟子', '古文觀止', '論語', '紅樓夢', '三國演義', '水滸傳', '西遊記', '儒林外史',
      '老殘遊記', '浮生六記', '人間詞話', '世說新語', '聊齋誌異', '閱微草堂筆記', '唐詩三百首', '宋詞三百首',
      '古詩十九首', '文心雕龍', '詩經', '楚辭', '史記', '漢書', '資治通鑑', '莊子', '老子', '韓非子', '荀子',
      '牡丹亭', '西廂記', '桃花扇', '長生殿', '鏡花緣', '官場現形記', '兒女英雄傳', '一個很長很長的書名：從前從前有一座山山裡有一座廟',
      'The Gentle Art of Reading Chinese Books Vertically', '傳習錄', '菜根譚', '幽夢影'];
    const records = titles.map((title, i) => book({
      title,
      author: i % 5 === 4 ? '' : ['周以安', '孟軻', '吳楚材', '孔子門人', '曹雪芹'][i % 5],
      status: ['reading', 'want', 'done', 'want'][i % 4],
      progress: i % 4 === 0 ? (i + 3) / 50 : i % 4 === 2 ? 1 : 0,
      lastReadAt: i < 3 || i % 4 === 0 ? 1800000000000 - i * 1000 : 0,
      chapter: i === 0 ? '第三章　雨夜' : undefined,
      series: i % 7 === 1 ? '中華經典' : undefined,
      seriesNo: i % 7 === 1 ? String(i) : undefined,
      ...(covers[i] ?? {}),
    }));
    for (const [name, env] of [['light', {}], ['dark', { GTK_THEME: 'Adwaita:dark' }]]) {
      const app = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir, env });
      try {
        await fillLibrary(app, records);
        await chooseSort(app, 'recent');
        await app.waitFor(() => app.execute(() =>
          [...document.querySelectorAll('#continue img, #grid img')]
            .filter((img) => img.getBoundingClientRect().top < innerHeight)
            .every((img) => img.complete)),
        { what: 'covers decoded' });
        const overflow = await app.execute(() => {
          const main = document.querySelector('#shelfView');
          const sticking = [...document.querySelectorAll('#grid .card, #continue')].filter((el) => {
            const box = el.getBoundingClientRect();
            return [...el.querySelectorAll('*')].some((child) => child.getBoundingClientRect().right > box.right + 1);
          });
          return { sideways: main.scrollWidth > main.clientWidth, sticking: sticking.length };
        });
        assert.deepEqual(overflow, { sideways: false, sticking: 0 }, name);
        await app.screenshot(`shelf-40-books-${name}`);
        await chooseSort(app, 'series');
        await app.screenshot(`shelf-40-books-series-${name}`);
      } finally {
        await app.close();
      }
    }
  }],

  ['a long shelf at start-up: every card arrives in order, later covers load in view, a redraw wins', async (ctx) => {
    const app = await ctx.app();
    const covers = await realCovers();
    // Newest first in the "added" order, so the books with covers come last.
    const records = Array.from({ length: 150 }, (_, i) => book({
      title: `長架${i}`, status: ['want', 'reading', 'done'][i % 3], ...(i < covers.length ? covers[i] : {}),
    }));
    await fillLibrary(app, records);
    await chooseSort(app, 'added');
    await app.restart();
    await app.waitFor(() => app.execute(() => performance.getEntriesByName('whole-shelf').length > 0),
      { what: 'the start-up drawing to put in its last card' });
    const startUp = await gridOrder(app);
    await app.execute(async () => (await import('/app.js')).renderShelf());
    await app.waitFor(() => app.execute(() => document.querySelectorAll('#grid .card').length === 150),
      { what: 'the redrawn shelf to put in its last card' });
    assert.deepEqual(startUp, await gridOrder(app));
    assert.equal(startUp.length, 150);
    assert.equal(startUp.at(-1), '長架0');

    const oldest = records[0].id;
    await app.execute((id) => document.querySelector(`.card[data-id="${id}"]`).scrollIntoView(), oldest);
    await app.waitFor(() => app.execute((id) => {
      const img = document.querySelector(`.card[data-id="${id}"] .cover img`);
      return img.complete && img.naturalWidth > 0;
    }, oldest), { what: 'the cover of the last card' });

    // Part way through a drawing from the top of the shelf: "select all" takes every
    // listed book, and a search replaces the grid for good.
    const midway = await app.execute(async () => {
      const shelf = await import('/app.js');
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
      document.querySelector('#shelfView').scrollTop = 0;
      await frame();
      await shelf.loadBooks();
      shelf.renderShelf();
      const first = document.querySelectorAll('#grid .card').length;
      shelf.setSelecting(true);
      document.querySelector('#selAll').click();
      const count = document.querySelector('#selCount').textContent;
      shelf.setSelecting(false);
      const field = document.querySelector('#q');
      field.value = '長架1';
      field.dispatchEvent(new InputEvent('input'));
      for (let i = 0; i * first < 150 + first; i++) await frame();
      const found = document.querySelectorAll('#grid .card').length;
      field.value = '';
      field.dispatchEvent(new InputEvent('input'));
      return { partial: first < 150, count, found };
    });
    // 長架1, 長架10 to 長架19 and 長架100 to 長架149.
    assert.deepEqual(midway, { partial: true, count: '已選 150 本', found: 61 });
  }],
];
