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

test('work a load listener hands back is finished before the section is laid out; failed work still shows the section', async () => {
  const book = syntheticBook([{ body: '<p>甲。</p>' }, { body: '<p>乙。</p>' }]);
  const view = mount(800, 600);
  let release;
  const held = new Promise(resolve => (release = resolve));
  let announce;
  const announced = new Promise(resolve => (announce = resolve));
  // The first section's pass waits, then lengthens it to many pages; the second's fails.
  view.paginator.addEventListener('load', ({ detail: { doc, index, waitUntil } }) => {
    if (index === 1) {
      waitUntil(Promise.reject(new Error('the pass failed')));
      return;
    }
    waitUntil(held.then(() => {
      for (const text of chineseText(16, 8)) doc.body.append(Object.assign(doc.createElementNS(doc.body.namespaceURI, 'p'), { textContent: text }));
    }));
    announce();
  });
  try {
    view.paginator.open(book);
    view.paginator.setStyles(styleFor('vertical-rl'));
    const shown = view.paginator.goTo({ index: 0 });
    await announced;
    assert.equal(view.events.length, 0, 'nothing is reported while the pass is pending');
    release();
    await shown;
    assert.ok(view.paginator.pages > 4, `the section is paged with the text the pass added (${view.paginator.pages} pages)`);
    assert.equal(view.last().index, 0);
    await view.paginator.goTo({ index: 1 });
    assert.equal(view.last().index, 1, 'a section whose pass failed is shown as it stands');
    assert.equal(squash(view.docs.get(1).body.textContent), '乙。');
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

// The first relocate from now on whose detail passes `accept`.
const relocation = (paginator, accept = () => true) => new Promise(resolve => {
  const listener = ({ detail }) => {
    if (!accept(detail)) return;
    paginator.removeEventListener('relocate', listener);
    resolve(detail);
  };
  paginator.addEventListener('relocate', listener);
});

// Lets the re-layouts that follow a section's first layout (fonts coming in,
// then the body's new size observed) run before the test acts.
async function settledAfterLoad(doc) {
  await doc.fonts.ready;
  for (let frames = 0; frames < 2; frames++) await new Promise(resolve => requestAnimationFrame(resolve));
}

// Shows the book's first section with the test style; gives its document once
// its follow-up re-layouts have run.
async function showFirst(paginator, docs, book, mode) {
  paginator.open(book);
  paginator.setStyles(styleFor(mode));
  await paginator.goTo({ index: 0 });
  const doc = docs.get(0);
  await settledAfterLoad(doc);
  return doc;
}

const lastTextNode = doc => {
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  let last = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.data.trim()) last = node;
  return last;
};

for (const mode of ['vertical-rl', 'horizontal-tb']) {
  test(`scrolled flow, ${mode}: turns a screen at a time to the end, crosses both ways, reports the reader's own scrolling`, async () => {
    const book = syntheticBook([
      { body: `${paragraphs(chineseText(16, 41))}<p id="far">遠方的一句。</p>${paragraphs(chineseText(6, 42))}` },
      { body: paragraphs(chineseText(3, 43)) },
    ]);
    const { paginator, events, docs, ...view } = mount(900, 620, { flow: 'scrolled', margin: '48px', gap: '8%', 'max-inline-size': '760px', animated: '' });
    // The reader scrolls to a paragraph: the position that settles holds it
    // (a re-layout, as when fonts arrive, may settle it instead of the scroll).
    const scrolledTo = id => {
      const target = docs.get(0).getElementById(id);
      const settled = relocation(paginator, d => d.range.intersectsNode(target));
      target.scrollIntoView({ block: 'center', inline: 'center' });
      return settled;
    };
    try {
      paginator.open(book);
      paginator.setStyles(styleFor(mode));
      await paginator.goTo({ index: 0 });
      assert.deepEqual([events.at(-1).reason, events.at(-1).fraction, events.at(-1).size, paginator.heads], ['navigation', 0, undefined, null]);
      const first = events.at(-1).range;
      assert.equal(first.comparePoint(docs.get(0).querySelector('p').firstChild, 0), 0, 'the strip starts at the first line');
      assert.ok(paginator.viewSize > 3 * paginator.size, `a long strip (${paginator.viewSize} for a screen of ${paginator.size})`);

      // Scrolling by the reader right after a navigation that did not move.
      const scrolled = await scrolledTo('far');
      assert.ok(['scroll', 'anchor'].includes(scrolled.reason), scrolled.reason);
      assert.equal(scrolled.fraction, paginator.start / paginator.viewSize);
      assert.ok(scrolled.fraction > 0.3 && scrolled.fraction < 0.9, `fraction ${scrolled.fraction}`);

      await paginator.goTo({ index: 0, anchor: 0 });
      let previous = events.at(-1);
      for (let turns = 0; ; turns++) {
        assert.ok(turns < 50, 'the strip ends');
        const start = paginator.start;
        await paginator.next();
        const detail = events.at(-1);
        if (detail.index !== 0) break;
        assert.equal(detail.reason, null);
        assert.ok(Math.abs(paginator.start - Math.min(start + paginator.size, paginator.viewSize - paginator.size)) <= 1,
          `one screen on from ${start}: ${paginator.start}`);
        assert.equal(detail.fraction, paginator.start / paginator.viewSize);
        assert.ok(detail.range.compareBoundaryPoints(Range.START_TO_START, previous.range) > 0, 'the text moves on');
        previous = detail;
      }
      const last = lastTextNode(docs.get(0));
      assert.ok(previous.range.endContainer === last && previous.range.endOffset === last.length, 'the last screen shows the end');
      assert.deepEqual([events.at(-1).index, events.at(-1).reason, events.at(-1).fraction], [1, 'navigation', 0]);

      await paginator.prev();
      assert.deepEqual([events.at(-1).index, events.at(-1).reason], [0, 'navigation']);
      assert.ok(Math.abs(paginator.end - paginator.viewSize) <= 1, 'back at the end of the previous section');
      // Scrolling by the reader while the navigation's own scroll is still settling.
      await scrolledTo('far');
    } finally {
      view.remove();
      book.destroy();
    }
  });
}

test('switching between the paged and the scrolled flow keeps the text that was on screen', async () => {
  const book = syntheticBook([{ body: paragraphs(chineseText(20, 45)) }]);
  const { paginator, events, docs, ...view } = mount(900, 620, { margin: '48px', gap: '8%', 'max-inline-size': '760px' });
  try {
    paginator.open(book);
    paginator.setStyles(styleFor('vertical-rl'));
    await paginator.goTo({ index: 0, anchor: 0.5 });
    await settledAfterLoad(docs.get(0));
    await paginator.next();
    const { startContainer, startOffset } = events.at(-1).range;
    for (const flow of ['scrolled', 'paginated']) {
      const moved = relocation(paginator);
      paginator.setAttribute('flow', flow);
      const detail = await moved;
      assert.equal(detail.reason, 'anchor', flow);
      assert.equal(detail.range.comparePoint(startContainer, startOffset), 0, `${flow}: the first character shown before is still shown`);
    }
  } finally {
    view.remove();
    book.destroy();
  }
});

// A finger on a section document, with the time stamps the test gives.
function finger(doc) {
  let time = 1000;
  const fire = (type, [x, y], down) => {
    const win = doc.defaultView;
    const touch = doc.createTouch(win, doc.body, 1, x, y, x, y);
    const touches = down ? doc.createTouchList(touch) : doc.createTouchList();
    const event = new win.TouchEvent(type, { touches, targetTouches: touches, changedTouches: doc.createTouchList(touch), bubbles: true, cancelable: true });
    Object.defineProperty(event, 'timeStamp', { value: time });
    doc.body.dispatchEvent(event);
    return event;
  };
  return {
    down: at => fire('touchstart', at, true),
    move: (at, ms) => {
      time += ms;
      return fire('touchmove', at, true);
    },
    up: at => fire('touchend', at, false),
  };
}

// Where the reading direction goes on the screen: up in vertical text, left in
// horizontal text, right in a right-to-left document.
const swipeModes = [
  ['vertical-rl', '', (x, y, d) => [x, y - d]],
  ['horizontal-tb', '', (x, y, d) => [x - d, y]],
  ['horizontal-tb', ' html { direction: rtl; }', (x, y, d) => [x + d, y]],
];

for (const [mode, extra, ahead] of swipeModes) {
  test(`touch, ${mode}${extra ? ' right to left' : ''}: the page follows the finger and snaps to the nearer page or the flicked one, crossing at the end`, async () => {
    const book = syntheticBook([{ body: paragraphs(chineseText(22, 51)) }, { body: paragraphs(chineseText(2, 52)) }]);
    // A fractional page length: snapping must not lose a page to rounding.
    const { paginator, events, docs, ...view } = mount(903, 617.5, { margin: '48px', gap: '8%', 'max-inline-size': '760px', animated: '' });
    try {
      paginator.open(book);
      paginator.setStyles(styleFor(mode) + extra);
      await paginator.goTo({ index: 0 });
      const doc = docs.get(0);
      await settledAfterLoad(doc);
      const { size } = paginator;
      assert.ok(paginator.pages > 6, `pages ${paginator.pages}`);
      // One gesture: the finger moves by `steps` (px along the reading direction,
      // each over `ms`), then lifts; resolves with the settled position.
      const gesture = async (steps, ms = 10) => {
        const hand = finger(doc);
        let at = [450, 300];
        hand.down(at);
        for (const step of steps) {
          at = ahead(...at, step);
          assert.ok(hand.move(at, ms).defaultPrevented, 'the engine does not scroll by itself');
        }
        const settled = relocation(paginator, d => d.reason === 'snap' || d.index !== 0);
        hand.up(at);
        return settled;
      };
      const startOf = page => page * size;

      const dragged = finger(doc);
      dragged.down([450, 300]);
      dragged.move(ahead(450, 300, size * 0.3), 20);
      assert.ok(Math.abs(paginator.start - (startOf(1) + size * 0.3)) <= 2, `the page follows the finger (${paginator.start})`);
      dragged.move(ahead(450, 300, size * 0.3), 20);
      const back = relocation(paginator, d => d.reason === 'snap');
      dragged.up(ahead(450, 300, size * 0.3));
      const cases = [
        [back, 1, 'a short slow drag snaps back'],
        [() => gesture([size * 0.3, size * 0.3, 0], 20), 2, 'past half a page and held: the next page'],
        [() => gesture([20, 20]), 3, 'a flick: the next page'],
        [() => gesture([-20, -20]), 2, 'a flick back'],
        [() => gesture([-size, -size, -size, 0]), 1, 'a long drag back goes one page at most'],
        [() => gesture([-size, 0]), 1, 'nothing before the first page'],
      ];
      for (const [action, page, label] of cases) {
        const detail = await (typeof action === 'function' ? action() : action);
        assert.deepEqual([detail.reason, detail.index, paginator.page], ['snap', 0, page], label);
        assert.ok(Math.abs(paginator.start - startOf(page)) <= 1, `${label}: at a page boundary (${paginator.start})`);
      }

      await paginator.goTo({ index: 0, anchor: 1 });
      const crossing = relocation(paginator, d => d.index === 1);
      await gesture([20, 20]);
      const crossed = await crossing;
      assert.deepEqual([crossed.reason, crossed.fraction, paginator.page], ['navigation', 0, 1], 'a flick at the last page shows the next section');
    } finally {
      view.remove();
      book.destroy();
    }
  });
}

test('touch: a pinch holds swiping back only until its fingers lift; a finger lifted during a turn still snaps', async () => {
  const book = syntheticBook([{ body: paragraphs(chineseText(22, 53)) }]);
  // Without the animation a turn holds the lock for a while after its jump.
  const { paginator, docs, ...view } = mount(903, 617.5, { margin: '48px', gap: '8%', 'max-inline-size': '760px' });
  const viewport = { scale: 1 };
  Object.defineProperty(window, 'visualViewport', { configurable: true, get: () => viewport });
  try {
    const doc = await showFirst(paginator, docs, book, 'vertical-rl');
    const { size } = paginator;
    const snap = () => relocation(paginator, d => d.reason === 'snap');

    const snapped = snap();
    const turning = paginator.next();
    const late = finger(doc);
    late.down([450, 300]);
    late.move([450, 300 - size * 0.3], 20);
    late.move([450, 300 - size * 0.3], 20);
    late.up([450, 300 - size * 0.3]);
    await turning;
    await snapped;
    assert.equal(paginator.page, 2, 'the turn\'s page');
    assert.ok(Math.abs(paginator.start - 2 * size) <= 1, `at a page boundary (${paginator.start})`);

    const pinch = finger(doc);
    pinch.down([450, 300]);
    viewport.scale = 2;
    assert.equal(pinch.move([450, 200], 10).defaultPrevented, false, 'a zoomed page is left to the engine');
    viewport.scale = 1;
    const pinchEnded = snap();
    pinch.up([450, 200]);
    await pinchEnded;
    const swipe = finger(doc);
    swipe.down([450, 300]);
    assert.ok(swipe.move([450, 300 - size * 0.3], 20).defaultPrevented, 'the next gesture drags the page again');
    assert.ok(Math.abs(paginator.start - size * 2.3) <= 2, `the page follows the finger (${paginator.start})`);
    swipe.move([450, 300 - size * 0.3], 20);
    const swiped = snap();
    swipe.up([450, 300 - size * 0.3]);
    assert.equal((await swiped).reason, 'snap');
    assert.equal(paginator.page, 2, 'a short slow drag snaps back');
  } finally {
    delete window.visualViewport;
    view.remove();
    book.destroy();
  }
});

test('bare paragraphs are spared measuring every glyph, and their lines stay exactly where they were', async () => {
  // A heading and a raised note mark keep the glyph rule: under the ordinary
  // rule a raised mark can widen its line.
  const marked = `${chineseText(1, 62)[0]}<sup>1</sup>${chineseText(1, 63)[0]}`;
  const book = syntheticBook([{ body: `<h2>第一章　歲律</h2>${paragraphs(chineseText(5, 61))}<p>${marked}</p>${paragraphs(chineseText(5, 64))}` }]);
  const { paginator, docs, ...view } = mount(900, 620, { margin: '48px', gap: '8%', 'max-inline-size': '760px' });
  try {
    const doc = await showFirst(paginator, docs, book, 'vertical-rl');
    const rule = selector => doc.defaultView.getComputedStyle(doc.querySelector(selector)).getPropertyValue('-webkit-line-box-contain');
    assert.deepEqual([rule('h2'), rule('p:has(sup)'), rule('p')], ['block glyphs replaced', 'block glyphs replaced', 'block inline replaced']);
    const lines = () => {
      const range = doc.createRange();
      range.selectNodeContents(doc.body);
      return [...range.getClientRects()].map(({ left, top, right, bottom }) => [left, top, right, bottom]);
    };
    const spared = lines();
    doc.adoptedStyleSheets = [];
    assert.equal(rule('p'), 'block glyphs replaced');
    assert.deepEqual(lines(), spared, 'every glyph measured: the same lines');
  } finally {
    view.remove();
    book.destroy();
  }
});

test('selection and focus: a drag-selection past the page turns it, keyboard selection and focus bring their text onto the page', async () => {
  const texts = chineseText(26, 61);
  texts.splice(20, 0, '<a id="link" href="#p2">連結</a>');
  const book = syntheticBook([{ body: texts.map((text, i) => `<p id="p${i}">${text}</p>`).join('\n') }]);
  const { paginator, events, docs, ...view } = mount(800, 600, { margin: '48px', gap: '8%', 'max-inline-size': '760px', animated: '' });
  try {
    paginator.open(book);
    paginator.setStyles(styleFor('vertical-rl'));
    await paginator.goTo({ index: 0, anchor: 0.5 });
    const doc = docs.get(0);
    await settledAfterLoad(doc);
    const win = doc.defaultView;
    const selection = doc.getSelection();
    const textOf = id => doc.getElementById(id).firstChild;
    const visible = () => events.at(-1).range;
    const onPage = (node, offset) => visible().comparePoint(node, offset) === 0;
    const aligned = () => Math.abs(paginator.start - paginator.page * paginator.size) <= 1;
    assert.ok(paginator.pages > 8, `pages ${paginator.pages}`);

    // With the pointer: the check runs once the selection has rested.
    const drag = async (anchorNode, anchorOffset, focusNode, focusOffset) => {
      const page = paginator.page;
      doc.body.dispatchEvent(new win.PointerEvent('pointerdown', { bubbles: true }));
      const turned = relocation(paginator);
      selection.setBaseAndExtent(anchorNode, anchorOffset, focusNode, focusOffset);
      const detail = await turned;
      doc.body.dispatchEvent(new win.PointerEvent('pointerup', { bubbles: true }));
      return [detail.reason, paginator.page - page];
    };
    const { startContainer: top, startOffset: topOffset, endContainer: bottom, endOffset: bottomOffset } = visible();
    assert.deepEqual(await drag(top, topOffset, textOf('p25'), 3), ['page', 1], 'selected past the end of the page: one page on');
    const { endContainer, endOffset } = visible();
    assert.deepEqual(await drag(endContainer, endOffset - 1, textOf('p1'), 3), ['page', -1], 'selected backward past its start: one page back');
    assert.ok(onPage(top, topOffset) && onPage(bottom, bottomOffset - 1));

    // With the keyboard: the view goes to the moving end at once.
    const keyboard = async (anchorNode, anchorOffset, focusNode, focusOffset) => {
      doc.body.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Shift', bubbles: true }));
      const moved = relocation(paginator);
      selection.setBaseAndExtent(anchorNode, anchorOffset, focusNode, focusOffset);
      const detail = await moved;
      doc.body.dispatchEvent(new win.KeyboardEvent('keyup', { key: 'Shift', bubbles: true }));
      return detail.reason;
    };
    assert.equal(await keyboard(top, topOffset, textOf('p24'), 5), 'anchor');
    assert.ok(onPage(textOf('p24'), 5) && aligned(), 'forward: the end of the selection is on the page');
    assert.equal(await keyboard(textOf('p24'), 5, textOf('p0'), 7), 'anchor');
    assert.ok(onPage(textOf('p0'), 7) && aligned(), 'backward: the start of the selection is on the page');
    selection.removeAllRanges();

    const link = doc.getElementById('link');
    const focused = relocation(paginator);
    link.focus();
    assert.equal((await focused).reason, 'anchor');
    assert.ok(visible().intersectsNode(link) && aligned(), 'the focused link is on the page, at a page boundary');
  } finally {
    view.remove();
    book.destroy();
  }
});

// A built-in face as a web font of the book's, its glyphs half as large again
// as the fallback's, with text made of the characters it holds.
async function largeWebFont() {
  const css = await (await fetch('/fonts/fonts.css')).text();
  const faces = [...css.matchAll(/font-family: "Pellori Kai";[^}]*?src: url\("([^"]+)"\)[^}]*?unicode-range: ([^;]+);/g)];
  const ideographs = range => range.split(',').flatMap(part => {
    const [from, to = from] = part.trim().slice(2).split('-').map(hex => parseInt(hex, 16));
    return from >= 0x4e00 && to <= 0x9fff ? Array.from({ length: to - from + 1 }, (_, i) => String.fromCodePoint(from + i)) : [];
  });
  const [, file, range] = faces.find(([, , range]) => ideographs(range).length >= 40);
  const bytes = await (await fetch(`/fonts/${file}`)).arrayBuffer();
  const url = URL.createObjectURL(new Blob([bytes], { type: 'font/woff2' }));
  const chars = ideographs(range);
  const text = (count, seed) => chineseText(count, seed).map(line => line.replace(/[^，。、；：「」！？]/gu, (_, i) => chars[(i * 7 + seed) % chars.length]));
  return { url, text, face: `@font-face { font-family: Late; src: url("${url}"); size-adjust: 150%; }` };
}

test('a web font arriving after the first layout: pages re-counted, the anchor kept on the page, every character still reached', async () => {
  const font = await largeWebFont();
  const body = `${paragraphs(font.text(8, 71))}<p>中<span id="mark">${font.text(1, 72)[0]}</span></p>${paragraphs(font.text(8, 73))}`;
  const cases = [
    ['declared by the book, loading during the first layout', { body, head: `<style>${font.face}</style>` }, () => {}],
    ['declared after the first layout', { body }, doc => doc.head.append(Object.assign(doc.createElement('style'), { textContent: font.face }))],
  ];
  try {
    for (const [label, section, afterLayout] of cases) {
      const book = syntheticBook([section]);
      const { paginator, events, docs, ...view } = mount(900, 620, { margin: '48px', gap: '8%', 'max-inline-size': '760px' });
      try {
        paginator.open(book);
        paginator.setStyles(`${styleFor('vertical-rl')} html { font-family: Late, serif; }`);
        await paginator.goTo({ index: 0, anchor: doc => doc.getElementById('mark') });
        const doc = docs.get(0);
        const mark = doc.getElementById('mark');
        const lateLoaded = () => [...doc.fonts].some(face => face.family.replace(/"/g, '') === 'Late' && face.status === 'loaded');
        assert.ok(!lateLoaded(), `${label}: laid out before the font arrived`);
        assert.ok(events.at(-1).range.intersectsNode(mark), `${label}: the anchor on the page at first`);
        const fallbackPages = paginator.pages;
        const relaid = relocation(paginator, () => paginator.pages > fallbackPages);
        afterLayout(doc);
        const detail = await relaid;
        assert.ok(lateLoaded(), `${label}: the font is in`);
        assert.equal(detail.reason, 'anchor', label);
        assert.ok(detail.range.intersectsNode(mark), `${label}: the anchor is still on the page`);
        await paginator.goTo({ index: 0 });
        const pages = [events.at(-1), ...await turnThrough(paginator, events, 'next')];
        assert.equal(pages.length, paginator.pages - 2, `${label}: one position per text page`);
        assert.equal(pages.map(p => squash(p.range.toString())).join(''), squash(doc.body.textContent), `${label}: every character once`);
      } finally {
        view.remove();
        book.destroy();
      }
    }
  } finally {
    URL.revokeObjectURL(font.url);
  }
});

test('live restyles lay out the text from the reading position only and report no move; a full restyle, or a pause, pages the whole section there', async () => {
  const book = syntheticBook([{ body: paragraphs(chineseText(150, 48)) }]);
  const { paginator, events, docs, ...view } = mount(900, 620, { margin: '48px', gap: '8%', 'max-inline-size': '760px' });
  const styleAt = px => `${styleFor('vertical-rl')} html { font-size: ${px}px; }`;
  try {
    paginator.open(book);
    paginator.setStyles(styleAt(20));
    await paginator.goTo({ index: 0, anchor: 0.4 });
    const doc = docs.get(0);
    await settledAfterLoad(doc);
    await paginator.next();
    const { startContainer, startOffset } = events.at(-1).range;
    const paragraph = doc.querySelectorAll('p')[3];
    paragraph.style.setProperty('display', 'block');
    const shown = () => {
      const range = doc.createRange();
      range.setStart(startContainer, startOffset);
      range.setEnd(startContainer, startOffset + 1);
      const { top } = range.getBoundingClientRect();
      return top >= (paginator.page - 1) * paginator.size && top < paginator.page * paginator.size;
    };
    const wholePages = {};
    for (const px of [24, 28]) {
      paginator.setStyles(styleAt(px));
      await settledAfterLoad(doc);
      wholePages[px] = paginator.pages;
    }

    const reported = events.length;
    paginator.setStyles(styleAt(24), { live: true });
    paginator.setStyles(styleAt(28), { live: true });
    assert.equal(events.length, reported, 'live restyles report no move');
    assert.ok(shown(), 'the text at the reading position is on screen in the new size');
    assert.equal(doc.defaultView.getComputedStyle(startContainer.parentElement).fontSize, '28px');
    assert.ok(paginator.pages < wholePages[28] / 2, `only the text from the reading position is laid out (${paginator.pages} of ${wholePages[28]} pages)`);

    paginator.setStyles(styleAt(24));
    assert.equal(events.length, reported + 1, 'the full restyle reports one move');
    assert.equal(events.at(-1).reason, 'anchor');
    assert.equal(events.at(-1).range.comparePoint(startContainer, startOffset), 0, 'at the text shown before the restyles');
    assert.equal(paginator.pages, wholePages[24]);
    assert.equal(paragraph.style.getPropertyValue('display'), 'block', 'a display of the book\'s own is given back');
    assert.equal([...doc.querySelectorAll('p')].filter(p => p.style.display === 'none').length, 0);

    const settled = relocation(paginator);
    paginator.setStyles(styleAt(28), { live: true });
    const detail = await settled;
    assert.equal(detail.range.comparePoint(startContainer, startOffset), 0, 'a pause of the live restyles settles at the same text');
    assert.equal(paginator.pages, wholePages[28]);
  } finally {
    view.remove();
    book.destroy();
  }
});
