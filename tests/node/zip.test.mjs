import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { MAX_ENTRY_SIZE, entryBlob, entryText, makeZipLoader, readArchiveEnd, unzip } from '../../ui/engine/zip.js';
import { concat, extraField, unicodePathField, writeZip } from '../fixtures/zip-writer.js';
import { randomBytes } from '../fixtures/random.js';

const deflate = data => zlib.deflateRawSync(Buffer.from(data));
const blobOf = bytes => new Blob([bytes]);
const list = async (bytes, encoding) => (await unzip(blobOf(bytes), encoding)).entries;
const textOf = async blob => Buffer.from(await blob.arrayBuffer()).toString();

// A Blob that counts the bytes and slices asked of it.
function countingBlob(bytes) {
  const blob = blobOf(bytes);
  const counter = {
    size: blob.size,
    read: 0,
    slices: 0,
    slice(start, end, type) {
      counter.slices++;
      counter.read += Math.max(0, Math.min(end, blob.size) - start);
      return blob.slice(start, end, type);
    },
  };
  return counter;
}

function patchUint16(bytes, at, value) {
  new DataView(bytes.buffer, bytes.byteOffset).setUint16(at, value, true);
  return bytes;
}

// 中文.txt in Big5; as code page 437 these bytes read ñññσ.txt.
const BIG5_NAME = Uint8Array.of(0xa4, 0xa4, 0xa4, 0xe5, 0x2e, 0x74, 0x78, 0x74);
const UTF8_FLAG = 0x800;

describe('entry names', () => {
  test('follow the flag, the Unicode Path field, the given encoding or code page 437', async () => {
    const cases = [
      ['Big5 bytes read as big5', { name: BIG5_NAME }, 'big5', '中文.txt'],
      ['Big5 bytes without an encoding', { name: BIG5_NAME }, undefined, 'ñññσ.txt'],
      ['control bytes without an encoding', { name: Uint8Array.of(0x00, 0x01, 0x1f, 0x41, 0x7f) }, undefined, '\0☺▼A⌂'],
      ['UTF-8 flag over the given encoding', { name: '書名/第一章.txt', flags: UTF8_FLAG }, 'big5', '書名/第一章.txt'],
      ['Unicode Path with a matching CRC', { name: BIG5_NAME, extra: unicodePathField('正體.txt', BIG5_NAME) }, 'big5', '正體.txt'],
      ['Unicode Path with a matching CRC, no encoding', { name: BIG5_NAME, extra: unicodePathField('正體.txt', BIG5_NAME) }, undefined, '正體.txt'],
      ['Unicode Path with a stale CRC', { name: BIG5_NAME, extra: unicodePathField('正體.txt', BIG5_NAME, 1234) }, 'big5', '中文.txt'],
      ['Unicode Path with a stale CRC, no encoding', { name: BIG5_NAME, extra: unicodePathField('正體.txt', BIG5_NAME, 1234) }, undefined, 'ñññσ.txt'],
    ];
    for (const [label, entry, encoding, filename] of cases) {
      const [listed] = await list(writeZip([{ data: 'x', ...entry }]), encoding);
      assert.equal(listed.filename, filename, label);
    }
  });

  test('an unknown encoding label fails', async () => {
    await assert.rejects(list(writeZip([{ name: 'a' }]), 'no-such-encoding'), RangeError);
  });
});

describe('directory detection', () => {
  test('by Unix mode, DOS attribute, or a trailing slash on an empty entry', async () => {
    const UNIX = 0x0314;
    const unixMode = mode => mode * 0x10000;
    const cases = [
      ['folder/', {}, true],
      ['folder/file.txt', { data: 'text' }, false],
      ['folder/', { data: 'not empty' }, false],
      ['unix-folder', { madeBy: UNIX, attributes: unixMode(0o040755) }, true],
      ['unix-file', { madeBy: UNIX, attributes: unixMode(0o100644) }, false],
      ['dos-folder', { madeBy: 20, attributes: 0x10 }, true],
      ['unix-entry-with-dos-bit', { madeBy: UNIX, attributes: 0x10 }, false],
    ];
    const entries = await list(writeZip(cases.map(([name, entry]) => ({ name, ...entry }))));
    assert.deepEqual(entries.map(e => [e.filename, e.directory]), cases.map(([name, , directory]) => [name, directory]));
  });
});

