import { test, assert } from './lib/harness.js';
import { makeBook } from '/engine/view.js';
import { MOBI, makePosURI } from '/engine/mobi.js';
import { unzlib } from '/engine/zip.js';
import {
  bytesOf, concat, writeAzw3, writeFont, writeKF8, writeMobi6, writePalm,
} from '/tests/fixtures/mobi-writer.js';
import { randomBytes } from '/tests/fixtures/random.js';

// A 1×1 PNG.
const PNG = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='), c => c.charCodeAt(0));

const open = (bytes, name = 'book.azw3') => makeBook(new File([bytes], name));

async function quietly(work) {
  const warn = console.warn;
  const warnings = [];
  console.warn = (...args) => warnings.push(args.map(String).join(' '));
  try {
    return { result: await work(), warnings };
  } finally {
    console.warn = warn;
  }
}

// Loads a section as the book view would and parses what its URL holds.
async function loadedDocument(section) {
  const url = await section.load();
  assert.match(url, /^blob:/);
  const response = await fetch(url);
  const type = response.headers.get('content-type') || 'text/html';
  return { doc: new DOMParser().parseFromString(await response.text(), type.split(';')[0]), type, url };
}

const fetchText = async url => (await fetch(url)).text();

// MOBI 6 markup with link targets: "@name@" marks a position and is removed;
// "{name}" or "{name+n}" is replaced by that position (plus n bytes) written
// as ten digits, as converters write them.
function withPositions(template) {
  const positions = {};
  let bytes = 0;
  const plain = template.replace(/\{(\w+)(?:\+(\d+))?\}/g, '0000000000').replace(/@(\w+)@|[^@]+/g, (piece, name) => {
    if (name) {
      positions[name] = bytes;
      return '';
    }
    bytes += bytesOf(piece).length;
    return piece;
  });
  let at = 0;
  const fields = [...template.matchAll(/\{(\w+)(?:\+(\d+))?\}/g)];
  const html = plain.replace(/0000000000/g, match => {
    const [, name, extra = 0] = fields[at++] ?? [];
    return name ? String(positions[name] + Number(extra)).padStart(10, '0') : match;
  });
  return { html, positions };
}

const MOBI6_TEMPLATE = `<html><head><style>p > a { color: red }</style><guide><reference type="toc" title="目錄" filepos={toc} /><reference type="text" title="開始" filepos={ch1} /></guide></head><body>
<p>封面</p><img recindex="00001"><mbp:pagebreak/>@toc@<h2>目錄</h2>
<p><a filepos={ch1}>第一章</a></p>
<blockquote><p><a filepos={ch1a}> 第一節 </a></p></blockquote>
<blockquote><blockquote><p><a filepos={ch1b}>小節</a></p></blockquote></blockquote>
<p><a filepos={ch2}>第二章</a></p>
<mbp:pagebreak/>@ch1@<h1>第一章</h1><p>@ch1a@文字<a filepos=0123>x</a> <a filepos=123>y</a> <a href="http://example.com/">out</a></p>@ch1b@<p>小節</p>
<MBP:PAGEBREAK >@ch2@<h1 class="c2">第二章</h1><p>@chinese@中文<a filepos={ch2+3}>into a tag</a><a filepos={chinese+1}>into a character</a></p>
<video mediarecindex="00002" recindex="00001"></video><img recindex="00009"><img recindex="x">
<p onclick="alert(1)"><a href="javascript:alert(2)">bad</a></p><script>window.__ran = true</script>
</body></html>`;

