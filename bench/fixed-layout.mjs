// Times page turns of the fixed-layout renderer in the real engine, and
// watches the web process's memory over a long run of turns:
//   - a turn (next() → relocate) of a comic book shown one page at a time,
//     against loading the same page in a bare frame of the same size
//     (floor 1.5×);
//   - the program's memory after 500 turns against after 10 (floor 1.3×):
//     the proportional set size of all its processes, so that memory shared
//     between them counts once and none is missed, and beside it the web
//     processes' resident size.
//
// usage: node bench/fixed-layout.mjs --binary build-test/shell/pellori   (a test build)

import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { inPage, median, ratioLine, withEngine } from './lib/engine.mjs';
import { descendants, memoryOf } from './process-tree.mjs';

const PAGES = 520;
const PAIRS = 15;
// The page cannot ask the engine to collect garbage, and the documents of
// dropped pages (each holding its decoded picture) live until the collector
// next runs, which may be a second or many after the turns stop. A reading
// is the lowest of one each second over this long an idle spell.
const SETTLE_SECONDS = 20;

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
  // The lowest program and web-process readings in MB over the idle spell.
  const memory = async () => {
    let program = Infinity;
    let web = Infinity;
    for (let second = 0; second < SETTLE_SECONDS; second++) {
      await app.execute(() => new Promise(done => setTimeout(done, 1000)));
      program = Math.min(program, memoryOf(descendants(app.driverPid)));
      web = Math.min(web, webProcesses(app.driverPid).reduce((sum, { pid }) => sum + residentKB(pid), 0) / 1024);
    }
    return { program, web };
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
  const megabytes = value => `${value.toFixed(0)} MB`;
  console.log(`program memory every 100 turns: ${levels.map(level => megabytes(level.program)).join(', ')}`);
  console.log(`web processes every 100 turns: ${levels.map(level => megabytes(level.web)).join(', ')}`);

  console.log(ratioLine('turn', median(turns), median(bares), 'bare frame', 1.5));
  for (const [label, key] of [['program memory', 'program'], ['web processes\' resident memory', 'web']]) {
    const grown = after500[key] / after10[key];
    console.log(`${label} after 500 turns ${megabytes(after500[key])} vs after 10 ${megabytes(after10[key])} = ${grown.toFixed(2)}× (floor 1.3×: ${(grown / 1.3).toFixed(2)} of it)`);
  }
});
