import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mdInline, mdToBlocks, rtfToText, splitByHeadings } from '../../ui/formats.js';

const html = (blocks) => blocks.map((block) => block.html);

describe('Markdown', () => {
  test('inline markup', () => {
    const cases = [
      ['文字**粗體**與*強調*相連', '文字<strong>粗體</strong>與<em>強調</em>相連'],
      ['__粗__ 和 _斜_', '<strong>粗</strong> 和 <em>斜</em>'],
      ['snake_case_name 不變', 'snake_case_name 不變'],
      ['看![插圖](a.png)與[連結](https://example.com "t")', '看與連結'],
      ['<b>&"</b>', '&lt;b&gt;&amp;&quot;&lt;/b&gt;'],
      // Marks inside code are code, not emphasis.
      ['按 `Ctrl+*` 可*放大*', '按 <code>Ctrl+*</code> 可<em>放大</em>'],
      ['`**x**` 與 **y**', '<code>**x**</code> 與 <strong>y</strong>'],
      // Overlapping marks would cross tags: the line keeps its marks as text.
      ['**a *b** c*', '**a *b** c*'],
      ['控制字元\x01\x02不留', '控制字元不留'],
    ];
    for (const [input, expected] of cases) assert.equal(mdInline(input), expected, input);
  });

  test('blocks: front matter, headings, breaks, quotations, lists, code, joined lines', () => {
    const text = [
      '---', 'title: 雨巷', '---',
      '# 雨巷書店 #', '', '## 第一章　雨夜', '第一行', '第二行', '', 'English words', 'on three', 'lines',
      '- - -', '> 引*文*', '* 項目', '12. 第十二項', '####### 七個', '```js', 'let a = 1 < 2;', '', '```', '=====',
      '```', '未完 <code>',
    ].join('\r\n');
    const blocks = mdToBlocks(text);
    assert.deepEqual(blocks.filter((b) => b.level).map((b) => [b.level, b.text]), [[1, '雨巷書店'], [2, '第一章　雨夜']]);
    assert.deepEqual(html(blocks), [
      '<h2>雨巷書店</h2>', '<h3>第一章　雨夜</h3>', '<p>第一行第二行</p>', '<p>English words on three lines</p>',
      '<hr/>', '<blockquote><p>引<em>文</em></p></blockquote>', '<p class="li">・項目</p>', '<p class="li">・第十二項</p>',
      '<p>####### 七個</p>', '<pre>let a = 1 &lt; 2;\n</pre>', '<p>=====</p>', '<pre>未完 &lt;code&gt;</pre>',
    ]);
    assert.deepEqual(splitByHeadings(blocks).map((c) => c.title), ['雨巷書店', '第一章　雨夜']);
  });

  test('a real file made by pandoc: front matter gone, one title heading, twelve chapters', () => {
    const text = readFileSync(new URL('../../../shared/books/md/pandoc-gfm-frontmatter-yuxiang-zh-Hant.md', import.meta.url), 'utf8');
    const blocks = mdToBlocks(text);
    assert.ok(!html(blocks).some((h) => h.includes('title:')));
    const chapters = splitByHeadings(blocks);
    assert.equal(chapters.length, 13);
    assert.deepEqual([chapters[0].title, chapters[1].title, chapters[12].title], ['雨巷書店', '第一章　雨夜來客', '第十二章　春回雨巷']);
  });

  test('adversarial lines take linear time', { timeout: 5000 }, () => {
    const n = 40000;
    const lines = [
      `# ${'#'.repeat(n)}x`, `# ${' '.repeat(n)}x`, '['.repeat(n), '[a]('.repeat(n / 4), `[${'a'.repeat(n)}`,
      '*'.repeat(n), '_'.repeat(n), '`'.repeat(n), `${'- '.repeat(n / 2)}x`, `>${' '.repeat(n)}`, `1.${' '.repeat(n)}x`,
    ];
    for (const line of lines) assert.ok(mdToBlocks(line).length >= 1);
  });
});

const rtf = (text) => Buffer.from(text, 'latin1');

describe('RTF', () => {
  test('text, code pages, Unicode escapes and their fallbacks', () => {
    const cases = [
      ['TextEdit: backslash-newline paragraphs, \\uc0',
        '{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639{\\fonttbl\\f0\\fswiss Helvetica;}\\f0 \\uc0\\u20320 \\u22909 \\\nsecond\\\n}',
        '你好\nsecond\n'],
      ['Word in Taiwan: \\ansicpg950, byte pairs, \\uc2 fallbacks', "{\\rtf1\\ansi\\ansicpg950\\uc2\\u20320\\'a7\\'da\\'a7\\'da\\par}", '你我\n'],
      ['no code page is Big5', "{\\rtf1 \\'a4\\'a4\\'a4\\'e5}", '中文'],
      ['\\ansicpg936 is GBK', "{\\rtf1\\ansicpg936 \\'d6\\'d0}", '中'],
      ['\\ansicpg1251 is Cyrillic', "{\\rtf1\\ansicpg1251 \\'c0}", 'А'],
      ['a \\u fallback never takes a brace', '{\\rtf1\\uc3\\u20320{\\b x}}', '你x'],
      ['\\u with a question mark, negative values, surrogate pairs', '{\\rtf1\\u20320?\\u-26904?\\u55357?\\u56832?}', '你雨😀'],
      ['raw 8-bit bytes in the code page', '{\\rtf1\\ansicpg950 \xa4\xa4\xa4\xe5}', '中文'],
      ['destinations, starred groups, pictures and footnotes leave nothing; field results stay',
        '{\\rtf1{\\info{\\title T}}{\\*\\generator G;}{\\pict\\pngblip 89504e47}{\\footnote note}'
          + '{\\field{\\*\\fldinst HYPERLINK "x"}{\\fldrslt \\u36899?\\u32080?}}\\u25991?}',
        '連結文'],
      ['\\bin data is passed over, braces and all', '{\\rtf1{\\object\\bin4 {}}{x}A}', 'A'],
      ['\\bin outside a skipped group', '{\\rtf1 a\\bin3 }{\\}', 'a'],
      ['symbols', '{\\rtf1\\emdash\\endash\\lquote\\rquote\\ldblquote\\rdblquote\\bullet\\~\\tab\\{\\}\\\\\\-x}', '—–‘’“”•\u00a0\u3000{}\\x'],
      ['\\uc is restored at the end of its group', '{\\rtf1{\\uc0\\u20320}\\u22909?}', '你好'],
    ];
    for (const [label, input, expected] of cases) assert.equal(rtfToText(Buffer.from(input, 'latin1')), expected, label);
  });

  test('a real AbiWord file in Big5', () => {
    const text = rtfToText(readFileSync(new URL('../../../shared/books/rtf/abiword-rtf-ansicpg950-big5-yuxiang-parts-zh-Hant.rtf', import.meta.url)));
    assert.match(text, /^雨巷書店\n一部關於舊書與故人的小說\n周以安\n/);
    assert.match(text, /\n第十二章　春回雨巷\n/);
    assert.ok(!text.includes('\ufffd') && !text.includes('Calibri'));
  });

  test('adversarial input takes linear time', { timeout: 5000 }, () => {
    const n = 200000;
    for (const input of ['{'.repeat(n), '\\'.repeat(n), `\\${'a'.repeat(n)}`, `\\u${'9'.repeat(n)}`, `{\\*${'{\\x'.repeat(n / 3)}`]) {
      assert.equal(typeof rtfToText(rtf(input)), 'string');
    }
  });
});
