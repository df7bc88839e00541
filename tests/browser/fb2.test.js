import { test, assert } from './lib/harness.js';
import { makeBook } from '/engine/view.js';
import { writeZip } from '/tests/fixtures/zip-writer.js';

// A 1×1 PNG, as a FictionBook stores it: Base64 broken over lines.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const wrapped = PNG_BASE64.replace(/.{20}/g, '$&\n  ');

const fictionBook = ({ description = '', bodies, binaries = '', prolog = '<?xml version="1.0" encoding="utf-8"?>' }) =>
  `${prolog}\n<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">
<description>${description}</description>${bodies}${binaries}</FictionBook>`;

const open = (text, name = 'book.fb2') => makeBook(new File([typeof text === 'string' ? new TextEncoder().encode(text) : text], name));

async function loadedDocument(section) {
  const response = await fetch(await section.load());
  assert.equal(response.headers.get('content-type').split(';')[0], 'application/xhtml+xml');
  return new DOMParser().parseFromString(await response.text(), 'application/xhtml+xml');
}

const NOVEL = fictionBook({
  description: `<title-info><genre>prose</genre><author><first-name>Анна</first-name><last-name>Каренина</last-name></author>
    <author><nickname> 匿名 </nickname><last-name>x</last-name></author><book-title> 雨巷
    書店 </book-title><lang>zh</lang><annotation><p>About <strong>it</strong></p></annotation>
    <coverpage><image l:href="#cover.png"/></coverpage></title-info>
    <document-info><author><first-name>Ed</first-name></author><program-used>tool</program-used><id>abc</id><date value="2020-01-02">2 Jan</date></document-info>`,
  bodies: `<body><title><p>The Book</p></title><epigraph><p>Said once</p></epigraph>
    <section id="ch1"><title><p>Part One</p><p>Rain</p></title>
      <section><title><p>Chapter 1</p></title><p>First <a l:href="#n1" type="note">1</a> and <a l:href="javascript:alert(1)">bad</a>
        <a l:href="https://example.com/">web</a> <a l:href="file:///etc/passwd">file</a></p>
        <image l:href="#cover.png" alt="pic"/><image l:href="#missing"/><image l:href="http://tracker.example/x.png"/></section>
      <section><title><p>Chapter 2</p></title><poem><title><p>Dropped poem title</p></title><stanza><v>line one</v><v>line two</v></stanza></poem>
        <annotation><p>gone</p>kept</annotation><x:ext xmlns:x="urn:other">alien</x:ext><script>alert(1)</script></section>
    </section>
    <section><p>Ending</p><table><tr align="center"><td colspan="2" rowspan="">cell</td></tr></table></section></body>
  <body name="notes"><title><p>Notes</p></title><section id="n1"><title><p>1</p></title><p>The note.</p></section></body>`,
  binaries: `<binary id="cover.png" content-type="image/png">
  ${wrapped}
</binary>`,
});

test('a FictionBook: metadata, sections, two-level contents, notes and links across sections', async () => {
  const book = await open(NOVEL);
  assert.deepEqual(book.metadata, {
    title: '雨巷 書店',
    identifier: 'abc',
    language: 'zh',
    author: [{ name: 'Анна Каренина', sortAs: 'Каренина, Анна' }, '匿名'],
    contributor: [{ name: 'Ed', role: 'bkp' }, { name: 'tool', role: 'bkp' }],
    modified: '2020-01-02',
    description: '<p xmlns="http://www.w3.org/1999/xhtml" class="p">About <strong class="strong">it</strong></p>',
    subject: ['prose'],
  });
  assert.deepEqual(book.sections.map(s => [s.id, s.linear]), [[0, undefined], [1, undefined], [2, undefined], [3, undefined], [4, 'no']]);
  assert.deepEqual(book.toc.map(({ label, href, subitems }) => [label, href, subitems?.map(i => [i.label, i.href])]), [
    ['The Book', '0', undefined],
    ['Said once', '1', undefined],
    ['Part One Rain', '2', [['Chapter 1', '2#0'], ['Chapter 2', '2#1']]],
    ['Ending', '3', undefined],
    ['Notes', '4', undefined],
  ]);
  // Pictures do not weigh in the progress measure.
  assert.ok(book.sections[2].size > 0 && book.sections[2].size < 3000, String(book.sections[2].size));

  const chapter = await loadedDocument(book.sections[2]);
  assert.equal(chapter.head.firstElementChild.getAttribute('http-equiv'), 'Content-Security-Policy');
  assert.ok(chapter.querySelector('link[rel=stylesheet]').getAttribute('href').startsWith('blob:'));
  const links = [...chapter.querySelectorAll('a')].map(a => [a.textContent, a.getAttribute('href'), a.getAttributeNS('http://www.idpf.org/2007/ops', 'type')]);
  assert.deepEqual(links, [['1', '#n1', 'noteref'], ['bad', null, null], ['web', 'https://example.com/', null], ['file', null, null]]);
  // The picture is decoded when its section is built; those the book does not hold show nothing.
  const [picture, ...missing] = [...chapter.querySelectorAll('img')].map(img => img.getAttribute('src'));
  assert.deepEqual(missing, ['data:,', 'data:,']);
  assert.equal(btoa(String.fromCharCode(...new Uint8Array(await (await fetch(picture)).arrayBuffer()))), PNG_BASE64);
  assert.deepEqual([...(await book.sections[2].createDocument()).querySelectorAll('img')].map(img => img.getAttribute('src')),
    [`data:image/png;base64,${PNG_BASE64}`, 'data:,', 'data:,']);
  assert.equal(chapter.querySelector('.stanza').textContent, 'line oneline two');
  assert.equal(chapter.body.textContent.includes('Dropped poem title'), false);
  assert.equal(chapter.body.textContent.includes('alien'), false);
  assert.equal(chapter.querySelector('aside').textContent, 'kept');
  assert.equal(chapter.querySelector('script'), null);

  const note = book.resolveHref('#n1');
  assert.equal(note.index, 4);
  assert.equal(note.anchor(await loadedDocument(book.sections[4])).textContent, '1The note.');
  const [index, key] = book.splitTOCHref('2#1');
  assert.equal(book.getTOCFragment(chapter, key).textContent, 'Chapter 2');
  assert.equal(book.resolveHref('2#1').anchor(chapter).textContent, 'Chapter 2');
  assert.equal(index, 2);
  for (const href of ['x#1', '9', '#nowhere', '-1']) assert.equal(book.resolveHref(href), undefined, href);
  assert.equal(book.isExternal('https://a'), true);
  assert.equal(book.isExternal('#n1'), false);

  const table = (await loadedDocument(book.sections[3])).querySelector('td');
  assert.deepEqual([table.getAttribute('colspan'), table.hasAttribute('rowspan'), table.parentNode.getAttribute('align')], ['2', false, 'center']);

  const cover = await book.getCover();
  assert.equal(cover.type, 'image/png');
  const bitmap = await createImageBitmap(cover);
  assert.deepEqual([bitmap.width, bitmap.height], [1, 1]);

  const url = await book.sections[0].load();
  book.sections[0].unload();
  assert.notEqual(await book.sections[0].load(), url);
  // Unloading a section releases its pictures with it.
  book.sections[2].unload();
  await assert.rejects(fetch(picture), TypeError);
  book.destroy();
});

