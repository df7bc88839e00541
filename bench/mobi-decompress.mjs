// Times decompressing 5 MB of book text, PalmDOC and HUFF/CDIC, record by
// record as a book is read, against a JavaScript loop copying the same number
// of bytes one at a time: the least any decompressor has to do per output
// byte. Prints each ratio; the PalmDOC floor is 10×.
//
// usage: node bench/mobi-decompress.mjs

import { decompressPalmDOC, makeHuffCdic } from '../ui/engine/mobi.js';
import { huffcdic, palmdoc } from '../tests/fixtures/mobi-writer.js';

const TOTAL = 5 << 20;
const RECORD = 4096;
const RUNS = 7;

const encoder = new TextEncoder();
const PHRASES = ['林曉雨', '把最後一箱舊書', '搬進店裡的時候，', '已經是晚上', '雨巷書店開在老城區的', '一條窄巷裡。',
  '“請問……還營業嗎？”', '門外站著一個', '穿深藍色風衣的中年男人', '<p class="calibre">', '</p>\n', 'the rain ', '2024年3月5日，'];

// A record's worth of text from a seed, so that records differ.
function sampleRecord(seed) {
  let text = '';
  for (let i = seed; encoder.encode(text).length < RECORD; i = (i * 7 + 3) % 9973) text += PHRASES[i % PHRASES.length];
  return encoder.encode(text).subarray(0, RECORD);
}

function median(times) {
  return times.sort((a, b) => a - b)[times.length >> 1];
}

function time(work) {
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const start = performance.now();
    work();
    times.push(performance.now() - start);
  }
  return median(times);
}

const copyFloor = bytes => time(() => {
  const out = new Uint8Array(bytes);
  const source = new Uint8Array(RECORD).fill(0x61);
  for (let at = 0; at < bytes; at += RECORD) {
    for (let i = 0; i < RECORD && at + i < bytes; i++) out[at + i] = source[i];
  }
  return out;
});

function report(label, ms, floor) {
  console.log(`${label}: ${ms.toFixed(1)} ms, copy floor ${floor.toFixed(1)} ms, ratio ${(ms / floor).toFixed(2)}×`);
}

// PalmDOC: 16 distinct compressed records, cycled to 5 MB of output.
const palmRecords = Array.from({ length: 16 }, (_, i) => palmdoc(sampleRecord(i + 1)));
const palmCount = TOTAL / RECORD;
let palmBytes = 0;
const palmTime = time(() => {
  palmBytes = 0;
  for (let i = 0; i < palmCount; i++) palmBytes += decompressPalmDOC(palmRecords[i % palmRecords.length]).length;
});
report(`PalmDOC, ${(palmBytes / 2 ** 20).toFixed(1)} MB`, palmTime, copyFloor(palmBytes));

// HUFF/CDIC: one-byte codes for 256 dictionary entries, a quarter of them
// themselves compressed (expanded once, then cached), as a converter's
// dictionary of frequent phrases would be.
const words = Array.from({ length: 192 }, (_, i) => encoder.encode(PHRASES[i % PHRASES.length] + String.fromCharCode(0x4e00 + i)));
const entries = [
  ...words.map(word => [word, true]),
  ...Array.from({ length: 64 }, (_, i) => [Uint8Array.of(255 - i, 255 - (i + 64) % 192), false]),
];
const { huff, cdic, encode } = huffcdic(entries);
const codes = Array.from({ length: 150 }, (_, i) => (i * 37 + (i >> 3)) % 256);
const huffRecord = encode(codes);
let huffBytes = 0;
let recordBytes = 0;
const huffTime = time(() => {
  const decompress = makeHuffCdic(huff, [cdic]);
  recordBytes = decompress(huffRecord).length;
  huffBytes = recordBytes;
  while (huffBytes < TOTAL) huffBytes += decompress(huffRecord).length;
});
report(`HUFF/CDIC, ${(huffBytes / 2 ** 20).toFixed(1)} MB in records of ${recordBytes} bytes`, huffTime, copyFloor(huffBytes));
