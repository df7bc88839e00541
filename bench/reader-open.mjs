// Times opening a book in the reader, from openReader to the first relocate of the
// view, against the floor of the same work done bare: parseBook plus laying out the
// same first section, with the same style text, in a plain frame of the same size.
// Target: at most 1.5x. The reader starts from the book as stored and must read its
// file from the database; the floor starts with the file in hand. So the ratio
// against the floor that reads the file inside its clock too, from the same start as
// the reader, is printed beside it.
//
// usage: node bench/reader-open.mjs --binary build-test/shell/pellori [--book path]

import { readFileSync } from 'node:fs';
import { basename, resolve } from 'node:path';
import { benchOptions, median, withApp } from './lib/app.mjs';
import { sampleMainThread } from './lib/main-thread.mjs';

const options = benchOptions({ book: { type: 'string' } });
const bookPath = resolve(options.book ?? '../shared/books/txt/yuxiang-zh-Hant.utf8-bom.txt');
const RUNS = 8;

await withApp(options.binary, async (app, display) => {
  const mainThread = sampleMainThread(display);
  await app.execute(async (name, base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const db = await import('/db.js');
    await db.putFile('bench', new File([bytes], name));
    await db.putBook({ id: 'bench', title: name, fileName: name, status: 'want', progress: 0, cfi: null, lastReadAt: 0, addedAt: 1 });
    await (await import('/app.js')).loadBooks();
  }, basename(bookPath), readFileSync(bookPath).toString('base64'));

  const reader = [];
  const bare = [];
  const bareInHand = [];
  for (let run = 0; run < RUNS; run++) {
    reader.push(await app.execute(async () => {
      const relocated = new Promise((resolve) => document.addEventListener('relocate', resolve, { capture: true, once: true }));
      const start = performance.now();
      window.__pellori.openReader('bench');
      const event = await relocated;
      const end = performance.now();
      window.__benchIndex = event.detail.section?.current ?? 0;
      await window.__pellori.closeReader();
      return [start + performance.timeOrigin, end + performance.timeOrigin];
    }));
    for (const [spans, readInClock] of [[bare, true], [bareInHand, false]]) spans.push(await app.execute(async (readInClock) => {
      const { parseBook, bookCSS } = await import('/app.js');
      const { getFile } = await import('/db.js');
      const inHand = readInClock ? null : await getFile('bench');
      const host = document.querySelector('#book');
      const { width, height } = document.querySelector('#reader').hidden
        ? { width: innerWidth, height: innerHeight - 88 } : host.getBoundingClientRect();
      const start = performance.now();
      const file = inHand ?? await getFile('bench');
      const book = await parseBook(file);
      const url = await book.sections[window.__benchIndex].load();
      const frame = document.createElement('iframe');
      frame.style.cssText = `position: fixed; left: 0; top: 0; width: ${width}px; height: ${height}px; border: 0`;
      const loaded = new Promise((resolve) => (frame.onload = resolve));
      frame.src = url;
      document.body.append(frame);
      await loaded;
      const doc = frame.contentDocument;
      const style = doc.createElement('style');
      style.textContent = `${bookCSS()}\nhtml { column-width: ${width}px; column-gap: 0; height: ${height}px; }`;
      doc.head.append(style);
      await doc.fonts.ready;
      void doc.documentElement.getBoundingClientRect();
      const end = performance.now();
      frame.remove();
      book.destroy();
      return [start + performance.timeOrigin, end + performance.timeOrigin];
    }, readInClock));
  }
  mainThread.stop();
  // Wall time, and the main thread's processor time, which leaves out the waits for a
  // processor on a shared machine (but also the waits for storage and for loading).
  const wall = (spans) => median(spans.map(([start, end]) => end - start));
  const cpu = (spans) => median(spans.map(([start, end]) => mainThread.cpuWithin(start, end)));
  const ratio = wall(reader) / wall(bareInHand);
  console.log(`book: ${basename(bookPath)}`);
  console.log(`openReader → first relocate: median ${wall(reader).toFixed(1)} ms (main-thread processor time ${cpu(reader).toFixed(1)} ms)`);
  console.log(`parseBook + bare layout:     median ${wall(bareInHand).toFixed(1)} ms (main-thread processor time ${cpu(bareInHand).toFixed(1)} ms)`);
  console.log(`getFile + parseBook + bare layout: median ${wall(bare).toFixed(1)} ms (main-thread processor time ${cpu(bare).toFixed(1)} ms)`);
  console.log(`ratio ${ratio.toFixed(2)} (floor: bare layout; target ≤ 1.5); by processor time ${(cpu(reader) / cpu(bareInHand)).toFixed(2)}`);
  console.log(`ratio from the same start, the floor also reading the stored file: ${(wall(reader) / wall(bare)).toFixed(2)}; by processor time ${(cpu(reader) / cpu(bare)).toFixed(2)}`);
});
