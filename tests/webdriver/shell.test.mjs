import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, makeProfile, removeProfile } from '../lib/app.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback web server that records the requests it gets.
function listen(handler) {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    handler(request, response);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}/`,
      requests,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

// Real X pointer events, so that window moves go through the window system.
function pointer(display, ...steps) {
  const env = { ...process.env, DISPLAY: display };
  for (const step of steps) execFileSync('xdotool', step.map(String), { env });
}

// Adds a drag region (#testDrag) with a button (#testDragButton) inside it at the top of
// the page.
function addDragRegion(app) {
  return app.execute(() => {
    document.getElementById('testDrag')?.remove();
    const strip = document.createElement('div');
    strip.id = 'testDrag';
    strip.setAttribute('data-pellori-drag', '');
    strip.style.cssText = 'position:fixed;top:0;left:200px;width:400px;height:28px;z-index:99;background:#c33';
    const button = document.createElement('button');
    button.id = 'testDragButton';
    button.textContent = 'x';
    button.style.cssText = 'position:absolute;right:0;top:0;height:28px';
    strip.append(button);
    document.body.append(strip);
  });
}

// Puts the pointer `offset` pixels into the element with `id` and returns where it is.
// The window system may still be placing the window after a move or a resize, so the
// element's screen position is read again until the page sees the pointer over it.
function aimAt(app, display, id, offset = 0) {
  return app.waitFor(async () => {
    const at = await app.execute((id, offset) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { x: Math.round(window.screenX + r.left + 10 + offset), y: Math.round(window.screenY + r.top + 10) };
    }, id, offset);
    pointer(display, ['mousemove', at.x, at.y]);
    return await app.execute((id) => document.getElementById(id).matches(':hover'), id) && at;
  }, { what: `the pointer over #${id}`, interval: 100 });
}

async function dragFrom(ctx, app, id, dx, dy) {
  const from = await aimAt(app, ctx.display, id);
  pointer(ctx.display, ['mousedown', 1]);
  for (let i = 1; i <= 10; i++) {
    pointer(ctx.display, ['mousemove', from.x + (dx * i) / 10, from.y + (dy * i) / 10]);
    await sleep(20);
  }
  pointer(ctx.display, ['mouseup', 1]);
}

// The processes below `pid`, by command name.
function descendants(pid) {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,comm=']).toString().trim().split('\n')
    .map((line) => line.trim().split(/\s+/)).map(([id, parent, name]) => ({ pid: Number(id), ppid: Number(parent), name }));
  const found = [];
  for (let parents = new Set([pid]); parents.size;) {
    const children = rows.filter((row) => parents.has(row.ppid));
    found.push(...children);
    parents = new Set(children.map((row) => row.pid));
  }
  return found;
}

const webProcesses = (app) => descendants(app.driverPid).filter((p) => p.name.startsWith('WebKitWebProces'));

async function restoreWindow(app) {
  await app.session.setWindowRect({ x: 100, y: 60, width: 1280, height: 820 });
  await app.waitFor(() => app.execute(() => innerWidth === 1280 && innerHeight === 820), { what: 'the page to take 1280 x 820' });
}

