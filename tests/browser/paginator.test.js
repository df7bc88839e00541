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
    head: "<style>.opening { break-after: column; } h2 { -webkit-column-break-before: always; page-break-before: always; } .again { break-before: column; }</style>",
    body: `<div class="opening"></div><h2>第二章　歲律</h2>${paragraphs(chineseText(8, 2))}<p class="again">${chineseText(1, 3)[0]}</p>${paragraphs(chineseText(5, 4))}`,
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

test('layout: the gap formula at 1280×732 with the reader settings, and the marginal cells', async () => {
  const book = syntheticBook([{ body: paragraphs(chineseText(4, 5)) }], { dir: 'rtl' });
  const view = mount(1280, 732, { flow: 'paginated', margin: '68px', gap: '8%', 'max-inline-size': '760px', 'max-column-count': '2' });
  try {
    view.paginator.open(book);
    const expected = [
      ['horizontal-tb', 102.4, '486px', 1177.6],
      ['vertical-rl', 0.08 / 0.92 * 596, '544px', 596],
    ];
    for (const [mode, gap, columnWidth, size] of expected) {
      view.paginator.setStyles(styleFor(mode));
      if (!view.docs.size) await view.paginator.goTo({ index: 0 });
      const root = view.docs.get(0).documentElement;
      const style = root.ownerDocument.defaultView.getComputedStyle(root);
      assert.ok(Math.abs(parseFloat(style.columnGap) - gap) < 0.05, `${mode} gap ${style.columnGap}`);
      assert.equal(style.columnWidth, columnWidth, mode);
      assert.ok(Math.abs(view.paginator.size - size) < 0.05, `${mode} page length ${view.paginator.size}`);
      assert.equal(view.paginator.heads.length, 2);
      assert.equal(view.paginator.feet.length, 2);
      const [first, second] = view.paginator.heads.map(head => head.getBoundingClientRect().left);
      assert.ok(first > second, 'the first cell at the right in a right-to-left book');
    }
  } finally {
    view.remove();
    book.destroy();
  }
});

test('the running head is hidden on a section\'s first text page; going to the shown section reloads nothing', async () => {
  const book = syntheticBook([{ body: paragraphs(chineseText(16, 6)) }]);
  const view = mount(800, 600);
  try {
    view.paginator.open(book);
    view.paginator.setStyles(styleFor('vertical-rl'));
    await view.paginator.next();
    const header = view.paginator.heads[0].parentElement.parentElement;
    const footer = view.paginator.feet[0].parentElement.parentElement;
    assert.equal(getComputedStyle(header).visibility, 'hidden');
    await view.paginator.next();
    assert.equal(getComputedStyle(header).visibility, 'visible');
    assert.equal(getComputedStyle(footer).visibility, 'visible');
    await view.paginator.goTo({ index: 0, anchor: 1 });
    assert.equal(view.paginator.page, view.paginator.pages - 2);
    assert.equal(view.last().fraction, 1 - view.last().size);
    assert.equal(book.sections[0].loads, 1, 'loaded once');
    assert.equal(view.docs.size, 1);
    await assert.rejects(() => view.paginator.goTo({ index: 5 }), RangeError);
  } finally {
    view.remove();
    book.destroy();
  }
});

test('a picture larger than the page is limited across the lines and keeps its proportions', async () => {
  const picture = `data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="3000"><rect width="2000" height="3000" fill="red"/></svg>')}`;
  const book = syntheticBook([{ body: `<p>圖前。</p><p><img src="${picture}" alt="圖"/></p><p>圖後。</p>` }]);
  for (const mode of ['horizontal-tb', 'vertical-rl']) {
    const view = mount(900, 620, { margin: '48px' });
    try {
      view.paginator.open(book);
      view.paginator.setStyles(styleFor(mode));
      await view.paginator.goTo({ index: 0 });
      const img = view.docs.get(0).querySelector('img');
      if (!img.complete) await new Promise(resolve => img.addEventListener('load', resolve, { once: true }));
      const box = img.getBoundingClientRect();
      const root = view.docs.get(0).documentElement;
      const limit = mode === 'vertical-rl' ? root.clientWidth - 96 : root.clientHeight - 96;
      const across = mode === 'vertical-rl' ? box.width : box.height;
      assert.ok(across <= limit + 0.5, `${mode}: ${across} within ${limit}`);
      assert.ok(Math.abs(box.height / box.width - 1.5) < 0.02, `${mode}: proportions ${box.width}×${box.height}`);
    } finally {
      view.remove();
    }
  }
  book.destroy();
});

test('a right-to-left document in vertical mode still pages downward from its first page', async () => {
  const book = syntheticBook([{ markup: undefined, body: paragraphs(chineseText(14, 8)) }]);
  const view = mount(700, 560);
  try {
    view.paginator.open(book);
    view.paginator.setStyles(`${styleFor('vertical-rl')} html, body { direction: rtl; }`);
    const pages = await turnThrough(view.paginator, view.events, 'next');
    assert.ok(pages.length > 2, `pages ${pages.length}`);
    assert.equal(pages.map(p => squash(p.range.toString())).join(''), squash(view.docs.get(0).body.textContent));
  } finally {
    view.remove();
    book.destroy();
  }
});
