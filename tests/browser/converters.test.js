import { test, assert } from './lib/harness.js';
import { docxToBook, htmlToBlocks, makeOtherBook, odtToBook } from '/formats.js';
import { makeTxtBookFromText } from '/txt.js';
import { writeZip } from '/tests/fixtures/zip-writer.js';

const PNG = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);
const bodies = (book) => book.sections.map((section) => {
  const doc = section.createDocument();
  assert.ok(!doc.querySelector('parsererror'), 'a well-formed chapter');
  return doc.body.innerHTML.replace(/ xmlns="[^"]*"/g, '').replace(/src="blob:[^"]*"/g, 'src');
});

const W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
  + 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
  + 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
  + 'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"';
const docx = (body, { styles = '', rels = '', core = null, extra = [], name = '書.docx' } = {}) => new File([writeZip([
  { name: 'word/document.xml', data: `<?xml version="1.0"?><w:document ${W_NS}><w:body>${body}</w:body></w:document>` },
  { name: 'word/styles.xml', data: `<w:styles ${W_NS}>${styles}</w:styles>` },
  { name: 'word/_rels/document.xml.rels', data: `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rels}</Relationships>` },
  ...(core ? [{ name: 'docProps/core.xml', data: `<cp:coreProperties xmlns:cp="c" xmlns:dc="http://purl.org/dc/elements/1.1/">${core}</cp:coreProperties>` }] : []),
  ...extra,
])], name);
const style = (id, name, inner = '') => `<w:style w:styleId="${id}"><w:name w:val="${name}"/>${inner}</w:style>`;
const para = (runs, pPr = '') => `<w:p>${pPr ? `<w:pPr>${pPr}</w:pPr>` : ''}${runs}</w:p>`;
const styled = (id, text) => para(`<w:r><w:t>${text}</w:t></w:r>`, `<w:pStyle w:val="${id}"/>`);
const run = (text, rPr = '') => `<w:r>${rPr ? `<w:rPr>${rPr}</w:rPr>` : ''}<w:t xml:space="preserve">${text}</w:t></w:r>`;
const picture = (id) => `<w:r><w:drawing><a:graphic><a:graphicData><a:blip r:embed="${id}"/></a:graphicData></a:graphic></w:drawing></w:r>`;

test('Word: heading levels by style name, by id, by outline level; the title paragraph', async () => {
  const styles = style('a1', '標題') + style('a2', '標題 2') + style('1', 'heading 1') + style('Heading3', 'Custom')
    + style('o0', 'Part', '<w:pPr><w:outlineLvl w:val="0"/></w:pPr>') + style('o6', 'Deep', '<w:pPr><w:outlineLvl w:val="6"/></w:pPr>');
  const book = await docxToBook(docx([
    styled('a1', '雨巷'), styled('a2', '第一章'), para(run('甲')), styled('a2', '第二章'), para(run('乙')),
    styled('o6', '不是標題'), para(run('九'), '<w:outlineLvl w:val="9"/>'),
  ].join(''), { styles, core: '<dc:title> 雨巷書店 </dc:title><dc:creator>周以安</dc:creator>' }));
  assert.deepEqual(book.metadata, { title: '雨巷書店', author: '周以安', language: 'zh-Hant' });
  assert.deepEqual(book.toc.map((entry) => entry.label), ['雨巷', '第一章', '第二章']);
  assert.deepEqual(bodies(book), ['<h1>雨巷</h1>', '<h2>第一章</h2><p>甲</p>', '<h2>第二章</h2><p>乙</p><p>不是標題</p><p>九</p>']);

  const byId = await docxToBook(docx([styled('1', '上'), styled('Heading3', '下'), styled('o0', '部'), para(run('文'), '<w:outlineLvl w:val="1"/>')].join(''), { styles, name: '無題.docx' }));
  assert.equal(byId.metadata.title, '無題');
  assert.deepEqual(bodies(byId), ['<h1>上</h1><h3>下</h3>', '<h1>部</h1><h2>文</h2>']);
});