describe('opening archives', () => {
  const contents = [
    { name: 'mimetype', data: 'application/epub+zip' },
    { name: 'OEBPS/第一章.xhtml', flags: UTF8_FLAG, compressed: deflate('<p>天地玄黃</p>'.repeat(100)), data: '<p>天地玄黃</p>'.repeat(100) },
  ];
  const zip64Contents = contents.map(entry => ({ ...entry, zip64: true }));
  const zipWithWrongDirectorySize = () => {
    const bytes = writeZip(contents);
    const end = bytes.length - 22;
    new DataView(bytes.buffer).setUint32(end + 12, 1, true);
    return bytes;
  };

  test('lists and reads entries in every supported layout', async () => {
    const cases = [
      ['plain', writeZip(contents)],
      ['junk bytes in front', writeZip(contents, { prefix: randomBytes(5000) })],
      ['a 64 KiB comment', writeZip(contents, { comment: randomBytes(65535, 9).map(b => b === 0x50 ? 0 : b) })],
      ['Zip64 end record', writeZip(contents, { zip64: true })],
      ['Zip64 extra fields', writeZip(zip64Contents)],
      ['Zip64 throughout, with junk in front', writeZip(zip64Contents, { zip64: true, prefix: randomBytes(300) })],
      ['wrong directory size', zipWithWrongDirectorySize()],
      ['1,048,560 bytes after the end record, as far as the search reaches', concat([writeZip(contents), randomBytes(1048560, 13)])],
    ];
    for (const [label, bytes] of cases) {
      const { entries } = await unzip(blobOf(bytes));
      assert.deepEqual(entries.map(e => [e.filename, e.uncompressedSize]),
        contents.map(e => [e.name, Buffer.byteLength(e.data)]), label);
      assert.deepEqual(await Promise.all(entries.map(entryText)), contents.map(e => e.data), label);
    }
  });

  test('an empty archive has no entries', async () => {
    assert.deepEqual(await list(writeZip([])), []);
  });

  test('reads only the end of the file and the central directory, each entry in at most one slice', async () => {
    const big = randomBytes(3 << 20);
    const chapter = 'Chapter one. 第一章。'.repeat(100);
    const bytes = writeZip([
      { name: 'big.bin', data: big },
      { name: 'small.txt', data: 'small' },
      { name: 'chapter.xhtml', data: chapter, compressed: deflate(chapter) },
    ], { comment: 'c' });
    const file = countingBlob(bytes);
    const { entries } = await unzip(file);
    assert.equal(entries.length, 3);
    assert.ok(file.read < 70000, `read ${file.read} bytes`);
    assert.equal(file.slices, 1, 'the tail holds the directory');
    for (const [entry, expected] of [[entries[1], 'small'], [entries[2], chapter]]) {
      file.read = 0;
      file.slices = 0;
      assert.equal(await entryText(entry), expected);
      assert.ok(file.slices <= 1, entry.filename);
      assert.ok(file.read < entry.compressedSize + 150, `read ${file.read} bytes for ${entry.filename}`);
    }
  });

  test('a directory beyond the end read comes in one more slice, and one more before it when junk shifts it', async () => {
    // Thousands of entries give a directory far larger than the end read.
    const pages = Array.from({ length: 3000 }, (_, i) => ({ name: `volume ${i >> 8}/page ${i}.jpg`, data: `page ${i}` }));
    const contents = [{ name: 'big.bin', data: randomBytes(3 << 20) }, ...pages];
    const cases = [
      ['plain', writeZip(contents), 2],
      ['junk bytes in front', writeZip(contents, { prefix: randomBytes(5000) }), 3],
    ];
    for (const [label, bytes, slices] of cases) {
      const file = countingBlob(bytes);
      const { entries } = await unzip(file);
      assert.equal(file.slices, slices, label);
      assert.equal(entries.length, contents.length, label);
      assert.equal(await entryText(entries.at(-1)), 'page 2999', label);
    }
  });

  test('the end read beforehand spares the first read, also when the end record lies further back', async () => {
    const contents = [{ name: 'big.bin', data: randomBytes(3 << 20) }, { name: 'small.txt', data: 'small' }];
    const cases = [
      ['the end record in the end read', writeZip(contents), 0],
      ['half a megabyte after the end record', concat([writeZip(contents), randomBytes(1 << 19, 7)]), 1],
    ];
    for (const [label, bytes, slices] of cases) {
      const file = countingBlob(bytes);
      const known = await readArchiveEnd(file);
      file.slices = 0;
      const { entries } = await unzip(file, undefined, known);
      assert.equal(file.slices, slices, label);
      assert.deepEqual(entries.map(e => e.filename), ['big.bin', 'small.txt'], label);
      assert.equal(await entryText(entries[1]), 'small', label);
    }
  });

  test('a small archive is read in one slice, which serves every entry', async () => {
    const chapter = 'Chapter one. 第一章。'.repeat(100);
    const picture = randomBytes(100000);
    const file = countingBlob(writeZip([
      { name: 'picture.bin', data: picture },
      { name: 'small.txt', data: 'small' },
      { name: 'chapter.xhtml', data: chapter, compressed: deflate(chapter) },
    ]));
    const [stored, small, compressed] = (await unzip(file)).entries;
    assert.deepEqual(new Uint8Array(await (await entryBlob(stored)).arrayBuffer()), picture);
    assert.equal(await entryText(small), 'small');
    assert.equal(await entryText(compressed), chapter);
    assert.deepEqual([file.slices, file.read], [1, file.size]);
  });

  test('a directory recorded past its real place fails rather than point entries at other data', async () => {
    const archive = writeZip([{ name: 'first.txt', data: 'first entry' }, { name: 'second.txt', data: 'second entry' }]);
    const view = new DataView(archive.buffer);
    const end = archive.length - 22;
    const secondOffset = 30 + 'first.txt'.length + 'first entry'.length;
    // Shifting by this much would read the first entry's bytes for the second
    // entry, and give the first a negative offset.
    view.setUint32(end + 16, view.getUint32(end + 16, true) + secondOffset, true);
    await assert.rejects(list(archive), /central directory past where it lies/);
  });

  test('broken files fail with the reason', async () => {
    const valid = writeZip(contents);
    const cases = [
      ['shorter than 22 bytes', randomBytes(21), /only 21 bytes long/],
      ['random bytes', randomBytes(100000, 5), /no end of central directory record/],
      ['one byte more after the end record', concat([valid, randomBytes(1048561, 13)]), /no end of central directory record/],
      ['truncated', valid.subarray(0, valid.length - 5), /no end of central directory record/],
      ['split archive', concat([Uint8Array.of(0x50, 0x4b, 0x07, 0x08), valid.subarray(0, 200)]), /Split ZIP archives/],
      ['on disk 2', patchUint16(writeZip(contents), valid.length - 22 + 4, 1), /several disks/],
      ['saturated count without Zip64 records', patchUint16(writeZip(contents), valid.length - 22 + 10, 0xffff), /lacks its Zip64 end record/],
      ['more entries declared than present', writeZip(contents, { count: 3 }), /damaged at entry 3/],
      ['size beyond 2^53', writeZip([{ name: 'a', data: 'a', size: 2 ** 60, zip64: true }]), /beyond 2\^53/],
    ];
    for (const [label, bytes, error] of cases) await assert.rejects(unzip(blobOf(bytes)), error, label);
  });
});

