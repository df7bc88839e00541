// Bookstore download benchmark, in the real engine against the stand-in store on
// loopback: fetchEpub plus importFiles of a 30 MB EPUB, against fetch().arrayBuffer()
// plus importFiles of the same bytes (floor: at most 1.2×). The two sides run in pairs,
// alternately first, and each side's median is taken.
//
// usage: node bench/store.mjs --binary build-test/shell/pellori

import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { chapter, epubFile, packageDocument } from '../tests/fixtures/epub-writer.js';
import { randomBytes } from '../tests/fixtures/random.js';
import { launchApp, startDisplay } from '../tests/lib/app.mjs';
import { startStore } from '../tests/lib/store-server.mjs';

const { values: options } = parseArgs({ options: { binary: { type: 'string' } } });
if (!options.binary) throw new Error('--binary is required');

// Thirty chapters and a 28 MB picture: stored, so the file is as large as its content.
const chapters = Array.from({ length: 30 }, (_, i) => [`OEBPS/c${i}.xhtml`, chapter(`<p>${'雨巷裡的書店。'.repeat(3000)}</p>`)]);
const book = epubFile({
  'OEBPS/content.opf': packageDocument({
    metadata: '<dc:title>大書</dc:title><dc:identifier id="uid">urn:uuid:3c1f0a52-5d1e-4d53-9a51-0c4f2b8e7d11</dc:identifier>',
    manifest: chapters.map(([path], i) => `<item id="c${i}" href="${path.slice(6)}" media-type="application/xhtml+xml"/>`).join('')
      + '<item id="pic" href="big.png" media-type="image/png"/>',
    spine: chapters.map((_, i) => `<itemref idref="c${i}"/>`).join(''),
  }),
  ...Object.fromEntries(chapters),
  'OEBPS/big.png': randomBytes(28 * 2 ** 20, 7),
});
const bytes = Buffer.from(await book.arrayBuffer());

const display = await startDisplay();
const app = await launchApp({ binary: resolve(options.binary), display: display.display });
const origin = await app.execute(async () => (await import('/hosts.js')).STORE_ORIGIN);
const store = await startStore(origin);
store.set('/pellori/dl/bench', { type: 'application/epub+zip', body: bytes });
try {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  // One timed run of a side in the page, then the shelf emptied again, untimed.
  const run = (side) => app.execute(async (url, which) => {
    const { importFiles, removeBook } = await import('/app.js');
    const { fetchEpub } = await import('/store.js');
    const db = await import('/db.js');
    const download = {
      store: () => fetchEpub(url, '大書.epub'),
      plain: async () => new File([await (await fetch(url, { cache: 'no-store' })).arrayBuffer()], '大書.epub', { type: 'application/epub+zip' }),
    };
    const start = performance.now();
    const counts = await importFiles([await download[which]()], { quiet: true, allowDup: true, extra: {} });
    const time = performance.now() - start;
    if (counts.added !== 1) throw new Error(`${which}: the book was not added`);
    for (const record of await db.allBooks()) await removeBook(record.id);
    return time;
  }, `${origin}/pellori/dl/bench`, side);
  const times = { store: [], plain: [] };
  const PAIRS = 7;
  for (let pair = 0; pair < PAIRS; pair++) {
    for (const side of pair % 2 ? ['plain', 'store'] : ['store', 'plain']) times[side].push(await run(side));
  }
  const median = (list) => list.sort((a, b) => a - b)[list.length >> 1];
  const results = { store: median(times.store), plain: median(times.plain) };
  const ratio = results.store / results.plain;
  console.log(`fetchEpub + import of ${(bytes.length / 2 ** 20).toFixed(1)} MB: ${results.store.toFixed(0)} ms against `
    + `${results.plain.toFixed(0)} ms for fetch().arrayBuffer() + import; ${ratio.toFixed(2)}× (floor 1.2×)`);
} finally {
  await store.close();
  await app.close();
  display.stop();
}
