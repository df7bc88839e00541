// Reads every entry of real EPUB books through the ZIP loader, once from a stored
// file (a file-backed Blob: every slice is a read from the file) and once from the
// same bytes in memory (the floor), and prints the ratio; the target is at most 1.5×.
// Opening reads the tail and the central directory; each entry is one slice.
//
// usage: node bench/zip-entries.mjs [book.epub ...]   (default: the shared EPUBs)

import { openAsBlob, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { entryText, makeZipLoader } from '../ui/engine/zip.js';

const RUNS = 15;
const FLOOR = 1.5;
const shared = new URL('../../shared/books/epub/', import.meta.url).pathname;
const books = process.argv.slice(2).length
  ? process.argv.slice(2)
  : readdirSync(shared).filter((name) => name.endsWith('.epub')).map((name) => join(shared, name));

// Slices asked of the file while `fn` runs.
function counting(blob) {
  const counter = { size: blob.size, slices: 0, slice: (...args) => (counter.slices++, blob.slice(...args)) };
  return counter;
}

async function readAll(file) {
  const loader = await makeZipLoader(file);
  let characters = 0;
  for (const entry of loader.entries) if (!entry.directory) characters += (await entryText(entry)).length;
  return { entries: loader.entries.length, characters };
}

async function median(open) {
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const file = await open();
    const start = performance.now();
    await readAll(file);
    times.push(performance.now() - start);
  }
  return times.sort((a, b) => a - b)[RUNS >> 1];
}

for (const path of books) {
  const bytes = readFileSync(path);
  const stored = await median(() => openAsBlob(path));
  const memory = await median(() => new Blob([bytes]));
  const file = counting(await openAsBlob(path));
  const { entries } = await readAll(file);
  const ratio = stored / memory;
  console.log(`${path.split('/').at(-1)} (${(bytes.length / 1024).toFixed(0)} KiB, ${entries} entries, ${file.slices} slices): `
    + `stored file ${stored.toFixed(1)} ms, memory ${memory.toFixed(1)} ms: ${ratio.toFixed(2)}× `
    + `(floor ${FLOOR}×: ${(ratio / FLOOR).toFixed(2)} of it) ${ratio <= FLOOR ? 'ok' : 'TOO SLOW'}`);
}
