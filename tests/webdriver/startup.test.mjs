import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchApp, makeProfile } from '../lib/app.mjs';

// A private session bus, with no services to start on demand, so that the only settings
// portal on it is the one a test puts there.
async function startSessionBus() {
  const dir = mkdtempSync(join(tmpdir(), 'pellori-bus-'));
  const config = join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`);
  const daemon = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await firstLine(daemon.stdout);
  return {
    address,
    stop() {
      daemon.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    stream.on('end', () => reject(new Error(`no line: ${text}`)));
  });
}

// The stand-in settings portal built with the tests, next to the program.
async function startPortal(binary, address, scheme) {
  const portal = spawn(join(dirname(binary), 'fake_portal'), [String(scheme)], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  assert.equal(await firstLine(portal.stdout), 'ready');
  return {
    set(value) {
      portal.stdin.write(`${value}\n`);
    },
    stop() {
      portal.kill();
    },
  };
}

const DARK = ['rgb(27, 30, 33)', 'rgb(226, 223, 214)', 'dark'];
const LIGHT = ['rgb(244, 243, 238)', 'rgb(35, 38, 43)', 'light'];
const colours = (app) => app.execute(() => {
  const body = getComputedStyle(document.body);
  return [body.backgroundColor, body.color, getComputedStyle(document.documentElement).colorScheme];
});
const showing = (app, expected) => app.waitFor(async () => JSON.stringify(await colours(app)) === JSON.stringify(expected),
  { what: `the colours ${expected.join(', ')}` });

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
        greeting: $('#greet').textContent,
        expectedGreeting: (await import('/helpers.js')).greeting(),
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
    assert.equal(page.greeting, page.expectedGreeting);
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

  ['a desktop in the dark style gets the dark colours through the settings portal, and follows changes', async (ctx) => {
    const bus = await startSessionBus();
    let portal;
    let app;
    try {
      portal = await startPortal(ctx.binary, bus.address, 1);
      app = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
      await showing(app, DARK);
      await app.screenshot('startup-empty-shelf-dark');
      portal.set(2);
      await showing(app, LIGHT);
      portal.set(1);
      await showing(app, DARK);
    } finally {
      await app?.close();
      portal?.stop();
      bus.stop();
    }
  }],

  ['without a settings portal, the GNOME colour-scheme setting decides', async (ctx) => {
    const bus = await startSessionBus();
    const profile = makeProfile();
    const keyfile = join(profile, 'config', 'glib-2.0', 'settings', 'keyfile');
    const setScheme = (value) => writeFileSync(keyfile, `[org/gnome/desktop/interface]\ncolor-scheme='${value}'\n`);
    mkdirSync(dirname(keyfile), { recursive: true });
    setScheme('prefer-dark');
    let app;
    try {
      app = await launchApp({
        binary: ctx.binary, display: ctx.display, profile, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, GSETTINGS_BACKEND: 'keyfile' },
      });
      await showing(app, DARK);
      setScheme('default');
      await showing(app, LIGHT);
    } finally {
      await app?.close();
      bus.stop();
      rmSync(profile, { recursive: true, force: true });
    }
  }],

  ['pressing the redeem button never reloads the interface', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => { window.__beforeRedeem = true; });
    await app.session.click('.nav-item[data-view="store"]');
    await app.execute(() => { document.querySelector('#redeemURL').value = 'https://store.example.com/d/1'; });
    await app.session.click('#redeemBtn');
    await app.settleNavigation();
    const stillHere = await app.execute(() => window.__beforeRedeem === true && location.href === 'pellori://app/index.html');
    assert.equal(stillHere, true);
    await app.session.click('.nav-item[data-view="shelf"]');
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
