import assert from 'node:assert/strict';

const DEFAULTS = { mode: 'vertical', font: 'song', theme: 'xuan', size: 110, lh: 2, conv: 'none', typeset: 'on' };

export default [
  ['stored reader settings are read field by field over the defaults', async (ctx) => {
    const app = await ctx.app();
    const cases = [
      [undefined, {}],
      [null, {}],
      ['vertical', {}],
      [[1, 2], {}],
      [{ theme: 'night' }, { theme: 'night' }],
      [{ theme: 'sepia', mode: 'horizontal' }, { mode: 'horizontal' }],
      [{ size: 500, lh: '1.8', font: 'kai' }, { font: 'kai' }],
      [{ size: 112, lh: 1.43 }, { size: 110, lh: 1.4 }],
      [{ size: 80, lh: 2.6, conv: 'twp', typeset: 'off' }, { size: 80, lh: 2.6, conv: 'twp', typeset: 'off' }],
      [{ size: NaN, lh: null, mode: 'vertical-rl', typeset: true }, {}],
    ];
    const results = await app.execute(async (inputs) => {
      const { readSettings } = await import('/app.js');
      return inputs.map((input) => readSettings(input));
    }, cases.map(([input]) => input));
    cases.forEach(([input, changed], i) => assert.deepEqual(results[i], { ...DEFAULTS, ...changed }, JSON.stringify(input)));

    // The record in force after a start with a broken stored value.
    await app.execute(() => localStorage.setItem('readerSettings', '{"theme":"sepia","size":125'));
    await app.restart();
    assert.deepEqual(await app.execute(() => ({ ...window.__pellori.settings })), DEFAULTS);
    await app.execute(() => localStorage.setItem('readerSettings', JSON.stringify({ theme: 'sepia', size: 125 })));
    await app.restart();
    assert.deepEqual(await app.execute(() => ({ ...window.__pellori.settings })), { ...DEFAULTS, size: 125 });
  }],

  ['the book style text keeps its order and leaves out what a setting turns off', async (ctx) => {
    const app = await ctx.app();
    const texts = await app.execute(async (defaults) => {
      const { bookCSS, settings } = await import('/app.js');
      const { typesetCSS } = await import('/typeset.js');
      const css = (changes, extra) => {
        const saved = { ...settings };
        Object.assign(settings, defaults, changes);
        window.__pelloriExtraCSS = extra;
        try {
          return bookCSS();
        } finally {
          Object.assign(settings, saved);
          delete window.__pelloriExtraCSS;
        }
      };
      return {
        base: css({}),
        horizontal: css({ mode: 'horizontal', size: 150, lh: 1.6, theme: 'kraft', font: 'kai' }),
        original: css({ mode: 'original', font: 'original' }),
        night: css({ theme: 'night' }),
        extra: css({}, 'p { color: red }'),
        typesetOff: css({ typeset: 'off' }),
        typesetRules: { vertical: typesetCSS({ vertical: true }), horizontal: typesetCSS({ vertical: false }) },
        origin: location.origin,
      };
    }, DEFAULTS);
    const lines = (text) => text.split('\n');
    const base = lines(texts.base);
    assert.equal(base[0], `@import url("${texts.origin}/fonts/fonts.css");`);
    assert.match(base[1], /^html \{ background: transparent !important; color: #23262b !important; writing-mode: vertical-rl !important; -webkit-writing-mode: vertical-rl !important; \}$/);
    assert.match(base[2], /^body \{ .*color: inherit !important; font-size: 110% !important; \}$/);
    assert.match(base[3], /^body, body p, .*body a \{ font-family: "Pellori Serif", "Songti TC", .*serif !important; \}$/);
    assert.equal(base[4], 'p, li, blockquote, dd, div { line-height: 2 !important; }');
    assert.equal(base[5], 'p { text-align: justify; }');
    assert.equal(base[6], 'a:link, a:visited { color: #4f6b5e !important; }');
    assert.equal(base[7], 'img, svg { max-width: 100%; max-height: 100%; }');
    assert.equal(base[8], '::selection { background: #e3e8e1; }');

    assert.match(texts.horizontal, /writing-mode: horizontal-tb !important/);
    assert.match(texts.horizontal, /font-size: 150%/);
    assert.match(texts.horizontal, /line-height: 1.6 !important/);
    assert.match(texts.horizontal, /font-family: "Pellori Kai"/);
    assert.match(texts.horizontal, /color: #7a5a2f !important/);

    assert.doesNotMatch(texts.original, /writing-mode/);
    assert.doesNotMatch(texts.original, /font-family/);

    // Only the night theme forces the book's own text and block colours away.
    assert.match(texts.night, /color: inherit !important; background-color: transparent !important/);
    assert.doesNotMatch(texts.base, /background-color/);

    const extra = lines(texts.extra);
    assert.equal(extra[0], base[0]);
    assert.equal(extra.at(-1), 'p { color: red }');

    // The typesetting rules of the mode's direction come last but for the extra rules.
    assert.ok(texts.extra.endsWith(`${texts.typesetRules.vertical}\np { color: red }`));
    assert.ok(texts.horizontal.endsWith(texts.typesetRules.horizontal));
    for (const text of [texts.original, texts.typesetOff]) assert.doesNotMatch(text, /text-emphasis|text-indent/);
  }],

  ['folios, running heads and the reading status', async (ctx) => {
    const app = await ctx.app();
    const out = await app.execute(async () => {
      const { cnNum, marginalTexts, nextStatus } = await import('/app.js');
      return {
        numerals: [0, -3, 1, 9, 10, 11, 19, 20, 21, 99, 100, 105, 120, 1000].map(cnNum),
        vertical: marginalTexts({ count: 2, page: 10, vertical: true, title: '書', chapter: '第一章' }),
        verticalNoPage: marginalTexts({ count: 1, page: undefined, vertical: true, title: '書', chapter: '' }),
        horizontal: marginalTexts({ count: 2, page: 3, vertical: false, title: '書', chapter: '' }),
        status: [['want', 0.01], ['want', 0.0101], ['want', 0.985], ['reading', 0.5], ['done', 0.2], ['reading', 0.99]]
          .map(([status, progress]) => nextStatus(status, progress)),
      };
    });
    assert.deepEqual(out.numerals, ['', '', '一', '九', '十', '十一', '十九', '二十', '二十一', '九十九', '一〇〇', '一〇五', '一二〇', '一〇〇〇']);
    assert.deepEqual(out.vertical, { heads: ['書', '第一章'], feet: ['', '十'] });
    assert.deepEqual(out.verticalNoPage, { heads: ['書'], feet: ['一'] });
    assert.deepEqual(out.horizontal, { heads: ['書', '書'], feet: ['5', '6'] });
    assert.deepEqual(out.status, ['want', 'reading', 'done', 'reading', 'done', 'done']);
  }],

  ['reading time goes to the local day and entries older than three years are dropped', async (ctx) => {
    const app = await ctx.app();
    const log = await app.execute(async () => {
      const { addReadingSeconds } = await import('/app.js');
      localStorage.setItem('readLog', JSON.stringify({ '2020-01-01': 500, '2023-06-02': 120, '2026-03-01': 30 }));
      const noon = new Date(2026, 5, 1, 12, 0, 0);
      addReadingSeconds(30, noon);
      addReadingSeconds(45, noon);
      addReadingSeconds(10, new Date(2026, 5, 1, 23, 59, 59));
      return JSON.parse(localStorage.getItem('readLog'));
    });
    assert.deepEqual(log, { '2023-06-02': 120, '2026-03-01': 30, '2026-06-01': 85 });
  }],

  ['the settings panel shows the values, and the sliders store only when released', async (ctx) => {
    const app = await ctx.app();
    await app.execute(() => localStorage.removeItem('readerSettings'));
    await app.restart();
    const state = await app.execute(async () => {
      const { syncSettingsUI, settings } = await import('/app.js');
      const $ = (s) => document.querySelector(s);
      syncSettingsUI();
      const before = { size: $('#fontSizeVal').textContent, lh: $('#lineHeightVal').textContent, theme: $('#themeName').textContent };
      const slider = $('#fontSize');
      slider.value = '135';
      slider.dispatchEvent(new Event('input'));
      const whileDragging = { size: settings.size, label: $('#fontSizeVal').textContent, stored: localStorage.getItem('readerSettings') };
      slider.dispatchEvent(new Event('change'));
      const released = JSON.parse(localStorage.getItem('readerSettings'));
      $('#swatches [data-theme="night"]').click();
      $('#segFont [data-value="kai"]').click();
      return {
        before,
        whileDragging,
        released: released.size,
        after: JSON.parse(localStorage.getItem('readerSettings')),
        on: [...document.querySelectorAll('#setPanel .on')].map((e) => e.dataset.value ?? e.dataset.theme),
        themeName: $('#themeName').textContent,
        lh: (settings.lh = 1.4, syncSettingsUI(), $('#lineHeightVal').textContent),
      };
    });
    assert.deepEqual(state.before, { size: '110%', lh: '2.0', theme: '宣紙' });
    assert.deepEqual(state.whileDragging, { size: 135, label: '135%', stored: null });
    assert.equal(state.released, 135);
    assert.deepEqual(state.after, { ...DEFAULTS, size: 135, theme: 'night', font: 'kai' });
    assert.deepEqual(state.on, ['vertical', 'kai', 'night', 'none', 'on']);
    assert.equal(state.themeName, '夜讀');
    assert.equal(state.lh, '1.4');
  }],
];
