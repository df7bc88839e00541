// Times the Simplified-to-Taiwan conversion of a 300,000-character chapter in the real web
// view: convertDoc (node by node, a round trip to the converter's worker) against one
// converter call on the joined text of the same nodes, the same round trip with one text
// (floor: at most 2×). Also prints what loading the converter costs, and checks that
// loading it at mount overlaps reading and parsing the book: opening a Simplified book
// with conversion on and the converter not yet loaded may take no longer than opening it
// with the converter already loaded plus the converter's own creation, which the worker
// times and reports when it is ready. Each opening runs in a program just started, as the
// first converted opening of a run does, with nothing of the converter or the engine
// cached. The converter's creation at that opening can cost more than a later one, made
// by a second worker in the same program; both are printed.
//
// usage: node bench/convert.mjs --binary build/shell/pellori

import { readFileSync } from 'node:fs';
import { benchOptions, median, withApp } from './lib/app.mjs';
import { chapterParagraphs } from './typeset.mjs';

const options = benchOptions();
const RUNS = 7;
const BOOK = new URL('../../shared/books/txt/yuxiang-zh-Hans.gb18030.txt', import.meta.url);

async function chapter(app) {
  await app.navigate('/');
  const result = await app.execute(async (body) => {
    const { convertDoc, loadConverter, settings } = await import('/app.js');
    settings.conv = 'twp';
    let start = performance.now();
    const converter = await loadConverter();
    const load = performance.now() - start;

    const markup = `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml" lang="zh-CN">`
      + `<head><title>章</title></head><body>${body}</body></html>`;
    const parse = () => new DOMParser().parseFromString(markup, 'application/xhtml+xml');
    const texts = [];
    const sample = parse();
    const walker = sample.createTreeWalker(sample.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node.nodeValue);
    const joined = texts.join('');

    const median = (list) => list.sort((a, b) => a - b)[list.length >> 1];
    const docTimes = [];
    const joinedTimes = [];
    for (let run = 0; run < 7; run++) {
      const doc = parse();
      start = performance.now();
      await convertDoc(doc);
      docTimes.push(performance.now() - start);
      start = performance.now();
      await converter([joined]);
      joinedTimes.push(performance.now() - start);
    }
    settings.conv = 'none';
    return { load, characters: joined.length, nodes: texts.length, doc: median(docTimes), joined: median(joinedTimes) };
  }, chapterParagraphs());
  console.log(`loading the script and making the converter: ${result.load.toFixed(0)} ms`);
  console.log(`chapter of ${result.characters.toLocaleString('en')} characters in ${result.nodes} text nodes: `
    + `convertDoc ${result.doc.toFixed(1)} ms, one call on the joined text ${result.joined.toFixed(1)} ms: `
    + `${(result.doc / result.joined).toFixed(2)}× (floor 2×)`);
}

// One opening of the stored book with conversion on, from openReader to the first
// relocate, in a program just started: the converter's worker and script and the book
// engine come from the program's files as they do at the first opening of a run. With
// `preloaded` the converter is loaded before the clock starts. Also reads the converter's
// creation at that opening (the first in the program, which the opening pays) and a
// later one.
async function openConverted(app, preloaded) {
  await app.restart();
  return app.execute(async (preloaded) => {
    const { loadBooks, loadConverter, settings } = await import('/app.js');
    const creations = [];
    // Every converter worker reports how long making its converter took when it is ready.
    const NativeWorker = window.Worker;
    window.Worker = class extends NativeWorker {
      constructor(...args) {
        super(...args);
        this.ready = new Promise((resolve) => this.addEventListener('message', function ready({ data }) {
          if (!data?.ready) return;
          this.removeEventListener('message', ready);
          creations.push(data.creation);
          resolve();
        }));
      }
    };
    await loadBooks();
    settings.conv = 'twp';
    if (preloaded) await loadConverter();
    const relocated = new Promise((resolve) => document.addEventListener('relocate', resolve, { capture: true, once: true }));
    const start = performance.now();
    window.__pellori.openReader('bench');
    await relocated;
    const open = performance.now() - start;
    await window.__pellori.closeReader();
    const later = new window.Worker('/converter-worker.js');
    await later.ready;
    later.terminate();
    return { open, first: creations[0], later: creations.at(-1) };
  }, preloaded);
}

async function mount(app) {
  await app.execute(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const db = await import('/db.js');
    const name = 'yuxiang-zh-Hans.gb18030.txt';
    await db.putFile('bench', new File([bytes], name));
    await db.putBook({ id: 'bench', title: name, fileName: name, status: 'want', progress: 0, cfi: null, lastReadAt: 0, addedAt: 1 });
  }, readFileSync(BOOK).toString('base64'));
  const cold = [];
  const warm = [];
  const first = [];
  const later = [];
  for (let run = 0; run < RUNS; run++) {
    const loading = await openConverted(app, false);
    const loaded = await openConverted(app, true);
    cold.push(loading.open);
    warm.push(loaded.open);
    first.push(loading.first);
    later.push(loading.later, loaded.later);
  }
  const added = median(cold) - median(warm);
  console.log(`opening the Simplified book converted in a program just started: ${median(cold).toFixed(0)} ms loading the converter at mount, `
    + `${median(warm).toFixed(0)} ms with it loaded: adds ${added.toFixed(0)} ms; creating the converter at that opening takes `
    + `${median(first).toFixed(0)} ms (${(added / median(first)).toFixed(2)}× it, floor 1×), a later creation ${median(later).toFixed(0)} ms `
    + `(${(added / median(later)).toFixed(2)}× it)`);
}

await withApp(options.binary, chapter);
await withApp(options.binary, mount);