test('MOBI 6: sections at page breaks, anchors at link targets, contents page and guide', async () => {
  const { html, positions } = withPositions(MOBI6_TEMPLATE);
  const video = concat([bytesOf('VIDE'), new Uint8Array(8), bytesOf('MOVIE')]);
  const { result: book, warnings } = await quietly(async () => {
    const opened = await open(writeMobi6({ html, title: 'Full &amp; Title', exth: [[100, '作者'], [201, 0]], resources: [PNG, video] }), 'a.mobi');
    for (const section of opened.sections) await section.load();
    return opened;
  });
  assert.equal(book.metadata.title, 'Full & Title');
  assert.equal(book.sections.length, 4);
  assert.deepEqual(book.sections.map(s => s.id), [0, 1, 2, 3]);
  assert.equal(book.sections.reduce((sum, s) => sum + s.size, 0), bytesOf(html).length);
  assert.equal(book.dir, undefined);

  assert.deepEqual(book.landmarks, [
    { label: '目錄', type: ['toc'], href: `filepos:${String(positions.toc).padStart(10, '0')}` },
    { label: '開始', type: ['text'], href: `filepos:${String(positions.ch1).padStart(10, '0')}` },
  ]);
  const labels = items => items?.map(item => [item.label, labels(item.subitems)].filter(Boolean));
  assert.deepEqual(labels(book.toc), [['第一章', [['第一節', [['小節']]]]], ['第二章']]);

  const texts = await Promise.all(book.sections.map(async s => fetchText(await s.load())));
  for (const text of texts) assert.ok(!/pagebreak/i.test(text), 'no page-break tag remains');
  const { doc: chapter1 } = await loadedDocument(book.sections[2]);
  // Two ways of writing one position each find their own anchor.
  for (const digits of ['0123', '123']) {
    const target = book.resolveHref(`filepos:${digits}`);
    assert.equal(target.index, 0, digits);
  }
  const toChapter = book.resolveHref(book.toc[0].subitems[0].href);
  assert.equal(toChapter.index, 2);
  assert.equal(toChapter.anchor(chapter1).nextSibling.textContent, '文字');
  assert.deepEqual(book.splitTOCHref(book.toc[1].href), [3, `filepos${String(positions.ch2).padStart(10, '0')}`]);
  assert.equal(book.resolveHref('filepos:99999999'), undefined);
  assert.equal(chapter1.querySelector('a[filepos]').getAttribute('href'), 'filepos:0123');
  assert.equal(chapter1.querySelector('style:last-of-type').textContent.includes('blockquote'), true);
  // Style text survives as written (an XML form would escape the ">").
  assert.equal((await loadedDocument(book.sections[0])).doc.querySelector('style').textContent, 'p > a { color: red }');

  // Anchors aimed into a tag or into a character move back to its start.
  const { doc: chapter2 } = await loadedDocument(book.sections[3]);
  const h1 = chapter2.querySelector('h1');
  assert.equal(h1.previousElementSibling?.id, `filepos${String(positions.ch2 + 3).padStart(10, '0')}`);
  const p = h1.nextElementSibling;
  assert.equal(p.firstChild.id, `filepos${String(positions.chinese + 1).padStart(10, '0')}`);
  assert.equal(p.textContent.startsWith('中文'), true);

  // Pictures and media from their records, failures as warnings.
  const img = (await loadedDocument(book.sections[0])).doc.querySelector('img');
  assert.equal(await (await fetch(img.getAttribute('src'))).arrayBuffer().then(b => b.byteLength), PNG.length);
  const media = chapter2.querySelector('video');
  assert.equal(await fetchText(media.getAttribute('src')), 'MOVIE');
  assert.equal(media.getAttribute('poster'), img.getAttribute('src'), 'one URL per resource');
  assert.ok(warnings.includes('Failed to load image 00009'), warnings.join('; '));
  assert.ok(warnings.includes('Failed to load image x'), warnings.join('; '));

  // Book markup never runs.
  const meta = chapter2.head.firstElementChild;
  assert.equal(meta.getAttribute('http-equiv'), 'Content-Security-Policy');
  assert.equal(chapter2.querySelector('[onclick]'), null);
  assert.equal(chapter2.querySelector('a[href^="javascript"]'), null);
  assert.equal(chapter2.querySelector('script').textContent, '');

  assert.equal(book.isExternal('http://example.com/'), true);
  assert.equal(book.isExternal('filepos:12'), false);
  assert.equal(book.isExternal('blob:pellori://app/x'), false);

  const cover = await book.getCover();
  assert.equal(cover.size, PNG.length);
  const url = await book.sections[1].load();
  book.destroy();
  await assert.rejects(fetch(url), TypeError, 'revoked by destroy');
});

