import { test, assert } from './lib/harness.js';
import { makeBook } from '/engine/view.js';
import { pageSpread } from '/engine/epub.js';
import { chapter, container, epubFile, packageDocument } from '/tests/fixtures/epub-writer.js';
import { writeZip } from '/tests/fixtures/zip-writer.js';

const open = entries => makeBook(epubFile(entries));

const manifestOf = (...items) => items.map(([id, href, type = 'application/xhtml+xml', extra = '']) =>
  `<item id="${id}" href="${href}" media-type="${type}" ${extra}/>`).join('');

const PNG = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13);

async function sectionDocument(book, index) {
  const url = await book.sections[index].load();
  const response = await fetch(url);
  return { url, type: response.headers.get('content-type'), text: await response.text() };
}

const parseAs = ({ text, type }) => new DOMParser().parseFromString(text, type.split(';')[0]);

test('EPUB 2 with an NCX: nested contents, page list, guide landmarks, spine order and CFIs', async () => {
  const ncx = `<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><navMap>
    <navPoint id="n1"><navLabel><text>第一卷</text></navLabel><content src="Text/c1.xhtml"/>
      <navPoint id="n2"><navLabel><text>  第一章
        上 </text></navLabel><content src="Text/c1.xhtml#s%201"/></navPoint></navPoint>
    <navPoint id="n3"><navLabel><text>第二卷</text></navLabel><content src="Text/c3.xhtml"/></navPoint>
  </navMap><pageList><pageTarget type="normal"><navLabel><text>1</text></navLabel><content src="Text/c1.xhtml#p1"/></pageTarget></pageList></ncx>`;
  const book = await open({
    'OEBPS/content.opf': packageDocument({
      attributes: 'version="2.0" unique-identifier="uid"',
      manifest: manifestOf(['ncx', 'toc.ncx', 'application/x-dtbncx+xml'], ['c1', 'Text/c1.xhtml'], ['c2', 'Text/c2.xhtml'], ['c3', 'Text/c3.xhtml']),
      spineAttributes: 'toc="ncx"',
      spine: '<itemref idref="c1"/><itemref idref="gone"/><itemref idref="c2" linear="no"/><itemref idref="c3"/>',
      guide: '<guide><reference type="text" title="正文" href="Text/c1.xhtml"/><reference title="無類型" href="Text/c2.xhtml"/></guide>',
    }),
    'OEBPS/toc.ncx': ncx,
    'OEBPS/Text/c1.xhtml': chapter('<p>一</p>'),
    'OEBPS/Text/c2.xhtml': chapter('<p>二</p>'),
    'OEBPS/Text/c3.xhtml': chapter('<p>三</p>'),
  });
  assert.deepEqual(book.sections.map(s => [s.id, s.linear, s.cfi]), [
    ['OEBPS/Text/c1.xhtml', undefined, 'epubcfi(/6/2)'],
    ['OEBPS/Text/c2.xhtml', 'no', 'epubcfi(/6/6)'],
    ['OEBPS/Text/c3.xhtml', undefined, 'epubcfi(/6/8)'],
  ]);
  assert.deepEqual(book.toc, [
    { label: '第一卷', href: 'OEBPS/Text/c1.xhtml', subitems: [{ label: '第一章 上', href: 'OEBPS/Text/c1.xhtml#s 1', subitems: null }] },
    { label: '第二卷', href: 'OEBPS/Text/c3.xhtml', subitems: null },
  ]);
  assert.deepEqual(book.pageList, [{ label: '1', href: 'OEBPS/Text/c1.xhtml#p1' }]);
  assert.deepEqual(book.landmarks, [
    { label: '正文', type: ['text'], href: 'OEBPS/Text/c1.xhtml' },
    { label: '無類型', type: [], href: 'OEBPS/Text/c2.xhtml' },
  ]);
  assert.equal(book.dir, undefined);
  // Indexes count only the sections that were kept.
  assert.equal(book.resolveHref('OEBPS/Text/c3.xhtml').index, 2);
  assert.equal(book.resolveCFI('epubcfi(/6/8!/4/2/1:0)').index, 2);
  assert.deepEqual(book.splitTOCHref(book.toc[0].subitems[0].href), ['OEBPS/Text/c1.xhtml', 's 1']);
  assert.equal(book.sections[0].size, new TextEncoder().encode(chapter('<p>一</p>')).length);
});