describe('reading entries', () => {
  const text = 'Chapter one. 第一章。'.repeat(50);
  const textBytes = Buffer.from(text);

  test('stored and deflated entries give their bytes as text and as Blobs', async () => {
    const [stored, deflated] = await list(writeZip([
      { name: 'stored.txt', data: text },
      { name: 'deflated.txt', data: text, compressed: deflate(text) },
    ]));
    for (const entry of [stored, deflated]) {
      assert.equal(await entryText(entry), text, entry.filename);
      const blob = await entryBlob(entry, 'text/plain');
      assert.equal(blob.type, 'text/plain');
      assert.equal(await textOf(blob), text);
      assert.equal((await entryBlob(entry)).type, '');
    }
  });

  test('text drops a byte-order mark and replaces malformed UTF-8', async () => {
    const data = Uint8Array.of(0xef, 0xbb, 0xbf, 0x61, 0xff, 0x62, 0xe4, 0xb8);
    const entries = await list(writeZip([{ name: 's', data }, { name: 'd', data, compressed: deflate(data) }]));
    for (const entry of entries) assert.equal(await entryText(entry), 'a\ufffdb\ufffd', entry.filename);
  });

  test('a deflated entry longer than one read chunk', async () => {
    const data = Buffer.concat([Buffer.from(randomBytes(3 << 20, 11)), Buffer.alloc(1 << 20, 'abc')]);
    const [entry] = await list(writeZip([{ name: 'big', data, compressed: deflate(data) }]));
    assert.deepEqual(Buffer.from(await (await entryBlob(entry)).arrayBuffer()), data);
  });

  test('entries fail to read, but are listed, when they cannot be read faithfully', async () => {
    const compressed = deflate(text);
    const cases = [
      ['encrypted', { flags: 1, data: text }, /is encrypted/],
      ['AES-encrypted', { extra: extraField(0x9901, Uint8Array.of(2, 0, 0x41, 0x45, 3, 8, 0)), method: 99, data: text }, /is encrypted/],
      ['method 12', { method: 12, data: text }, /unsupported compression method 12/],
      ['method 14', { method: 14, data: text }, /unsupported compression method 14/],
      ['stored, recorded size too large', { data: text, size: textBytes.length + 1 }, /recorded size/],
      ['stored, recorded size too small', { data: text, size: textBytes.length - 1 }, /recorded size/],
      ['deflated, recorded size too large', { data: text, compressed, size: textBytes.length + 1 }, /holds \d+ bytes, but its recorded size/],
      ['deflated, recorded size too small', { data: text, compressed, size: textBytes.length - 1 }, /more than \d+ bytes/],
      ['4 GB recorded for a tiny entry', { data: text, compressed, size: 0xfffffffe }, /recorded size of 4294967294 bytes, more than the 268435456/],
      ['2^52 bytes recorded for a tiny entry', { data: text, compressed, size: 2 ** 52, zip64: true }, /recorded size of 4503599627370496 bytes/],
      ['stored, over the size ceiling', { data: text, size: MAX_ENTRY_SIZE + 1, compressedSize: MAX_ENTRY_SIZE + 1 }, /more than the 268435456/],
      ['deflate stream ends early', { data: text, compressed: compressed.subarray(0, compressed.length - 3) }, /ends inside a block/],
      ['reserved block type', { data: text, compressed: Uint8Array.of(0x07, 0, 0, 0) }, /reserved type 3/],
      ['data past the end of the file', { data: text, compressedSize: 100000 }, /past the end of the archive/],
    ];
    for (const [label, entry, error] of cases) {
      const [listed] = await list(writeZip([{ name: label, ...entry }, { name: 'next', data: 'fine' }]));
      assert.equal(listed.filename, label);
      await assert.rejects(entryText(listed), error, `${label}, as text`);
      await assert.rejects(entryBlob(listed), error, `${label}, as Blob`);
    }
  });

  test('a long inflate gives other work a turn every few megabytes', async () => {
    const data = Buffer.alloc(24 << 20, 'a');
    const [entry] = await list(writeZip([{ name: 'big', data, compressed: deflate(data) }]));
    let turns = 0;
    const timer = setInterval(() => turns++, 0);
    try {
      assert.equal((await entryText(entry)).length, data.length);
    } finally {
      clearInterval(timer);
    }
    assert.ok(turns >= 6, `only ${turns} turns while inflating 24 MB`);
  });

  test('a header offset that misses the local header fails', async () => {
    const [entry] = await list(writeZip([{ name: 'a', data: 'a' }], { prefix: randomBytes(10) }));
    entry.offset += 3;
    await assert.rejects(entryText(entry), /no local header/);
  });

  test('reads repeat and overlap; closing ends them', async () => {
    const archive = await unzip(blobOf(writeZip([{ name: 'a', data: text, compressed: deflate(text) }, { name: 'b', data: 'b' }])));
    const [a, b] = archive.entries;
    assert.deepEqual(await Promise.all([entryText(a), entryText(b), entryText(a)]), [text, 'b', text]);
    archive.close();
    await assert.rejects(entryText(b), /archive is closed/);
  });
});

describe('makeZipLoader', () => {
  const bytes = writeZip([
    { name: 'a.txt', data: 'first' },
    { name: 'b.png', data: 'png bytes', compressed: deflate('png bytes') },
    { name: 'a.txt', data: 'second one' },
  ]);

  test('looks entries up by name, the later of two with the same name winning', async () => {
    const loader = await makeZipLoader(blobOf(bytes));
    assert.deepEqual(loader.entries.map(e => e.filename), ['a.txt', 'b.png', 'a.txt']);
    assert.equal(await loader.loadText('a.txt'), 'second one');
    assert.equal(loader.getSize('a.txt'), 10);
    const blob = await loader.loadBlob('b.png', 'image/png');
    assert.equal(blob.type, 'image/png');
    assert.equal(await textOf(blob), 'png bytes');
  });

  test('gives nothing, and size 0, for a name not in the archive', async () => {
    const loader = await makeZipLoader(blobOf(bytes));
    for (const name of ['c.txt', 'A.TXT', '/a.txt']) {
      assert.equal(await loader.loadText(name), undefined);
      assert.equal(await loader.loadBlob(name, 'text/plain'), undefined);
      assert.equal(loader.getSize(name), 0);
    }
  });
});
