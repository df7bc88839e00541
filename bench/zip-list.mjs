// Times listing a ~200 MB ZIP archive with a few thousand entries, read from a
// lazy file-backed Blob, and counts the bytes the reader asks of the file.
// Listing should read only the end of the file and the central directory.
//
// usage: node bench/zip-list.mjs [archive path]   (written on first use)

import { existsSync, openAsBlob, writeFileSync } from 'node:fs';
import zlib from 'node:zlib';
import { entryText, makeZipLoader, unzip } from '../ui/engine/zip.js';
import { writeZip } from '../tests/fixtures/zip-writer.js';
import { randomBytes } from '../tests/fixtures/random.js';

const path = process.argv[2] ?? '/tmp/pellori-bench-list.zip';
const ENTRY_COUNT = 3000;
const ENTRY_SIZE = 80000;
const RUNS = 20;

function writeArchive() {
  const pool = randomBytes(ENTRY_SIZE * 2, 42);
  const chapter = Buffer.from('<p>天地玄黃，宇宙洪荒。日月盈昃，辰宿列張。</p>\n'.repeat(400));
  const entries = Array.from({ length: ENTRY_COUNT }, (_, i) => i % 10 === 0
    ? { name: `OEBPS/text/chapter-${String(i).padStart(4, '0')}.xhtml`, data: chapter, compressed: zlib.deflateRawSync(chapter) }
    : { name: `OEBPS/images/image-${String(i).padStart(4, '0')}.bin`, data: pool.subarray(i % ENTRY_SIZE, i % ENTRY_SIZE + ENTRY_SIZE) });
  writeFileSync(path, writeZip(entries));
}

// Passes slices through to the file, counting the bytes asked for.
function counting(blob) {
  const counter = {
    size: blob.size,
    bytes: 0,
    slices: 0,
    slice(start, end, type) {
      counter.bytes += Math.max(0, Math.min(end, blob.size) - start);
      counter.slices++;
      return blob.slice(start, end, type);
    },
  };
  return counter;
}

async function time(label, open) {
  const times = [];
  let file;
  let result;
  for (let run = 0; run < RUNS; run++) {
    file = counting(await openAsBlob(path));
    const start = performance.now();
    result = await open(file);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  console.log(`${label}: median ${times[RUNS >> 1].toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms;`
    + ` ${result.entries.length} entries; read ${file.bytes.toLocaleString('en')} bytes in ${file.slices} slices`);
  return { file, result };
}

if (!existsSync(path)) writeArchive();
const { size } = await openAsBlob(path);
console.log(`archive ${path}: ${(size / 2 ** 20).toFixed(1)} MiB`);
await time('unzip', unzip);
const { file, result: loader } = await time('makeZipLoader', makeZipLoader);

file.bytes = 0;
file.slices = 0;
const start = performance.now();
const text = await loader.loadText('OEBPS/text/chapter-1500.xhtml');
console.log(`one deflated entry (${text.length} characters): ${(performance.now() - start).toFixed(1)} ms;`
  + ` read ${file.bytes.toLocaleString('en')} bytes in ${file.slices} slices`);
const first = performance.now();
await entryText(loader.entries[1]);
console.log(`one stored entry: ${(performance.now() - first).toFixed(1)} ms`);