test('MOBI 6: a book without page breaks is one section', async () => {
  const book = await open(writeMobi6({ html: '<html><body><p>只有一頁</p></body></html>' }), 'a.prc');
  assert.equal(book.sections.length, 1);
  assert.equal(book.toc, undefined);
  const { doc } = await loadedDocument(book.sections[0]);
  assert.equal(doc.body.textContent, '只有一頁');
});

const SKELETON = body => `<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title><link rel="stylesheet" type="text/css" href="kindle:flow:0001?mime=text/css"/></head><body>${body}</body></html>`;
const FRAGMENT0 = '<p id="0A">第一章</p><p>無錨</p><img src="kindle:embed:0001?mime=image/png"/><img src="kindle:flow:0002?mime=image/svg+xml"/><a href="kindle:pos:fid:0002:off:0000000000">next</a><script>window.__ran = true</script>';
const STYLE = '@font-face { font-family: f; src: url(kindle:embed:0002?mime=application/vnd.ms-opentype) } .x { background: url(kindle:flow:0001?mime=text/css) }';
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 1 1"><image xlink:href="kindle:embed:0001?mime=image/png" width="1" height="1"/></svg>';

function kf8Options(overrides = {}) {
  return {
    skeletons: [
      { html: SKELETON('@@'), fragments: [FRAGMENT0] },
      { html: SKELETON('<div>@@</div>@@'), fragments: ['<h1 id="c2">第二章</h1>', '<p>第二段<span aid="x">y</span></p>'] },
      { html: SKELETON(''), fragments: [] },
      { html: '<html><body>@@</body></html>', fragments: ['<p>未閉合<br></p>'] },
    ],
    flows: [STYLE, SVG],
    resources: [PNG, writeFont('FONTDATA', { key: 'k'.repeat(16) })],
    toc: [
      { label: '第一章', fid: 0, level: 0, firstChild: 1 },
      { label: '無錨', fid: 0, off: bytesOf('<p id="0A">第一章</p>').length, level: 1, parent: 0 },
      { label: 'Chapter &amp; 2', fid: 1, level: 0 },
      { label: 'loop', fid: 2, level: 1, parent: 3, firstChild: 3 },
    ],
    guide: [{ type: 'text', label: '開始', fid: 1 }],
    resc: '<?xml version="1.0"?>\0<spine><itemref skelid="0" properties="page-spread-left"/><itemref skelid="1" properties="rendition:page-spread-right"/><itemref skelid="9" properties="page-spread-left"/></spine>',
    exth: [[100, '作者'], [503, '書名 &amp; 副題'], [527, 'rtl'], [524, 'zh-TW'], [122, 'true'], [126, '1072x1448'], [201, 0]],
    ...overrides,
  };
}

