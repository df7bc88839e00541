import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { normalizePunct, typesetCSS, typesetText } from '../../ui/typeset.js';

// Square brackets stand for a tate-chu-yoko span.
const shown = (pieces) => pieces.map((piece, i) => (i % 2 ? `[${piece}]` : piece)).join('');
const vertical = (text, options) => shown(typesetText(text, { vertical: true, quotes: true, ...options }));

describe('the text pass in vertical layout', () => {
  test('turns horizontal-style text into vertical-style text', () => {
    const cases = [
      ['他說:"你好"', '他說：「你好」'],
      ['“今天”‘明天’', '「今天」『明天』'],
      ['他說"hello"', '他說"hello"'],
      ['好吧...', '好吧……'],
      ['好吧…', '好吧……'],
      ['好吧。。。', '好吧……'],
      ['好吧……', '好吧……'],
      ['好吧……………', '好吧……'],
      ['他--她', '他——她'],
      ['他—她', '他——她'],
      ['他－－她', '他——她'],
      ['他————她', '他——她'],
      ['(注意)', '（注意）'],
      ['(注意abc)', '（注意abc）'],
      ['好 , 壞', '好， 壞'],
      ['他走了.然後', '他走了。然後'],
      ['他走了.', '他走了。'],
      ['2024年3月5日', '二〇二四年[3]月[5]日'],
      ['960 年代', '九六〇 年代'],
      ['12345年', '12345年'],
      ['第12章', '第[12]章'],
      ['他12歲', '他[12]歲'],
      ['2個', '[2]個'],
      ['100人', '100人'],
      ['3.5公斤', '3.5公斤'],
      ['50%的人', '50%的人'],
      ['50％的人', '50％的人'],
      ['約10,000人', '約10,000人'],
      ['時間是12:30。', '時間是[12]:[30]。'],
      ['他說?!', '他說[?!]'],
      ['他!!', '他[!!]'],
      ['真的？？', '真的[??]'],
      ['OK!!!他', 'OK![!!]他'],
      ['好!!!!', '好[!!][!!]'],
      ['abc 12 def', 'abc 12 def'],
      ['v2.0版', 'v2.0版'],
      ['沒有變化的句子', '沒有變化的句子'],
    ];
    for (const [text, expected] of cases) assert.equal(vertical(text), expected, text);
  });

  test('pairs straight double quotes in order and converts only pairs around Chinese text', () => {
    const cases = [
      ['他說"OK"，然後說"好"', '他說"OK"，然後說「好」'],
      ['"一""two""三"', '「一」"two"「三」'],
      ['他說"好', '他說"好'],
      ['"甲"乙"', '「甲」乙"'],
      ['"甲\n乙"丙"', '"甲\n乙「丙」'],
    ];
    for (const [text, expected] of cases) assert.equal(normalizePunct(text), expected, text);
  });

  test('keeps Latin apostrophes, quotes and hyphens inside Chinese text', () => {
    const cases = [
      ['他說It’s fine', '他說It’s fine'],
      ['‘rock’n’roll’一詞', '『rock’n’roll』一詞'],
      ['1990’s的歌', '1990’s的歌'],
      ['他用--verbose參數', '他用--verbose參數'],
      ['well-known的人', 'well-known的人'],
      ['參數 -- 結束', '參數 -- 結束'],
      ['參數--結束', '參數——結束'],
      ['第3--5章', '第3--5章'],
      ['他說--2024年', '他說——2024年'],
    ];
    for (const [text, expected] of cases) assert.equal(normalizePunct(text), expected, text);
  });

  test('leaves quotes alone without the quote option, and applies the rest', () => {
    assert.equal(normalizePunct('“今天”他說:"你好"...', { quotes: false }), '“今天”他說："你好"……');
  });
});

describe('the text pass in horizontal layout', () => {
  test('normalises punctuation but keeps digits and wraps nothing', () => {
    const cases = [
      ['他!!', '他！!'],
      ['2024年3月5日', '2024年3月5日'],
      ['第12章', '第12章'],
      ['他說:"你好"', '他說：「你好」'],
    ];
    for (const [text, expected] of cases) assert.deepEqual(typesetText(text, { vertical: false }), [expected], text);
  });
});

describe('typesetCSS', () => {
  test('vertical rules set emphasis on the right, numbers across one cell and unindented pictures', () => {
    const css = typesetCSS({ vertical: true });
    for (const rule of [
      /em, i, cite, dfn \{[^}]*-webkit-text-emphasis-position: over right;[^}]*text-emphasis-position: over right/,
      /\.pellori-tcy \{[^}]*-webkit-text-combine: horizontal;[^}]*text-combine-upright: all/,
      /p\[data-pellori-picture\][^{]*\{ text-indent: 0; \}/,
      /hr::after \{ content: "◇"; \}/,
    ]) assert.match(css, rule);
    assert.doesNotMatch(css, /:has\(/, 'a text paragraph with one inline picture must keep its indent');
  });

  test('horizontal rules put emphasis dots under the text and set no vertical-only rules', () => {
    const css = typesetCSS({ vertical: false });
    assert.match(css, /em, i \{[^}]*-webkit-text-emphasis-position: under;[^}]*text-emphasis-position: under right/);
    assert.doesNotMatch(css, /pellori-tcy|text-orientation|◇/);
  });
});
