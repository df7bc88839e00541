import { test, assert } from './lib/harness.js';
import { transformStylesheet } from '/engine/paginator.js';
import { chineseText, mountFixed, paragraphs, syntheticBook } from '/tests/fixtures/synthetic-book.js';

const styleFor = mode => `
html { writing-mode: ${mode}; font-family: "Noto Serif CJK TC", serif; font-size: 20px; line-height: 1.8; }
p { margin: 0; text-indent: 2em; }
h2 { font-size: 1.4em; margin: 0 0 1em; }`;

// Three sections: ordinary prose, a chapter opening on a forced page break
// with a second forced break inside, and a section shorter than one page.
const coverageBook = () => syntheticBook([
  { body: paragraphs(chineseText(14, 1)) },
  {
    head: '<style>h2 { page-break-before: always; } .again { break-before: column; }</style>',
    body: `<h2>第二章　歲律</h2>${paragraphs(chineseText(8, 2))}<p class="again">${chineseText(1, 3)[0]}</p>${paragraphs(chineseText(5, 4))}`,
  },
  { body: '<p>終。</p>' },
]);

function mount(width, height, attributes = {}) {
  const { host, element: paginator, events, docs } = mountFixed('pellori-paginator', width, height);
  for (const [name, value] of Object.entries(attributes)) paginator.setAttribute(name, value);
  return {
    host, paginator, events, docs,
    last: () => events.at(-1),
    remove() {
      paginator.destroy();
      host.remove();
    },
  };
}

const squash = text => text.replace(/\s+/g, '');

// Every rectangle of the visible range lies on the page shown: nothing cut at
// an edge of the page, along the page axis or across it.
function assertOnPage(paginator, detail, doc, label) {
  const vertical = doc.defaultView.getComputedStyle(doc.body).writingMode.startsWith('vertical');
  const { size, page } = paginator;
  const across = vertical ? doc.documentElement.clientWidth : doc.documentElement.clientHeight;
  for (const rect of detail.range.getClientRects()) {
    if (!rect.width || !rect.height) continue; // a line-end marker shows nothing
    const [from, to] = vertical ? [rect.top, rect.bottom] : [rect.left, rect.right];
    const [lo, hi] = vertical ? [rect.left, rect.right] : [rect.top, rect.bottom];
    assert.ok(from >= (page - 1) * size - 0.5 && to <= page * size + 0.5,
      `${label}: a box [${from}, ${to}] leaves page ${page} of length ${size}`);
    assert.ok(lo >= -0.5 && hi <= across + 0.5, `${label}: a box [${lo}, ${hi}] is cut across the page (${across})`);
  }
}

// Turns until nothing moves; gives the settled position after every turn.
async function turnThrough(paginator, events, direction, check = () => {}) {
  const seen = [];
  for (let turns = 0; turns < 400; turns++) {
    const before = events.length;
    await paginator[direction]();
    if (events.length === before) return seen;
    seen.push(events.at(-1));
    check(events.at(-1));
  }
  throw new Error('the turns never reached the end');
}

for (const mode of ['vertical-rl', 'horizontal-tb']) {
  for (const [width, height] of [[900, 620], [640, 900]]) {
    test(`coverage: ${mode} at ${width}×${height}, every character once, no blank or cut page, and back`, async () => {
      const book = coverageBook();
      const view = mount(width, height, { margin: '48px', gap: '8%', 'max-inline-size': '760px' });
      try {
        view.paginator.open(book);
        view.paginator.setStyles(styleFor(mode));
        const onPage = detail => assertOnPage(view.paginator, detail, view.docs.get(detail.index), `section ${detail.index} page ${view.paginator.page}`);
        const forward = await turnThrough(view.paginator, view.events, 'next', onPage);
        const bySection = new Map();
        let previous = null;
        for (const detail of forward) {
          assert.ok(['page', 'navigation', 'anchor'].includes(detail.reason), `reason ${detail.reason}`);
          const text = squash(detail.range.toString());
          assert.ok(text.length > 0, `a blank page inside section ${detail.index} at fraction ${detail.fraction}`);
          bySection.set(detail.index, (bySection.get(detail.index) ?? '') + text);
          if (previous?.index === detail.index) assert.ok(detail.fraction > previous.fraction, 'fractions grow');
          else assert.equal(detail.fraction, 0, 'a section starts on its first text page');
          previous = detail;
        }
        assert.deepEqual([...bySection.keys()], [0, 1, 2]);
        for (const [index, text] of bySection) {
          const doc = book.sections[index];
          assert.equal(text, squash(view.docs.get(index).body.textContent), `section ${index} read once, in order`);
          assert.equal(doc.loads, 1, `section ${index} loaded once`);
        }
        assert.equal(forward.at(-1).fraction, 0, 'the short last section is one page');
        assert.equal(forward.at(-1).size, 1);
        const pagesOf1 = forward.filter(d => d.index === 1).length;
        assert.ok(pagesOf1 >= 3, `section 1 has its pages (${pagesOf1})`);

        const backward = await turnThrough(view.paginator, view.events, 'prev', onPage);
        assert.equal(backward.length, forward.length - 1, 'as many pages back as forward');
        assert.deepEqual(backward.map(d => [d.index, d.fraction]), forward.slice(0, -1).reverse().map(d => [d.index, d.fraction]));
        assert.equal(view.paginator.page, 1);
        assert.equal(book.sections[0].unloads, 1, 'the sections left behind were unloaded');
      } finally {
        view.remove();
        book.destroy();
      }
    });
  }
}

test('style sheets: prefixes, viewport units and page breaks rewritten for columns', () => {
  const cases = [
    ['p { -epub-writing-mode: vertical-rl; }', 'p { writing-mode: vertical-rl; }'],
    ['img { width: 12vw; height: 50vh }', 'img { width: 153.6px; height: 410px }'],
    ['h1 { page-break-before: always; }', 'h1 { -webkit-column-break-before: always; }'],
    ['div { break-inside: avoid-page; break-after: page }', 'div { break-inside: avoid-column; break-after: column }'],
    ['a{PAGE-BREAK-AFTER :auto}', 'a{-webkit-column-break-AFTER:auto}'],
  ];
  for (const [input, output] of cases) assert.equal(transformStylesheet(input, 1280, 820), output, input);
});