test('KF8: sections from skeletons and fragments, NCX, guide, page spreads and rendition', async () => {
  const book = await open(writeAzw3(kf8Options()));
  assert.equal(book.metadata.title, '書名 & 副題');
  assert.deepEqual(book.metadata.author, ['作者']);
  assert.deepEqual(book.metadata.language, ['zh-TW']);
  assert.equal(book.dir, 'rtl');
  assert.deepEqual(book.rendition, { layout: 'pre-paginated', viewport: { width: '1072', height: '1448' } });
  assert.equal(book.sections.length, 4);
  assert.deepEqual(book.sections[2], { linear: 'no' });
  assert.deepEqual(book.sections.map(s => s.pageSpread), ['left', 'right', undefined, undefined]);
  assert.equal(book.sections[1].size, bytesOf(SKELETON('<div></div>') + '<h1 id="c2">第二章</h1><p>第二段<span aid="x">y</span></p>').length);

  assert.deepEqual(book.toc.map(i => [i.label, i.href, i.subitems?.map(s => s.label)]), [
    ['第一章', makePosURI(0, 0), ['無錨']],
    ['Chapter & 2', makePosURI(1, 0), undefined],
  ]);
  assert.deepEqual(book.landmarks, [{ label: '開始', type: ['text'], href: makePosURI(1, 0) }]);

  const { doc } = await loadedDocument(book.sections[1]);
  assert.equal(doc.head.firstElementChild.getAttribute('http-equiv'), 'Content-Security-Policy');
  assert.match(doc.querySelector('link').getAttribute('href'), /^blob:/);
  assert.equal(doc.querySelector('div').innerHTML.replace(/ xmlns="[^"]*"/g, ''), '<h1 id="c2">第二章</h1>');
  assert.equal(doc.querySelector('div').nextElementSibling.textContent, '第二段y');

  // An id like "0A" needs an escaped selector.
  const chapter1 = await book.resolveHref(makePosURI(0, 0));
  const { doc: first } = await loadedDocument(book.sections[0]);
  assert.equal(chapter1.index, 0);
  assert.equal(chapter1.anchor(first).textContent, '第一章');
  const [index, key] = await book.splitTOCHref(book.toc[0].subitems[0].href);
  assert.equal(index, 0);
  assert.equal(book.getTOCFragment(first, key), null, 'no id after the position: the section start');
  assert.equal(book.getTOCFragment(first, (await book.splitTOCHref(book.toc[0].href))[1]).id, '0A');
  const aid = await book.resolveHref(makePosURI(2, 0));
  assert.equal(aid.index, 1);
  assert.equal(aid.anchor(doc).textContent, 'y');
  assert.equal(await book.resolveHref(makePosURI(40, 0)), undefined);
  await assert.rejects(async () => book.resolveHref('filepos:12'), /position address/);
  assert.equal(book.isExternal('kindle:pos:fid:0000:off:0000000000'), false);
  assert.equal(book.isExternal('mailto:a@b.c'), true);
  book.destroy();
});

test('KF8: style sheets, fonts and pictures by kindle: address; SVG with images inline; safe markup', async () => {
  const book = await open(writeAzw3(kf8Options()));
  const types = [];
  book.transformTarget.addEventListener('data', ({ detail }) => {
    types.push(detail.type);
    if (detail.type === 'text/css') detail.data = Promise.resolve(`${detail.data} /* rewritten */`);
  });
  const { doc, type } = await loadedDocument(book.sections[0]);
  assert.match(type, /^application\/xhtml\+xml/);
  const css = await fetchText(doc.querySelector('link').getAttribute('href'));
  assert.match(css, /\/\* rewritten \*\/$/);
  const fontURL = /src: url\((blob:[^)]+)\)/.exec(css)?.[1];
  assert.ok(fontURL, css);
  assert.equal(await fetchText(fontURL), 'FONTDATA');
  assert.match(css, /url\(kindle:flow:0001\?mime=text\/css\)/, 'a style sheet met inside itself stays as written');
  const img = doc.querySelector('img');
  assert.match(img.getAttribute('src'), /^blob:/);
  const inline = doc.body.querySelector('svg');
  assert.ok(inline, 'the SVG with an image is part of the section');
  assert.match(inline.querySelector('image').getAttributeNS('http://www.w3.org/1999/xlink', 'href'), /^blob:/);
  assert.equal(doc.querySelector('a').getAttribute('href'), 'kindle:pos:fid:0002:off:0000000000');
  assert.equal(doc.head.firstElementChild.getAttribute('http-equiv'), 'Content-Security-Policy');
  assert.equal(doc.querySelector('script').textContent, '');
  assert.deepEqual(types.sort(), ['application/vnd.ms-opentype', 'image/png', 'image/svg+xml', 'text/css']);
  book.destroy();
});

test('KF8: a section that is not well-formed is shown as HTML, and so is every later one', async () => {
  const book = await open(writeAzw3(kf8Options()));
  assert.equal((await book.sections[0].createDocument()).contentType, 'application/xhtml+xml');
  const { doc, type } = await loadedDocument(book.sections[3]);
  assert.match(type, /^text\/html/);
  assert.equal(doc.body.textContent, '未閉合');
  assert.equal((await book.sections[0].createDocument()).contentType, 'text/html');
  assert.match((await loadedDocument(book.sections[1])).type, /^text\/html/);
  book.destroy();
});

