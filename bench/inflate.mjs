// Compares the inflater with node's zlib on two Deflate streams and prints the
// ratio of their times; the floor is 3× zlib's time on each.
//   - ordinary text: a few megabytes of book text compressed at level 6;
//   - tiny blocks: ~460 KB of dynamic blocks, each with a 15-bit literal code
//     and a handful of literals, so that building decoding tables dominates.
//
// usage: node bench/inflate.mjs

import { readFileSync } from 'node:fs';
import zlib from 'node:zlib';
import { inflateRaw } from '../ui/engine/inflate.js';

const RUNS = 31;
const FLOOR = 3;

// Book-like text, about 4 MB: short runs of the sample book's text taken from
// random places, so that the stream mixes literals and short matches as a
// book does (it compresses about 3:1, as book text does).
function ordinaryText() {
  const book = readFileSync(new URL('../ui/sample/fusheng-liuji.txt', import.meta.url), 'utf8');
  let seed = 1;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    return Math.floor((seed / 2 ** 31) * n);
  };
  const out = [];
  for (let size = 0; size < 4e6;) {
    const start = random(book.length - 20);
    const run = book.slice(start, start + 2 + random(10));
    out.push(run);
    size += Buffer.byteLength(run);
  }
  return zlib.deflateRawSync(Buffer.from(out.join('')), { level: 6 });
}

// Bits least significant first; Huffman codes go most significant bit first.
function bitWriter() {
  const bytes = [];
  let bit = 0;
  const write = (value, count) => {
    for (let i = 0; i < count; i++, bit++) {
      if (bit % 8 === 0) bytes.push(0);
      bytes[bytes.length - 1] |= ((value >> i) & 1) << (bit % 8);
    }
  };
  const writeCode = (code, length) => {
    for (let i = length - 1; i >= 0; i--) write((code >> i) & 1, 1);
  };
  return { write, writeCode, bytes: () => Uint8Array.from(bytes) };
}

// Canonical Huffman codes for the given code lengths.
function canonicalCodes(lengths) {
  const codes = new Array(lengths.length).fill(0);
  let code = 0;
  for (let length = 1; length <= 15; length++) {
    for (let symbol = 0; symbol < lengths.length; symbol++) if (lengths[symbol] === length) codes[symbol] = code++;
    code <<= 1;
  }
  return codes;
}

function tinyBlocks(targetSize = 460000) {
  // Literals 0..14 get lengths 1..15 and the end of block 15: a complete code.
  const literalLengths = Array.from({ length: 257 }, (_, s) => (s < 15 ? s + 1 : s === 256 ? 15 : 0));
  const literalCodes = canonicalCodes(literalLengths);
  const out = bitWriter();
  let blocks = 0;
  for (;;) {
    const last = out.bytes().length > targetSize;
    out.write(last ? 1 : 0, 1);
    out.write(2, 2);
    out.write(257 - 257, 5); // 257 literal/length codes
    out.write(1 - 1, 5); // one distance code
    out.write(19 - 4, 4); // all 19 code-length code lengths follow
    // The code-length code: lengths 0..15 each get a 4-bit code, 16..18 none.
    for (const symbol of [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]) out.write(symbol < 16 ? 4 : 0, 3);
    for (const length of [...literalLengths, 1]) out.writeCode(length, 4);
    for (const symbol of [0, 1, 0, 2, 0, 3, 14, 0]) out.writeCode(literalCodes[symbol], literalLengths[symbol]);
    out.writeCode(literalCodes[256], 15);
    blocks++;
    if (last) break;
  }
  return { stream: out.bytes(), blocks };
}

// The median time of each function. They run in turns, so that load from
// other work on the machine falls on all of them alike.
function medians(...fns) {
  const times = fns.map(() => []);
  for (let run = 0; run < RUNS; run++) {
    fns.forEach((fn, i) => {
      const start = performance.now();
      fn();
      times[i].push(performance.now() - start);
    });
  }
  return times.map(list => list.sort((a, b) => a - b)[RUNS >> 1]);
}

function compare(label, stream) {
  const expected = zlib.inflateRawSync(stream);
  const ours = inflateRaw(stream);
  if (Buffer.compare(Buffer.from(ours), expected) !== 0) throw new Error(`${label}: output differs from zlib`);
  const [zlibTime, ourTime] = medians(() => zlib.inflateRawSync(stream), () => inflateRaw(stream));
  const ratio = ourTime / zlibTime;
  console.log(`${label}: ${stream.length.toLocaleString('en')} bytes in, ${expected.length.toLocaleString('en')} out; `
    + `inflater ${ourTime.toFixed(1)} ms, zlib ${zlibTime.toFixed(1)} ms: ${ratio.toFixed(2)}× zlib `
    + `(floor ${FLOOR}×: ${(ratio / FLOOR).toFixed(2)} of it) ${ratio <= FLOOR ? 'ok' : 'TOO SLOW'}`);
}

compare('ordinary text', ordinaryText());
const { stream, blocks } = tinyBlocks();
compare(`tiny blocks (${blocks.toLocaleString('en')} dynamic blocks with 15-bit codes)`, stream);
