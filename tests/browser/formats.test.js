import { test, assert } from './lib/harness.js';
import {
  MAX_ARCHIVE_BOOKS_SIZE, MAX_FOLDER_DEPTH, expandZip, filesFromDataTransfer, makeChapterBook, splitByHeadings,
} from '/formats.js';
import { decodeText, makeTxtBookFromText } from '/txt.js';
import { writeZip } from '/tests/fixtures/zip-writer.js';

const hex = (text) => Uint8Array.from(text.match(/../g), (pair) => parseInt(pair, 16));
const fileOf = (bytes, name = 'a.txt') => new File([bytes], name);
const parsesCleanly = (doc) => !doc.querySelector('parsererror') && doc.documentElement.localName === 'html';

test('decodeText: UTF-16 marks, strict UTF-8, and Big5 against GB18030 by their common characters', async () => {
  const cases = [
    ['UTF-8 with BOM', 'efbbbfe99ba8e5b7b7', '雨巷'],
    ['UTF-16LE with BOM', 'fffe e896f75d'.replace(' ', ''), '雨巷'],
    ['UTF-16BE with BOM', 'feff96e85df7', '雨巷'],
    // GB18030 reads these Big5 bytes without a replacement character too.
    ['Big5', 'a7daadccb36fadd3bba1aa6b', '我們這個說法'],
    ['GB18030 with four-byte sequences', 'ced2c3c7d5e2b8f6cbb59534b235', '我们这个说𠮷'],
    ['valid UTF-8 stays UTF-8', 'e58091e98099e5808b', '們這個'],
    ['empty', '', ''],
  ];
  for (const [label, bytes, text] of cases) assert.equal(await decodeText(fileOf(bytes ? hex(bytes) : [])), text, label);
});

test('chapter documents are well-formed whatever characters the text holds', async () => {
  // Old Big5 files end with a DOS end-of-file mark; lone surrogates come from broken conversions.
  const text = '前言 <b>&amp;\n第一章　"起"\n甲\x1a乙\ud800丙\udc00丁\ufffe\n\t第二章　承\n戊\x00';
  const book = makeTxtBookFromText(text, 'a');
  assert.deepEqual(book.toc.map((entry) => entry.label), ['第一章　"起"', '第二章　承']);
  const docs = book.sections.map((section) => section.createDocument());
  assert.ok(docs.every(parsesCleanly));
  assert.deepEqual(docs.map((doc) => doc.body.textContent.replace(/\s+/g, '')), ['前言<b>&amp;', '第一章"起"甲乙丙丁', '第二章承戊']);
  const loaded = new DOMParser().parseFromString(await (await fetch(book.sections[1].load())).text(), 'application/xhtml+xml');
  assert.ok(parsesCleanly(loaded));
  assert.equal(loaded.documentElement.getAttribute('xml:lang'), 'zh-Hant');
  const resolved = book.resolveHref('2');
  assert.equal(resolved.index, 2);
  assert.equal(resolved.anchor(docs[2]), docs[2].body);
  book.destroy();
});

const block = (html, level, text) => (level ? { level, text, html } : { html });
const heading = (level, text) => block(`<h${level}>${text}</h${level}>`, level, text);
const para = (text) => block(`<p>${text}</p>`);
const shape = (chapters) => chapters.map((c) => [c.title, c.html]);

test('splitByHeadings: where chapters begin', () => {
  // One book-title heading above chapter headings: cut at the chapter level.
  assert.deepEqual(shape(splitByHeadings([
    para('前'), heading(1, '書名'), para('序'), heading(2, '一'), para('甲'), heading(2, '二'), heading(3, '小'), para('乙'),
  ])), [
    ['', '<p>前</p>'], ['書名', '<h1>書名</h1><p>序</p>'], ['一', '<h2>一</h2><p>甲</p>'], ['二', '<h2>二</h2><h3>小</h3><p>乙</p>'],
  ]);
  // Two top-level headings: only they cut; two in a row give a chapter of its own.
  assert.deepEqual(shape(splitByHeadings([
    heading(1, '上'), heading(1, '下'), heading(2, '一'), para('甲'),
  ])), [['上', '<h1>上</h1>'], ['下', '<h1>下</h1><h2>一</h2><p>甲</p>']]);
  assert.deepEqual(shape(splitByHeadings([heading(3, '甲'), para('一'), heading(3, '乙')])),
    [['甲', '<h3>甲</h3><p>一</p>'], ['乙', '<h3>乙</h3>']]);
  assert.deepEqual(shape(splitByHeadings([])), [['', '<p></p>']]);
  assert.deepEqual(shape(splitByHeadings([block(' '), block('\n')])), [['', '<p></p>']]);
  // A picture before the first heading is no chapter of its own, but it stays.
  assert.deepEqual(shape(splitByHeadings([block('<img/>'), heading(1, '一'), para('甲')])), [['一', '<img/><h1>一</h1><p>甲</p>']]);
});

