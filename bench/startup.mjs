// Start-up against the bare engine: the product binary and a minimal GTK 3 + WebKitGTK
// window serving one page from a custom scheme (bench/bare-window.cpp, built here with
// pkg-config), started in interleaved runs, each on a fresh profile, under the same
// WebDriver hook. For each it prints the time from exec to DOMContentLoaded and to the
// first drawn shelf frame (the page's `first-shelf-frame` mark, two animation frames
// after the shelf is drawn), and the memory of the whole process tree (the sum of each
// process's proportional set size, taken at that frame), as ratios to the bare window.
// The processor time the tree used until then is printed too: on a loaded machine it
// says more than the wall-clock times do. The first frame shows the first screenful of
// cards; the rest go in over the next frames, and the time until the last card is in
// the page (the `whole-shelf` mark) is printed beside the bare window's first frame.
// It runs once with an empty shelf and once with 1,000 books, stored beforehand through
// the program's own storage functions in a setup run. The bare window keeps the engine's
// default compositing; pellori applies its own choice, as it does for its users.
// Targets: first shelf frame ≤ 1.2× empty, ≤ 1.5× with 1,000 books; memory ≤ 1.1×.
//
// usage: node bench/startup.mjs --binary build-test/shell/pellori [--runs 7] [--books 1000]
// Extra environment for both programs (e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1) is passed on.

