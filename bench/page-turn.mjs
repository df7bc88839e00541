// Frame times of animated page turns in vertical mode, with the web view's accelerated
// compositing forced on and forced off (WebKit's WEBKIT_FORCE_COMPOSITING_MODE and
// WEBKIT_DISABLE_COMPOSITING_MODE, which the program leaves in force when set). Both
// programs run side by side on one book and take turns in batches, so that load falls
// on both alike. For each it prints the animation-frame intervals during the 300 ms turn
// (median, 95th percentile, worst), the frames dropped per turn against 60 Hz, and the
// processor time a turn and one of its frames cost the program's processes (steadier
// than the frame times when the machine is loaded). The floor is the engine repainting
// a plain box as wide as the book and as tall as a page for 300 ms, a new colour every
// frame: what any animation that changes the whole page costs, whatever it moves.
// Target: no dropped frames at the compositing policy the program chooses.
//
// usage: node bench/page-turn.mjs --binary build-test/shell/pellori [--rounds 6] [--turns 5]

import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchApp, startDisplay } from '../tests/lib/app.mjs';
import { cpuTimeOf, descendants } from './process-tree.mjs';

const { values: options } = parseArgs({
  options: { binary: { type: 'string' }, rounds: { type: 'string', default: '6' }, turns: { type: 'string', default: '5' } },
});
if (!options.binary) throw new Error('--binary is required');
const FRAME_MS = 1000 / 60;

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

// Runs in the page: stores a one-chapter book of about 300 KB and opens it (the reader
// opens in vertical mode with animated turns by default).
async function openBook() {
  const sentence = '山中無甲子，寒盡不知年。他沿著溪水走了很久，直到看見一座沒有名字的橋。';
  const paragraphs = Array.from({ length: 1000 }, (_, i) => `${i}　${sentence.repeat(3)}`);
  const text = `第一章　長路\n\n${paragraphs.join('\n\n')}`;
  const db = await import('/db.js');
  await db.putFile('turns', new File([text], 'turns.txt', { type: 'text/plain' }));
  await db.putBook({ id: 'turns', title: '長路', fileName: 'turns.txt', status: 'want', progress: 0, cfi: null, lastReadAt: 0, addedAt: 1 });
  await (await import('/app.js')).loadBooks();
  const relocated = new Promise((resolve) => document.addEventListener('relocate', resolve, { capture: true, once: true }));
  window.__pellori.openReader('turns');
  await relocated;
  return window.__pellori.settings.mode;
}

// Runs in the page: `count` animated turns (or, for the floor, repaints of a plain box
// of the page's size over the turn's 300 ms), each giving the intervals between the
// animation frames that ran meanwhile. At the last page it turns back.
async function turn(count, floor) {
  const { view } = window.__pellori.current;
  const { renderer } = view;
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const repaint = () => new Promise((resolve) => {
    const { left, top, width } = renderer.getBoundingClientRect();
    const box = document.createElement('div');
    box.style.cssText = `position: fixed; z-index: 10; left: ${left}px; top: ${top}px; width: ${width}px; height: ${renderer.size}px`;
    document.body.append(box);
    const begin = performance.now();
    const step = (now) => {
      box.style.background = `hsl(${Math.round(now) % 360} 30% 90%)`;
      if (now - begin < 300) requestAnimationFrame(step);
      else {
        box.remove();
        resolve();
      }
    };
    requestAnimationFrame(step);
  });
  const turns = [];
  for (let i = 0; i < count; i++) {
    await frame();
    await frame();
    const stamps = [];
    let moving = true;
    const record = (now) => {
      stamps.push(now);
      if (moving) requestAnimationFrame(record);
    };
    requestAnimationFrame(record);
    if (floor) await repaint();
    else await (renderer.atEnd ? view.prev() : view.next());
    moving = false;
    turns.push(stamps.slice(1).map((stamp, k) => stamp - stamps[k]));
  }
  return turns;
}

function summary(label, turns, cpu) {
  const intervals = turns.flat();
  const dropped = turns.map((list) => list.reduce((sum, ms) => sum + Math.max(0, Math.round(ms / FRAME_MS) - 1), 0));
  const mean = dropped.reduce((a, b) => a + b, 0) / dropped.length;
  const perFrame = (cpu.reduce((a, b) => a + b, 0) * turns.length / cpu.length) / intervals.length;
  console.log(`${label}: ${turns.length} turns, frame interval median ${percentile(intervals, 0.5).toFixed(1)} ms,`
    + ` p95 ${percentile(intervals, 0.95).toFixed(1)} ms, worst ${Math.max(...intervals).toFixed(1)} ms;`
    + ` dropped frames per turn: median ${percentile(dropped, 0.5)}, mean ${mean.toFixed(1)}, worst ${Math.max(...dropped)};`
    + ` processor time (all processes) per turn: median ${percentile(cpu, 0.5).toFixed(0)} ms, per frame ${perFrame.toFixed(1)} ms`);
  return perFrame;
}

const modes = [
  { label: 'compositing on', env: { WEBKIT_FORCE_COMPOSITING_MODE: '1' } },
  { label: 'compositing off', env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } },
];
try {
  for (const mode of modes) {
    // A display each: a window covered by the other might not be drawn at all.
    mode.display = await startDisplay();
    mode.app = await launchApp({ binary: resolve(options.binary), display: mode.display.display, env: mode.env });
    mode.turns = { page: [], floor: [] };
    mode.cpu = { page: [], floor: [] };
    const writing = await mode.app.execute(openBook);
    if (writing !== 'vertical') throw new Error(`the reader opened in ${writing} mode`);
  }
  for (let round = 0; round < Number(options.rounds); round++) {
    for (const mode of round % 2 ? [...modes].reverse() : modes) {
      for (const kind of round % 2 ? ['floor', 'page'] : ['page', 'floor']) {
        const tree = descendants(mode.app.driverPid);
        const before = cpuTimeOf(tree);
        mode.turns[kind].push(...await mode.app.execute(turn, Number(options.turns), kind === 'floor'));
        mode.cpu[kind].push((cpuTimeOf(tree) - before) / Number(options.turns));
      }
    }
  }
  for (const mode of modes) {
    const page = summary(mode.label, mode.turns.page, mode.cpu.page);
    const floor = summary(`${mode.label}, floor (a plain box of the page's size repainted)`, mode.turns.floor, mode.cpu.floor);
    console.log(`${mode.label}: processor time per frame ${(page / floor).toFixed(2)}× the floor's`);
  }
} finally {
  for (const mode of modes) {
    await mode.app?.close();
    mode.display?.stop();
  }
}
