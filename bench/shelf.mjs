// Times redrawing a shelf of 5,000 books on a keystroke in the search field, for each of
// the six sort orders, against assigning the same grid markup with innerHTML alone, with
// layout forced on both sides (floor: at most 1.5×). Two keystrokes: clearing the field
// (every book listed) and one typed character (a few hundred books). A keystroke draws at
// once the cards as far as the view reaches, the rest in later frames: what is timed
// and printed is what it draws at once. Also prints the share of a shelf redraw spent in
// renderSide, which counts the sidebar groups over the whole library.
//
// usage: node bench/shelf.mjs --binary build-test/shell/pellori [--runs 5]

import { benchOptions, median, withApp } from './lib/app.mjs';
import { generatedBooks, storeLibrary } from './lib/library.mjs';

const BOOKS = 5000;
const ORDERS = ['recent', 'zhuyin', 'stroke', 'added', 'series', 'author'];
const QUERIES = ['', '記'];
const FLOOR = 1.5;

const options = benchOptions({ runs: { type: 'string', default: '5' } });
const runs = Number(options.runs);

// Page side: the measuring tools, kept on window between calls (a redraw of 5,000 cards
// can take many seconds on a loaded machine; one call per pair of timings stays short).
async function prepare() {
  const { loadBooks, renderShelf, renderSide } = await import('/app.js');
  const grid = document.querySelector('#grid');
  const field = document.querySelector('#q');
  const time = (work) => {
    const start = performance.now();
    work();
    void grid.offsetHeight;
    return performance.now() - start;
  };
  // The search field's own path: what typing does.
  const keystroke = (query) => {
    field.value = query;
    field.dispatchEvent(new InputEvent('input', { data: query.slice(-1) || null }));
  };
  // Until the last cards of a drawing are in: a frame that adds none. Each side is timed
  // from a whole grid, so that both take the same grid down.
  const settled = async () => {
    let count;
    do {
      count = grid.children.length;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    } while (grid.children.length !== count);
  };
  let markup = '';
  window.__shelfBench = {
    // Draws once untimed in this order and keeps the markup it draws at once for the floor.
    async setUp(order, query) {
      document.querySelector('#sort').value = order;
      keystroke(query);
      markup = grid.innerHTML;
      const atOnce = grid.querySelectorAll('.card').length;
      await settled();
      return atOnce;
    },
    // One timing of each side; which goes first alternates, so that collecting the
    // other's garbage falls on both alike.
    async pair(query, secondFirst) {
      const redraw = async () => {
        const ms = time(() => keystroke(query));
        await settled();
        return ms;
      };
      const bare = async () => {
        const ms = time(() => (grid.innerHTML = markup));
        keystroke(query);
        await settled();
        return ms;
      };
      if (secondFirst) {
        const b = await bare();
        return [await redraw(), b];
      }
      return [await redraw(), await bare()];
    },
    async sidePair(secondFirst) {
      await settled();
      if (secondFirst) {
        const side = time(renderSide);
        return [time(renderShelf), side];
      }
      return [time(renderShelf), time(renderSide)];
    },
  };
  await loadBooks();
}

await withApp(options.binary, async (app) => {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  await storeLibrary(app, generatedBooks(BOOKS));
  await app.execute(prepare);
  const pairs = async (call, ...args) => {
    const first = [];
    const second = [];
    for (let run = 0; run < runs; run++) {
      const [a, b] = await app.execute((name, list, flip) => window.__shelfBench[name](...list, flip), call, args, run % 2 === 1);
      first.push(a);
      second.push(b);
    }
    return [median(first), median(second)];
  };

  console.log(`${BOOKS} books, median of ${runs} runs each`);
  let worst = 0;
  for (const order of ORDERS) {
    for (const query of QUERIES) {
      const cards = await app.execute((o, q) => window.__shelfBench.setUp(o, q), order, query);
      const [redraw, bare] = await pairs('pair', query);
      const ratio = redraw / bare;
      worst = Math.max(worst, ratio);
      const keystroke = query ? `typed "${query}"` : 'cleared';
      console.log(`${order.padEnd(7)} ${keystroke.padEnd(10)} ${String(cards).padStart(5)} cards at once: renderShelf ${redraw.toFixed(0)} ms, `
        + `innerHTML ${bare.toFixed(0)} ms: ${ratio.toFixed(2)}× (floor ${FLOOR}×)`);
    }
  }
  console.log(`worst: ${worst.toFixed(2)}× (floor ${FLOOR}×)`);

  await app.execute(() => window.__shelfBench.setUp('recent', ''));
  const [shelf, side] = await pairs('sidePair');
  console.log(`renderSide: ${side.toFixed(1)} ms of a ${shelf.toFixed(1)} ms shelf redraw (${((side / shelf) * 100).toFixed(0)}%)`);
});