import { execFileSync } from 'node:child_process';
import { chmodSync, cpSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { launchApp, makeProfile, removeProfile, startDisplay } from '../tests/lib/app.mjs';
import { cpuTimeOf, descendants, memoryOf } from './process-tree.mjs';

const { values: options } = parseArgs({
  options: { binary: { type: 'string' }, runs: { type: 'string', default: '7' }, books: { type: 'string', default: '1000' } },
});
if (!options.binary) throw new Error('--binary is required');
const RUNS = Number(options.runs);
const BOOKS = Number(options.books);
const binary = resolve(options.binary);
const here = dirname(fileURLToPath(import.meta.url));
const work = join(dirname(dirname(binary)), 'bench');
mkdirSync(work, { recursive: true });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function buildBareWindow() {
  const source = join(here, 'bare-window.cpp');
  const output = join(work, 'bare-window');
  if (existsSync(output) && statSync(output).mtimeMs > statSync(source).mtimeMs) return output;
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' });
  execFileSync('c++', ['-std=c++20', '-O2', '-o', output, source, ...flags.trim().split(/\s+/)], { stdio: 'inherit' });
  return output;
}

// WebDriver execs the program itself: a wrapper notes the wall-clock time of the exec.
function stampingWrapper(name, program) {
  const wrapper = join(work, `${name}-stamped`);
  const stamp = join(work, `${name}.exec-time`);
  writeFileSync(wrapper, `#!/bin/sh\ndate +%s%N > '${stamp}'\nexec '${program}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return { wrapper, execTime: () => Number(readFileSync(stamp, 'utf8').trim()) / 1e6 };
}

// Runs in the page of the program: a shelf of `count` books, stored as an import would.
async function fillShelf(count) {
  const db = await import('/db.js');
  let seed = 1;
  const random = () => ((seed = (Math.imul(seed, 48271) >>> 0) % 2147483647) / 2147483647);
  const pick = (text, length) => Array.from({ length }, () => text[Math.floor(random() * text.length)]).join('');
  const HANZI = '春夏秋冬山水風月花鳥雲雨江河湖海天地人心書畫詩酒茶琴棋劍刀城國家夢影光明夜日長短東西南北古今';
  const covers = [];
  for (let i = 0; i < 8; i++) {
    const canvas = new OffscreenCanvas(240, 360);
    const context = canvas.getContext('2d');
    context.fillStyle = `hsl(${i * 45} 40% 45%)`;
    context.fillRect(0, 0, 240, 360);
    context.fillStyle = '#fff';
    context.font = '40px serif';
    context.fillText(pick(HANZI, 4), 30, 180);
    covers.push(await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.8 }));
  }
  const statuses = ['want', 'reading', 'done'];
  for (let i = 0; i < count; i++) {
    const id = `bench-${i}`;
    const status = statuses[i % 3];
    const title = pick(HANZI, 2 + Math.floor(random() * 6));
    const text = `${title}\n\n${pick(HANZI, 2000)}`;
    await db.putFile(id, new File([text], `${title}.txt`, { type: 'text/plain' }));
    await db.putBook({
      id, title, author: pick(HANZI, 3), translator: '', publisher: '', language: 'zh-Hant',
      cover: i % 2 ? covers[i % 8] : null, fileName: `${title}.txt`, format: 'txt', status,
      progress: status === 'reading' ? random() : status === 'done' ? 1 : 0, cfi: null, source: '',
      shelves: [], category: '', tags: [], series: i % 10 === 0 ? pick(HANZI, 3) : '', seriesNo: '',
      addedAt: Date.now() - i * 60000, lastReadAt: status === 'want' ? 0 : Date.now() - i * 30000,
    });
  }
  return count;
}

async function oneStart(display, program, execTime, template, product) {
  const profile = makeProfile();
  if (template) cpSync(join(template, 'data'), join(profile, 'data'), { recursive: true });
  const app = await launchApp({ binary: program, display, profile });
  try {
    const marks = await app.waitFor(() => app.execute(() => {
      const [frame] = performance.getEntriesByName('first-shelf-frame');
      if (!frame) return null;
      const [navigation] = performance.getEntriesByType('navigation');
      return {
        loaded: performance.timeOrigin + navigation.domContentLoadedEventStart,
        frame: performance.timeOrigin + frame.startTime,
      };
    }), { timeout: 60000, what: 'the first shelf frame' });
    const tree = descendants(app.driverPid);
    const [memory, cpu] = [memoryOf(tree), cpuTimeOf(tree)];
    const whole = !product ? { at: marks.frame, cards: 0 } : await app.waitFor(() => app.execute(() => {
      const [mark] = performance.getEntriesByName('whole-shelf');
      return mark && { at: performance.timeOrigin + mark.startTime, cards: document.querySelectorAll('.card').length };
    }), { timeout: 60000, what: 'the whole shelf' });
    const exec = execTime();
    return { loaded: marks.loaded - exec, frame: marks.frame - exec, whole: whole.at - exec, memory, cpu, cards: whole.cards };
  } finally {
    await app.close();
    await removeProfile(profile);
  }
}

function report(label, product, bare) {
  console.log(`\n${label}`);
  const rows = [
    ['exec → DOMContentLoaded', 'loaded', 'ms', null],
    ['exec → first shelf frame', 'frame', 'ms', label.startsWith('empty') ? 1.2 : 1.5],
    ['exec → last card in the page (bare: first frame)', 'whole', 'ms', null],
    ['process tree memory', 'memory', 'MB', 1.1],
    ['processor time until the first frame', 'cpu', 'ms', null],
  ];
  for (const [name, key, unit, target] of rows) {
    const p = median(product.map((run) => run[key]));
    const b = median(bare.map((run) => run[key === 'whole' ? 'frame' : key]));
    const goal = target ? ` (target ≤ ${target})` : '';
    console.log(`  ${name}: pellori ${p.toFixed(0)} ${unit}, bare ${b.toFixed(0)} ${unit}, ratio ${(p / b).toFixed(2)}${goal}`);
  }
}

const bareWindow = stampingWrapper('bare-window', buildBareWindow());
const pellori = stampingWrapper('pellori', binary);
const display = await startDisplay();
const template = makeProfile();
try {
  const setup = await launchApp({ binary, display: display.display, profile: template });
  try {
    await setup.execute(fillShelf, BOOKS);
  } finally {
    await setup.close();
  }
  for (const [label, shelf] of [['empty shelf', null], [`${BOOKS} books`, template]]) {
    const product = [];
    const bare = [];
    for (let run = 0; run < RUNS; run++) {
      // Alternate which side goes first, so that drifting load falls on both alike.
      const order = run % 2 ? [['bare', bare, bareWindow], ['pellori', product, pellori]]
        : [['pellori', product, pellori], ['bare', bare, bareWindow]];
      for (const [, results, side] of order) {
        results.push(await oneStart(display.display, side.wrapper, side.execTime, side === pellori ? shelf : null, side === pellori));
      }
      const [p, b] = [product.at(-1), bare.at(-1)];
      console.log(`  ${label} run ${run + 1}: pellori ${p.frame.toFixed(0)} ms (last card ${p.whole.toFixed(0)} ms) ${p.memory.toFixed(0)} MB`
        + ` ${p.cpu.toFixed(0)} ms of processor (${p.cards} cards), bare ${b.frame.toFixed(0)} ms ${b.memory.toFixed(0)} MB`
        + ` ${b.cpu.toFixed(0)} ms of processor`);
    }
    if (shelf && product.some((run) => run.cards !== BOOKS)) throw new Error(`the shelf did not show ${BOOKS} books`);
    report(label, product, bare);
  }
} finally {
  await removeProfile(template);
  display.stop();
}
