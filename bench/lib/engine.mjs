// What the benchmarks that run inside the web view share: the program started
// under its own display on the test page, books opened in a book view, and
// paired runs of the two sides of a comparison.

import { benchOptions, median, withApp } from './app.mjs';
import { sampleMainThread } from './main-thread.mjs';

/**
 * Runs `fn(app, mainThread)` in the test program named by --binary, on an
 * empty test page; `mainThread` samples the processor time of the web
 * view's main thread meanwhile.
 */
export function withEngine(fn) {
  return withApp(benchOptions().binary, async (app, display) => {
    await app.navigate('/tests/browser/runner.html?only=none');
    await app.execute(() => document.body.replaceChildren());
    const mainThread = sampleMainThread(display);
    try {
      return await fn(app, mainThread);
    } finally {
      mainThread.stop();
    }
  });
}

/**
 * Runs `fn(...args)` in the page and gives its result. It may take longer
 * than the driver lets one script run: the page keeps the result and is
 * asked for it until it is there.
 */
export async function inPage(app, fn, ...args) {
  await app.execute(`window.__benchResult = undefined;
    (${fn}).apply(null, arguments).then(value => (window.__benchResult = { value }),
      error => (window.__benchResult = { error: String(error?.stack ?? error) }));`, ...args);
  const result = await app.waitFor(() => app.execute(() => window.__benchResult),
    { timeout: 600000, interval: 200, what: 'the page to finish' });
  if ('error' in result) throw new Error(result.error);
  return result.value;
}

/**
 * The stretch from makeBook to the first page shown ([start, end] in
 * milliseconds since the epoch, as `paired` takes them), of the file kept in
 * window[name], in the reader's order: the book is made, then its view is
 * made in a container already on screen, opened and shown. (A view laid out
 * before makeBook would cost a layout of its own, which the reader never does.)
 */
export const openToFirstPage = (app, name, width, height) => inPage(app, async (key, w, h) => {
  const { makeBook } = await import('/engine/view.js');
  const host = document.createElement('div');
  host.style.cssText = `position: fixed; left: 0; top: 0; width: ${w}px; height: ${h}px`;
  document.body.append(host);
  await new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve)));
  const start = performance.now();
  const book = await makeBook(window[key]);
  const view = document.createElement('pellori-view');
  view.style.cssText = 'width: 100%; height: 100%';
  host.append(view);
  await view.open(book);
  await view.init({ showTextStart: true });
  const end = performance.now();
  view.close();
  host.remove();
  book.destroy();
  return [performance.timeOrigin + start, performance.timeOrigin + end];
}, name, width, height);

export { median };

/**
 * The two sides of a comparison, run in turns after one warm-up each, so
 * that load on the machine hits both alike. Each side gives the stretch it
 * timed, [start, end] in milliseconds since the epoch; the result is the
 * medians of their lengths, `wall`, and of the main thread's processor time
 * within them, `cpu` (null where the thread could not be read), which leaves
 * out the waits for a processor on a shared machine.
 */
export async function paired(runs, measured, floor, mainThread) {
  await measured();
  await floor();
  const a = [];
  const b = [];
  for (let run = 0; run < runs; run++) {
    a.push(await measured());
    b.push(await floor());
  }
  // The sampler reads the thread every few milliseconds: the last stretch
  // is read once a sample after it has been taken.
  await new Promise(resolve => setTimeout(resolve, 20));
  const cpu = spans => median(spans.map(([start, end]) => mainThread.cpuWithin(start, end)));
  const cpuKnown = mainThread.cpuWithin(...a[0]) != null;
  return {
    wall: [a, b].map(spans => median(spans.map(([start, end]) => end - start))),
    cpu: cpuKnown ? [cpu(a), cpu(b)] : null,
  };
}

/** The line of processor times that goes with a ratioLine. */
export const cpuLine = (cpu, floorLabel) => (cpu
  ? `  main-thread processor time: ${cpu[0].toFixed(1)} ms vs ${floorLabel} ${cpu[1].toFixed(1)} ms = ${(cpu[0] / cpu[1]).toFixed(2)}×`
  : '  main-thread processor time: not readable');

/** The line each benchmark prints: the ratio and its share of the floor. */
export const ratioLine = (label, ms, floorMs, floorLabel, floor) => {
  const ratio = ms / floorMs;
  return `${label} ${ms.toFixed(1)} ms vs ${floorLabel} ${floorMs.toFixed(1)} ms = ${ratio.toFixed(2)}× (floor ${floor}×: ${(ratio / floor).toFixed(2)} of it)`;
};