test('splitByHeadings: long chapters are cut between blocks, never inside one', () => {
  const sentence = '天'.repeat(993);
  const quote = block(`<blockquote>${'<p>引</p>'.repeat(3000)}</blockquote>`);
  const blocks = [heading(1, '第一章'), ...Array(50).fill(para(sentence)), quote, ...Array(50).fill(para(sentence))];
  const chapters = splitByHeadings(blocks);
  assert.deepEqual(chapters.map((c) => c.title), ['第一章', '第一章 （2）', '第一章 （3）', '第一章 （4）']);
  assert.ok(chapters.every((c) => c.html.length > 40000 || c === chapters.at(-1)));
  const doc = (html) => new DOMParser().parseFromString(`<body xmlns="http://www.w3.org/1999/xhtml">${html}</body>`, 'application/xml');
  assert.ok(chapters.every((c) => !doc(c.html).querySelector('parsererror')), 'every part is whole markup');
  assert.equal(chapters.map((c) => c.html).join(''), blocks.map((b) => b.html).join(''));
  const untitled = splitByHeadings(Array(120).fill(para(sentence)));
  assert.deepEqual(untitled.map((c) => c.title), ['', '（2）', '（3）']);
});

test('makeChapterBook: pictures, cover, contents and release of every URL', async () => {
  const png = new Blob([hex('89504e470d0a1a0a')], { type: 'image/png' });
  const jpeg = new Blob([hex('ffd8ffe0')], { type: 'image/jpeg' });
  const book = makeChapterBook({
    chapters: [
      { title: '', html: '<p>他们<img data-pelloriimg="media/a.png"/></p>' },
      { title: '第一章 <上>', html: '<h1>第一章 &lt;上&gt;</h1><p><img data-pelloriimg="missing.png"/></p>' },
    ],
    title: '書',
    author: '人',
    images: new Map([['media/a.png', png], ['media/b.jpg', jpeg]]),
  });
  assert.deepEqual(book.metadata, { title: '書', author: '人', language: 'zh-Hans' });
  assert.deepEqual(book.toc, [{ label: '第一章 <上>', href: '1' }]);
  assert.equal(await book.getCover(), png);
  const [first, second] = book.sections.map((section) => section.createDocument());
  assert.ok(parsesCleanly(first) && parsesCleanly(second));
  assert.equal(second.querySelector('title').textContent, '第一章 <上>');
  const src = first.querySelector('img').getAttribute('src');
  assert.match(src, /^blob:/);
  assert.equal((await (await fetch(src)).blob()).size, 8);
  assert.ok(!second.querySelector('img').hasAttribute('src') && !second.querySelector('img').hasAttribute('data-pelloriimg'));
  const sectionURL = book.sections[0].load();
  book.destroy();
  for (const url of [src, sectionURL]) await assert.rejects(fetch(url), undefined, `${url} released`);
});

const BOOK_NAMES = /\.(epub|txt|pdf)$/i;
// 三國演義.txt in Big5, written by an archiver that sets no UTF-8 flag.
const BIG5_NAME = hex('a454b0eaba74b8712e747874');

test('expandZip: Big5 and unflagged UTF-8 names, folders, hidden files and macOS companions', async () => {
  const archive = new File([writeZip([
    { name: BIG5_NAME, data: '話說天下大勢' },
    { name: 'books/', data: '' },
    { name: 'books/深/雨巷.epub', data: 'epub' },
    { name: 'books\\舊\\論語.TXT', data: 'txt' },
    { name: '__MACOSX/books/._雨巷.epub', data: 'fork' },
    { name: 'books/.hidden.txt', data: 'x' },
    { name: 'books/內層.zip', data: 'PK' },
    { name: 'notes.pdf', data: '%PDF' },
    { name: 'cover.jpg', data: 'jpg' },
  ])], 'collection.zip');
  const files = await expandZip(archive, BOOK_NAMES);
  assert.deepEqual(files.map((f) => [f.name, f.type, f.size]), [
    ['三國演義.txt', '', 18], ['雨巷.epub', '', 4], ['論語.TXT', '', 3], ['notes.pdf', '', 4],
  ]);
  assert.equal(await files[0].text(), '話說天下大勢');
});