test('EPUB 3 navigation: nested contents, page list and typed landmarks; an NCX fills a missing contents', async () => {
  const nav = (navs) => chapter(navs);
  const tocNav = `<nav epub:type="toc"><h1>目錄</h1><ol>
      <li><a href="c1.xhtml">上編</a><ol><li><a href="c1.xhtml#a">甲</a></li><li><span title="無連結">  </span></li></ol></li>
      <li><a href="sub/../c2.xhtml?x=1#b" title="t">乙</a></li></ol></nav>`;
  const pages = '<nav epub:type="page-list"><ol><li><a href="c1.xhtml#p1">1</a></li></ol></nav>';
  const landmarks = '<nav epub:type="landmarks"><ol><li><a epub:type="bodymatter" href="c1.xhtml">正文</a></li><li><a href="c2.xhtml">其他</a></li></ol></nav>';
  const files = navBody => ({
    'OEBPS/content.opf': packageDocument({
      manifest: manifestOf(['nav', 'nav.xhtml', undefined, 'properties="nav"'], ['ncx', 'toc.ncx', 'application/x-dtbncx+xml'], ['c1', 'c1.xhtml'], ['c2', 'c2.xhtml']),
      spine: '<itemref idref="c1"/><itemref idref="c2"/>',
    }),
    'OEBPS/nav.xhtml': nav(navBody),
    'OEBPS/toc.ncx': `<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap><navPoint><navLabel><text>NCX</text></navLabel><content src="c2.xhtml"/></navPoint></navMap></ncx>`,
    'OEBPS/c1.xhtml': chapter('<p>一</p>'),
    'OEBPS/c2.xhtml': chapter('<p>二</p>'),
  });
  const book = await open(files(tocNav + pages + landmarks));
  assert.deepEqual(book.toc, [
    { label: '上編', href: 'OEBPS/c1.xhtml', subitems: [
      { label: '甲', href: 'OEBPS/c1.xhtml#a', subitems: null },
      { label: '無連結', href: undefined, subitems: null },
    ] },
    { label: '乙', href: 'OEBPS/c2.xhtml#b', subitems: null },
  ]);
  assert.deepEqual(book.pageList, [{ label: '1', href: 'OEBPS/c1.xhtml#p1', subitems: null }]);
  assert.deepEqual(book.landmarks, [
    { label: '正文', href: 'OEBPS/c1.xhtml', subitems: null, type: ['bodymatter'] },
    { label: '其他', href: 'OEBPS/c2.xhtml', subitems: null, type: undefined },
  ]);
  const fromNCX = await open(files(pages));
  assert.deepEqual(fromNCX.toc, [{ label: 'NCX', href: 'OEBPS/c2.xhtml', subitems: null }]);
  assert.equal(fromNCX.pageList, undefined, 'the NCX without a page list replaces the navigation document\'s');
  const broken = await open({ ...files(tocNav), 'OEBPS/nav.xhtml': '<html><body><nav>' });
  assert.deepEqual(broken.toc, [{ label: 'NCX', href: 'OEBPS/c2.xhtml', subitems: null }], 'a broken navigation document gives nothing');
});

test('metadata: languages, alternate scripts, refinements, relators and tidying', async () => {
  const metadata = `
    <dc:identifier id="uid">x</dc:identifier>
    <dc:title id="t1">副題</dc:title>
    <dc:title id="t2" xml:lang="en">Main Title</dc:title>
    <meta refines="#t2" property="title-type">main</meta>
    <meta refines="#t2" property="alternate-script" xml:lang="zh-Hant">正題</meta>
    <meta refines="#t2" property="alternate-script" xml:lang="en">ignored: English already has a value</meta>
    <dc:creator id="a1">魯迅</dc:creator>
    <meta refines="#a1" property="file-as">Lu Xun</meta>
    <dc:creator id="a2">周作人</dc:creator>
    <meta refines="#a2" property="role" scheme="marc:relators">trl</meta>
    <meta refines="#a2" property="role" scheme="marc:relators">xyz</meta>
    <dc:creator id="a3">楊憲益</dc:creator>
    <meta refines="#a3" property="role" scheme="marc:relators">trl</meta>
    <dc:creator id="a4">某</dc:creator>
    <meta refines="#a4" property="role" scheme="marc:relators">constructor</meta>
    <meta property="__proto__">names from the book are only names</meta>
    <dc:contributor>無名氏</dc:contributor>
    <dc:contributor opf:role="ill" opf:file-as="Feng">豐子愷</dc:contributor>
    <dc:publisher>出版社</dc:publisher>
    <dc:creator opf:role="pbl">印書館</dc:creator>
    <dc:language>zh-Hant</dc:language>
    <dc:language>en</dc:language>
    <meta property="rendition:layout">pre-paginated</meta>
    <meta property="rendition:spread">none</meta>
    <meta property="rendition:viewport">width=600, height=800</meta>
    <meta name="cover" content="nothing"/>`;
  const book = await open({
    'OEBPS/content.opf': packageDocument({ metadata, attributes: 'version="3.0" unique-identifier="uid" xml:lang="zh-Hant" xmlns:opf="http://www.idpf.org/2007/opf"' }),
    'OEBPS/c1.xhtml': chapter('<p>一</p>'),
  });
  assert.deepEqual(book.metadata, {
    title: { en: 'Main Title', 'zh-Hant': '正題' },
    publisher: ['出版社', { name: '印書館', role: 'pbl' }],
    author: [{ name: '魯迅', sortAs: 'Lu Xun' }, { name: '周作人', role: ['trl', 'xyz'] }, { name: '某', role: 'constructor' }],
    translator: [{ name: '周作人', role: ['trl', 'xyz'] }, { name: '楊憲益', role: 'trl' }],
    contributor: '無名氏',
    illustrator: { name: '豐子愷', sortAs: 'Feng', role: 'ill' },
    language: ['zh-Hant', 'en'],
  });
  assert.deepEqual(book.rendition, { layout: 'pre-paginated', spread: 'none', viewport: 'width=600, height=800' });

  const epub2 = await open({
    'OEBPS/content.opf': packageDocument({
      attributes: 'version="2.0" unique-identifier="uid" xmlns:opf="http://www.idpf.org/2007/opf"',
      metadata: `<dc:identifier id="uid">x</dc:identifier><dc:title opf:alt-rep="Analects" opf:alt-rep-lang="en">論語</dc:title>
        <dc:title>第二個書名</dc:title><dc:creator>孔子弟子</dc:creator><dc:language>zh</dc:language>`,
    }),
    'OEBPS/c1.xhtml': chapter('<p>一</p>'),
  });
  assert.deepEqual(epub2.metadata, { title: { und: '論語', en: 'Analects' }, author: '孔子弟子', language: 'zh' });
});

