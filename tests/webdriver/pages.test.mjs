import assert from 'node:assert/strict';

// A synthetic book shown full-window with the reader's paginator settings; the
// first, a middle and the last page of a chapter are captured in each mode.
async function showChapter(app, mode) {
  await app.navigate('/tests/browser/runner.html?only=none');
  return app.execute(async (mode) => {
    await import('/engine/paginator.js');
    const { chineseText, paragraphs, syntheticBook } = await import('/tests/fixtures/synthetic-book.js');
    document.body.replaceChildren();
    document.body.style.cssText = 'margin: 0; background: #f6f1e7';
    const paginator = document.createElement('pellori-paginator');
    paginator.style.cssText = 'position: fixed; inset: 0';
    for (const [name, value] of Object.entries({ flow: 'paginated', margin: '68px', gap: '8%', 'max-inline-size': '760px', 'max-column-count': '2' })) {
      paginator.setAttribute(name, value);
    }
    document.body.append(paginator);
    const book = syntheticBook([{
      body: `<h2>第一回　天地玄黃</h2>${paragraphs(chineseText(30, 7))}`,
    }], { dir: mode === 'vertical-rl' ? 'rtl' : 'ltr' });
    paginator.open(book);
    paginator.setStyles(`html { writing-mode: ${mode}; font-family: "Noto Serif CJK TC", serif; font-size: 21px; line-height: 1.9; color: #2b2620; background: transparent; }
      body { background: transparent; } p { margin: 0; text-indent: 2em; text-align: justify; } h2 { margin: 0 0 1em; }`);
    window.__page = { paginator, turns: [] };
    paginator.addEventListener('relocate', ({ detail }) => {
      window.__page.turns.push({ index: detail.index, fraction: detail.fraction, pages: paginator.pages });
      paginator.heads.forEach((head, i) => (head.textContent = i ? '天地玄黃' : '測試書'));
      paginator.feet.forEach((foot, i) => (foot.textContent = i ? `${Math.round(detail.fraction * 100)}%` : String(paginator.page)));
    });
    await paginator.next();
    return paginator.pages;
  }, mode);
}

const turnTo = (app, fraction) => app.execute(async (fraction) => {
  const { paginator } = window.__page;
  await paginator.goTo({ index: 0, anchor: fraction });
  return { page: paginator.page, pages: paginator.pages };
}, fraction);

export default [
  ...['vertical-rl', 'horizontal-tb'].map((mode) => [`${mode} chapter: first, middle and last page`, async (ctx) => {
    const app = await ctx.app();
    const pages = await showChapter(app, mode);
    assert.ok(pages >= 5, `the chapter spans several pages (${pages})`);
    for (const [name, fraction] of [['first', 0], ['middle', 0.5], ['last', 1]]) {
      const at = await turnTo(app, fraction);
      const expected = Math.round(fraction * (pages - 3)) + 1;
      assert.equal(at.page, expected);
      await app.screenshot(`pages-${mode}-${name}`);
    }
  }]),
];
