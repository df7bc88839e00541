import { test, assert } from './lib/harness.js';
import { isOpenableLink, languageInfo } from '/engine/view.js';
import { chineseText, mountFixed, paragraphs, syntheticBook } from '/tests/fixtures/synthetic-book.js';

const STYLE = (mode, size = 20) => `html { writing-mode: ${mode}; font-family: "Noto Serif CJK TC", serif; font-size: ${size}px; line-height: 1.8; }
p { margin: 0; text-indent: 2em; }`;

// A three-chapter book with a contents list: chapter 2 has two headings close
// together and an entry whose fragment is missing.
function chapterBook(extra = {}, sections = null) {
  return syntheticBook(sections ?? [
    { id: 'c1', body: `<h2 id="h1">一</h2>${paragraphs(chineseText(24, 11))}` },
    { id: 'c2', body: `<h2 id="h2">二</h2><p>短。</p><h3 id="h2b">二之二</h3>${paragraphs(chineseText(10, 12))}<h3 id="h2c">二之三</h3>${paragraphs(chineseText(6, 13))}` },
    { id: 'c3', body: paragraphs(chineseText(6, 14)) },
  ], {
    toc: [
      { label: '一', href: 'c1#h1' },
      { label: '二', href: 'c2#h2', subitems: [{ label: '二之二', href: 'c2#h2b' }, { label: '遺失', href: 'c2#gone' }, { label: '二之三', href: 'c2#h2c' }] },
    ],
    ...extra,
  });
}

async function mountView(book, { width = 900, height = 620, mode = 'vertical-rl' } = {}) {
  const { host, element: view, events: locations, docs } = mountFixed('pellori-view', width, height);
  await view.open(book);
  view.renderer.setAttribute('gap', '8%');
  view.renderer.setStyles(STYLE(mode));
  return {
    host, view, locations, docs,
    // Waits for the next relocate caused by `action`.
    async after(action) {
      const before = locations.length;
      const settled = new Promise(resolve => view.addEventListener('relocate', resolve, { once: true }));
      await action();
      if (locations.length === before) await settled;
      return locations.at(-1);
    },
    remove() {
      view.close();
      host.remove();
      book.destroy();
    },
  };
}

const contains = (range, position) => range.comparePoint(position.startContainer, position.startOffset) === 0;