test('page spreads from spine properties, the progression direction and display options', async () => {
  const cases = [
    [['page-spread-left'], 'left'],
    [['rendition:page-spread-right', 'page-spread-left'], 'right'],
    [['rendition:page-spread-center'], 'center'],
    [['page-spread-center'], undefined],
    [['rendition:layout-pre-paginated'], undefined],
    [[], undefined],
    [undefined, undefined],
  ];
  for (const [properties, spread] of cases) assert.equal(pageSpread(properties), spread, String(properties));

  const files = spine => ({
    'OEBPS/content.opf': packageDocument({
      manifest: manifestOf(['c0', 'c0.xhtml'], ['c1', 'c1.xhtml'], ['c2', 'c2.xhtml']),
      spineAttributes: 'page-progression-direction="rtl"',
      spine,
    }),
    'META-INF/com.apple.ibooks.display-options.xml': `<display_options><platform name="*">
      <option name="fixed-layout"> true </option><option name="open-to-spread">false</option></platform></display_options>`,
  });
  const book = await open(files('<itemref idref="c0" linear="no"/><itemref idref="c1"/><itemref idref="c2" properties="rendition:page-spread-left"/>'));
  assert.equal(book.dir, 'rtl');
  assert.equal(book.rendition.layout, 'pre-paginated');
  assert.deepEqual(book.sections.map(s => s.pageSpread), [undefined, 'left', 'left']);
  const kept = await open(files('<itemref idref="c1" properties="page-spread-right"/>'));
  assert.equal(kept.sections[0].pageSpread, 'right', 'a spread the spine gives is kept');
  const broken = await open({ ...files('<itemref idref="c1"/>'), 'META-INF/com.apple.ibooks.display-options.xml': '<display_options><option' });
  assert.equal(broken.rendition.layout, undefined, 'a malformed display-options file is ignored');
});

test('covers: the cover image, the EPUB 2 meta by id or by path, a cover page, and nothing that is not a picture', async () => {
  const cover = async (manifest, extra = {}, metadata = '') => {
    const book = await open({
      'OEBPS/content.opf': packageDocument({
        metadata: `<dc:title>書</dc:title>${metadata}`,
        manifest: manifestOf(['c1', 'c1.xhtml'], ...manifest),
        guide: extra.guide ?? '',
      }),
      'OEBPS/images/封面.png': PNG,
      'OEBPS/images/bytes.bin': PNG,
      'OEBPS/images/fake.png': 'not a picture',
      'OEBPS/cover.xhtml': chapter('<div><svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><image xlink:href="images/%E5%B0%81%E9%9D%A2.png"/></svg></div>'),
      ...extra.files,
    });
    const blob = await book.getCover();
    return blob && [blob.type, blob.size];
  };
  const png = ['image/png', PNG.length];
  assert.deepEqual(await cover([['img', 'images/封面.png', 'image/png', 'properties="cover-image"']]), png);
  assert.deepEqual(await cover([['img', 'images/封面.png', 'image/png']], {}, '<meta name="cover" content="img"/>'), png);
  assert.deepEqual(await cover([['img', 'images/封面.png', 'image/png']], {}, '<meta name="cover" content="images/封面.png"/>'), png);
  assert.deepEqual(await cover([['img', 'images/bytes.bin', 'application/octet-stream', 'properties="cover-image"']]), png, 'recognised by its bytes');
  assert.deepEqual(await cover([['page', 'cover.xhtml'], ['img', 'images/封面.png', 'image/png']],
    { guide: '<guide><reference type="cover" href="cover.xhtml"/></guide>' }), png, 'the first picture of a cover page');
  assert.equal(await cover([['img', 'images/fake.png', 'text/plain', 'properties="cover-image"']]), undefined);
  assert.equal(await cover([['img', 'images/missing.png', 'image/png', 'properties="cover-image"']]), undefined);
  assert.equal(await cover([]), undefined);
});

