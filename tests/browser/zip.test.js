import { test, assert } from './lib/harness.js';
import { entryBlob, entryText, makeZipLoader, unzip, unzlib } from '/engine/zip.js';
import { makeBook, NotFoundError, UnsupportedTypeError } from '/engine/view.js';
import { MOBIError } from '/engine/mobi.js';
import { unicodePathField, writeZip } from '/tests/fixtures/zip-writer.js';
import { randomBytes } from '/tests/fixtures/random.js';

const encoder = new TextEncoder();

// Compressed by the engine's own Deflate implementation.
async function compress(bytes, format = 'deflate-raw') {
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream(format));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

const sameBytes = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);

// 中文.txt in Big5.
const BIG5_NAME = Uint8Array.of(0xa4, 0xa4, 0xa4, 0xe5, 0x2e, 0x74, 0x78, 0x74);

test('names: Big5 with its label, code page 437 without, and the Unicode Path field', async () => {
  const file = new File([writeZip([
    { name: BIG5_NAME, data: 'x' },
    { name: BIG5_NAME, data: 'x', extra: unicodePathField('正體.txt', BIG5_NAME) },
    { name: BIG5_NAME, data: 'x', extra: unicodePathField('正體.txt', BIG5_NAME, 1) },
    { name: '書名.txt', flags: 0x800, data: 'x' },
  ])], 'names.zip');
  const names = async encoding => (await unzip(file, encoding)).entries.map(e => e.filename);
  assert.deepEqual(await names('big5'), ['中文.txt', '正體.txt', '中文.txt', '書名.txt']);
  assert.deepEqual(await names(), ['ñññσ.txt', '正體.txt', 'ñññσ.txt', '書名.txt']);
});

test('text: a byte-order mark is dropped and malformed UTF-8 becomes U+FFFD', async () => {
  const data = Uint8Array.of(0xef, 0xbb, 0xbf, ...encoder.encode('天地'), 0xff, 0x61, 0xe4, 0xb8);
  const { entries } = await unzip(new File([writeZip([
    { name: 'stored', data },
    { name: 'deflated', data, compressed: await compress(data) },
  ])], 'text.zip'));
  for (const entry of entries) assert.equal(await entryText(entry), '天地\ufffda\ufffd', entry.filename);
});

test('deflated entries from a real Blob, one of them spanning several reads', async () => {
  const small = encoder.encode('<p>第一章</p>'.repeat(500));
  const large = new Uint8Array(3 << 20);
  large.set(randomBytes(2 << 20, 5));
  large.fill(0x41, 2 << 20);
  const loader = await makeZipLoader(new File([writeZip([
    { name: 'OEBPS/ch1.xhtml', data: small, compressed: await compress(small) },
    { name: 'OEBPS/images/big.bin', data: large, compressed: await compress(large) },
  ])], 'book.epub'));
  assert.equal(await loader.loadText('OEBPS/ch1.xhtml'), '<p>第一章</p>'.repeat(500));
  const blob = await loader.loadBlob('OEBPS/images/big.bin', 'application/octet-stream');
  assert.equal(blob.type, 'application/octet-stream');
  assert.ok(sameBytes(new Uint8Array(await blob.arrayBuffer()), large), 'large entry bytes');
  assert.equal(loader.getSize('OEBPS/images/big.bin'), large.length);
  assert.equal(await loader.loadText('missing'), undefined);
});

test('a stored entry as a typed Blob', async () => {
  const { entries: [entry] } = await unzip(new File([writeZip([{ name: 'cover.jpg', data: 'JFIF bytes' }])], 'a.zip'));
  const blob = await entryBlob(entry, 'image/jpeg');
  assert.equal(blob.type, 'image/jpeg');
  assert.equal(await blob.text(), 'JFIF bytes');
});

test('unzlib inflates what the engine compresses as zlib', async () => {
  const data = encoder.encode('字型'.repeat(3000));
  assert.ok(sameBytes(unzlib(await compress(data, 'deflate')), data));
});

test('makeBook dispatches by signature, then by type and name', async () => {
  const zip = writeZip([{ name: 'mimetype', data: 'application/epub+zip' }]);
  const mobi = new Uint8Array(80);
  mobi.set(encoder.encode('BOOKMOBI'), 60);
  const cases = [
    [new File([], 'empty.epub'), NotFoundError, /^File not found$/],
    [new File([zip], 'book.epub', { type: 'application/epub+zip' }), Error, /^Failed to load container file$/],
    [new File([zip], 'comic.cbz'), Error, /^No supported image files in archive$/],
    // The FictionBook reader's own failures: the archive's first entry is not XML.
    [new File([zip], 'book.fbz'), Error, /^XML parsing error: FictionBook/],
    [new File([zip], 'BOOK.FB2.ZIP'), Error, /^XML parsing error: FictionBook/],
    [new File([zip], 'book', { type: 'application/x-zip-compressed-fb2' }), Error, /^XML parsing error: FictionBook/],
    [new File([encoder.encode('%PDF-1.4')], 'book.epub'), UnsupportedTypeError, /^PDF files are not supported$/],
    [new File([mobi], 'book.fb2'), MOBIError, /^Record index out of bounds$/],
    [new File(['<FictionBook/>'], 'book.fb2'), Error, /^FictionBook document has no body$/],
    [new File(['<FictionBook/>'], 'book.xml', { type: 'application/x-fictionbook+xml' }), Error, /^FictionBook document has no body$/],
    [new File(['Palm text'.padEnd(60) + 'TEXtREAd'], 'BOOK.FB2'), Error, /^XML parsing error: FictionBook/],
    [new File(['plain text'], 'notes.md'), UnsupportedTypeError, /^File type not supported$/],
  ];
  for (const [file, kind, message] of cases) {
    const error = await assert.rejects(makeBook(file), kind, file.name);
    assert.equal(error.name, kind.name, file.name);
    assert.match(error.message, message, file.name);
  }
});
