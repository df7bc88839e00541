// Starts the real pellori binary under WebKitWebDriver, on a private X display, with a
// profile folder of its own (XDG_DATA_HOME / XDG_CACHE_HOME point into it).

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, request } from './webdriver.mjs';

export const APP_ORIGIN = 'pellori://app';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function rootProperty(env, name) {
  try {
    return execFileSync('xprop', ['-root', name], { env, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch {
    return '';
  }
}

// An Xvfb server that picks its own display number and tells it on a pipe, with a
// window manager so that moving and maximising windows behave as on a desktop.
export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  // A window manager announces itself on the root window once it manages windows; one
  // that ends before that is started again.
  let wm;
  let wmEnded = true;
  const deadline = Date.now() + 60000;
  while (!/window id #/.test(rootProperty(env, '_NET_SUPPORTING_WM_CHECK'))) {
    if (Date.now() > deadline) throw new Error('the window manager did not start');
    if (wmEnded) {
      wmEnded = false;
      wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
      wm.once('exit', () => { wmEnded = true; });
    }
    await sleep(25);
  }
  return {
    display,
    stop() {
      wm.kill();
      xvfb.kill();
    },
  };
}

export function makeProfile() {
  return mkdtempSync(join(tmpdir(), 'pellori-profile-'));
}

// The web process may still be flushing its caches for a moment after the program quits.
export async function removeProfile(profile) {
  for (let tries = 0; tries < 20; tries++) {
    try {
      rmSync(profile, { recursive: true, force: true });
      return;
    } catch {
      await sleep(100);
    }
  }
}

// One running program with its driver. `restart()` quits the program and starts it
// again on the same profile; `close()` ends both and removes the profile if it made it.
export async function launchApp({ binary, display, profile, outputDir, env: extraEnv = {} }) {
  const ownProfile = !profile;
  profile ??= makeProfile();
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: join(profile, 'data'),
    XDG_CACHE_HOME: join(profile, 'cache'),
    XDG_CONFIG_HOME: join(profile, 'config'),
    ...extraEnv,
  };
  for (const dir of ['data', 'cache', 'config']) mkdirSync(join(profile, dir), { recursive: true });
  delete env.WAYLAND_DISPLAY;

  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverLog = '';
  driver.stderr.on('data', (chunk) => (driverLog += chunk));
  for (let tries = 0; ; tries++) {
    try {
      await request(base, 'GET', '/status');
      break;
    } catch (error) {
      if (tries > 100) throw new Error(`WebKitWebDriver did not start: ${driverLog || error.message}`);
      await sleep(100);
    }
  }

  const capabilities = {
    browserName: 'pellori',
    'webkitgtk:browserOptions': { binary, args: ['--automation'] },
  };
  const app = {
    profile,
    session: null,
    // What the driver and the program it started wrote to their error streams.
    get log() {
      return driverLog;
    },
    // The process id of the driver, whose child is the program.
    driverPid: driver.pid,
    async start() {
      app.session = await Session.create(base, capabilities);
      // Generous: on a busy machine a first start can take a while.
      await app.waitFor(() => app.session.execute(() => document.readyState === 'complete'),
        { timeout: 60000, what: 'the interface document to load' });
    },
    async restart() {
      await app.session.quit();
      await app.start();
    },
    navigate(path) {
      return app.session.navigate(APP_ORIGIN + path);
    },
    execute(fn, ...args) {
      return app.session.execute(fn, ...args);
    },
    // Navigation decisions are taken in order: once a frame asked for afterwards has
    // loaded, every navigation the page asked for before has been decided (and would
    // have begun). A navigation that took the page makes this fail or see a new page.
    async settleNavigation() {
      await app.execute(async () => {
        const frame = document.createElement('iframe');
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        frame.src = '/app.css';
        document.body.append(frame);
        await loaded;
        frame.remove();
      });
    },
    async waitFor(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        let value;
        try {
          value = await check();
        } catch (error) {
          if (Date.now() > deadline) throw error;
        }
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(interval);
      }
    },
    async screenshot(name) {
      // The driver captures the next frame the view paints, and without accelerated
      // compositing the view paints only what changed: one all but transparent pixel
      // changes every frame until the capture is taken. Pending drawing reaches the
      // screen first.
      await app.execute(() => new Promise((resolve) => {
        const pixel = document.createElement('div');
        pixel.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; opacity: .01; background: #000; pointer-events: none';
        document.documentElement.append(pixel);
        let frame = 0;
        const step = () => {
          pixel.style.left = `${frame++ % 2}px`;
          window.__pelloriCapture = requestAnimationFrame(step);
        };
        step();
        window.__pelloriCaptureEnd = () => {
          cancelAnimationFrame(window.__pelloriCapture);
          pixel.remove();
        };
        requestAnimationFrame(() => requestAnimationFrame(resolve));
      }));
      let png;
      try {
        png = await app.session.screenshot();
      } finally {
        await app.execute(() => window.__pelloriCaptureEnd?.());
      }
      if (outputDir) {
        mkdirSync(outputDir, { recursive: true });
        writeFileSync(join(outputDir, `${name}.png`), png);
      }
      return png;
    },
    async close() {
      try {
        if (app.session) await app.session.quit();
      } catch {
        // the program may already be gone
      }
      const exited = new Promise((resolve) => driver.once('exit', resolve));
      driver.kill();
      await exited;
      if (ownProfile) await removeProfile(profile);
    },
  };
  try {
    await app.start();
  } catch (error) {
    driver.kill();
    throw error;
  }
  return app;
}
