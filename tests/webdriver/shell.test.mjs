import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Real X pointer events, so that window moves go through the window system.
function pointer(display, ...steps) {
  const env = { ...process.env, DISPLAY: display };
  for (const step of steps) execFileSync('xdotool', step.map(String), { env });
}

// Adds a drag region with a button inside it at the top of the page and returns the
// screen position of both.
function addDragRegion(app) {
  return app.execute(() => {
    document.getElementById('testDrag')?.remove();
    const strip = document.createElement('div');
    strip.id = 'testDrag';
    strip.setAttribute('data-pellori-drag', '');
    strip.style.cssText = 'position:fixed;top:0;left:200px;width:400px;height:28px;z-index:99;background:#c33';
    const button = document.createElement('button');
    button.textContent = 'x';
    button.style.cssText = 'position:absolute;right:0;top:0;height:28px';
    strip.append(button);
    document.body.append(strip);
    const at = (el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(window.screenX + r.left + 10), y: Math.round(window.screenY + r.top + 10) };
    };
    return { strip: at(strip), button: at(button) };
  });
}

async function dragFrom(ctx, from, dx, dy) {
  pointer(ctx.display, ['mousemove', from.x, from.y]);
  await sleep(150);
  pointer(ctx.display, ['mousedown', 1]);
  for (let i = 1; i <= 10; i++) {
    pointer(ctx.display, ['mousemove', from.x + (dx * i) / 10, from.y + (dy * i) / 10]);
    await sleep(20);
  }
  pointer(ctx.display, ['mouseup', 1]);
  await sleep(400);
}

async function restoreWindow(app) {
  await app.session.setWindowRect({ x: 100, y: 60, width: 1280, height: 820 });
  await sleep(300);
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
    assert.deepEqual(page, {
      url: 'pellori://app/index.html',
      lang: 'zh-Hant',
      secure: true,
      styleRules: page.styleRules,
      cssType: 'text/css; charset=utf-8',
      moduleRan: true,
    });
    assert.ok(page.styleRules > 0, 'the style sheet was applied');
    const png = await app.screenshot('shell-start');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
  }],

  ['answers unknown and disguised paths with 404 and enforces the content security policy', async (ctx) => {
    const app = await ctx.app();
    const result = await app.execute(async () => {
      const statuses = {};
      for (const path of ['/missing.js', '/%2e%2e%2fapp.css', '/engine%2Fx.js', '/index.html%00', '/../shell/CMakeLists.txt'])
        statuses[path] = (await fetch(path)).status;
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.head.append(script);
      await new Promise((resolve) => setTimeout(resolve, 100));
      let external = 'allowed';
      try {
        await fetch('https://example.com/');
      } catch {
        external = 'blocked';
      }
      return { statuses, inlineRan: window.__inlineRan === true, violations, external };
    });
    assert.deepEqual(result.statuses, {
      '/missing.js': 404, '/%2e%2e%2fapp.css': 404, '/engine%2Fx.js': 404, '/index.html%00': 404, '/../shell/CMakeLists.txt': 404,
    });
    assert.equal(result.inlineRan, false);
    assert.ok(result.violations.some((d) => d.startsWith('script-src')), `violations: ${result.violations}`);
    assert.equal(result.external, 'blocked');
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
      await new Promise((resolve) => setTimeout(resolve, 200));
      const [outer, inner] = [document.body, frame.contentDocument.body].map((b) => getComputedStyle(b).color);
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
    await sleep(300);
    const small = await app.execute(() => [window.innerWidth, window.innerHeight]);
    assert.deepEqual(small, [900, 600]);
    await restoreWindow(app);
  }],

  ['moves the window from a drag region but not from a control inside it', async (ctx) => {
    const app = await ctx.app();
    await restoreWindow(app);
    let at = await addDragRegion(app);
    const start = await app.session.windowRect();
    await dragFrom(ctx, at.strip, 100, 50);
    const moved = await app.session.windowRect();
    assert.ok(moved.x - start.x >= 60 && moved.y - start.y >= 30, `moved from ${JSON.stringify(start)} to ${JSON.stringify(moved)}`);

    at = await addDragRegion(app);
    await dragFrom(ctx, at.button, 100, 50);
    assert.deepEqual(await app.session.windowRect(), moved);
  }],

  ['zooms on a still double click of a drag region, not when the pointer moves before release', async (ctx) => {
    const app = await ctx.app();
    await restoreWindow(app);
    let at = await addDragRegion(app);
    pointer(ctx.display, ['mousemove', at.strip.x, at.strip.y]);
    await sleep(150);
    pointer(ctx.display, ['click', 1], ['mousedown', 1], ['mousemove', at.strip.x + 40, at.strip.y + 5], ['mouseup', 1]);
    await sleep(500);
    const afterMoved = await app.session.windowRect();
    assert.equal(afterMoved.width, 1280, 'a double click with movement does not zoom');

    at = await addDragRegion(app);
    pointer(ctx.display, ['mousemove', at.strip.x, at.strip.y]);
    await sleep(150);
    pointer(ctx.display, ['click', '--repeat', 2, '--delay', 80, 1]);
    await app.waitFor(async () => (await app.session.windowRect()).width > 1280, { timeout: 3000, what: 'the window to zoom' });

    at = await addDragRegion(app);
    pointer(ctx.display, ['mousemove', at.strip.x, at.strip.y]);
    await sleep(150);
    pointer(ctx.display, ['click', '--repeat', 2, '--delay', 80, 1]);
    await app.waitFor(async () => (await app.session.windowRect()).width === 1280, { timeout: 3000, what: 'the window to return' });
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