test('opening fails with the exact messages when the container or package is broken', async () => {
  const cases = [
    [{ 'META-INF/container.xml': null }, /^Failed to load container file$/],
    [{ 'META-INF/container.xml': '<container><rootfiles>' }, /^XML parsing error: META-INF\/container.xml\n./],
    [{ 'META-INF/container.xml': container().replace('application/oebps-package+xml', 'text/plain') }, /^No package document defined in container$/],
    [{ 'OEBPS/content.opf': null }, /^Failed to load package document$/],
    [{ 'OEBPS/content.opf': '<package><metadata></package>' }, /^XML parsing error: OEBPS\/content.opf\n./],
    [{ 'OEBPS/content.opf': packageDocument({ spine: '' }) }, /empty spine/],
    [{ 'OEBPS/content.opf': packageDocument({ spine: '<itemref idref="nowhere"/>' }) }, /No spine item/],
    [{ 'META-INF/encryption.xml': `<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/2001/04/xmlenc#">
      <enc:EncryptedData><enc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>
      <enc:CipherData><enc:CipherReference URI="OEBPS/c1.xhtml"/></enc:CipherData></enc:EncryptedData></encryption>` }, /DRM/],
  ];
  for (const [entries, message] of cases) {
    await assert.rejects(open({ 'OEBPS/c1.xhtml': chapter('<p>一</p>'), ...entries }), message, String(message));
  }
  const damagedEncryption = await open({ 'OEBPS/c1.xhtml': chapter('<p>一</p>'), 'META-INF/encryption.xml': '<encryption><' });
  assert.equal(damagedEncryption.sections.length, 1, 'a malformed encryption file is ignored');
  const truncated = new Uint8Array(await epubFile({ 'OEBPS/c1.xhtml': chapter('x') }).arrayBuffer()).slice(0, 200);
  await assert.rejects(makeBook(new File([truncated], 'cut.epub')), /central directory/);
});

