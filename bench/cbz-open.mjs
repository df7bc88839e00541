// Times opening a 3,000-page comic book to its first page in the real engine
// (makeBook, the book view, the first page shown and reported), against
// listing the same archive. Ordering the pages and showing one should add
// little to reading the directory: the floor is 3×. For reference it also
// times a bare frame showing the first picture alone, the part of the
// opening no reader can leave out, against the same listing. Both sides run
// in turns; each prints the medians of wall time and, beside them, of the
// main thread's processor time.
//
// usage: node bench/cbz-open.mjs --binary build-test/shell/pellori   (a test build)

import { cpuLine, inPage, openToFirstPage, paired, ratioLine, withEngine } from './lib/engine.mjs';

const PAGES = 3000;

await withEngine(async (app, mainThread) => {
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
    window.__picture = new Blob([picture], { type: 'image/jpeg' });
    return window.__cbz.size;
  }, PAGES);
  const list = () => inPage(app, async () => {
    const { makeZipLoader } = await import('/engine/zip.js');
    const start = performance.now();
    const loader = await makeZipLoader(window.__cbz);
    const end = performance.now();
    if (loader.entries.length < 3000) throw new Error('the archive lost entries');
    return [performance.timeOrigin + start, performance.timeOrigin + end];
  });
  const bareFrame = () => inPage(app, async () => {
    const start = performance.now();
    const src = URL.createObjectURL(window.__picture);
    const frame = document.createElement('iframe');
    frame.style.cssText = 'position: fixed; left: 0; top: 0; width: 800px; height: 1200px; border: 0; visibility: hidden';
    const loaded = new Promise(resolve => frame.addEventListener('load', resolve, { once: true }));
    frame.srcdoc = `<!DOCTYPE html><body style="margin: 0"><img src="${src}">`;
    document.body.append(frame);
    await loaded;
    const end = performance.now();
    if (frame.contentDocument.querySelector('img').naturalWidth !== 800) throw new Error('the picture did not load');
    frame.remove();
    URL.revokeObjectURL(src);
    return [performance.timeOrigin + start, performance.timeOrigin + end];
  });
  const opening = await paired(7, () => openToFirstPage(app, '__cbz', 1200, 800), list, mainThread);
  const [opened, listed] = opening.wall;
  console.log(ratioLine(`${PAGES} pages, ${(size / 1e6).toFixed(0)} MB: open to the first page`, opened, listed, 'listing', 3));
  console.log(cpuLine(opening.cpu, 'listing'));
  const framing = await paired(7, bareFrame, list, mainThread);
  const [framed, listedAgain] = framing.wall;
  console.log(`for reference: a bare frame showing the first picture ${framed.toFixed(1)} ms vs listing ${listedAgain.toFixed(1)} ms = ${(framed / listedAgain).toFixed(2)}×`);
  console.log(cpuLine(framing.cpu, 'listing'));
});
