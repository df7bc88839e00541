// EPUB reader benchmarks, run inside the real engine (a test build, which
// serves the test fixtures):
//  1. opening a generated 5,000-chapter EPUB against reading and parsing its
//     package document and NCX alone (floor: at most 2×);
//  2. loading a section with 3 style sheets and 100 pictures against reading
//     the same entries and making URLs of them (floor: at most 1.5×), and what
//     a later section sharing the style sheets reads again.
//
// usage: node bench/epub.mjs --binary build-test/shell/pellori

import { benchOptions, withApp } from './lib/app.mjs';

const options = benchOptions();

await withApp(options.binary, async (app) => {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  const results = await app.execute(async () => {
    const { EPUB } = await import('/engine/epub.js');
    const { makeZipLoader } = await import('/engine/zip.js');
    const { chapter, epubFile, packageDocument } = await import('/tests/fixtures/epub-writer.js');
    const RUNS = 9;
    const median = async run => {
      const times = [];
      for (let i = 0; i < RUNS; i++) {
        const start = performance.now();
        await run();
        times.push(performance.now() - start);
      }
      return times.sort((a, b) => a - b)[RUNS >> 1];
    };

    // 1. A book of 5,000 chapters.
    const COUNT = 5000;
    const ids = Array.from({ length: COUNT }, (_, i) => `c${i}`);
    const ncx = `<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><navMap>${
      ids.map((id, i) => `<navPoint id="n${i}" playOrder="${i + 1}"><navLabel><text>第${i + 1}章</text></navLabel><content src="${id}.xhtml"/></navPoint>`).join('')
    }</navMap></ncx>`;
    const big = epubFile({
      'OEBPS/content.opf': packageDocument({
        attributes: 'version="2.0" unique-identifier="uid"',
        manifest: `<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>${
          ids.map(id => `<item id="${id}" href="${id}.xhtml" media-type="application/xhtml+xml"/>`).join('')}`,
        spine: ids.map(id => `<itemref idref="${id}"/>`).join(''),
        spineAttributes: 'toc="ncx"',
      }),
      'OEBPS/toc.ncx': ncx,
      ...Object.fromEntries(ids.map((id, i) => [`OEBPS/${id}.xhtml`, chapter(`<p>第${i + 1}章</p>`)])),
    });
    const bigLoader = await makeZipLoader(big, 'utf-8');
    const parse = text => new DOMParser().parseFromString(text, 'application/xml');
    const floorOpen = await median(async () => {
      parse(await bigLoader.loadText('OEBPS/content.opf'));
      parse(await bigLoader.loadText('OEBPS/toc.ncx'));
    });
    let sections = 0;
    const open = await median(async () => {
      sections = (await new EPUB(bigLoader).init()).sections.length;
    });

    // 2. A section with 3 style sheets and 100 pictures, and a second
    // section that shares the style sheets.
    const picture = Uint8Array.from({ length: 20000 }, (_, i) => (i * 31) & 0xff);
    picture.set([0x89, 0x50, 0x4e, 0x47]);
    const sheets = [0, 1, 2].map(i => `s${i}.css`);
    const pictures = Array.from({ length: 100 }, (_, i) => `p${i}.png`);
    const rich = epubFile({
      'OEBPS/content.opf': packageDocument({
        manifest: [
          '<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/><item id="c2" href="c2.xhtml" media-type="application/xhtml+xml"/>',
          ...sheets.map((href, i) => `<item id="s${i}" href="${href}" media-type="text/css"/>`),
          ...pictures.map((href, i) => `<item id="p${i}" href="${href}" media-type="image/png"/>`),
        ].join(''),
        spine: '<itemref idref="c1"/><itemref idref="c2"/>',
      }),
      'OEBPS/c1.xhtml': chapter(pictures.map(href => `<p>圖<img src="${href}"/></p>`).join(''),
        sheets.map(href => `<link rel="stylesheet" href="${href}"/>`).join('')),
      'OEBPS/c2.xhtml': chapter('<p>二</p>', sheets.map(href => `<link rel="stylesheet" href="${href}"/>`).join('')),
      ...Object.fromEntries(sheets.map(href => [`OEBPS/${href}`, `p { margin: 0 } .x { background: url(${pictures[0]}) }`])),
      ...Object.fromEntries(pictures.map(href => [`OEBPS/${href}`, picture])),
    });
    const richLoader = await makeZipLoader(rich, 'utf-8');
    const floorLoad = await median(async () => {
      const urls = [];
      const text = await richLoader.loadText('OEBPS/c1.xhtml');
      urls.push(URL.createObjectURL(new Blob([text], { type: 'application/xhtml+xml' })));
      for (const href of sheets) urls.push(URL.createObjectURL(new Blob([await richLoader.loadText(`OEBPS/${href}`)], { type: 'text/css' })));
      for (const href of pictures) urls.push(URL.createObjectURL(await richLoader.loadBlob(`OEBPS/${href}`, 'image/png')));
      urls.forEach(url => URL.revokeObjectURL(url));
    });
    const book = await new EPUB(richLoader).init();
    const load = await median(async () => {
      await book.sections[0].load();
      book.sections[0].unload();
    });
    const made = [];
    book.transformTarget.addEventListener('data', event => made.push(event.detail.name));
    await book.sections[0].load();
    made.length = 0;
    await book.sections[1].load();
    book.sections[0].unload();
    const sharedAfterward = made.slice();
    book.destroy();
    return { floorOpen, open, sections, floorLoad, load, sharedAfterward };
  });
  const { floorOpen, open, sections, floorLoad, load, sharedAfterward } = results;
  console.log(`open ${sections} chapters: ${open.toFixed(1)} ms; package and NCX alone: ${floorOpen.toFixed(1)} ms;`
    + ` ratio ${(open / floorOpen).toFixed(2)} (floor: at most 2)`);
  console.log(`load a section with 3 style sheets and 100 pictures: ${load.toFixed(1)} ms; reading and making URLs alone:`
    + ` ${floorLoad.toFixed(1)} ms; ratio ${(load / floorLoad).toFixed(2)} (floor: at most 1.5)`);
  console.log(`the next section, sharing the style sheets, made URLs for: ${sharedAfterward.join(', ')}`);
});
