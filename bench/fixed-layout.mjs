// Times page turns of the fixed-layout renderer in the real engine, and
// watches the web process's memory over a long run of turns:
//   - a turn (next() → relocate) of a comic book shown one page at a time,
//     against loading the same page in a bare frame of the same size
//     (floor 1.5×);
//   - the web process's resident memory after 500 turns against after 10
//     (floor 1.3×).
//
// usage: node bench/fixed-layout.mjs --binary build-test/shell/pellori   (a test build)

import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { inPage, median, ratioLine, withEngine } from './lib/engine.mjs';

const PAGES = 520;
const PAIRS = 15;

// The web processes below the driver, whose memory is what the turns cost.
function webProcesses(pid) {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,comm=']).toString().trim().split('\n')
    .map(line => line.trim().split(/\s+/)).map(([id, parent, name]) => ({ pid: Number(id), ppid: Number(parent), name }));
  const found = [];
  for (let parents = new Set([pid]); parents.size;) {
    const children = rows.filter(row => parents.has(row.ppid));
    found.push(...children);
    parents = new Set(children.map(row => row.pid));
  }
  return found.filter(row => row.name.startsWith('WebKitWebProces'));
}

const residentKB = pid => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

await withEngine(async app => {
  // A comic book of distinct 900 × 1300 pictures, one page per spread.
  await inPage(app, async pages => {
    const { writeZip } = await import('/tests/fixtures/zip-writer.js');
    const { makeBook } = await import('/engine/view.js');
    const entries = [];
    for (let i = 0; i < pages; i++) {
      const canvas = new OffscreenCanvas(900, 1300);
      const context = canvas.getContext('2d');
      context.fillStyle = `hsl(${(i * 37) % 360} 40% 80%)`;
      context.fillRect(0, 0, 900, 1300);
      context.fillStyle = '#222';
      context.font = '200px serif';
      context.fillText(String(i + 1), 200, 700);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
      entries.push({ name: `page ${i + 1}.png`, data: bytes });
    }
    const file = new File([writeZip(entries)], 'bench.cbz');
    const host = document.createElement('div');
    host.style.cssText = 'position: fixed; left: 0; top: 0; width: 700px; height: 900px';
    document.body.append(host);
    await import('/engine/fixed-layout.js');
    const fxl = document.createElement('pellori-fxl');
    host.append(fxl);
    const book = await makeBook(file);
    book.rendition.spread = 'none';
    fxl.open(book);
    // A second book object gives the bare frames their own page addresses.
    const bare = await makeBook(file);
    let settledAt = 0;
    fxl.addEventListener('relocate', () => (settledAt = performance.now()));
    window.__fxl = { fxl, book, bare, host, turns: 0, since: () => settledAt };
    await fxl.next();
  }, PAGES);

  const turn = () => app.execute(async () => {
    const { fxl } = window.__fxl;
    const start = performance.now();
    await fxl.next();
    window.__fxl.turns++;
    return window.__fxl.since() - start;
  });
  const bareLoad = index => app.execute(async i => {
    const { bare, host } = window.__fxl;
    const url = await bare.sections[i].load();
    const frame = document.createElement('iframe');
    frame.style.cssText = 'position: fixed; left: 0; top: 0; width: 900px; height: 1300px; border: 0; transform: scale(0.6); transform-origin: 0 0';
    const start = performance.now();
    await new Promise(done => {
      frame.onload = done;
      frame.src = url;
      host.append(frame);
    });
    frame.contentDocument.querySelector('img')?.naturalWidth;
    const ms = performance.now() - start;
    frame.remove();
    bare.sections[i].unload();
    return ms;
  }, index);
  const turnsSoFar = () => app.execute(() => window.__fxl.turns);
  const memory = async () => {
    // Let collections and released pictures settle before reading.
    await app.execute(() => new Promise(done => setTimeout(done, 1000)));
    return webProcesses(app.driverPid).reduce((sum, { pid }) => sum + residentKB(pid), 0);
  };

  while ((await turnsSoFar()) < 10) await turn();
  const after10 = await memory();
  const turns = [];
  const bares = [];
  for (let pair = 0; pair < PAIRS; pair++) {
    turns.push(await turn());
    bares.push(await bareLoad((pair * 7) % PAGES));
  }
  // Every hundred turns, so that a steady level shows apart from a leak.
  const levels = [];
  for (let mark = 100; mark <= 500; mark += 100) {
    while ((await turnsSoFar()) < mark) await turn();
    levels.push(await memory());
  }
  const after500 = levels.at(-1);
  console.log(`memory every 100 turns: ${levels.map(kb => `${(kb / 1024).toFixed(0)} MB`).join(', ')}`);

  console.log(ratioLine('turn', median(turns), median(bares), 'bare frame', 1.5));
  const grown = after500 / after10;
  console.log(`memory after 500 turns ${(after500 / 1024).toFixed(0)} MB vs after 10 ${(after10 / 1024).toFixed(0)} MB = ${grown.toFixed(2)}× (floor 1.3×: ${(grown / 1.3).toFixed(2)} of it)`);
});
