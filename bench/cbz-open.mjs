// Times opening a 3,000-page comic book to its first page in the real engine
// (makeBook, the book view, the first page shown and reported), against
// listing the same archive. Ordering the pages and showing one should add
// little to reading the directory: the floor is 3×.
//
// usage: node bench/cbz-open.mjs --binary build-test/shell/pellori   (a test build)

import { inPage, openToFirstPage, paired, ratioLine, withEngine } from './lib/engine.mjs';

const PAGES = 3000;

await withEngine(async app => {
  const size = await inPage(app, async pages => {
    const { writeZip } = await import('/tests/fixtures/zip-writer.js');
    const canvas = new OffscreenCanvas(800, 1200);
    const context = canvas.getContext('2d');
    context.fillStyle = '#cde';
    context.fillRect(0, 0, 800, 1200);
    const picture = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg' })).arrayBuffer());
    // Entries stored out of order, in folders, as scanners and archivers leave them.
    const names = Array.from({ length: pages }, (_, i) => `vol ${1 + Math.floor(i / 200)}/page ${i + 1}.jpg`);
    const shuffled = names.map((name, i) => names[(i * 1103) % pages]);
    window.__cbz = new File([writeZip(shuffled.map(name => ({ name, data: picture })))], 'bench.cbz');
    return window.__cbz.size;
  }, PAGES);
  const list = () => inPage(app, async () => {
    const { makeZipLoader } = await import('/engine/zip.js');
    const start = performance.now();
    const loader = await makeZipLoader(window.__cbz);
    const ms = performance.now() - start;
    if (loader.entries.length < 3000) throw new Error('the archive lost entries');
    return ms;
  });
  const [opened, listed] = await paired(7, () => openToFirstPage(app, '__cbz', 1200, 800), list);
  console.log(ratioLine(`${PAGES} pages, ${(size / 1e6).toFixed(0)} MB: open to the first page`, opened, listed, 'listing', 3));
});
