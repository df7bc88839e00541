// Times the Simplified-to-Taiwan conversion of a 300,000-character chapter in the real web
// view: convertDoc (node by node) against one converter call on the joined text of the
// same nodes (floor: at most 2×). Also prints what loading the converter costs.
//
// usage: node bench/convert.mjs --binary build/shell/pellori

import { benchOptions, withApp } from './lib/app.mjs';
import { chapterParagraphs } from './typeset.mjs';

const options = benchOptions();

await withApp(options.binary, async (app) => {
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
      convertDoc(doc);
      docTimes.push(performance.now() - start);
      start = performance.now();
      converter(joined);
      joinedTimes.push(performance.now() - start);
    }
    settings.conv = 'none';
    return { load, characters: joined.length, nodes: texts.length, doc: median(docTimes), joined: median(joinedTimes) };
  }, chapterParagraphs());
  console.log(`loading the script and making the converter: ${result.load.toFixed(0)} ms`);
  console.log(`chapter of ${result.characters.toLocaleString('en')} characters in ${result.nodes} text nodes: `
    + `convertDoc ${result.doc.toFixed(1)} ms, one call on the joined text ${result.joined.toFixed(1)} ms: `
    + `${(result.doc / result.joined).toFixed(2)}× (floor 2×)`);
});