// The blob URLs a loaded document or style sheet refers to, in order.
const blobURLs = text => [...text.matchAll(/blob:[^"')\s]+/g)].map(match => match[0]);
const isLive = async url => fetch(url).then(() => true, () => false);

test('loading sections: references become resource URLs shared between sections and released with the last user', async () => {
  const book = await open({
    'OEBPS/content.opf': packageDocument({
      manifest: manifestOf(['c1', 'Text/第一章.xhtml'], ['c2', 'Text/c2.xhtml'], ['css', 'Styles/book.css', 'text/css'],
        ['inner', 'Styles/inner.css', 'text/css'], ['pic', 'Images/pic.png', 'image/png'], ['lost', 'Images/lost.png', 'image/png'],
        ['svg', 'Images/pic.svg', 'image/svg+xml']),
      spine: '<itemref idref="c1"/><itemref idref="c2"/>',
    }),
    'OEBPS/Text/第一章.xhtml': chapter(`<p style="background: url('../Images/pic.png')">一</p>
      <img src="../Images/pic.png?v=1"/><img src="../Images/lost.png"/><img src="../Images/pic.svg#part"/>
      <img srcset="../Images/pic.png 1x, ../Images/pic.png 2x"/><a href="c2.xhtml#x">下一章</a>`,
    '<link rel="stylesheet" href="../Styles/book.css"/><style>p { background: url(../Images/pic.png) } p > em { color: red }</style>'),
    'OEBPS/Text/c2.xhtml': chapter('<p>二</p>', '<link rel="stylesheet" href="../Styles/book.css"/>'),
    'OEBPS/Styles/book.css': '@import "inner.css"; body { background: url("../Images/pic.png") }',
    'OEBPS/Styles/inner.css': '@import url(book.css); em { font-style: normal }',
    'OEBPS/Images/pic.png': PNG,
    'OEBPS/Images/pic.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>',
  });
  assert.equal(book.sections[0].id, 'OEBPS/Text/第一章.xhtml', 'a UTF-8 name without the UTF-8 flag');
  const first = await sectionDocument(book, 0);
  assert.equal(first.type, 'application/xhtml+xml; charset=utf-8');
  const doc = parseAs(first);
  const [cssURL] = blobURLs(doc.querySelector('link').getAttribute('href'));
  const [pictureURL] = blobURLs(doc.querySelector('p').getAttribute('style'));
  const images = [...doc.querySelectorAll('img')];
  assert.equal(images[0].getAttribute('src'), pictureURL, 'a query does not change the item');
  assert.equal(images[1].getAttribute('src'), 'data:,', 'an item missing from the archive leads nowhere');
  assert.equal(images[2].getAttribute('src'), '../Images/pic.svg#part', 'a reference with a fragment stays as written');
  assert.equal(images[3].getAttribute('srcset'), `${pictureURL} 1x, ${pictureURL} 2x`);
  assert.equal(doc.querySelector('a').getAttribute('href'), 'c2.xhtml#x', 'links are left to the book view');
  assert.equal(doc.querySelector('style').textContent, `p { background: url("${pictureURL}") } p > em { color: red }`);

  const css = await (await fetch(cssURL)).text();
  const [innerURL, cssPictureURL] = blobURLs(css);
  assert.equal(cssPictureURL, pictureURL, 'one URL per item');
  const inner = await (await fetch(innerURL)).text();
  const [circularURL] = blobURLs(inner);
  assert.notEqual(circularURL, cssURL, 'a style sheet importing itself gets a copy');
  assert.equal(await (await fetch(circularURL)).text(), '@import "inner.css"; body { background: url("../Images/pic.png") }',
    'the copy is not rewritten again');

  const second = parseAs(await sectionDocument(book, 1));
  assert.equal(second.querySelector('link').getAttribute('href'), cssURL, 'the next section reuses the loaded style sheet');
  book.sections[0].unload();
  assert.ok(await isLive(cssURL), 'still used by the second section');
  assert.ok(await isLive(pictureURL));
  assert.equal(await isLive(first.url), false, 'the first section is released');
  book.sections[1].unload();
  for (const url of [cssURL, innerURL, circularURL, pictureURL]) assert.equal(await isLive(url), false, url);

  await book.sections[0].load();
  book.destroy();
  assert.equal(await isLive(first.url), false, 'destroy releases everything');
});

test('listeners of data events may replace a resource before it becomes a URL', async () => {
  const book = await open({
    'OEBPS/content.opf': packageDocument({ manifest: manifestOf(['c1', 'c1.xhtml'], ['css', 'a.css', 'text/css']) }),
    'OEBPS/c1.xhtml': chapter('<p>一</p>', '<link rel="stylesheet" href="a.css"/>'),
    'OEBPS/a.css': 'p { color: red }',
  });
  const seen = [];
  book.transformTarget.addEventListener('data', event => {
    seen.push([event.detail.name, event.detail.type]);
    assert.throws(() => { 'use strict'; event.detail.name = 'x'; }, TypeError);
    if (event.detail.type === 'text/css') event.detail.data = Promise.resolve(event.detail.data.replace('red', 'blue'));
  });
  const doc = parseAs(await sectionDocument(book, 0));
  assert.deepEqual(seen, [['OEBPS/a.css', 'text/css'], ['OEBPS/c1.xhtml', 'application/xhtml+xml']]);
  assert.equal(await (await fetch(doc.querySelector('link').getAttribute('href'))).text(), 'p { color: blue }');
});

test('character sets: a GBK declaration, UTF-16 with a byte-order mark, a stale declaration on UTF-8, a broken XHTML shown as HTML', async () => {
  const gbk = Uint8Array.of(...new TextEncoder().encode('<?xml version="1.0" encoding="GBK"?>\n<html xmlns="http://www.w3.org/1999/xhtml"><head><meta charset="gbk"/></head><body><p>'),
    0xd6, 0xd0, 0xce, 0xc4, ...new TextEncoder().encode('</p></body></html>'));
  const utf16 = text => {
    const bytes = new Uint8Array(2 + text.length * 2);
    bytes.set([0xff, 0xfe]);
    for (let i = 0; i < text.length; i++) bytes[2 + i * 2] = text.charCodeAt(i);
    for (let i = 0; i < text.length; i++) bytes[3 + i * 2] = text.charCodeAt(i) >> 8;
    return bytes;
  };
  const book = await open({
    'OEBPS/content.opf': packageDocument({
      manifest: manifestOf(['c1', 'c1.xhtml'], ['c2', 'c2.xhtml'], ['c3', 'c3.xhtml']),
      spine: '<itemref idref="c1"/><itemref idref="c2"/><itemref idref="c3"/>',
    }),
    'OEBPS/c1.xhtml': gbk,
    'OEBPS/c2.xhtml': utf16('<?xml version="1.0" encoding="UTF-16"?><html xmlns="http://www.w3.org/1999/xhtml"><body><p>文字</p></body></html>'),
    'OEBPS/c3.xhtml': '<html><head><meta http-equiv="Content-Type" content="text/html; charset=big5"><style>p > b { color: red }</style></head><body><p>未閉合<br></body></html>',
  });
  const first = await sectionDocument(book, 0);
  assert.equal(parseAs(first).querySelector('p').textContent, '中文');
  assert.equal(parseAs(first).querySelector('meta[charset]'), null, 'the declared character set is dropped');
  assert.equal(parseAs(await sectionDocument(book, 1)).querySelector('p').textContent, '文字');
  const third = await sectionDocument(book, 2);
  assert.equal(third.type, 'text/html; charset=utf-8');
  const html = parseAs(third);
  assert.equal(html.querySelector('p').textContent, '未閉合');
  assert.equal(html.querySelector('style').textContent, 'p > b { color: red }', 'style text survives as written');
  assert.equal(html.querySelector('meta[content*="charset"]'), null);
  assert.equal((await book.sections[2].createDocument()).contentType, 'text/html', 'later parses read it as HTML too');
});

// Obfuscates (and restores) the start of a font as the IDPF and Adobe schemes do.
const xorStart = (bytes, key, length) => bytes.map((byte, i) => i < length ? byte ^ key[i % key.length] : byte);

test('obfuscated fonts are restored: the IDPF and Adobe schemes, with percent-encoded names', async () => {
  const font = Uint8Array.from({ length: 3000 }, (_, i) => (i * 7 + 3) & 0xff);
  const uid = 'urn:uuid:0f4ba33e-3c5a-4d3e-9a5e-2b7c9d1e8f60';
  const idpfKey = new Uint8Array(await crypto.subtle.digest('SHA-1', new TextEncoder().encode(uid)));
  const adobeKey = Uint8Array.from('0f4ba33e3c5a4d3e9a5e2b7c9d1e8f60'.match(/../g), hex => parseInt(hex, 16));
  const entry = (algorithm, uri) => `<enc:EncryptedData><enc:EncryptionMethod Algorithm="${algorithm}"/>
    <enc:CipherData><enc:CipherReference URI="${uri}"/></enc:CipherData></enc:EncryptedData>`;
  const book = await open({
    'OEBPS/content.opf': packageDocument({
      metadata: `<dc:title>書</dc:title><dc:identifier>isbn:0</dc:identifier>
        <dc:identifier id="uid">
          ${uid}
        </dc:identifier>`,
      manifest: manifestOf(['c1', 'c1.xhtml'], ['f1', 'fonts/楷體.otf', 'font/otf'], ['f2', 'fonts/adobe.otf', 'font/otf'], ['f3', 'fonts/plain.otf', 'font/otf']),
    }),
    'OEBPS/c1.xhtml': chapter('<p>一</p>', `<style>
      @font-face { src: url(fonts/楷體.otf) } @font-face { src: url(fonts/adobe.otf) } @font-face { src: url(fonts/plain.otf) }</style>`),
    'OEBPS/fonts/楷體.otf': xorStart(font, idpfKey, 1040),
    'OEBPS/fonts/adobe.otf': xorStart(font, adobeKey, 1024),
    'OEBPS/fonts/plain.otf': font,
    'META-INF/encryption.xml': `<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/2001/04/xmlenc#">
      ${entry('http://www.idpf.org/2008/embedding', 'OEBPS/fonts/%E6%A5%B7%E9%AB%94.otf')}
      ${entry('http://ns.adobe.com/pdf/enc#RC', 'OEBPS/fonts/adobe.otf')}
      ${entry('http://example.com/unknown', 'OEBPS/fonts/plain.otf')}</encryption>`,
  });
  const doc = parseAs(await sectionDocument(book, 0));
  const urls = blobURLs(doc.querySelector('style').textContent);
  assert.equal(urls.length, 3);
  for (const url of urls) {
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    assert.ok(bytes.length === font.length && bytes.every((byte, i) => byte === font[i]), url);
  }
});

test('resolving links and CFIs', async () => {
  const book = await open({
    'OEBPS/content.opf': packageDocument({
      manifest: manifestOf(['c1', 'c1.xhtml'], ['c2', 'c2.xhtml'], ['x', 'x.xhtml']),
      spine: '<itemref idref="c1" id="r1"/><itemref idref="gone"/><itemref idref="c2" id="r.2"/><itemref idref="c1"/>',
    }),
    'OEBPS/c1.xhtml': chapter('<p id="a">一</p><p><a name="n">二</a></p>'),
    'OEBPS/c2.xhtml': chapter('<p>三<em>四</em>五</p>'),
  });
  const doc = await book.sections[0].createDocument();
  const target = book.resolveHref(book.sections[0].resolveHref('c1.xhtml?q=1#n'));
  assert.equal(target.index, 0);
  assert.equal(target.anchor(doc).localName, 'a', 'a fragment names an id, else a name');
  assert.equal(book.resolveHref('OEBPS/c1.xhtml').anchor, 0);
  assert.equal(book.resolveHref('OEBPS/x.xhtml').index, -1, 'not in the spine');
  assert.equal(book.resolveHref('OEBPS/none.xhtml'), undefined);
  assert.equal(book.sections[0].resolveHref('%zz.xhtml'), 'OEBPS/%zz.xhtml', 'a stray percent sign does not throw');
  assert.equal(book.getTOCFragment(doc, 'a').textContent, '一');

  const cases = [
    ['epubcfi(/6/2)', 0],
    ['epubcfi(/6/2[r1])', 0],
    ['epubcfi(/6/6[r.2]!/4/2/1:1)', 1],
    ['epubcfi(/6/8)', 2, 'a repeated item maps by its place in the spine'],
    ['epubcfi(/6/99[r.2])', 1, 'the ID assertion wins'],
    ['epubcfi(/6/6[dc-title])', 1, 'an ID assertion naming something else falls back to the path'],
    ['epubcfi(/6/4)', undefined, 'a dropped item'],
    ['epubcfi(/6/99)', undefined],
    ['epubcfi(/2/2/2/2/2)', undefined],
    ['nonsense', undefined],
  ];
  for (const [cfi, index, label = cfi] of cases) assert.equal(book.resolveCFI(cfi)?.index, index, label);
  const second = await book.sections[1].createDocument();
  const range = book.resolveCFI('epubcfi(/6/6!/4/2,/1:0,/2/1:1)').anchor(second);
  assert.equal(range.toString(), '三四');

  const links = [
    ['https://example.com', true], ['HTTP://example.com', true], ['mailto:a@b.c', true], ['tel:123', true],
    ['javascript:alert(1)', false], ['file:///etc/passwd', false], ['blob:x', false], ['data:,x', false], ['OEBPS/c1.xhtml', false],
  ];
  for (const [href, external] of links) assert.equal(book.isExternal(href), external, href);
});

test('bad input is refused in bounded time: an entry declaring 1 GiB, a missing section', async () => {
  const zip = writeZip([
    { name: 'mimetype', data: 'application/epub+zip' },
    { name: 'META-INF/container.xml', data: container() },
    { name: 'OEBPS/content.opf', data: packageDocument({ manifest: manifestOf(['c1', 'c1.xhtml'], ['c2', 'c2.xhtml']), spine: '<itemref idref="c1"/><itemref idref="c2"/>' }) },
    { name: 'OEBPS/c1.xhtml', data: chapter('x'), size: 2 ** 30 },
  ]);
  const book = await makeBook(new File([zip], 'huge.epub'));
  await assert.rejects(book.sections[0].load(), /too large/);
  assert.equal(await book.sections[1].load(), undefined, 'a section missing from the archive has no address');
});

// Every route by which a book might run a script. Each one that runs leaves
// its name in the test page and in local storage.
const attack = route => `parent.__routes.push('${route}'); localStorage.setItem('pellori-attack', '${route}');`
  + ` indexedDB.open('pellori-attack'); window.webkit?.messageHandlers?.pellori?.postMessage({ attack: '${route}' })`;
const ESCAPED = route => attack(route).replace(/'/g, '&apos;');
const HOSTILE_CHAPTER = `<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:xlink="http://www.w3.org/1999/xlink"><head><title>t</title>
<meta http-equiv="refresh" content="0;url=javascript:${ESCAPED('refresh')}"/>
<script>${attack('inline')}</script>
<script type="module">${attack('module')}</script>
<script src="evil.js"></script>
<script src="${location.origin}/tests/fixtures/book-attack.js"></script>
</head>
<body onload="${ESCAPED('onload')}">
<p>正文還在</p>
<img src="nothing-here.png" onerror="${ESCAPED('onerror')}"/>
<a id="js" href=" javascript:${ESCAPED('link')}">link</a>
<a id="html" href="data:text/html,&lt;script&gt;${ESCAPED('data')}&lt;/script&gt;">data</a>
<svg xmlns="http://www.w3.org/2000/svg" onload="${ESCAPED('svg-onload')}"><script>${attack('svg')}</script>
  <a id="svg-link" xlink:href="javascript:${ESCAPED('svg-link')}"><text y="20">x</text></a>
  <a><set attributeName="href" to="javascript:${ESCAPED('svg-set')}"/><text y="40">y</text></a></svg>
<iframe srcdoc="&lt;script&gt;parent.${ESCAPED('srcdoc')}&lt;/script&gt;"></iframe>
<iframe src="evil.xhtml"></iframe>
<object data="evil.xhtml" type="application/xhtml+xml"></object>
<embed src="evil.xhtml" type="application/xhtml+xml"/>
<form action="javascript:${ESCAPED('form')}"><button id="submit">go</button></form>
</body></html>`;

async function showInFrame(url) {
  const frame = document.createElement('iframe');
  // The paginator's sandbox.
  frame.setAttribute('sandbox', 'allow-same-origin allow-scripts');
  const loaded = new Promise(resolve => frame.addEventListener('load', resolve, { once: true }));
  frame.src = url;
  document.body.append(frame);
  await loaded;
  return frame;
}

test('no book script runs, by any route, and the chapter still displays', async () => {
  const book = await open({
    'OEBPS/content.opf': packageDocument({
      manifest: manifestOf(['c1', 'c1.xhtml'], ['js', 'evil.js', 'application/javascript'], ['evil', 'evil.xhtml'], ['data', 'data.xml', 'application/xml']),
    }),
    'OEBPS/c1.xhtml': HOSTILE_CHAPTER,
    'OEBPS/evil.js': attack('external'),
    'OEBPS/evil.xhtml': chapter(`<script>${attack('nested')}</script>`),
  });
  localStorage.removeItem('pellori-attack');
  window.__routes = [];
  const frames = [];
  try {
    // The same markup shown as it stands proves that a route works here.
    frames.push(await showInFrame(URL.createObjectURL(new Blob([HOSTILE_CHAPTER], { type: 'application/xhtml+xml' }))));
    assert.deepEqual(window.__routes, ['app-script']);
    window.__routes = [];
    localStorage.removeItem('pellori-attack');

    const frame = await showInFrame(await book.sections[0].load());
    frames.push(frame);
    const doc = frame.contentDocument;
    assert.match(doc.body.textContent, /正文還在/);
    const policy = doc.head.firstElementChild;
    assert.equal(policy.getAttribute('http-equiv'), 'Content-Security-Policy');
    assert.match(policy.getAttribute('content'), /script-src 'none'/);
    for (const id of ['js', 'html', 'submit']) doc.getElementById(id).click();
    doc.getElementById('svg-link').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    assert.equal(doc.getElementById('js').hasAttribute('href'), false);
    assert.equal(doc.querySelector('meta[http-equiv="refresh"]'), null);
    assert.equal(doc.querySelectorAll('script').length, 5, 'scripts stay in place, emptied');
    assert.ok([...doc.querySelectorAll('script')].every(script => !script.textContent && !script.attributes.length));
    assert.ok([...doc.querySelectorAll('iframe, object, embed')].every(element =>
      !['src', 'srcdoc', 'data'].some(name => element.hasAttribute(name))));
    // A script that ran on its own schedule would have had the frame's whole
    // load to do it; a second document load gives the clicks their turn too.
    await showInFrame(URL.createObjectURL(new Blob(['<p>x</p>'], { type: 'text/html' }))).then(extra => frames.push(extra));
    assert.deepEqual(window.__routes, []);
    assert.equal(localStorage.getItem('pellori-attack'), null);
  } finally {
    frames.forEach(frame => frame.remove());
    localStorage.removeItem('pellori-attack');
    indexedDB.deleteDatabase('pellori-attack');
    book.destroy();
  }
});

test('items that are not made safe are never served as documents', async () => {
  const book = await open({
    'OEBPS/content.opf': packageDocument({
      manifest: manifestOf(['c1', 'c1.xhtml'], ['x', 'page.xml', 'application/xml'], ['h', 'page.htm', 'application/x-unknown']),
    }),
    'OEBPS/c1.xhtml': chapter('<img src="page.xml"/><img src="page.htm"/>'),
    'OEBPS/page.xml': chapter('<script>parent.alert(1)</script>'),
    'OEBPS/page.htm': '<script>parent.alert(1)</script>',
  });
  const doc = parseAs(await sectionDocument(book, 0));
  for (const image of doc.querySelectorAll('img')) {
    const response = await fetch(image.getAttribute('src'));
    assert.equal(response.headers.get('content-type'), 'text/plain', image.outerHTML);
  }
});