export default [
  ['serves the interface document, its style sheet and module from the embedded table', async (ctx) => {
    const app = await ctx.app();
    const page = await app.execute(async () => {
      const css = await fetch('/app.css');
      return {
        url: location.href,
        lang: document.documentElement.lang,
        secure: window.isSecureContext,
        styleRules: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
        cssType: css.headers.get('content-type'),
        moduleRan: /^Pellori \d/.test(document.getElementById('appVer')?.textContent ?? ''),
      };
    });
    const { styleRules, ...rest } = page;
    assert.deepEqual(rest, {
      url: 'pellori://app/index.html',
      lang: 'zh-Hant',
      secure: true,
      cssType: 'text/css; charset=utf-8',
      moduleRan: true,
    });
    assert.ok(styleRules > 0, 'the style sheet was applied');
    const png = await app.screenshot('shell-start');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
  }],

  ['serves large files whole, whether the table holds them compressed or as they are', async (ctx) => {
    const app = await ctx.app();
    const fonts = join(dirname(ctx.binary), 'fonts');
    const [font] = readdirSync(fonts).filter((name) => name.endsWith('.woff2'))
      .sort((a, b) => statSync(join(fonts, b)).size - statSync(join(fonts, a)).size);
    const files = [
      ['/opencc/cn2t.js', fileURLToPath(new URL('../../node_modules/opencc-js/dist/umd/cn2t.js', import.meta.url))],
      [`/fonts/${font}`, join(fonts, font)],
    ];
    for (const [path, file] of files) {
      const disk = readFileSync(file);
      const served = await app.execute(async (path) => {
        const bytes = await (await fetch(path)).arrayBuffer();
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return { size: bytes.byteLength, digest: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
      }, path);
      assert.deepEqual(served, { size: disk.length, digest: createHash('sha256').update(disk).digest('hex') }, path);
    }
  }],

  ['answers unknown and disguised paths with 404 and enforces the content security policy', async (ctx) => {
    const app = await ctx.app();
    // A loopback server that would answer, so that only the policy can stop the request.
    const server = await listen((request, response) => response.end('answered'));
    try {
      const result = await app.execute(async (target) => {
        const statuses = {};
        for (const path of ['/missing.js', '/%2e%2e%2fapp.css', '/engine%2Fx.js', '/index.html%00', '/../shell/CMakeLists.txt'])
          statuses[path] = (await fetch(path)).status;
        const violation = (directive) => new Promise((resolve) => {
          const seen = (event) => {
            if (!event.violatedDirective.startsWith(directive)) return;
            document.removeEventListener('securitypolicyviolation', seen);
            resolve({ directive: event.violatedDirective, blocked: event.blockedURI });
          };
          document.addEventListener('securitypolicyviolation', seen);
        });
        const scriptViolation = violation('script-src');
        const script = document.createElement('script');
        script.textContent = 'window.__inlineRan = true';
        document.head.append(script);
        const inline = await scriptViolation;
        const connectViolation = violation('connect-src');
        const outcome = await fetch(target).then(() => 'answered', () => 'refused');
        return { statuses, inlineRan: window.__inlineRan === true, inline, connect: await connectViolation, outcome };
      }, server.url);
      assert.deepEqual(result.statuses, {
        '/missing.js': 404, '/%2e%2e%2fapp.css': 404, '/engine%2Fx.js': 404, '/index.html%00': 404, '/../shell/CMakeLists.txt': 404,
      });
      assert.equal(result.inlineRan, false);
      assert.match(result.inline.directive, /^script-src/);
      assert.equal(result.outcome, 'refused');
      assert.deepEqual(result.connect, { directive: 'connect-src', blocked: server.url });
      assert.equal(server.requests.length, 0);
    } finally {
      await server.close();
    }
  }],

  ['keeps the interface in place when the page tries to leave it', async (ctx) => {
    const app = await ctx.app();
    const server = await listen((request, response) => response.end('<p>elsewhere</p>'));
    try {
      const attempts = {
        script: (url) => { location.href = url; },
        form: (url) => {
          const form = Object.assign(document.createElement('form'), { method: 'post', action: url });
          document.body.append(form);
          form.submit();
        },
        newWindow: (url) => window.open(url),
        reloadElsewhere: (url) => location.replace(url),
      };
      for (const [name, attempt] of Object.entries(attempts)) {
        await app.execute(() => { window.__stillHere = true; });
        await app.execute(attempt, server.url);
        // If the attempt took the page, the marker and the bridge are gone.
        await app.settleNavigation();
        const now = await app.execute(() => ({ url: location.href, marker: window.__stillHere === true, bridge: typeof window.pelloriShell }));
        assert.deepEqual(now, { url: 'pellori://app/index.html', marker: true, bridge: 'object' }, name);
      }
      assert.deepEqual(server.requests, []);
    } finally {
      await server.close();
    }
    // A document of the application's own blob: addresses can be shown in frames only;
    // should the window show one, the interface comes back in its place.
    await app.execute(() => {
      window.__beforeBlob = true;
      location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' }));
    });
    await app.waitFor(() => app.execute(() => !window.__beforeBlob && location.href === 'pellori://app/index.html'
      && typeof window.pelloriShell === 'object' && document.querySelector('#appVer')?.textContent === 'Pellori 0.2.1'),
    { what: 'the interface to come back', timeout: 30000 });
  }],

  ['gives the bridge to the interface document only, never to frames inside it', async (ctx) => {
    const app = await ctx.app();
    const seen = await app.execute(async () => {
      const frame = document.createElement('iframe');
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      frame.src = URL.createObjectURL(new Blob(['<p>section</p>'], { type: 'text/html' }));
      document.body.append(frame);
      await loaded;
      const inner = frame.contentWindow;
      const result = {
        top: typeof window.pelloriShell,
        topChannel: typeof window.webkit?.messageHandlers?.pellori,
        frame: typeof inner.pelloriShell,
        frameChannel: typeof inner.webkit?.messageHandlers?.pellori,
      };
      frame.remove();
      return result;
    });
    assert.deepEqual(seen, { top: 'object', topChannel: 'undefined', frame: 'undefined', frameChannel: 'undefined' });
  }],

  ['lets a sandboxed blob frame use style sheets of the application origin', async (ctx) => {
    const app = await ctx.app();
    const colour = await app.execute(async () => {
      const html = `<!doctype html><style>@import "${location.origin}/app.css";</style><body>x</body>`;
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-same-origin allow-scripts';
      frame.src = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      document.body.append(frame);
      await loaded;
      const colours = () => [document.body, frame.contentDocument.body].map((b) => getComputedStyle(b).color);
      // The imported sheet may apply a frame or two after the load.
      for (let frames = 0; frames < 120 && colours()[0] !== colours()[1]; frames++) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
      const [outer, inner] = colours();
      frame.remove();
      return { outer, inner };
    });
    assert.equal(colour.inner, colour.outer);
  }],

  ['offers the version and refuses to open anything but web, mail and phone addresses', async (ctx) => {
    const app = await ctx.app();
    const result = await app.execute(async () => {
      const refused = {};
      for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'data:text/html,x', 'relative/page.html', 'ftp://example.com/'])
        refused[url] = await window.pelloriShell.openUrl(url).then(() => 'opened', (e) => `refused: ${e.message}`);
      return { version: await window.pelloriShell.version(), refused };
    });
    assert.equal(result.version, '0.2.1');
    for (const [url, outcome] of Object.entries(result.refused)) assert.match(outcome, /^refused/, url);
  }],

  ['starts at 1280 x 820 and never shrinks below 900 x 600', async (ctx) => {
    const app = await ctx.app();
    const first = await app.session.windowRect();
    assert.deepEqual([first.width, first.height], [1280, 820]);
    await app.session.setWindowRect({ width: 500, height: 300 });
    await app.waitFor(() => app.execute(() => innerWidth < 1280), { what: 'the page to shrink' });
    const small = await app.execute(() => [window.innerWidth, window.innerHeight]);
    assert.deepEqual(small, [900, 600]);
    await restoreWindow(app);
  }],

  ['moves the window from a drag region but not from a control inside it', async (ctx) => {
    const app = await ctx.app();
    await restoreWindow(app);
    await addDragRegion(app);
    const start = await app.session.windowRect();
    const movedBy = async (dx, dy) => {
      const rect = await app.session.windowRect();
      return Math.abs(rect.x - start.x - dx) <= 40 && Math.abs(rect.y - start.y - dy) <= 20 && rect;
    };
    await dragFrom(ctx, app, 'testDrag', 100, 50);
    await app.waitFor(() => movedBy(100, 50), { what: 'the window to follow the drag' });

    // A drag from the button that moved the window would leave it 100 px off once the
    // strip has dragged it back.
    await dragFrom(ctx, app, 'testDragButton', 100, 50);
    await dragFrom(ctx, app, 'testDrag', -100, -50);
    await app.waitFor(() => movedBy(0, 0), { what: 'the window back where it started' });
  }],

  ['zooms on a still double click of a drag region, and once for a triple click', async (ctx) => {
    const app = await ctx.app();
    await restoreWindow(app);
    // Each gesture starts at its own spot on the strip so that none of its clicks
    // continues the click count of the gesture before.
    const gestureAt = async (offset, ...steps) => {
      await addDragRegion(app);
      await aimAt(app, ctx.display, 'testDrag', offset);
      pointer(ctx.display, ...steps);
    };
    const width = async () => (await app.session.windowRect()).width;

    // A zoom too many (on the moved click) or a zoom undone at once (on the triple click)
    // leaves the window in the other state, and the double click after it then fails.
    await gestureAt(0, ['click', 1], ['mousedown', 1], ['mousemove_relative', 40, 5], ['mouseup', 1]);
    await gestureAt(120, ['click', '--repeat', 3, '--delay', 80, 1]);
    await app.waitFor(async () => (await width()) > 1280, { what: 'the window to zoom' });
    await app.waitFor(() => app.execute(() => innerWidth > 1280), { what: 'the page to take the zoomed size' });

    await gestureAt(240, ['click', '--repeat', 2, '--delay', 80, 1]);
    await app.waitFor(async () => (await width()) === 1280, { what: 'the window to return' });
  }],

  ['loads the interface again after its web process crashes, and ends after a second crash', async (ctx) => {
    // The driver loses its session with the first web process, so from then on the
    // program is watched from outside.
    const app = await launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir });
    try {
      const program = descendants(app.driverPid).find((p) => p.name === 'pellori');
      const running = () => descendants(app.driverPid).some((p) => p.pid === program.pid);
      const [first] = webProcesses(app);
      process.kill(first.pid, 'SIGKILL');
      const second = await app.waitFor(() => webProcesses(app).find((p) => p.pid !== first.pid),
        { what: 'a new web process' });
      await app.waitFor(() => /the interface stopped \(the web process crashed\); loading it again[^]*the interface is back/.test(app.log),
        { what: 'the interface to load again' });
      assert.ok(running(), 'the program ended after the first crash');

      process.kill(second.pid, 'SIGKILL');
      await app.waitFor(() => !running(), { what: 'the program to end' });
      // Its last words may reach the log after the process is gone.
      await app.waitFor(() => /Pellori啟動失敗: the web process crashed/.test(app.log), { what: 'the failure message' });
    } finally {
      await app.close();
    }
  }],

  ['asks the page to store what it holds before the close button ends the program', async (ctx) => {
    const profile = makeProfile();
    const launch = () => launchApp({ binary: ctx.binary, display: ctx.display, outputDir: ctx.outputDir, profile });
    const app = await launch();
    let again = null;
    try {
      const program = descendants(app.driverPid).find((p) => p.name === 'pellori');
      const corner = await app.execute(() => {
        // Stands in for the reader's flush: the write comes only after a wait, so it
        // lands only if the shell waits for the answer before closing.
        window.pelloriBeforeClose = () => new Promise((resolve) => setTimeout(() => {
          localStorage.setItem('storedAtClose', 'yes');
          resolve();
        }, 300));
        return { x: window.screenX, y: window.screenY };
      });
      // The close button sits 14 px in from the window's top-left corner, 12 px wide.
      pointer(ctx.display, ['mousemove', corner.x + 20, corner.y + 20]);
      await sleep(150);
      pointer(ctx.display, ['click', 1]);
      await app.waitFor(() => !descendants(app.driverPid).some((p) => p.pid === program.pid),
        { what: 'the program to end' });

      again = await launch();
      assert.equal(await again.execute(() => localStorage.getItem('storedAtClose')), 'yes');
    } finally {
      await app.close();
      await again?.close();
      await removeProfile(profile);
    }
  }],

  ['reports a start-up failure without a display', async (ctx) => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const child = spawn(ctx.binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.notEqual(code, 0);
    assert.match(stderr, /^Pellori啟動失敗: \S/);
  }],
];
