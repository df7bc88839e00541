// Times the typesetting pass on a 300,000-character chapter in the real web view, against
// parsing the same document with DOMParser (floor: at most 1×), by the clock and by the
// processor time of the program's processes, and checks in node that every text rule
// stays linear on multi-megabyte texts built to provoke backtracking.
//
// The chapter is the Simplified text of ../shared/books/txt (dialogue in “”, dates, half-width
// marks, ... and --), one paragraph per line, repeated.
//
// usage: node bench/typeset.mjs --binary build/shell/pellori

import { readFileSync } from 'node:fs';
import { benchOptions, median, withApp } from './lib/app.mjs';
import { cpuTimeOf, descendants } from './process-tree.mjs';
import { typesetText } from '../ui/typeset.js';

const CHAPTER_LENGTH = 300000;
const escapeText = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Paragraph markup of about CHAPTER_LENGTH characters of text.
export function chapterParagraphs() {
  const text = new TextDecoder('gb18030').decode(readFileSync(new URL('../../shared/books/txt/yuxiang-zh-Hans.gb18030.txt', import.meta.url)));
  const paragraphs = text.split('\n').filter((line) => line.trim()).map((line) => `<p>${escapeText(line)}</p>\n`);
  const out = [];
  for (let length = 0; length < CHAPTER_LENGTH; length += paragraphs[out.length % paragraphs.length].length - 8) {
    out.push(paragraphs[out.length % paragraphs.length]);
  }
  return out.join('');
}

function linearity() {
  const units = ['"', '"中', '中 ', '1'.repeat(5), '(', '（', '-', '.', '年 ', '中 ,', '12中'];
  let worst = 0;
  for (const unit of units) {
    const perChar = [1000000, 2000000].map((length) => {
      const text = unit.repeat(Math.ceil(length / unit.length));
      let best = Infinity;
      for (let run = 0; run < 5; run++) {
        const start = performance.now();
        typesetText(text);
        best = Math.min(best, performance.now() - start);
      }
      return best / text.length;
    });
    const growth = perChar[1] / perChar[0];
    worst = Math.max(worst, growth);
    console.log(`  ${JSON.stringify(unit).padEnd(10)} ${(perChar[1] * 1e6).toFixed(0).padStart(6)} ns/char at 2M, ×${growth.toFixed(2)} per char from 1M`);
  }
  console.log(`text rules: worst growth of the cost per character ${worst.toFixed(2)}× (linear ≈ 1×)`);
}

// Processor time of the program's processes for `batch` parses of the chapter, each
// followed by the pass when `withPass`, per parse.
async function batchTime(app, tree, batch, withPass) {
  const before = cpuTimeOf(tree);
  await app.execute(async (batch, withPass) => {
    const { typesetDoc } = await import('/typeset.js');
    for (let run = 0; run < batch; run++) {
      const doc = new DOMParser().parseFromString(window.benchMarkup, 'application/xhtml+xml');
      if (withPass) typesetDoc(doc, { vertical: true, quotes: true });
    }
  }, batch, withPass);
  return (cpuTimeOf(tree) - before) / batch;
}

// On a busy machine the clock also counts other programs' turns: the processor time of
// batches of parses alone and of parses each followed by the pass, interleaved, gives
// the pass's own cost as the difference.
async function processorTime(app) {
  const tree = descendants(app.driverPid);
  const parse = [];
  const pass = [];
  await batchTime(app, tree, 2, true);
  for (let round = 0; round < 9; round++) {
    const alone = await batchTime(app, tree, 10, false);
    const both = await batchTime(app, tree, 10, true);
    parse.push(alone);
    pass.push(both - alone);
  }
  console.log(`processor time per run: DOMParser ${median(parse).toFixed(1)} ms, typesetDoc ${median(pass).toFixed(1)} ms: `
    + `${(median(pass) / median(parse)).toFixed(2)}× the parse (floor 1×)`);
}

async function inEngine(binary) {
  await withApp(binary, async (app) => {
    await app.navigate('/');
    const result = await app.execute(async (body) => {
      const { typesetDoc } = await import('/typeset.js');
      const markup = `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml" lang="zh-CN">`
        + `<head><title>章</title></head><body>${body}</body></html>`;
      window.benchMarkup = markup;
      const parse = () => new DOMParser().parseFromString(markup, 'application/xhtml+xml');
      const median = (list) => list.sort((a, b) => a - b)[list.length >> 1];
      const parseTimes = [];
      const passTimes = [];
      for (let run = 0; run < 9; run++) {
        let start = performance.now();
        const doc = parse();
        parseTimes.push(performance.now() - start);
        start = performance.now();
        typesetDoc(doc, { vertical: true, quotes: true });
        passTimes.push(performance.now() - start);
      }
      return { characters: parse().body.textContent.length, parse: median(parseTimes), pass: median(passTimes) };
    }, chapterParagraphs());
    console.log(`chapter of ${result.characters.toLocaleString('en')} characters: DOMParser ${result.parse.toFixed(1)} ms, `
      + `typesetDoc ${result.pass.toFixed(1)} ms: ${(result.pass / result.parse).toFixed(2)}× the parse (floor 1×)`);
    await processorTime(app);
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
const options = benchOptions({}, { binaryOptional: true });
linearity();
if (options.binary) await inEngine(options.binary);
else console.log('(pass --binary to time the pass in the web view)');
}