test('Word: runs, emphasis values, tabs, breaks, deletions, text boxes and ruby', async () => {
  const book = await docxToBook(docx([
    para(run('粗', '<w:b/>') + run('不粗', '<w:b w:val="0"/>') + run('也不粗', '<w:b w:val="false"/><w:i w:val="off"/>')
      + run('斜粗', '<w:b w:val="1"/><w:i/>') + run('點', '<w:em w:val="dot"/>') + run('&lt;&amp;&gt;')),
    para('<w:r><w:t>甲</w:t><w:tab/><w:t>乙</w:t><w:br/><w:t>丙</w:t><w:delText>刪</w:delText></w:r><w:del><w:r><w:t>刪除</w:t></w:r></w:del>'),
    para('<w:r><w:br/></w:r>'),
    // A text box: its paragraph once, from the first branch only.
    para(run('框外') + '<w:r><mc:AlternateContent><mc:Choice><w:drawing><w:txbxContent>'
      + para(run('框內')) + '</w:txbxContent></w:drawing></mc:Choice><mc:Fallback><w:pict><w:txbxContent>'
      + para(run('框內')) + '</w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r>' + run('後')),
    para('<w:r><w:ruby><w:rubyPr/><w:rt><w:r><w:t>ㄩˇ</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>雨</w:t></w:r></w:rubyBase></w:ruby></w:r>' + run('巷')),
  ].join('')));
  assert.deepEqual(bodies(book), [[
    '<p><strong>粗</strong>不粗也不粗<strong><em>斜粗</em></strong><em>點</em>&lt;&amp;&gt;</p>',
    '<p>甲\u3000乙<br />丙</p>',
    '<p>框外後</p>',
    '<p>框內</p>',
    '<p><ruby>雨<rt>ㄩˇ</rt></ruby>巷</p>',
  ].join('')]);
});

test('Word: pictures by relationship, the first one the cover; others and outside links left out', async () => {
  const rels = '<Relationship Id="r1" Target="media/a.png"/><Relationship Id="r2" Target="/word/media/a.png"/>'
    + '<Relationship Id="r3" Target="media/b.emf"/><Relationship Id="r4" Target="https://example.com/x.png" TargetMode="External"/>'
    + '<Relationship Id="r5" Target="media/missing.png"/>';
  const book = await docxToBook(docx(
    para(picture('r1')) + para(run('文') + picture('r2')) + para(picture('r3')) + para(picture('r4')) + para(picture('r5')),
    { rels, extra: [{ name: 'word/media/a.png', data: PNG }, { name: 'word/media/b.emf', data: 'emf' }] },
  ));
  assert.deepEqual(bodies(book), ['<p><img src alt="" /></p><p>文<img src alt="" /></p>']);
  const cover = await book.getCover();
  assert.equal(cover.type, 'image/png');
  assert.equal(cover.size, PNG.length);
  book.destroy();
});

test('Word and OpenDocument: files that are not what they say fail', async () => {
  await assert.rejects(docxToBook(new File([writeZip([{ name: 'a.txt', data: 'x' }])], 'a.docx')), /不是 Word 檔/);
  await assert.rejects(docxToBook(new File([writeZip([{ name: 'word/document.xml', data: '<w:document' }])], 'a.docx')));
  await assert.rejects(odtToBook(new File([writeZip([{ name: 'a.txt', data: 'x' }])], 'a.odt')), /不是 OpenDocument 檔/);
  await assert.rejects(docxToBook(new File(['not a zip'], 'a.docx')));
  // Entities declared in a document type are never expanded.
  const bomb = '<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>'
    + `<w:document ${W_NS}><w:body>${para(run('&b;'))}</w:body></w:document>`;
  await assert.rejects(docxToBook(new File([writeZip([{ name: 'word/document.xml', data: bomb }])], 'a.docx')));
});

const TEXT_NS = 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"';
const odt = (body, meta) => new File([writeZip([
  { name: 'content.xml', data: `<office:document-content ${TEXT_NS}><office:body><office:text>${body}</office:text></office:body></office:document-content>` },
  ...(meta ? [{ name: 'meta.xml', data: `<office:document-meta ${TEXT_NS} xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0"><office:meta>${meta}</office:meta></office:document-meta>` }] : []),
])], '文件.odt');

