import assert from 'node:assert/strict';
import { launchApp } from '../lib/app.mjs';

const GREETINGS = [
  [5, '夜深了，讀幾頁就睡吧'],
  [11, '早安，配杯咖啡讀一點'],
  [18, '午後，適合讀幾頁'],
  [24, '晚上好，讀點什麼吧'],
];
const greetingFor = (hour) => GREETINGS.find(([before]) => hour < before)[1];

// What the shelf view shows, read in one go.
const shelfState = (app) =>
  app.execute(() => {
    const $ = (selector) => document.querySelector(selector);
    return {
      title: $('#shelfTitle').textContent,
      nav: [...document.querySelectorAll('.nav-item.active')].map((item) => item.dataset.view),
      tab: [...document.querySelectorAll('#tabs .active')].map((tab) => tab.dataset.status),
      tabsShown: !$('#tabs').hidden,
      emptyShown: !$('#empty').hidden,
      shelfShown: !$('#shelfView').hidden,
      storeShown: !$('#storeView').hidden,
    };
  });

export default [
  ['a fresh profile starts on the empty shelf with the version from the shell', async (ctx) => {
    const app = await ctx.app();
    await app.waitFor(
      () => app.execute(() => !document.querySelector('#empty').hidden && document.querySelector('#appVer').textContent),
      { what: 'the start-up drawing and the version line' },
    );
    const page = await app.execute(async () => {
      const $ = (selector) => document.querySelector(selector);
      return {
        hour: new Date().getHours(),
        greeting: $('#greet').textContent,
        sidebarWidth: $('aside.sidebar').getBoundingClientRect().width,
        tabsHidden: $('#tabs').hidden,
        continueHidden: $('#continue').hidden,
        bridgeVersion: await window.pelloriShell.version(),
        dragRegions: [...document.querySelectorAll('[data-pellori-drag]')].map((e) => e.id || e.parentElement.id || e.parentElement.className),
        hook: typeof window.__pellori,
      };
    });
    await app.screenshot('startup-empty-shelf');

    assert.equal(page.sidebarWidth, 210);
    assert.equal(await app.session.text('.nav-item.active'), '我的書架');
    assert.equal(await app.session.text('#shelfTitle'), '我的書架');
    assert.equal(await app.session.text('#sampleBtn'), '放一本示範書進來');
    assert.equal(page.tabsHidden, true);
    assert.equal(page.continueHidden, true);
    assert.equal(page.bridgeVersion, '0.2.1');
    assert.equal(await app.session.text('#appVer'), 'Pellori 0.2.1');
    assert.equal(page.greeting, greetingFor(page.hour));
    assert.deepEqual(page.dragRegions, ['sidebar', 'shelfView', 'storeView', 'reader-top', 'readerTitle']);
    assert.equal(page.hook, 'object');
  }],

  ['hidden always hides, and the toast moves up while the selection bar is shown', async (ctx) => {
    const app = await ctx.app();
    const styles = await app.execute(() => {
      const $ = (selector) => document.querySelector(selector);
      const style = (selector) => getComputedStyle($(selector));
      const read = {
        paper: getComputedStyle(document.body).backgroundColor,
        dropHidden: style('#drop').display,
        toastHidden: style('#toast').display,
      };
      $('#toast').textContent = '已加入 3 本書';
      $('#toast').hidden = false;
      read.toastBottom = style('#toast').bottom;
      $('#selbar').hidden = false;
      read.toastBottomOverSelbar = style('#toast').bottom;
      $('#selbar').hidden = true;
      $('#toast').hidden = true;
      return read;
    });
    assert.deepEqual(styles, {
      paper: 'rgb(244, 243, 238)',
      dropHidden: 'none',
      toastHidden: 'none',
      toastBottom: '28px',
      toastBottomOverSelbar: '92px',
    });
  }],

  ['a dark desktop gets the dark colours', async (ctx) => {
    const dark = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir, env: { GTK_THEME: 'Adwaita:dark' } });
    try {
      await dark.waitFor(() => dark.execute(() => !document.querySelector('#empty').hidden), { what: 'the start-up drawing' });
      const colours = await dark.execute(() => {
        const body = getComputedStyle(document.body);
        return [body.backgroundColor, body.color, getComputedStyle(document.documentElement).colorScheme];
      });
      await dark.screenshot('startup-empty-shelf-dark');
      assert.deepEqual(colours, ['rgb(27, 30, 33)', 'rgb(226, 223, 214)', 'dark']);
    } finally {
      await dark.close();
    }
  }],

  ['the navigation switches views and the shelf item resets the status tab', async (ctx) => {
    const app = await ctx.app();
    const id = 'startup-test-book';
    await app.execute(async (bookId) => {
      const db = await import('/db.js');
      await db.putBook({ id: bookId, title: '浮生六記', author: '沈復', status: 'reading', progress: 0.3, lastReadAt: 0 });
      await (await import('/app.js')).loadBooks();
    }, id);
    assert.deepEqual(await shelfState(app), {
      title: '我的書架', nav: ['shelf'], tab: ['all'],
      tabsShown: true, emptyShown: false, shelfShown: true, storeShown: false,
    });

    await app.session.click('#tabs [data-status="done"]');
    assert.deepEqual((await shelfState(app)).tab, ['done']);

    await app.session.click('.nav-item[data-view="reading"]');
    assert.deepEqual(await shelfState(app), {
      title: '正在讀', nav: ['reading'], tab: ['done'],
      tabsShown: false, emptyShown: false, shelfShown: true, storeShown: false,
    });

    await app.session.click('.nav-item[data-view="shelf"]');
    assert.deepEqual(await shelfState(app), {
      title: '我的書架', nav: ['shelf'], tab: ['all'],
      tabsShown: true, emptyShown: false, shelfShown: true, storeShown: false,
    });

    await app.session.click('.nav-item[data-view="store"]');
    const inStore = await shelfState(app);
    assert.deepEqual([inStore.nav, inStore.shelfShown, inStore.storeShown], [['store'], false, true]);
    assert.equal(await app.session.text('#storeView h1'), '小書店');

    // removeBook empties the in-memory list, so the next drawing shows the empty shelf.
    const gone = await app.execute(async (bookId) => {
      await (await import('/app.js')).removeBook(bookId);
      return (await (await import('/db.js')).getBook(bookId)) === undefined;
    }, id);
    assert.equal(gone, true);
    await app.session.click('.nav-item[data-view="shelf"]');
    const back = await shelfState(app);
    assert.deepEqual([back.shelfShown, back.storeShown, back.emptyShown, back.tabsShown], [true, false, true, false]);
  }],
];
