// Import benchmarks, run inside the real engine (a test build, which serves the test
// fixtures):
//  1. makeTxtBook of a 10 MB GB18030 novel against one TextDecoder('gb18030') decode of
//     the same bytes (floor: at most 5×);
//  2. importFiles of 200 small TXT and EPUB files against storing the same files and
//     records directly (floor: at most 3×), with the longest stretch the page could
//     not paint (floor: 100 ms apart from one book's parse).
//
// usage: node bench/import.mjs --binary build-test/shell/pellori

import { readFileSync } from 'node:fs';
import { benchOptions, median, withApp } from './lib/app.mjs';
import { sampleMainThread } from './lib/main-thread.mjs';

const options = benchOptions();
const novel = readFileSync(new URL('../../shared/books/txt/yuxiang-zh-Hans.gb18030.txt', import.meta.url));

await withApp(options.binary, async (app, display) => {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  const mainThread = sampleMainThread(display);
  const results = await app.execute(async (novelBase64) => {
    const { makeTxtBook } = await import('/txt.js');
    const { importFiles, removeBook } = await import('/app.js');
    const db = await import('/db.js');
    const { chapter, epubFile, packageDocument } = await import('/tests/fixtures/epub-writer.js');
    const RUNS = 5;
    // `after` undoes a run, untimed.
    const median = async (run, after = async () => {}) => {
      const times = [];
      for (let i = 0; i < RUNS; i++) {
        const start = performance.now();
        await run();
        times.push(performance.now() - start);
        await after();
      }
      return times.sort((a, b) => a - b)[RUNS >> 1];
    };

    // 1. A novel of 10 MB: the real chapters again and again.
    const piece = Uint8Array.from(atob(novelBase64), (c) => c.charCodeAt(0));
    const bytes = new Uint8Array(10 * 2 ** 20);
    for (let at = 0; at < bytes.length; at += piece.length) bytes.set(piece.subarray(0, bytes.length - at), at);
    const file = new File([bytes], '雨巷书店.txt');
    const decode = await median(async () => new TextDecoder('gb18030').decode(new Uint8Array(await file.arrayBuffer())));
    let sections = 0;
    const book = await median(async () => {
      const made = await makeTxtBook(file);
      sections = made.sections.length;
      made.destroy();
    });

    // 2. 200 small books, half plain text and half EPUB, each with a title of its own.
    const files = Array.from({ length: 200 }, (_, i) => (i % 2
      ? new File([`第一章　開端\n${'天地玄黃，宇宙洪荒。'.repeat(300)}\n第二章　其後\n${'日月盈昃，辰宿列張。'.repeat(300)}`], `書${i}.txt`)
      : epubFile({
        'OEBPS/content.opf': packageDocument({
          metadata: `<dc:title>書${i}</dc:title><dc:identifier id="uid">urn:uuid:0f4ba33e-3c5a-4d3e-9a5e-2b7c9d1e8f${String(i).padStart(2, '0').slice(-2)}</dc:identifier>`,
        }),
        'OEBPS/c1.xhtml': chapter(`<p>${'天地玄黃，宇宙洪荒。'.repeat(300)}</p>`),
      }, `書${i}.epub`)));
    const clear = async () => {
      for (const record of await db.allBooks()) await removeBook(record.id);
    };
    const direct = await median(async () => {
      for (const input of files) {
        const id = crypto.randomUUID();
        await db.putFile(id, input);
        await db.putBook({ id, title: input.name, author: '', fileName: input.name, status: 'want', progress: 0, cfi: null, addedAt: Date.now(), lastReadAt: 0 });
      }
    }, clear);
    // Stretches without a turn of the event loop, seen from a timer chain, and what the
    // import was doing meanwhile: the progress toast names the book in hand, and the
    // summary toast marks the end, after which the shelf is drawn with the new cards.
    const stretches = [];
    const marks = [];
    const toastBox = document.querySelector('#toast');
    const watcher = new MutationObserver(() => marks.push({ at: performance.timeOrigin + performance.now(), text: toastBox.textContent }));
    watcher.observe(toastBox, { childList: true, characterData: true, subtree: true });
    // Stretches are kept from the start of an import to the frame that draws the last of
    // its cards: a long shelf is drawn over several frames.
    let run = -1;
    let probing = true;
    let last = performance.now();
    const probe = () => {
      const now = performance.now();
      if (run >= 0 && now - last > 20) stretches.push({ start: performance.timeOrigin + last, end: performance.timeOrigin + now, run });
      last = now;
      if (probing) setTimeout(probe, 0);
    };
    setTimeout(probe, 0);
    let added = 0;
    let runs = 0;
    const imported = await median(async () => {
      run = runs++;
      added = (await importFiles(files)).added;
    }, async () => {
      const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      while (document.querySelectorAll('#grid .card').length < added) await nextFrame();
      await nextFrame();
      run = -1;
      await clear();
    });
    probing = false;
    watcher.disconnect();
    const PROGRESS = /（(\d+)／\d+）/;
    for (const stretch of stretches) {
      const before = marks.filter((mark) => mark.at <= stretch.end);
      const summary = before.findLast((mark) => !PROGRESS.test(mark.text));
      const progress = before.findLast((mark) => PROGRESS.test(mark.text));
      stretch.ms = stretch.end - stretch.start;
      stretch.what = progress && (!summary || summary.at < progress.at)
        ? `importing ${files[PROGRESS.exec(progress.text)[1] - 1].name}`
        : 'the summary and the redrawn shelf';
    }
    // What one book's parse costs on its own, once the engine is loaded.
    const { parseBook } = await import('/app.js');
    const parse = {};
    for (const sample of files.slice(0, 2)) {
      parse[sample.name] = await median(async () => (await parseBook(sample)).destroy());
    }
    return { decode, book, sections, direct, imported, added, stretches, parse, runs };
  }, novel.toString('base64'));

  const line = (label, value, floor, ratio) => console.log(`${label}: ${value}; ${ratio.toFixed(2)}× (floor ${floor}×)`);
  line('makeTxtBook, 10 MB GB18030', `${results.book.toFixed(0)} ms for ${results.sections} sections against ${results.decode.toFixed(0)} ms for one decode`, 5, results.book / results.decode);
  line('importFiles, 200 TXT and EPUB', `${results.imported.toFixed(0)} ms (${results.added} added) against ${results.direct.toFixed(0)} ms storing directly`, 3, results.imported / results.direct);
  mainThread.stop();
  // Wall time counts the waits for a processor on a shared machine; the main thread's own
  // processor time in a stretch is what it would last on a quiet one.
  for (const stretch of results.stretches) stretch.cpu = mainThread.cpuWithin(stretch.start, stretch.end);
  const byCost = [...results.stretches].sort((a, b) => (b.cpu ?? b.ms) - (a.cpu ?? a.ms));
  const describe = (stretch) => (stretch
    ? `${stretch.ms.toFixed(0)} ms wall, ${stretch.cpu?.toFixed(0) ?? '?'} ms main-thread processor time (run ${stretch.run + 1}, ${stretch.what})`
    : 'none over 20 ms');
  console.log(`one book's parse alone: ${Object.entries(results.parse).map(([name, ms]) => `${name} ${ms.toFixed(1)} ms`).join(', ')}`);
  console.log('longest stretches without a turn of the event loop during the imports, by processor time:');
  for (const stretch of byCost.slice(0, 6)) console.log(`  ${describe(stretch)}`);
  const outside = (list) => list.find((stretch) => !stretch.what.startsWith('importing'));
  const byWall = [...results.stretches].sort((a, b) => b.ms - a.ms);
  console.log(`longest outside a book's import: ${describe(outside(byCost))}; by wall time ${describe(outside(byWall))} (floor 100 ms apart from one book's parse)`);
  const perRun = Array.from({ length: results.runs }, (_, run) => outside(byCost.filter((stretch) => stretch.run === run))?.cpu ?? 0);
  console.log(`  the same in each run, processor time: ${perRun.map((ms) => ms.toFixed(0)).join(', ')} ms; median ${median(perRun).toFixed(0)} ms`);
});
