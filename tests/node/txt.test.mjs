import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { CHAPTER_RE, isTxt, makeTxtBook, makeTxtBookFromText, splitChapters, unwrapLines } from '../../ui/txt.js';

const SAMPLE = new URL('../../ui/sample/fusheng-liuji.txt', import.meta.url);
const visible = (lines) => lines.filter((line) => line.trim());

describe('unwrapLines', () => {
  const para = (n, end = '') => '字'.repeat(n - end.length) + end;

  test('text hard-wrapped at 30 characters is joined where a line is short or ends a sentence', () => {
    const lines = [
      para(30), para(30), para(27), // a line of 27 < 28 ends the paragraph
      para(30), para(29, '。'), // ends a sentence and shorter than 30
      para(30), para(30, '。'), para(30), para(30), para(10),
    ];
    assert.deepEqual(unwrapLines(lines), [
      para(30) + para(30) + para(27),
      para(30) + para(29, '。'),
      para(30) + para(30, '。') + para(30) + para(30) + para(10),
    ]);
  });

  test('indented paragraphs and blank-separated paragraphs', () => {
    const indented = ['　　甲甲甲', '甲甲。', '第一章 風', '　　乙乙', '乙', '', '　　丙', '　　丁', '丁', '　　戊'];
    assert.deepEqual(unwrapLines(indented), ['甲甲甲甲甲。', '第一章 風', '乙乙乙', '', '丙', '丁丁', '戊']);
    const blankSeparated = ['浮生六記', '沈復', '', '卷一　閨房記樂', '', '甲', '甲', '', '乙', '乙', '', '丙', '丙'];
    assert.deepEqual(unwrapLines(blankSeparated), ['浮生六記沈復', '', '卷一　閨房記樂', '', '甲甲', '', '乙乙', '', '丙丙']);
  });

  test('left alone: fewer than 8 lines, or lines that already end sentences', () => {
    const short = ['甲', '乙', '丙', '丁', '戊', '己', '庚'];
    assert.equal(unwrapLines(short), short);
    const sentences = Array.from({ length: 9 }, (_, i) => (i ? `${para(20)}。` : '書名'));
    assert.equal(unwrapLines(sentences), sentences);
  });
});

describe('chapters', () => {
  test('heading lines', () => {
    const cases = [
      ['第十二回　四字標題', true],
      ['　第３章 開端　', true],
      ['第二百零一節', true],
      ['卷三', true],
      ['序', true], ['序言', true], ['楔子', true], ['後記', true], ['尾声', true],
      ['番外　春日', true],
      [`第十二回${'字'.repeat(30)}`, true],
      [`第十二回${'字'.repeat(31)}`, false],
      ['第一人稱', false],
      ['序幕拉開了', false],
      ['後記得', false],
    ];
    for (const [line, heading] of cases) assert.equal(CHAPTER_RE.test(line), heading, line);
    // Matches the pattern, but too long after trimming to be a heading.
    const long = `第一二三四五六七八九十章${'字'.repeat(30)}`;
    assert.ok(CHAPTER_RE.test(long));
    const chapters = splitChapters(['第一章', '甲。', long, '乙。', '第二章', '丙。'].join('\n'));
    assert.deepEqual(chapters.map((c) => [c.title, visible(c.lines)]), [['第一章', ['甲。', long, '乙。']], ['第二章', ['丙。']]]);
  });

  test('text before the first heading is an untitled chapter; CR LF and lone CR are line ends', () => {
    const chapters = splitChapters('引子的話\r\n第一章　起\r甲\r\n\r\n第二章　承\n乙');
    assert.deepEqual(chapters.map((c) => [c.title, visible(c.lines)]), [
      ['', ['引子的話']], ['第一章　起', ['甲']], ['第二章　承', ['乙']],
    ]);
  });

  test('text without headings is cut into numbered parts of just over 6000 characters', () => {
    const line = '天地玄黃，宇宙洪荒。日月盈昃，辰宿列張。'.repeat(5); // 100 characters
    const long = splitChapters(Array(200).fill(line).join('\n'));
    assert.deepEqual(long.map((c) => c.title), ['第 1 段', '第 2 段', '第 3 段', '第 4 段']);
    assert.deepEqual(long.map((c) => c.lines.join('').length), [6100, 6100, 6100, 1700]);
    const short = splitChapters(Array(50).fill(line).join('\n'));
    assert.deepEqual(short.map((c) => c.title), ['']);
    assert.deepEqual(splitChapters(''), [{ title: '', lines: [''] }]);
  });

  test('a lone heading gives no contents entry, and its line stays in the text', () => {
    const chapters = splitChapters('第一章　開端\n甲。\n乙。');
    assert.deepEqual(chapters.map((c) => [c.title, visible(c.lines)]), [['', ['第一章　開端', '甲。', '乙。']]]);
  });

  test('an over-long chapter is cut into parts titled after it', () => {
    const line = '字'.repeat(999) + '。';
    const text = ['第一章　短', '甲。', '第二章　長', ...Array(100).fill(line)].join('\n');
    const chapters = splitChapters(text);
    assert.deepEqual(chapters.map((c) => c.title), ['第一章　短', '第二章　長', '第二章　長 （2）', '第二章　長 （3）']);
    assert.deepEqual(chapters.slice(1).map((c) => c.lines.length), [41, 41, 18]);
  });
});

describe('plain-text book', () => {
  test('the sample book: three chapters, two contents entries, title from the file name', async () => {
    assert.equal(readFileSync(SAMPLE).length, 1526);
    const book = await makeTxtBook(new File([readFileSync(SAMPLE)], '浮生六記（節選）.txt', { type: 'text/plain' }));
    assert.deepEqual(book.metadata, { title: '浮生六記（節選）', language: 'zh-Hant' });
    assert.deepEqual(book.toc, [{ label: '卷一　閨房記樂', href: '1' }, { label: '卷二　閑情記趣', href: '2' }]);
    assert.equal(book.sections.length, 3);
    const first = book.sections[0];
    assert.equal(first.size, Buffer.byteLength(await (await fetch(first.load())).text()));
    assert.equal(await book.getCover(), null);
    book.destroy();
  });

  test('documents: escaped text, language, title with underscores as spaces, no forbidden characters', async () => {
    const book = makeTxtBookFromText('引言\n第一章　<開始> & "引號"\n他们说\x1a\ud800話\n', '_My__great_book_');
    assert.equal(book.metadata.title, 'My great book');
    assert.equal(book.metadata.language, 'zh-Hans');
    const url = book.sections[1].load();
    assert.equal(book.sections[1].load(), url, 'one URL until unloaded');
    const xhtml = await (await fetch(url)).text();
    assert.match(xhtml, /<html xmlns="http:\/\/www.w3.org\/1999\/xhtml" lang="zh-Hans" xml:lang="zh-Hans">/);
    assert.match(xhtml, /<title>第一章　&lt;開始&gt; &amp; &quot;引號&quot;<\/title>/);
    assert.match(xhtml, /<body><h2>第一章　&lt;開始&gt; &amp; &quot;引號&quot;<\/h2>\n/);
    assert.match(xhtml, /<p>他们说話<\/p>/);
    book.destroy();
    await assert.rejects(fetch(url), 'destroy releases the section URL');
  });

  test('isTxt goes by the extension in any case, or by the media type', () => {
    assert.ok(isTxt({ name: 'A.TXT', type: '' }));
    assert.ok(isTxt({ name: 'notes.md', type: 'text/plain' }));
    assert.ok(!isTxt({ name: 'notes.md', type: 'text/markdown' }));
  });
});
