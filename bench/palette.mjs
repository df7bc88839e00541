// Times the quick-find palette on a library of 5,000 books: one keystroke in its field
// (palRender ranking every book, ordering and drawing at most 12 results) against one
// plain substring pass over the same books' searchable fields (floor: at most 3×). Each
// run types a sequence of queries and an arrow key, each timed from the state the one
// before left, as typing does.
//
// usage: node bench/palette.mjs --binary build-test/shell/pellori

import { benchOptions, median, withApp } from './lib/app.mjs';
import { generatedBooks, storeLibrary } from './lib/library.mjs';

const BOOKS = 5000;
const RUNS = 15;
const FLOOR = 3;

const library = generatedBooks(BOOKS);
const title = library[17].title;
// Typing a title one character at a time, then an author, a tag, a publisher, and
// something no book has; the empty field lists the most recent books. An arrow key
// redraws the results of the query in the field.
const QUERIES = [
  ['empty field', ''],
  ...[...title].map((_, i) => [`title, ${i + 1} of ${title.length} typed`, title.slice(0, i + 1)]),
  ['author', library[3].author],
  ['tag', '武俠'],
  ['ArrowDown after it', null],
  ['publisher', '聯經'],
  ['no match', '沒有這本'],
];

await withApp(benchOptions().binary, async (app) => {
  await app.session.command('POST', '/timeouts', { script: 600000 });
  await storeLibrary(app, library);
  const rows = await app.execute(async (queries, runs) => {
    const { loadBooks, openPalette } = await import('/app.js');
    const { allBooks } = await import('/db.js');
    await loadBooks();
    const books = await allBooks();
    const field = document.querySelector('#palQ');
    openPalette();
    const keystroke = (query) => {
      if (query === null) {
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }));
        return;
      }
      field.value = query;
      field.dispatchEvent(new InputEvent('input', { data: query.slice(-1) || null }));
    };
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
      work();
      return performance.now() - start;
    };
    const results = queries.map(([label, query]) => ({ label, query, palette: [], pass: [] }));
    for (let run = 0; run < runs; run++) {
      let typed = '';
      for (const row of results) {
        typed = row.query ?? typed;
        if (run % 2) row.pass.push(time(() => (row.matches = substringPass(typed).length)));
        row.palette.push(time(() => keystroke(row.query)));
        if (!(run % 2)) row.pass.push(time(() => (row.matches = substringPass(typed).length)));
        row.shown = document.querySelectorAll('#palList .pal-item').length;
      }
    }
    document.querySelector('#palette').close();
    return results;
  }, QUERIES, RUNS);

  console.log(`${BOOKS} books, median of ${RUNS} runs each`);
  let worst = 0;
  for (const { label, query, matches, shown, palette, pass } of rows) {
    const ratio = median(palette) / median(pass);
    worst = Math.max(worst, ratio);
    console.log(`${(query === null ? label : `${label} "${query}"`).padEnd(32)} ${String(matches).padStart(5)} match, ${String(shown).padStart(2)} shown: `
      + `palRender ${median(palette).toFixed(2)} ms, substring pass ${median(pass).toFixed(2)} ms: ${ratio.toFixed(2)}× (floor ${FLOOR}×)`);
  }
  console.log(`worst: ${worst.toFixed(2)}× (floor ${FLOOR}×)`);
});
