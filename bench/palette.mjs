// Times the quick-find palette on a library of 5,000 books: a keystroke in its field
// (palRender ranking every book, ordering and drawing at most 12 results) against one
// plain substring pass over the same books' searchable fields (floor: at most 3×).
//
// The page clock reads whole milliseconds and a keystroke takes only a few, so each
// timing covers a batch of keystrokes: a row types its query over the one before it
// and takes it back again (as typing a character and deleting it does), `--batch`
// times over, each keystroke drawn from the state the one before left. The floor is
// the same batch of substring passes, one per keystroke, over the query each one
// leaves in the field. Which side is timed first alternates from run to run.
//
// The palette brings the highlight into sight at the next frame, so palRender itself
// lays nothing out. For the whole of what a keystroke costs, the last column times the
// same batch with the palette laid out after every keystroke, as the frame drawn after
// it would: that adds the engine's own work for the moved caret (it goes through the
// shelf's off-screen covers) and the layout of the results drawn.
//
// usage: node bench/palette.mjs --binary build-test/shell/pellori [--runs 11] [--batch 20]

import { benchOptions, median, withApp } from './lib/app.mjs';
import { generatedBooks, storeLibrary } from './lib/library.mjs';

const BOOKS = 5000;
const FLOOR = 3;

const options = benchOptions({ runs: { type: 'string', default: '11' }, batch: { type: 'string', default: '20' } });
const library = generatedBooks(BOOKS);
const title = library[17].title;
// Typing a title one character at a time, then an author, a tag, a publisher, and
// something no book has; the empty field lists the most recent books. An arrow key
// (and back) moves the highlight among the results of the query in the field.
const QUERIES = [
  ['empty field', ''],
  ...[...title].map((_, i) => [`title, ${i + 1} of ${title.length} typed`, title.slice(0, i + 1)]),
  ['author', library[3].author],
  ['tag', '武俠'],
  ['ArrowDown and back', null],
  ['publisher', '聯經'],
  ['no match', '沒有這本'],
];

await withApp(options.binary, async (app) => {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  await storeLibrary(app, library);
  // The page keeps what the runs share; each run is a call of its own, so that no one
  // call runs into the driver's time limit.
  await app.execute(async (queries, batch) => {
    const { loadBooks, openPalette } = await import('/app.js');
    const { allBooks } = await import('/db.js');
    await loadBooks();
    const books = await allBooks();
    const field = document.querySelector('#palQ');
    const list = document.querySelector('#palList');
    openPalette();
    const type = (query) => {
      field.value = query;
      field.dispatchEvent(new InputEvent('input', { data: query.slice(-1) || null }));
    };
    const press = (key) => field.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    // The least any search must do: look at every book's fields once.
    const substringPass = (query) => {
      const found = [];
      for (const b of books) {
        const text = [b.title, b.author, b.series, ...(b.tags ?? []), b.translator, b.publisher].join('\n');
        if (text.toLowerCase().includes(query)) found.push(b);
      }
      return found;
    };
    const time = (work) => {
      const start = performance.now();
      for (let i = 0; i < batch; i++) work();
      return performance.now() - start;
    };
    // Each row: its keystroke and the one taking it back, and the queries they leave.
    const steps = queries.map(([label, query], i) => {
      const before = queries.slice(0, i).reverse().find(([, q]) => q !== null)?.[1] ?? queries.at(-1)[1];
      if (query === null) {
        return { there: () => press('ArrowDown'), back: () => press('ArrowUp'), left: [before, before] };
      }
      return { there: () => type(query), back: () => type(before), left: [query, before], before };
    });
    window.paletteRun = (run) => steps.map((step) => {
      if (step.before !== undefined) type(step.before);
      const row = {};
      const palette = () => time(() => {
        step.there();
        step.back();
      });
      const pass = () => time(() => step.left.forEach(substringPass));
      if (run % 2) row.pass = pass();
      row.palette = palette();
      if (!(run % 2)) row.pass = pass();
      row.laidOut = time(() => {
        step.there();
        list.getBoundingClientRect();
        step.back();
        list.getBoundingClientRect();
      });
      step.there();
      row.matches = substringPass(step.left[0]).length;
      row.shown = document.querySelectorAll('#palList .pal-item').length;
      return row;
    });
  }, QUERIES, Number(options.batch));

  const rows = QUERIES.map(([label, query]) => ({ label, query, palette: [], pass: [], laidOut: [] }));
  for (let run = 0; run < Number(options.runs); run++) {
    const measured = await app.execute((run) => window.paletteRun(run), run);
    measured.forEach(({ palette, pass, laidOut, matches, shown }, i) => {
      Object.assign(rows[i], { matches, shown });
      rows[i].palette.push(palette);
      rows[i].pass.push(pass);
      rows[i].laidOut.push(laidOut);
    });
  }

  const perKey = 2 * Number(options.batch);
  console.log(`${BOOKS} books, median of ${options.runs} runs, each a batch of ${perKey} keystrokes; times per keystroke`);
  let worst = 0;
  for (const { label, query, matches, shown, palette, pass, laidOut } of rows) {
    const ratio = median(palette) / median(pass);
    worst = Math.max(worst, ratio);
    console.log(`${(query === null ? label : `${label} "${query}"`).padEnd(32)} ${String(matches).padStart(5)} match, ${String(shown).padStart(2)} shown: `
      + `palRender ${(median(palette) / perKey).toFixed(2)} ms, substring pass ${(median(pass) / perKey).toFixed(2)} ms: ${ratio.toFixed(2)}× (floor ${FLOOR}×); `
      + `laid out ${(median(laidOut) / perKey).toFixed(2)} ms: ${(median(laidOut) / median(pass)).toFixed(2)}×`);
  }
  console.log(`worst: ${worst.toFixed(2)}× (floor ${FLOOR}×)`);
});