test('KF8: fragments go in at their own positions, in any order; a bad position is appended with a warning', async () => {
  // Section 1 starts after section 0's skeleton and fragment in the text.
  const sectionStart = bytesOf(SKELETON('') + FRAGMENT0).length;
  const bodyStart = bytesOf(SKELETON('').slice(0, SKELETON('').indexOf('<body>') + 6)).length;
  for (const [insert, text, warned] of [[sectionStart + bodyStart, /^後段第二章$/, false], [1e6, /第二章後段$/, true]]) {
    const options = kf8Options();
    options.skeletons[1].fragments[1] = { html: '<p>後段</p>', insert };
    const { result: doc, warnings } = await quietly(async () => {
      const book = await open(writeAzw3(options));
      return (await loadedDocument(book.sections[1])).doc;
    });
    assert.equal(warnings.some(w => /bad position/.test(w)), warned, warnings.join('; '));
    assert.match(doc.body.textContent, text);
  }
});

test('KF8: text ranges read from either end of the text match it, across record boundaries', async () => {
  const whole = await (await open(writeAzw3(kf8Options()))).loadRaw(0, 1e9);
  const book = await open(writeAzw3(kf8Options({ recordSize: 64 })));
  const n = whole.length;
  // The first two come from the end, the others from the start.
  for (const [start, end] of [[n - 10, n], [n - 200, n - 70], [5, 130], [64, 64], [0, n]]) {
    assert.deepEqual(await book.loadRaw(start, end), whole.subarray(start, end), `${start}-${end}`);
  }
});

test('KF8: long sections show their own text, read from either end of the book and across the Blobs that hold it', async () => {
  // About 440 KB of text, more than one Blob holds, in sections whose shown
  // text is cut around a style sheet address and attributes that are removed.
  const paragraph = i => `<p class="p${i}" onclick="x()">第${i}段：${'雨巷書店開在老城區的一條窄巷裡。'.repeat(1000)}</p>`;
  const skeletons = [0, 1, 2].map(s => ({ html: SKELETON('<div>@@</div>@@@@'), fragments: [0, 1, 2].map(f => paragraph(s * 3 + f)) }));
  const text = s => [0, 1, 2].map(f => new DOMParser().parseFromString(paragraph(s * 3 + f), 'text/html').body.textContent).join('');
  const bytes = writeAzw3({ ...kf8Options(), skeletons, toc: undefined, guide: undefined, resc: undefined, compression: 1, compress: part => part });
  for (const order of [[0, 1, 2], [2, 0, 1]]) {
    const book = await open(bytes);
    for (const s of order) {
      const { doc } = await loadedDocument(book.sections[s]);
      assert.equal(doc.body.textContent, text(s), `section ${s} of ${order}`);
      assert.deepEqual([...doc.querySelectorAll('p')].map(p => [p.className, p.hasAttribute('onclick')]),
        [0, 1, 2].map(f => [`p${s * 3 + f}`, false]));
      assert.match(doc.querySelector('link').getAttribute('href'), /^blob:/);
    }
    book.destroy();
  }
});

test('KF8: loading every section with its picture reads the file about once, in either order', async () => {
  // About 1.5 MB of text and 1.2 MB of pictures after it, more than one read
  // of the file takes: the text's reads and the pictures' must not undo each
  // other, and the text read from its end must not be read again per record.
  const picture = i => Uint8Array.from({ length: 200_000 }, (_, j) => (i * 7 + j) & 0xff);
  const paragraph = i => `<p>第${i}章：${'雨巷書店開在老城區的一條窄巷裡。'.repeat(5000)}</p>`;
  const skeletons = [0, 1, 2, 3, 4, 5].map(i => ({ html: SKELETON(`<img src="kindle:embed:000${i + 1}?mime=image/png"/>@@`), fragments: [paragraph(i)] }));
  const bytes = writeAzw3({
    ...kf8Options(), skeletons, flows: [''], toc: undefined, guide: undefined, resc: undefined,
    resources: [0, 1, 2, 3, 4, 5].map(picture), compression: 1, compress: part => part,
  });
  for (const order of [[0, 1, 2, 3, 4, 5], [5, 4, 3, 2, 1, 0]]) {
    const file = new File([bytes], 'book.azw3');
    let read = 0;
    const counted = { size: file.size, slice: (start, end) => { read += end - start; return file.slice(start, end); } };
    const book = await new MOBI({ unzlib }).open(counted);
    for (const s of order) {
      const { doc } = await loadedDocument(book.sections[s]);
      assert.match(doc.body.textContent, new RegExp(`^第${s}章`));
      const image = await (await fetch(doc.querySelector('img').getAttribute('src'))).arrayBuffer();
      assert.deepEqual(new Uint8Array(image), picture(s), `picture of section ${s}`);
    }
    assert.ok(read < bytes.length * 2, `${read} bytes read of ${bytes.length} in the order ${order}`);
    book.destroy();
  }
});

