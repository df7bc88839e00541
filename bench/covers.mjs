// Times the first paint of a shelf of 2,000 books with real JPEG covers (the cover
// pictures of the pandoc EPUBs in ../shared/books, each book its own Blob) against the
// same shelf with generated covers (floor: at most 2×). The clock runs from the keystroke
// that clears a search hiding every book until the frame after the grid was drawn has
// been presented: the frame that shows the cards as far as the window reaches, which a
// long shelf draws first. Every run draws books it has not drawn before, so that no
// cover address or decoded picture is reused. Also prints when the covers in the window
// have decoded.
//
// usage: node bench/covers.mjs --binary build-test/shell/pellori

import { realCovers } from '../tests/lib/library.mjs';
import { benchOptions, median, withApp } from './lib/app.mjs';
import { generatedBooks, storeLibrary } from './lib/library.mjs';

const BOOKS = 2000;
const RUNS = 5;
const FLOOR = 2;

const jpegs = (await realCovers()).filter(({ coverType }) => coverType === 'image/jpeg');

await withApp(benchOptions().binary, async (app) => {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  const firstPaint = () => app.execute(async (books) => {
    const { loadBooks } = await import('/app.js');
    const grid = document.querySelector('#grid');
    const field = document.querySelector('#q');
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    field.value = '\u0000';
    await loadBooks();
    await frame();
    await frame();

    const start = performance.now();
    field.value = '';
    field.dispatchEvent(new InputEvent('input'));
    // The second callback runs once the frame of the first has been presented.
    await frame();
    await frame();
    const painted = performance.now() - start;

    const inWindow = [...grid.querySelectorAll('img')].filter((img) => {
      const box = img.getBoundingClientRect();
      return box.bottom > 0 && box.top < innerHeight;
    });
    await Promise.all(inWindow.map((img) => img.decode()));
    const decoded = performance.now() - start;
    // The cards below the window follow frame by frame; the next run starts after them.
    while (grid.children.length < books) await frame();
    return { painted, decoded, cards: grid.children.length, pictures: inWindow.length };
  }, BOOKS);

  const runs = { covers: [], generated: [] };
  let shown = 0;
  for (let run = 0; run < RUNS; run++) {
    for (const side of run % 2 ? ['generated', 'covers'] : ['covers', 'generated']) {
      const books = generatedBooks(BOOKS).map((b, i) => (side === 'covers' ? { ...b, coverIndex: i % jpegs.length } : b));
      await storeLibrary(app, books, side === 'covers' ? jpegs : []);
      const result = await firstPaint();
      if (result.cards !== BOOKS) throw new Error(`${result.cards} cards drawn`);
      if (side === 'covers') shown = result.pictures;
      runs[side].push(result);
    }
  }
  await storeLibrary(app, []);

  const covers = median(runs.covers.map((r) => r.painted));
  const generated = median(runs.generated.map((r) => r.painted));
  const decoded = median(runs.covers.map((r) => r.decoded));
  console.log(`${BOOKS} books, median of ${RUNS} runs each`);
  console.log(`first paint: JPEG covers ${covers.toFixed(0)} ms, generated covers ${generated.toFixed(0)} ms: `
    + `${(covers / generated).toFixed(2)}× (floor ${FLOOR}×)`);
  console.log(`the ${shown} covers in the window decoded after ${decoded.toFixed(0)} ms`);
});