test('OpenDocument: headings, spaces, tabs, breaks, notes, comments, tracked changes, ruby', async () => {
  const book = await odtToBook(odt([
    '<text:tracked-changes><text:changed-region><text:deletion><text:p>刪掉的</text:p></text:deletion></text:changed-region></text:tracked-changes>',
    '<text:h>第一章</text:h>',
    '<text:p>a<text:s text:c="3"/>b<text:s/>c<text:tab/>d<text:line-break/>e<text:s text:c="99999999"/>|</text:p>',
    '<text:p>註<text:note><text:note-citation>1</text:note-citation><text:note-body><text:p>腳註</text:p></text:note-body></text:note>'
      + '<office:annotation><text:p>批註</text:p></office:annotation><text:span>&lt;文&gt;</text:span></text:p>',
    '<text:list><text:list-item><text:p><text:ruby><text:ruby-base>雨</text:ruby-base><text:ruby-text>ㄩˇ</text:ruby-text></text:ruby>巷</text:p></text:list-item></text:list>',
    '<text:p>  </text:p>',
    '<text:h text:outline-level="99999">深</text:h>',
  ].join(''), '<meta:initial-creator>周以安</meta:initial-creator><dc:creator>別人</dc:creator>'));
  assert.deepEqual(book.metadata, { title: '文件', author: '周以安', language: 'zh-Hant' });
  assert.deepEqual(book.toc.map((entry) => entry.label), ['第一章']);
  const [body] = bodies(book);
  assert.ok(!/刪掉|腳註|批註/.test(body), body);
  assert.equal(body, `<h1>第一章</h1><p>a   b c\u3000d<br />e${' '.repeat(100)}|</p><p>註&lt;文&gt;</p><p><ruby>雨<rt>ㄩˇ</rt></ruby>巷</p><h6>深</h6>`);
});

const page = (html, type = 'text/html') => new DOMParser().parseFromString(html, type);
const blockHTML = (doc) => htmlToBlocks(doc).map((block) => block.html);

test('web pages: the article without the site around it; text between blocks kept', () => {
  const novel = page(`<html><head><title>x</title></head><body><form action="/s">
    <header>網站</header><nav>導覽</nav><div class="ad-slot">廣告</div><aside>側欄</aside>
    <div id="content">　　第一段<br><br>　　第二段<br>在<a href="/x">連結</a>與<span>標記</span>裡<img src="x.png"><script>bad()</script></div>
    <div><p>段落</p>夾在區塊之間的<em>文字</em><p>又一段</p></div>
    <p>English
      words <ruby>漢<rp>(</rp><rt>ㄏㄢˋ</rt><rp>)</rp></ruby> <b class="x" onclick="y">粗</b></p>
    <ul><li>項<ul><li>子項</li></ul></li></ul><pre>  code
  kept</pre><blockquote><p>引</p></blockquote><hr><table><tr><td>格</td></tr></table>
    <footer>頁尾</footer></form></body></html>`);
  assert.deepEqual(blockHTML(novel), [
    '<p>第一段</p>', '<p>第二段</p>', '<p>在連結與標記裡</p>', '<p>段落</p>', '<p>夾在區塊之間的<em>文字</em></p>', '<p>又一段</p>',
    '<p>English words <ruby>漢<rp>(</rp><rt>ㄏㄢˋ</rt><rp>)</rp></ruby> <b>粗</b></p>', '<p>項子項</p>',
    '<pre>  code\n  kept</pre>', '<blockquote><p>引</p></blockquote>', '<hr/>', '<p>格</p>',
  ]);
  const article = page('<body><header><h1>網站名</h1></header><article><header><h1>篇名</h1></header><p>內文</p><nav>下一篇</nav></article></body>');
  assert.deepEqual(htmlToBlocks(article), [{ level: 1, text: '篇名', html: '<h1>篇名</h1>' }, { html: '<p>內文</p>' }]);
  assert.deepEqual(blockHTML(page('<body>第一行\n\n第二行\n  第三行</body>')), ['<p>第一行</p>', '<p>第二行</p>', '<p>第三行</p>']);
});

test('web pages: details, XHTML read as XML first, scripts never run', async () => {
  window.__pelloriScriptRan = false;
  const xhtml = `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head>
    <title>頁面  標題</title><meta property="og:title" content=" 書名 "/><meta name="author" content="作者"/>
    <script src="x.js"/></head><body><h1>一</h1><p>甲<img src="x" onerror="window.__pelloriScriptRan = true"/></p><h1>二</h1><p>乙</p></body></html>`;
  const book = await makeOtherBook(new File([xhtml], 'page.xhtml'), makeTxtBookFromText);
  assert.deepEqual(book.metadata, { title: '書名', author: '作者', language: 'zh-Hant' });
  assert.deepEqual(bodies(book), ['<h1>一</h1><p>甲</p>', '<h1>二</h1><p>乙</p>']);
  const plain = await makeOtherBook(new File(['<title>頁面\n  標題</title><p>文</p>'], 'saved.HTM'), makeTxtBookFromText);
  assert.deepEqual([plain.metadata.title, plain.metadata.author], ['頁面 標題', undefined]);
  const untitled = await makeOtherBook(new File(['<p>文</p>'], '存檔.html'), makeTxtBookFromText);
  assert.equal(untitled.metadata.title, '存檔');
  assert.equal(window.__pelloriScriptRan, false);
});