test('KF8: the page spreads record after large pictures is found by their first bytes, not by reading the pictures', async () => {
  // The indexes before the pictures come in one read of the usual size,
  // which takes in the first of them too; the rest must not be read.
  const pictures = Array.from({ length: 8 }, (_, i) => Uint8Array.from({ length: 500_000 }, (_, j) => (i * 13 + j) & 0xff));
  const bytes = writeAzw3(kf8Options({ resources: pictures }));
  const file = new File([bytes], 'book.azw3');
  let read = 0;
  const counted = { size: file.size, slice: (start, end) => { read += end - start; return file.slice(start, end); } };
  const book = await new MOBI({ unzlib }).open(counted);
  assert.equal(book.sections[0].pageSpread, 'left');
  assert.ok(read < 2_000_000, `${read} bytes read to open a book with 4 MB of pictures`);
  book.destroy();
});

test('combined files: the KF8 part when it opens, else the MOBI 6 part with a warning', async () => {
  const mobi6 = { html: '<html><body><p>舊版</p></body></html>', title: 'Old' };
  const good = await open(writeAzw3(kf8Options(), { mobi6 }));
  assert.equal(good.dir, 'rtl');
  assert.equal(good.sections.length, 4);
  assert.equal((await good.getCover()).size, PNG.length, 'resources count from the first record 0');

  const bytes = writeAzw3(kf8Options(), { mobi6 });
  // Break the skeleton index: the whole KF8 set-up falls back.
  const text = new TextDecoder('latin1').decode(bytes);
  const damaged = bytes.slice();
  damaged.set(bytesOf('XXXX'), text.indexOf('TAGX'));
  const { result: book, warnings } = await quietly(() => open(damaged));
  assert.ok(warnings.includes('Failed to open KF8; falling back to MOBI'), warnings.join('; '));
  assert.equal(book.sections.length, 1);
  assert.equal((await loadedDocument(book.sections[0])).doc.body.textContent, '舊版');
});

test('a KF8 book without EXTH block fails to open', async () => {
  const { record0, records } = writeKF8({ ...kf8Options(), exth: null });
  await assert.rejects(open(writePalm([record0, ...records])), /EXTH/);
});

test('mutated KF8 books settle with a book or an error, sections included', async () => {
  const good = writeAzw3(kf8Options());
  for (let seed = 1; seed <= 40; seed++) {
    const damaged = good.slice(0, seed % 4 ? good.length : Math.max(80, (good.length * seed / 40) | 0));
    const noise = randomBytes(12, seed);
    for (let i = 0; i < 6; i++) damaged[(noise[i] * 251 + noise[i + 6] * seed * 31) % damaged.length] ^= noise[i] | 1;
    const { result } = await quietly(async () => {
      try {
        const book = await open(damaged);
        for (const section of book.sections) if (section.load) await section.load().catch(() => {});
        for (const item of book.toc ?? []) await Promise.resolve(book.resolveHref(item.href)).catch(() => {});
        book.destroy();
        return 'book';
      } catch (error) {
        return error.name;
      }
    });
    // A flipped signature byte makes it no MOBI file at all.
    assert.ok(['book', 'MOBIError', 'UnsupportedTypeError'].includes(result), `seed ${seed}: ${result}`);
  }
});