test('decodes by byte-order mark, then by the declared encoding', async () => {
  const text = fictionBook({ description: '<title-info><book-title>Война и мир</book-title></title-info>', bodies: '<body><section><p>Текст</p></section></body>' });
  const utf16 = new Uint8Array(2 + text.length * 2);
  utf16.set([0xff, 0xfe]);
  for (let i = 0; i < text.length; i++) new DataView(utf16.buffer).setUint16(2 + i * 2, text.charCodeAt(i), true);
  // windows-1251: А to я are 0xC0 to 0xFF.
  const cp1251 = text.replace('encoding="utf-8"', 'encoding="windows-1251"');
  const singleByte = Uint8Array.from(cp1251, c => (c >= 'А' && c <= 'я' ? c.charCodeAt(0) - 0x410 + 0xc0 : c.charCodeAt(0)));
  for (const bytes of [utf16, singleByte]) {
    const book = await open(bytes);
    assert.equal(book.metadata.title, 'Война и мир');
    assert.equal((await loadedDocument(book.sections[0])).body.textContent, 'Текст');
  }
});

test('refuses entity declarations, damaged documents and books without a body', async () => {
  const bomb = `<?xml version="1.0"?><!DOCTYPE FictionBook [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
    <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
    <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>`
    + '<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><body><section><p>&h;</p></section></body></FictionBook>';
  const truncated = NOVEL.slice(0, NOVEL.indexOf('Chapter 2'));
  const cases = [
    [bomb, /^FictionBook documents may not declare entities$/],
    [truncated, /^XML parsing error: FictionBook/],
    // A parse error deep inside the document, not at its root.
    [NOVEL.replace('<p>Ending</p>', '<p>Ending</q>'), /^XML parsing error: FictionBook/],
    [fictionBook({ bodies: '' }), /^FictionBook document has no body$/],
    ['<html><body/></html>', /^Not a FictionBook document$/],
  ];
  for (const [text, message] of cases) await assert.rejects(open(text), message);
});

test('a body of loose paragraphs is one section; a cover that is not a picture is none', async () => {
  const book = await open(fictionBook({
    description: '<title-info><coverpage><image l:href="#c"/></coverpage></title-info>',
    bodies: '<body><p>One</p><p>Two</p></body>',
    binaries: '<binary id="c" content-type="text/html">PHNjcmlwdD4=</binary>',
  }));
  assert.equal(book.sections.length, 1);
  assert.equal(book.toc[0].label, 'One');
  assert.deepEqual([...(await loadedDocument(book.sections[0])).querySelectorAll('p')].map(p => p.textContent), ['One', 'Two']);
  assert.equal(await book.getCover(), undefined);
});

test('a zipped FictionBook opens from its first .fb2 entry in any case, else its first file', async () => {
  const book = fictionBook({ description: '<title-info><book-title>Zipped</book-title></title-info>', bodies: '<body><section><p>x</p></section></body>' });
  const archives = [
    ['a.fbz', [{ name: 'folder/', data: '' }, { name: 'readme.txt', data: 'not a book' }, { name: 'BOOK.FB2', data: book }]],
    ['a.FB2.ZIP', [{ name: 'folder/', data: '' }, { name: 'book.xml', data: book }]],
  ];
  for (const [name, entries] of archives) assert.equal((await open(writeZip(entries), name)).metadata.title, 'Zipped', name);
});