test('expandZip: a damaged archive, a damaged entry and an oversized archive fail as a whole', async () => {
  await assert.rejects(expandZip(fileOf(hex('504b0304'), 'broken.zip'), BOOK_NAMES));
  const damaged = new File([writeZip([
    { name: 'a.txt', data: 'fine' },
    { name: 'b.txt', data: 'short', size: 99 },
  ])], 'damaged.zip');
  await assert.rejects(expandZip(damaged, BOOK_NAMES), /b\.txt/);
  const huge = new File([writeZip([
    { name: 'a.txt', data: 'x', size: MAX_ARCHIVE_BOOKS_SIZE / 2 + 1, method: 8, compressed: hex('0300') },
    { name: 'b.txt', data: 'x', size: MAX_ARCHIVE_BOOKS_SIZE / 2 + 1, method: 8, compressed: hex('0300') },
  ])], 'bomb.zip');
  await assert.rejects(expandZip(huge, BOOK_NAMES), /add up to/);
});

// File-system entries as a drop hands them over; listings come in batches of two.
function fileEntry(name, { fails = false } = {}) {
  return {
    name, isFile: true, isDirectory: false,
    file: (resolve, reject) => (fails ? reject(new Error('gone')) : setTimeout(() => resolve(new File([name], name)))),
  };
}
function folderEntry(name, children, { fails = false } = {}) {
  return {
    name, isFile: false, isDirectory: true,
    createReader() {
      let at = 0;
      return {
        readEntries(resolve, reject) {
          if (fails) return setTimeout(() => reject(new Error('denied')));
          const batch = children.slice(at, at + 2);
          at += batch.length;
          setTimeout(() => resolve(batch));
        },
      };
    },
  };
}
// Like the platform's: items can be asked for their entries only while the drop is handled.
function dropOf(entries, files = []) {
  let handled = false;
  setTimeout(() => (handled = true));
  return {
    files,
    items: entries.map((entry) => ({ webkitGetAsEntry: () => (handled ? null : entry) })),
  };
}

test('filesFromDataTransfer: folders walked depth first, hidden names and unreadable parts left out', async () => {
  const drop = dropOf([
    fileEntry('單本.txt'),
    folderEntry('書', [
      fileEntry('一.epub'),
      folderEntry('二層', [fileEntry('二.txt'), folderEntry('三層', [fileEntry('三.docx'), fileEntry('.DS_Store')]), fileEntry('四.md')]),
      folderEntry('.git', [fileEntry('config.txt')]),
      fileEntry('._一.epub'),
      fileEntry('壞.txt', { fails: true }),
      folderEntry('鎖住', [fileEntry('看不到.txt')], { fails: true }),
      fileEntry('五.rtf'),
    ]),
  ]);
  const files = await filesFromDataTransfer(drop);
  assert.deepEqual(files.map((f) => f.name), ['單本.txt', '一.epub', '二.txt', '三.docx', '四.md', '五.rtf']);
});

test('filesFromDataTransfer: plain files as listed, non-file items ignored, deep folders capped', async () => {
  const plain = [new File(['a'], 'a.txt'), new File(['b'], 'b.epub')];
  const drop = dropOf([fileEntry('a.txt'), fileEntry('b.epub')], plain);
  drop.items.push({ webkitGetAsEntry: () => null });
  const files = await filesFromDataTransfer(drop);
  assert.ok(files.length === 2 && files.every((file, i) => file === plain[i]), 'the drop\'s own files');
  let deep = fileEntry('深處.txt');
  for (let depth = 0; depth < MAX_FOLDER_DEPTH + 5; depth++) deep = folderEntry(`d${depth}`, [deep]);
  const names = (await filesFromDataTransfer(dropOf([deep, fileEntry('淺.txt')]))).map((f) => f.name);
  assert.deepEqual(names, ['淺.txt']);
});
