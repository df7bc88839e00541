// Times opening a 5 MB AZW3 book and loading every section in the real
// engine, against decompressing its text once. Assembly from skeletons and
// fragments should add little: the floor is 2×, which catches text records
// decompressed more than once and assembly that grows quadratically.
//
// usage: node bench/mobi-open.mjs --binary build-test/shell/pellori
// (a test build: the book is written in the page by the test fixtures)

import { benchOptions, median, withApp } from './lib/app.mjs';
import { sampleMainThread } from './lib/main-thread.mjs';

const TURNS = 11;

await withApp(benchOptions().binary, async (app, display) => {
  const size = await app.execute(async () => {
    const { palmdoc, writeAzw3 } = await import('/tests/fixtures/mobi-writer.js');
    const encoder = new TextEncoder();
    const CHUNK = 4096;
    const exactly = (text, filler) => {
      let bytes = encoder.encode(text);
      if (bytes.length > CHUNK) bytes = bytes.subarray(0, CHUNK);
      return text + filler.repeat(CHUNK - bytes.length);
    };
    // Every skeleton and fragment fills one text record, so that the few
    // distinct records are compressed once and the text still reads as
    // markup.
    const head = '<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head><body><!--';
    const tail = '-->@@@@@@@@@@@@@@@@@@</body></html>';
    const skeleton = head + ' '.repeat(CHUNK - encoder.encode(head + tail).length + 18) + tail;
    const paragraph = exactly(`<p>${'雨巷書店開在老城區的一條窄巷裡，門口掛著一盞昏黃的燈。'.repeat(40)}`.slice(0, 1300), ' ');
    const fragment = paragraph.slice(0, -4) + '</p>';
    const compressed = new Map();
    const compress = bytes => {
      const key = String.fromCharCode(...bytes.subarray(0, 64)) + bytes.length;
      if (!compressed.has(key)) compressed.set(key, palmdoc(bytes));
      return compressed.get(key);
    };
    const sections = Math.round((5 << 20) / (CHUNK * 10));
    const book = writeAzw3({
      skeletons: Array.from({ length: sections }, () => ({ html: skeleton, fragments: Array(9).fill(fragment) })),
      toc: Array.from({ length: sections }, (_, i) => ({ label: `第${i + 1}章`, fid: i * 9, level: 0 })),
      exth: [[100, '周以安'], [503, '五百萬字']],
      compress,
    });
    window.__benchFile = new File([book], 'bench.azw3');
    return book.length;
  });

  // Each measurement in its own script, since the driver limits how long one may run.
  const openAndLoad = () => app.execute(async () => {
    const { MOBI } = await import('/engine/mobi.js');
    const { unzlib } = await import('/engine/zip.js');
    const start = performance.now();
    const book = await new MOBI({ unzlib }).open(window.__benchFile);
    let sections = 0;
    for (const section of book.sections) {
      if (!section.load) continue;
      await section.load();
      sections++;
    }
    const end = performance.now();
    book.destroy();
    return { span: [start + performance.timeOrigin, end + performance.timeOrigin], sections };
  });
  const decompressOnce = () => app.execute(async () => {
    const { MOBI } = await import('/engine/mobi.js');
    const { unzlib } = await import('/engine/zip.js');
    // The floor is the decompression alone: the headers and indexes that
    // opening reads are not part of it.
    const reader = new MOBI({ unzlib });
    await reader.open(window.__benchFile);
    const start = performance.now();
    let bytes = 0;
    for (let i = 0; i < reader.mobi.numTextRecords; i++) bytes += (await reader.loadText(i)).length;
    return { span: [start + performance.timeOrigin, performance.now() + performance.timeOrigin], bytes };
  });
  // The two are timed in turns in the same program, and which goes first
  // alternates, so that neither always pays for what the other leaves behind
  // (garbage to collect, Blobs the network process is still storing); the
  // ratio is taken between their medians, so one slow floor cannot decide it.
  // A first turn, not counted, compiles the code both use.
  await openAndLoad();
  await decompressOnce();
  const mainThread = sampleMainThread(display);
  const loads = [];
  const texts = [];
  let sections = 0;
  let textBytes = 0;
  const measure = {
    load: async () => {
      const load = await openAndLoad();
      sections = load.sections;
      loads.push(load.span);
    },
    text: async () => {
      const text = await decompressOnce();
      if (text.bytes < 5e6) throw new Error(`only ${text.bytes} bytes of text`);
      textBytes = text.bytes;
      texts.push(text.span);
    },
  };
  for (let turn = 0; turn < TURNS; turn++) {
    const order = turn % 2 ? [measure.text, measure.load] : [measure.load, measure.text];
    for (const run of order) await run();
  }
  mainThread.stop();
  // Wall time, and the main thread's processor time, which leaves out waits for a
  // processor on a shared machine but also the network process's share of storing Blobs.
  const wall = (spans) => median(spans.map(([start, end]) => end - start));
  const cpu = (spans) => median(spans.map(([start, end]) => mainThread.cpuWithin(start, end)));
  const result = { size, sections, openAndLoad: wall(loads), decompressOnce: wall(texts) };
  console.log(`AZW3 of ${(result.size / 2 ** 20).toFixed(1)} MB (${(textBytes / 2 ** 20).toFixed(1)} MB of text), ${result.sections} sections, medians of ${TURNS} turns: `
    + `open and load every section ${result.openAndLoad.toFixed(0)} ms, decompress the text once ${result.decompressOnce.toFixed(0)} ms, `
    + `ratio ${(result.openAndLoad / result.decompressOnce).toFixed(2)}× (floor 2×)`);
  console.log(`main-thread processor time: open and load ${cpu(loads).toFixed(0)} ms, decompress ${cpu(texts).toFixed(0)} ms, ratio ${(cpu(loads) / cpu(texts)).toFixed(2)}×`);
});