test('a position saved as a CFI comes back on the page after resizing, a font change and reopening', async () => {
  let mounted = await mountView(chapterBook());
  let saved;
  try {
    await mounted.view.init({ showTextStart: true });
    for (let i = 0; i < 3; i++) await mounted.view.next();
    saved = mounted.view.lastLocation;
    assert.match(saved.cfi, /^epubcfi\(\/6\/2!\/4/, 'an index CFI of section 0');
    const anchor = mounted.view.resolveCFI(saved.cfi);
    assert.equal(anchor.index, 0);
    const start = anchor.anchor(mounted.docs.get(0));
    assert.ok(contains(saved.range, start), 'the CFI resolves to the visible range');

    const resized = await mounted.after(() => { mounted.host.style.width = '700px'; });
    assert.ok(contains(resized.range, start), 'after a resize the anchor is on the page');
    const bigger = await mounted.after(() => mounted.view.renderer.setStyles(STYLE('vertical-rl', 26)));
    assert.ok(contains(bigger.range, start), 'after a font change the anchor is on the page');
    const turned = await mounted.after(() => mounted.view.next());
    assert.ok(!contains(turned.range, start), 'and a turn moves on');
  } finally {
    mounted.remove();
  }
  mounted = await mountView(chapterBook(), { width: 640, height: 900, mode: 'horizontal-tb' });
  try {
    await mounted.view.init({ lastLocation: saved.cfi });
    const start = mounted.view.resolveCFI(saved.cfi).anchor(mounted.docs.get(0));
    assert.ok(contains(mounted.view.lastLocation.range, start), 'reopened in another mode and size');
  } finally {
    mounted.remove();
  }
});

test('location records: fractions, contents entries with close headings and a missing fragment', async () => {
  const book = chapterBook();
  const [one, two, three] = book.sections.map(section => section.size);
  const mounted = await mountView(book, { width: 900, height: 620 });
  try {
    await mounted.view.init({ lastLocation: 1 });
    const first = mounted.view.lastLocation;
    assert.equal(first.tocItem.label, '二之二', 'two headings on one page: the later counts');
    assert.equal(first.section.current, 1);
    assert.ok(first.fraction > one / (one + two + three) && first.fraction < (one + two) / (one + two + three), `fraction ${first.fraction}`);
    assert.deepEqual(Object.keys(first).sort(), ['cfi', 'fraction', 'location', 'pageItem', 'range', 'section', 'time', 'tocItem']);
    assert.equal(first.pageItem, null);
    const labels = new Set([first.tocItem.label]);
    while (mounted.view.lastLocation.section.current === 1) {
      const before = mounted.locations.length;
      await mounted.view.next();
      if (mounted.locations.length === before) break;
      labels.add(mounted.view.lastLocation.tocItem?.label);
    }
    assert.ok(labels.has('二之三'), `the entry after the missing one is found (${[...labels]})`);
    assert.equal(mounted.view.lastLocation.section.current, 2);
    assert.equal(mounted.view.lastLocation.tocItem.label, '二之三', 'a section without entries takes the last entry before it');
    await mounted.view.goToFraction(1);
    assert.equal(mounted.view.lastLocation.fraction, 1, 'exactly 1 on the last page');
    assert.equal(mounted.view.lastLocation.cfi.startsWith('epubcfi(/6/6!'), true);
  } finally {
    mounted.remove();
  }
});

test('first position: fallbacks to the section start and the text start, and failure when nothing shows', async () => {
  const book = chapterBook({ landmarks: [{ href: 'c1' }, { type: ['toc'], href: 'c1' }, { type: ['bodymatter'], href: 'c2' }] });
  const mounted = await mountView(book);
  try {
    await mounted.view.init({ lastLocation: 'epubcfi(/6/4!/4/400/1:0)' });
    assert.equal(mounted.view.lastLocation.section.current, 1, 'a path that does not fit: its section start');
    assert.equal(mounted.view.lastLocation.location.current, Math.floor(book.sections[0].size / 1500));
  } finally {
    mounted.remove();
  }
  const again = await mountView(chapterBook({ landmarks: [{ href: 'c1' }, { type: ['bodymatter'], href: 'c3' }] }));
  try {
    await again.view.init({ lastLocation: 'epubcfi(/6/40!/4/2/1:0)' });
    assert.equal(again.view.lastLocation.section.current, 2, 'no such section: the bodymatter landmark');
  } finally {
    again.remove();
  }
  const broken = await mountView(chapterBook({}, [{ body: '<p>壞</p>', fail: true }, { body: '<p>壞</p>', fail: true }]));
  try {
    await assert.rejects(() => broken.view.init({ showTextStart: true }));
    assert.equal(broken.view.lastLocation, null);
  } finally {
    broken.remove();
  }
});

test('turning left and right follows the book direction; a failing section leaves the reader in place', async () => {
  const book = chapterBook({ dir: 'rtl' }, [
    { id: 'c1', body: paragraphs(chineseText(12, 21)) },
    { id: 'c2', body: '<p>壞</p>', fail: true },
    { id: 'c3', body: paragraphs(chineseText(3, 22)) },
  ]);
  const mounted = await mountView(book);
  try {
    await mounted.view.init({});
    const start = mounted.view.lastLocation;
    await mounted.view.goLeft();
    assert.ok(mounted.view.lastLocation.fraction > start.fraction, 'left is forward in a right-to-left book');
    await mounted.view.goRight();
    assert.equal(mounted.view.lastLocation.fraction, start.fraction);
    const last = mounted.view.renderer.pages - 2;
    await mounted.view.renderer.goTo({ index: 0, anchor: 1 });
    assert.equal(mounted.view.renderer.page, last);
    await assert.rejects(() => mounted.view.next(), /damaged/);
    assert.equal(mounted.view.lastLocation.section.current, 0, 'still in the chapter just read');
    assert.equal(mounted.view.renderer.page, last, 'on its last page');
    assert.equal(await mounted.view.goTo(1), undefined, 'going to it fails');
    assert.equal(mounted.view.renderer.page, last);
    assert.equal(await mounted.view.goTo('c9'), undefined, 'a link to nowhere');
  } finally {
    mounted.remove();
  }
});

test('a turn during a turn is dropped, and so is a goTo', async () => {
  const mounted = await mountView(chapterBook());
  try {
    mounted.view.renderer.setAttribute('animated', '');
    await mounted.view.init({});
    const before = mounted.locations.length;
    const turns = [mounted.view.next(), mounted.view.next(), mounted.view.goTo(2), mounted.view.prev()];
    await Promise.all(turns);
    assert.equal(mounted.locations.length, before + 1, 'one turn reported');
    assert.equal(mounted.view.renderer.page, 2);
    assert.equal(mounted.view.lastLocation.section.current, 0);
    await mounted.view.next();
    assert.equal(mounted.view.renderer.page, 3, 'the lock is released afterwards');
  } finally {
    mounted.remove();
  }
});

test('links: inside the book they move; outside only the web, mail and telephone are opened', async () => {
  const book = chapterBook({}, [
    { id: 'c1', body: '<p><a href="c2#far"><span>往</span></a> <a href="javascript:alert(1)">x</a></p>' },
    { id: 'c2', body: `${paragraphs(chineseText(12, 31))}<p id="far">遠方。</p>` },
  ]);
  const mounted = await mountView(book);
  try {
    await mounted.view.init({});
    const external = [];
    mounted.view.addEventListener('external-link', e => {
      external.push(e.detail.href_);
      e.preventDefault();
    });
    const moved = await mounted.after(() => mounted.docs.get(0).querySelector('span').click());
    assert.equal(moved.section.current, 1);
    assert.match(moved.range.toString(), /遠方/);
    await mounted.view.goTo(0);
    mounted.docs.get(0).querySelectorAll('a')[1].click();
    assert.deepEqual(external, ['javascript:alert(1)']);
    const cases = [['https://example.com/a?b=1', true], ['http://x.org', true], ['mailto:a@b.c', true], ['tel:+886', true],
      ['javascript:alert(1)', false], ['file:///etc/passwd', false], ['data:text/html,x', false], ['blob:x', false], ['c2#far', false]];
    for (const [href, ok] of cases) assert.equal(isOpenableLink(href), ok, href);
  } finally {
    mounted.remove();
  }
});

test('language info', () => {
  const cases = [
    ['zh-hant-tw', { canonical: 'zh-Hant-TW', isCJK: true, direction: 'ltr' }],
    [['ko', 'en'], { canonical: 'ko', isCJK: true, direction: 'ltr' }],
    ['ar', { canonical: 'ar', isCJK: false, direction: 'rtl' }],
    ['en-us', { canonical: 'en-US', isCJK: false, direction: 'ltr' }],
    ['', {}],
    [undefined, {}],
    ['not a tag!', {}],
  ];
  for (const [tag, info] of cases) assert.deepEqual(languageInfo(tag), info, String(tag));
});
