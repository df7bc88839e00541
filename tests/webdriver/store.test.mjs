import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { writeZip } from '../fixtures/zip-writer.js';
import { launchApp } from '../lib/app.mjs';
import { catalogue, startStore } from '../lib/store-server.mjs';

const TEXT = {
  loading: '正在打開書店…',
  error: '連不上書店。請確認網路，等一下再按「重新整理」。',
  stale: '連不上書店，先顯示上次的書目',
  sampleFailed: '試讀本下載失敗，請稍後再試',
  usedUp: '這個連結已經用完了。請到小書店網站的「找回下載」，或來信請我們重開',
  downloadFailed: '下載失敗，請確認網路後再試',
  thanks: '買到的書放上書架了，謝謝你的支持',
  buy: '已在瀏覽器打開購買頁。付款完成頁會給你下載連結，貼到下面就能放進書架',
};

// The program with its opened-address record, and the page state reset: no books, no
// cached catalogue, a fresh page, and every toast recorded with its duration.
async function freshApp(ctx, { keepCatalog = false } = {}) {
  const opened = join(ctx.outputDir, 'store-opened-urls.txt');
  const app = await ctx.app({ env: { PELLORI_OPENED_URLS: opened } });
  rmSync(opened, { force: true });
  await app.execute(async (keep) => {
    const db = await import('/db.js');
    for (const book of await db.allBooks()) await db.deleteBook(book.id);
    if (!keep) localStorage.removeItem('storeCatalog');
  }, keepCatalog);
  await app.navigate('/index.html');
  await app.waitFor(() => app.execute(() => !!window.__pellori));
  await app.execute(async () => {
    window.__toasts = [];
    (await import('/helpers.js')).setToastClock({
      set: (fn, ms) => {
        window.__toasts.push([document.querySelector('#toast').textContent, ms]);
        return setTimeout(fn, ms);
      },
      clear: (id) => clearTimeout(id),
    });
  });
  const origin = await app.execute(async () => (await import('/hosts.js')).STORE_ORIGIN);
  const openedURLs = () => {
    try {
      return readFileSync(opened, 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  return { app, origin, openedURLs };
}

// What the store view shows: each item's id, title, cover state and buttons, or the
// empty line; the toasts so far (taken); the cached catalogue.
const state = (app) => app.execute(() => {
  const items = [...document.querySelectorAll('#storeList .store-item')].map((item) => ({
    id: item.dataset.id,
    title: item.querySelector('.store-title').textContent,
    cover: item.querySelector('.store-cover img')?.getAttribute('src') ?? null,
    buttons: [...item.querySelectorAll('button')].map((b) => (b.disabled ? `(${b.textContent})` : b.textContent)),
  }));
  const toasts = (window.__toasts ?? []).splice(0);
  return {
    items,
    empty: document.querySelector('#storeList .store-empty')?.textContent ?? null,
    toasts,
    cached: JSON.parse(localStorage.getItem('storeCatalog')),
  };
});

const isCatalogue = (request) => request.path.startsWith('/pellori/store/books.json');
const openStore = (app) => app.execute(() => document.querySelector('.nav-item[data-view="store"]').click());
const refresh = (app) => app.execute(() => document.querySelector('#storeRefresh').click());
const press = (app, id, text) => app.execute((bookId, label) => {
  const item = [...document.querySelectorAll('#storeList .store-item')].find((i) => i.dataset.id === bookId);
  [...item.querySelectorAll('button')].find((b) => b.textContent === label).click();
}, id, text);
const waitForToast = async (app, what) => {
  const seen = [];
  await app.waitFor(async () => {
    seen.push(...(await app.execute(() => window.__toasts.splice(0))));
    return seen.length > 0;
  }, { what, timeout: 30000 });
  return seen;
};
const records = (app) => app.execute(async () => (await (await import('/db.js')).allBooks())
  .map(({ id, title, storeId, sample, source, tags, status, shelves, fileName }) => ({
    id, title, storeId, sample, source, tags, status, shelves, fileName,
  })));
const showsList = (app, count) => app.waitFor(async () => (await state(app)).items.length === count ? true : null,
  { what: `${count} books in the store`, timeout: 30000 });

// Pastes an address into the redemption form and submits it.
const redeem = (app, address) => app.execute((url) => {
  document.querySelector('#redeemURL').value = url;
  document.querySelector('#redeemForm').requestSubmit();
}, address);
const redeemForm = (app) => app.execute(() => {
  const button = document.querySelector('#redeemBtn');
  return { field: document.querySelector('#redeemURL').value, button: button.disabled ? `(${button.textContent})` : button.textContent };
});

async function takeSample(app, id, title) {
  await press(app, id, '試讀前兩章');
  assert.deepEqual(await waitForToast(app, 'the sample'), [[`《${title}》試讀本放上書架了`, 2600]]);
}

export default [
  ['the catalogue: first visit offline, a hang, a cached list offline, malformed answers', async (ctx) => {
    const { app, origin } = await freshApp(ctx);
    // Nothing listens: the loading line, then the error line.
    await app.execute(() => {
      window.__lines = [];
      new MutationObserver(() => window.__lines.push(document.querySelector('#storeList').textContent))
        .observe(document.querySelector('#storeList'), { childList: true, subtree: true });
    });
    await openStore(app);
    await app.waitFor(async () => (await state(app)).empty === TEXT.error, { what: 'the error line' });
    assert.deepEqual(await app.execute(() => window.__lines), [TEXT.loading, TEXT.error]);

    const store = await startStore(origin);
    try {
      // A catalogue that never answers: loading stays; a refresh meanwhile waits for the
      // same request; when it gives up, the error line, and a later refresh starts afresh.
      store.set('/pellori/store/books.json', { hang: true });
      await app.execute(async () => (await import('/store.js')).setStoreTimeouts({ catalog: 1500 }));
      await refresh(app);
      await app.waitFor(() => store.requests.length === 1, { what: 'the catalogue request' });
      assert.equal((await state(app)).empty, TEXT.loading);
      await refresh(app);
      await app.waitFor(async () => (await state(app)).empty === TEXT.error, { what: 'the hang to fail' });
      assert.equal(store.take().length, 1, 'one request at a time');

      store.set('/pellori/store/books.json', { body: catalogue(origin) });
      await app.execute(async () => (await import('/store.js')).setStoreTimeouts({ catalog: 20000 }));
      await refresh(app);
      await showsList(app, 2);
      const [forced] = store.take().filter(isCatalogue);
      assert.match(forced.path, /^\/pellori\/store\/books\.json\?t=\d+$/);
      assert.equal(forced.cacheControl, 'no-cache');
      assert.deepEqual((await state(app)).cached, catalogue(origin));

      // Malformed or refused answers over a cached list: the list stays, the cache too,
      // and a forced refresh says so; a normal load says nothing.
      const malformed = [
        ['status 500', { status: 500, body: catalogue(origin) }],
        ['not JSON', { body: '<html>maintenance</html>', type: 'application/json' }],
        ['books not a list', { body: { books: {} } }],
        ['no cross-origin headers', { body: catalogue(origin), cors: false }],
      ];
      for (const [label, answer] of malformed) {
        store.set('/pellori/store/books.json', answer);
        await refresh(app);
        assert.deepEqual(await waitForToast(app, label), [[TEXT.stale, 2600]], label);
        const now = await state(app);
        assert.equal(now.items.length, 2, label);
        assert.deepEqual(now.cached, catalogue(origin), label);
      }
      await openStore(app);
      await app.waitFor(() => store.requests.filter(isCatalogue).length === 5, { what: 'the normal load' });
      const normal = store.requests.filter(isCatalogue).at(-1);
      assert.deepEqual([normal.path, normal.cacheControl], ['/pellori/store/books.json', null], 'a normal load uses the cache rules');
      assert.deepEqual((await state(app)).toasts, []);
    } finally {
      await store.close();
    }

    // Offline after a visit: the cached list without a word; a refresh says it is stale.
    const restarted = await freshApp(ctx, { keepCatalog: true });
    await openStore(restarted.app);
    await showsList(restarted.app, 2);
    await refresh(restarted.app);
    assert.deepEqual(await waitForToast(restarted.app, 'the stale message'), [[TEXT.stale, 2600]]);
    assert.equal((await state(restarted.app)).items.length, 2);
  }],

  ['hostile catalogue values are shown as text and their addresses kept to the store', async (ctx) => {
    const { app, origin, openedURLs } = await freshApp(ctx);
    const hostile = {
      id: '"><img src=x onerror="window.__pwned=1">',
      title: '<img src=x onerror="window.__pwned=2">標題\'',
      subtitle: '<b>粗</b>',
      series: '&amp;',
      author: '<script>window.__pwned=3</script>',
      blurb: "' onmouseover='window.__pwned=4",
      price: '<i>9</i>',
      cover: 'https://evil.example/cover.jpg',
      buy: 'javascript:window.__pwned=5',
      sample: 'https://evil.example/x.epub',
    };
    const broken = { id: 'no-cover', title: '封面壞了', author: 'a', blurb: 'b', price: 1, cover: '../covers/none.jpg' };
    const store = await startStore(origin);
    try {
      store.set('/pellori/store/books.json', { body: { books: [null, hostile, 7, broken, { title: '沒有 id' }] } });
      await openStore(app);
      await showsList(app, 2);
      const shown = await app.execute(() => {
        const item = document.querySelector('#storeList .store-item');
        return {
          tags: [...document.querySelectorAll('#storeList *')].map((e) => e.localName).filter((n) => !['article', 'div', 'span', 'h2', 'p', 'button', 'img'].includes(n)),
          handlers: [...document.querySelectorAll('#storeList *')].flatMap((e) => e.getAttributeNames()).filter((n) => n.startsWith('on')),
          texts: ['.store-title', '.store-subtitle', '.store-series', '.store-meta', '.store-blurb'].map((s) => item.querySelector(s).textContent),
          buttons: [...item.querySelectorAll('button')].map((b) => b.textContent),
          pwned: window.__pwned ?? null,
          foreign: document.querySelector('#storeList').innerHTML.includes('evil.example'),
        };
      });
      assert.deepEqual(shown, {
        tags: [],
        handlers: [],
        texts: [hostile.title, hostile.subtitle, hostile.series, hostile.author, hostile.blurb],
        buttons: ['購買 NT$<i>9</i>'],
        pwned: null,
        foreign: false,
      });
      assert.equal((await state(app)).items[0].id, hostile.id);
      await app.waitFor(() => app.execute(() => document.querySelectorAll('#storeList .store-cover-title').length === 2),
        { what: 'the missing cover to give way to the title', timeout: 30000 });
      assert.ok(store.requests.some((r) => r.path === '/pellori/covers/none.jpg'), 'a relative cover resolves against the catalogue');
      assert.deepEqual((await state(app)).cached.books, [hostile, broken], 'unusable books are not cached');

      await press(app, hostile.id, '購買 NT$<i>9</i>');
      assert.deepEqual(await waitForToast(app, 'the buy message'), [[TEXT.buy, 6000]]);
      assert.deepEqual(openedURLs(), [`${origin}/pellori/store/${encodeURIComponent(hostile.id)}/`]);
      assert.equal(await app.execute(() => window.__pwned ?? null), null);
    } finally {
      await store.close();
    }
    // The cleaned cache draws after a restart, with the store gone.
    const again = await freshApp(ctx, { keepCatalog: true });
    await openStore(again.app);
    await showsList(again.app, 2);
  }],

  ['samples: downloaded, put on the shelf as samples, their failures, and read', async (ctx) => {
    const { app, origin, openedURLs } = await freshApp(ctx);
    const store = await startStore(origin);
    try {
      await openStore(app);
      await showsList(app, 2);
      await app.waitFor(() => app.execute(() => document.querySelector('.store-cover img')?.naturalWidth > 0),
        { what: 'the cover picture', timeout: 30000 });
      assert.deepEqual((await state(app)).items.map((i) => [i.id, i.cover, i.buttons]), [
        ['yuxiang', `${origin}/pellori/store/covers/yuxiang.jpg`, ['購買 NT$180', '試讀前兩章']],
        ['mengzi', null, ['購買 NT$120', '試讀前兩章']],
      ]);
      store.take();

      const path = '/pellori/store/samples/yuxiang.epub';
      const good = store.answers[path];
      const failures = [
        ['a 150-byte body', { ...good, body: good.body.subarray(0, 150) }],
        ['an HTML page with status 200', { type: 'text/html', body: `<!doctype html><p>${'維護中'.repeat(100)}</p>` }],
        ['status 404', { status: 404, body: 'missing' }],
        ['no cross-origin headers', { ...good, cors: false }],
      ];
      for (const [label, answer] of failures) {
        store.set(path, answer);
        await press(app, 'yuxiang', '試讀前兩章');
        assert.deepEqual(await waitForToast(app, label), [[TEXT.sampleFailed, 2600]], label);
        assert.deepEqual((await state(app)).items[0].buttons, ['購買 NT$180', '試讀前兩章'], label);
      }
      // A download that stops answering: the button waits, then the same failure.
      await app.execute(async () => (await import('/store.js')).setStoreTimeouts({ download: 1500 }));
      store.set(path, { hang: true });
      await press(app, 'yuxiang', '試讀前兩章');
      assert.deepEqual((await state(app)).items[0].buttons, ['購買 NT$180', '(正在下載試讀本…)']);
      assert.deepEqual(await waitForToast(app, 'the hang'), [[TEXT.sampleFailed, 2600]]);
      await app.execute(async () => (await import('/store.js')).setStoreTimeouts({ download: 30000 }));
      assert.deepEqual(await records(app), []);

      store.set(path, good);
      store.take();
      await press(app, 'yuxiang', '試讀前兩章');
      assert.deepEqual(await waitForToast(app, 'the sample message'), [['《雨巷書店》試讀本放上書架了', 2600]]);
      const [request] = store.take();
      assert.deepEqual([request.path, request.cacheControl], [path, 'no-cache']);
      // A plain filename parameter is not a name: the catalogue title gives it.
      await press(app, 'mengzi', '試讀前兩章');
      assert.deepEqual(await waitForToast(app, 'the second sample'), [['《孟子選讀》試讀本放上書架了', 2600]]);
      const books = (await records(app)).sort((a, b) => a.storeId.localeCompare(b.storeId));
      assert.deepEqual(books.map(({ storeId, sample, source, tags, status, fileName }) => ({ storeId, sample, source, tags, status, fileName })), [
        { storeId: 'mengzi', sample: true, source: '小書店', tags: ['試讀'], status: 'want', fileName: '孟子選讀（試讀）.epub' },
        { storeId: 'yuxiang', sample: true, source: '小書店', tags: ['試讀'], status: 'want', fileName: '雨巷書店-試讀版.epub' },
      ]);
      assert.deepEqual((await state(app)).items.map((i) => i.buttons), [['購買 NT$180', '打開試讀本'], ['購買 NT$120', '打開試讀本']]);

      // Buying opens the purchase page in the browser: the catalogue's, or the default one.
      await press(app, 'mengzi', '購買 NT$120');
      await waitForToast(app, 'the buy message');
      await press(app, 'yuxiang', '購買 NT$180');
      assert.deepEqual(await waitForToast(app, 'the buy message'), [[TEXT.buy, 6000]]);
      assert.deepEqual(openedURLs(), [`${origin}/pellori/store/mengzi/buy?from=app`, `${origin}/pellori/store/yuxiang/`]);

      await press(app, 'yuxiang', '打開試讀本');
      await app.waitFor(() => app.execute(() => !document.querySelector('#reader').hidden
        && document.querySelector('#readerTitle').textContent.includes('雨巷書店')), { what: 'the sample in the reader', timeout: 30000 });
      await app.execute(async () => (await import('/app.js')).closeReader());
    } finally {
      await store.close();
    }
  }],

  ['redemption: refused links, used-up and failed downloads, the purchased copy replacing its sample', async (ctx) => {
    const { app, origin } = await freshApp(ctx);
    const store = await startStore(origin);
    try {
      await openStore(app);
      await showsList(app, 2);
      await takeSample(app, 'yuxiang', '雨巷書店');
      // The reader put the sample in a bookcase, tagged it and began reading it.
      await app.execute(async () => {
        const db = await import('/db.js');
        const [sample] = await db.allBooks();
        await db.putBook({ ...sample, status: 'reading', shelves: ['case-1'], tags: ['試讀', '雨天'] });
        await (await import('/app.js')).loadBooks();
      });
      const [sample] = await records(app);
      store.take();

      const paste = `請貼上付款完成頁的下載連結（${origin}/pellori/dl/…）`;
      for (const address of [
        'https://evil.example/pellori/dl/t-yuxiang?book=yuxiang',
        `${origin}/pellori/other/t-yuxiang`,
        `${origin}/pellori/dl/t yuxiang`,
        `${origin}/pellori/dl/t%2Dyuxiang`,
        `${origin}/pellori/dl/../../pellori/dl/t-yuxiang`,
        `${origin.replace('127.0.0.1', 'localhost')}/pellori/dl/t-yuxiang`,
      ]) {
        await redeem(app, address);
        assert.deepEqual((await state(app)).toasts, [[paste, 5000]], address);
      }
      assert.deepEqual(store.take(), [], 'a refused link is never asked for');

      store.set('/pellori/dl/t-short', { body: Buffer.alloc(150, 0x50) });
      store.set('/pellori/dl/t-page', { type: 'text/html', body: `<p>${'已付款'.repeat(100)}</p>` });
      store.set('/pellori/dl/t-broken', { type: 'application/epub+zip', body: writeZip([{ name: 'a.txt', data: '壞'.repeat(200) }]) });
      store.set('/pellori/dl/t-slow', { hang: true });
      await app.execute(async () => (await import('/store.js')).setStoreTimeouts({ download: 1500 }));
      const failures = [
        ['t-missing', [[TEXT.usedUp, 6000]]],
        ['t-forbidden', [[TEXT.downloadFailed, 6000]]],
        ['t-short', [[TEXT.downloadFailed, 6000]]],
        ['t-page', [[TEXT.downloadFailed, 6000]]],
        ['t-broken', [['《小書店的書.epub》打不開，檔案可能損壞或有 DRM 加密', 2600]]],
        ['t-slow', [[TEXT.downloadFailed, 6000]]],
      ];
      for (const [token, toasts] of failures) {
        const address = `${origin}/pellori/dl/${token}?book=yuxiang`;
        await redeem(app, address);
        if (token === 't-slow') assert.deepEqual(await redeemForm(app), { field: address, button: '(下載中…)' });
        assert.deepEqual(await waitForToast(app, token), toasts, token);
        assert.deepEqual(await redeemForm(app), { field: address, button: '放進書架' }, token);
      }
      await app.execute(async () => (await import('/store.js')).setStoreTimeouts({ download: 30000 }));
      assert.deepEqual((await records(app)).map((b) => b.id), [sample.id], 'the sample stays through every failure');

      // The purchase, without its name exposed: the purchased copy takes the sample's place.
      store.answers['/pellori/dl/t-yuxiang'].cors = 'allow-only';
      const link = `${origin}/pellori/dl/t-yuxiang?book=yuxiang`;
      store.take();
      await redeem(app, link);
      assert.deepEqual(await waitForToast(app, 'the purchase'), [[TEXT.thanks, 4000]]);
      const [request] = store.take();
      assert.deepEqual([request.path, request.cacheControl], ['/pellori/dl/t-yuxiang?book=yuxiang', 'no-cache']);
      const [bought, ...others] = await records(app);
      assert.deepEqual(others, []);
      assert.deepEqual({ ...bought, id: undefined }, {
        id: undefined,
        title: '雨巷書店',
        storeId: 'yuxiang',
        sample: false,
        source: '小書店',
        tags: ['雨天'],
        status: 'reading',
        shelves: ['case-1'],
        fileName: '小書店的書.epub',
      });
      assert.deepEqual(await redeemForm(app), { field: '', button: '放進書架' });
      const sidebar = await app.execute(() => document.querySelector('#sideMore').textContent);
      assert.ok(sidebar.includes('#雨天') && !sidebar.includes('#試讀'), `the sidebar is redrawn: ${sidebar}`);
      assert.deepEqual((await state(app)).items.map((i) => i.buttons), [['已在書架，打開來讀'], ['購買 NT$120', '試讀前兩章']]);

      // The same link again: refused before it is spent on a second copy.
      await redeem(app, link);
      assert.deepEqual((await state(app)).toasts, [['《雨巷書店》已經在書架上了', 2600]]);
      assert.deepEqual(store.take(), []);
      // Without the copy on the shelf the link is asked for, and it is used up.
      await app.execute(async (id) => (await import('/app.js')).removeBook(id), bought.id);
      await redeem(app, link);
      assert.deepEqual(await waitForToast(app, 'the used-up link'), [[TEXT.usedUp, 6000]]);
    } finally {
      await store.close();
    }
  }],

  ['no purchase message when the shell could not open the purchase page', async (ctx) => {
    const app = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir,
      env: { PELLORI_OPENED_URLS: '/nonexistent/pellori-opened-urls.txt' } });
    const origin = await app.execute(async () => (await import('/hosts.js')).STORE_ORIGIN);
    const store = await startStore(origin);
    try {
      await openStore(app);
      await showsList(app, 2);
      const outcome = await app.execute(async () => {
        const toasts = [];
        (await import('/helpers.js')).setToastClock({
          set: (fn, ms) => toasts.push(document.querySelector('#toast').textContent) && setTimeout(fn, ms),
          clear: (id) => clearTimeout(id),
        });
        document.querySelector('#storeList [data-act="buy"]').click();
        // The shell answers in order: once a later call is answered, so is the purchase page's.
        const later = await window.pelloriShell.openUrl('https://example.com/').then(() => 'opened', () => 'refused');
        return { later, toasts };
      });
      assert.deepEqual(outcome, { later: 'refused', toasts: [] });
    } finally {
      await store.close();
      await app.close();
    }
  }],

  ['a new reader in the store, light and dark', async (ctx) => {
    const opened = join(ctx.outputDir, 'store-opened-urls.txt');
    for (const [name, env] of [['light', {}], ['dark', { GTK_THEME: 'Adwaita:dark' }]]) {
      const app = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir, env: { ...env, PELLORI_OPENED_URLS: opened } });
      const origin = await app.execute(async () => (await import('/hosts.js')).STORE_ORIGIN);
      const store = await startStore(origin);
      try {
        await openStore(app);
        await showsList(app, 2);
        await app.execute(() => document.querySelector('#storeList [data-act="sample"]').click());
        await app.waitFor(() => app.execute(() => document.querySelector('#storeList [data-act="read"]')
          && document.querySelector('.store-cover img')?.naturalWidth > 0), { what: 'the sample and the cover', timeout: 30000 });
        await app.screenshot(`store-${name}`);
        await app.execute(() => document.querySelector('#storeView').scrollTo(0, 1e6));
        await app.screenshot(`store-redeem-${name}`);
      } finally {
        await store.close();
        await app.close();
      }
    }
  }],
];
