// Runs every test that needs the real program: the in-engine modules of tests/browser
// inside one app session, then the driver-side scenarios of tests/webdriver, each
// module with a fresh profile. Ends with the line "N passed, N failed".
//
// usage: node tests/run-browser.mjs --binary <path to pellori> [--only <text>]

import { readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchApp, startDisplay } from './lib/app.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
  options: { binary: { type: 'string' }, only: { type: 'string' }, output: { type: 'string' } },
});
if (!options.binary) throw new Error('--binary is required');
const binary = resolve(options.binary);
const outputDir = resolve(options.output ?? join(here, '..', 'test-output'));
const only = options.only ?? '';

let passed = 0;
let failed = 0;
function report(label, ok, error) {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${label}`);
  if (!ok) console.log(String(error).replace(/^/gm, '     '));
}

async function runInEngineModules(display) {
  const app = await launchApp({ binary, display, outputDir });
  try {
    // Leaving the program's page while its database is still opening leaves the next
    // page's database requests waiting for good.
    await app.execute(async () => (await import('/db.js')).allBooks());
    await app.navigate(`/tests/browser/runner.html?only=${encodeURIComponent(only)}`);
    const seen = new Set();
    const drain = async () => {
      const state = await app.execute(() => window.__testResults ?? { done: false, results: [] });
      state.results.forEach((r, i) => {
        if (seen.has(i)) return;
        seen.add(i);
        report(`${r.module.replace('/tests/browser/', 'browser/')} › ${r.name}`, r.ok, r.error);
      });
      return state.done;
    };
    await app.waitFor(drain, { timeout: 15 * 60 * 1000, interval: 200, what: 'the in-engine tests' });
  } finally {
    await app.close();
  }
}

async function runDriverModules(display) {
  const dir = join(here, 'webdriver');
  const files = readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).sort();
  for (const file of files) {
    let cases;
    try {
      ({ default: cases } = await import(pathToFileURL(join(dir, file))));
    } catch (error) {
      report(`webdriver/${file} › (loading the module)`, false, error?.stack ?? error);
      continue;
    }
    const selected = cases.filter(([name]) => !only || `${file} ${name}`.includes(only));
    if (!selected.length) continue;
    let app = null;
    const ctx = {
      binary,
      display,
      outputDir,
      // The app is started on first use, with a fresh profile for this module; the
      // options of the first call (e.g. `env`) go to launchApp.
      async app(options) {
        app ??= await launchApp({ binary, display, outputDir, ...options });
        return app;
      },
    };
    for (const [name, fn] of selected) {
      try {
        await fn(ctx);
        report(`webdriver/${file} › ${name}`, true);
      } catch (error) {
        report(`webdriver/${file} › ${name}`, false, error?.stack ?? error);
      }
    }
    await app?.close();
  }
}

const display = await startDisplay();
try {
  await runInEngineModules(display.display);
  await runDriverModules(display.display);
} catch (error) {
  report('test run', false, error?.stack ?? error);
} finally {
  display.stop();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
