import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { readFile } from 'node:fs/promises';
import {
  MOBI, decompressPalmDOC, isMOBI, localeTag, makeHuffCdic, makePosURI, parseBase32, readBackward,
  readFont, readForward, readHeaders, removeTrailingEntries,
} from '../../ui/engine/mobi.js';
import { unzlib } from '../../ui/engine/zip.js';
import {
  backward, concat, forward, huffcdic, palmdoc, writeAzw3, writeFont, writeIndex, writeMobi6, writePalm,
  writeRecord0, withTrailing,
} from '../fixtures/mobi-writer.js';
import { randomBytes } from '../fixtures/random.js';

const text = bytes => new TextDecoder().decode(bytes);
const file = (bytes, name = 'book.mobi') => new File([bytes], name);
const open = bytes => new MOBI({ unzlib }).open(file(bytes));
const quietly = async work => {
  const warn = console.warn;
  const warnings = [];
  console.warn = (...args) => warnings.push(args.join(' '));
  try {
    return { result: await work(), warnings };
  } finally {
    console.warn = warn;
  }
};

describe('variable-length numbers', () => {
  test('forward and backward forms round-trip, and a forward number stops at its end', () => {
    for (const value of [0, 1, 127, 128, 300, 16383, 16384, 2097151, 0x0fffffff]) {
      assert.deepEqual(readForward(forward(value), 0), { value, length: forward(value).length }, `forward ${value}`);
      assert.equal(readBackward(concat([Uint8Array.of(0x81, 0x05), backward(value)])), value, `backward ${value}`);
    }
    assert.throws(() => readForward(Uint8Array.of(0x01, 0x02), 0), /runs past/);
    assert.throws(() => readForward(Uint8Array.of(0x01, 0x82), 0, 1), /runs past/);
  });
});

describe('PalmDOC', () => {
  test('literal runs, space pairs and overlapping back-references', () => {
    assert.equal(text(decompressPalmDOC(Uint8Array.of(0xc1))), ' A');
    // "a" then distance 1, length 10.
    assert.equal(text(decompressPalmDOC(Uint8Array.of(0x61, 0x80, 0x0f))), 'a'.repeat(11));
    assert.equal(text(decompressPalmDOC(Uint8Array.of(0x03, 0xe4, 0xb8, 0xad, 0x00, 0x7a))), '中\0z');
  });

  test('round-trips through the test encoder, including bytes that need literal runs', () => {
    const source = concat([new TextEncoder().encode('雨巷書店 the rain, the rain. '.repeat(40)), randomBytes(600, 3)]);
    assert.deepEqual(decompressPalmDOC(palmdoc(source)), source);
  });

  test('bad back-references and runaway output fail the record', () => {
    assert.throws(() => decompressPalmDOC(Uint8Array.of(0x80, 0x08)), /back-reference/, 'distance 1 with no output');
    assert.throws(() => decompressPalmDOC(Uint8Array.of(0x61, 0x80, 0x00)), /back-reference/, 'distance 0');
    const runaway = concat([Uint8Array.of(0x61), new Uint8Array(200).fill(0).map((_, i) => i % 2 ? 0x0f : 0x80)]);
    assert.throws(() => decompressPalmDOC(runaway, 500), /too large/);
  });
});

describe('HUFF/CDIC', () => {
  test('decodes codes, expanding non-final entries once and caching them', () => {
    const { huff, cdic, encode } = huffcdic([['天', true], ['地', true], [Uint8Array.of(255, 254, 255), false]]);
    const decompress = makeHuffCdic(huff, [cdic]);
    assert.equal(text(decompress(encode([0, 1, 2, 2]))), '天地天地天天地天');
  });

  test('table-2 code lengths: a short code is raised to the length the minimums allow', () => {
    const { huff, cdic } = huffcdic([['A', true], ['B', true]]);
    // Codes starting with 0 now have flag clear and code length 1: lengths
    // rise while the code's top bits are below the minimum; length 2 has
    // minimum 0 and maximum 1, so code 00 is entry 1 − 0 and 01 entry 1 − 1.
    for (let i = 0; i < 128; i++) huff.set([0, 0, 0, 1], 24 + i * 4);
    huff.set([0, 0, 0, 1, 0, 0, 0, 0], 24 + 1024);
    huff.set([0, 0, 0, 0, 0, 0, 0, 1], 24 + 1024 + 8);
    const decompress = makeHuffCdic(huff, [cdic]);
    assert.equal(text(decompress(Uint8Array.of(0b00010000))), 'BABB');
  });

  test('damaged tables fail instead of looping or recursing', () => {
    const cases = [
      ['self-referencing entry', [[Uint8Array.of(255), false]], [0], /refers to itself/],
      ['mutually nested entries', [[Uint8Array.of(254), false], [Uint8Array.of(255), false]], [0], /refers to itself/],
      ['index out of range', [['x', true]], [7], /out of range/],
    ];
    for (const [label, entries, codes, message] of cases) {
      const { huff, cdic, encode } = huffcdic(entries);
      assert.throws(() => makeHuffCdic(huff, [cdic])(encode(codes)), message, label);
    }
    const { huff, cdic } = huffcdic([['x', true]]);
    const zeroLength = huff.slice();
    zeroLength.fill(0, 24, 24 + 1024);
    assert.throws(() => makeHuffCdic(zeroLength, [cdic])(Uint8Array.of(1)), /code length/);
    const tooLong = huff.slice();
    for (let i = 0; i < 256; i++) tooLong.set([0, 0, 0, 31], 24 + i * 4);
    tooLong.fill(0xff, 24 + 1024, 24 + 1024 + 256);
    assert.throws(() => makeHuffCdic(tooLong, [cdic])(Uint8Array.of(1)), /code length/);
    assert.throws(() => makeHuffCdic(concat([new TextEncoder().encode('HUFX'), huff.subarray(4)]), [cdic]), /Invalid HUFF record/);
    assert.throws(() => makeHuffCdic(huff, [cdic.subarray(0, 10)]), /Invalid CDIC record/);
    const deep = Array.from({ length: 40 }, (_, i) => [Uint8Array.of(254 - i), i === 39]);
    const { huff: h, cdic: c, encode } = huffcdic(deep);
    assert.throws(() => makeHuffCdic(h, [c])(encode([0])), /nested too deeply/);
  });
});

describe('trailing entries', () => {
  test('entries given by their backward lengths, then the multibyte bytes, are cut off', () => {
    const body = new TextEncoder().encode('正文');
    const cases = [
      [0, {}],
      [1, { multibyte: 2 }],
      [2, { entries: ['index'] }],
      [3, { multibyte: 1, entries: ['x'.repeat(200)] }],
      [7, { multibyte: 0, entries: ['a', 'bb'] }],
    ];
    for (const [flags, trailing] of cases) {
      assert.deepEqual(removeTrailingEntries(withTrailing(body, trailing), flags), body, `flags ${flags}`);
    }
    assert.equal(removeTrailingEntries(Uint8Array.of(0x81, 0xff), 2).length, 0, 'a length past the start empties the record');
  });
});

describe('headers', () => {
  test('long, short and legacy MOBI headers: fields past the header length are absent', () => {
    const exth = [[100, 'Author'], [503, 'Full Title'], [524, 'zh-TW']];
    const long = readHeaders(writeRecord0({ title: 'Name', exth, trailingFlags: 3, indx: 9 }));
    assert.equal(long.mobi.trailingFlags, 3);
    assert.equal(long.mobi.indx, 9);
    assert.deepEqual(long.exth, { creator: ['Author'], title: 'Full Title', language: ['zh-TW'] });
    // A 116-byte header ends before the trailing flags, EXTH flag and
    // index: its EXTH bytes must not be read as them.
    const short = readHeaders(writeRecord0({ title: 'Name', headerLength: 116, trailingFlags: 3 }));
    assert.equal(short.mobi.trailingFlags, 0);
    assert.equal(short.mobi.indx, 0xffffffff);
    assert.equal(short.exth, undefined);
    assert.equal(text(short.mobi.titleBytes), 'Name');
    const legacy = readHeaders(writeRecord0({ title: 'Old', headerLength: 24 }));
    assert.equal(legacy.mobi.resourceStart, 0xffffffff);
    assert.equal(legacy.mobi.encoding, 65001);
  });

  test('header failures', () => {
    const record = writeRecord0({ exth: [[100, 'A']] });
    const noMagic = record.slice();
    noMagic.set([0x4d, 0x4f, 0x42, 0x58], 16);
    assert.throws(() => readHeaders(noMagic), /^MOBIError: Missing MOBI header$/);
    const noExth = record.slice();
    noExth.set([0x45, 0x58, 0x54, 0x58], 16 + 264);
    assert.throws(() => readHeaders(noExth), /Invalid EXTH header/);
    // A huge record count and lengths past the block end are bounded by it.
    const hugeCount = record.slice();
    hugeCount.set([0xff, 0xff, 0xff, 0xff], 16 + 264 + 8);
    assert.deepEqual(readHeaders(hugeCount).exth, { creator: ['A'] });
    const hugeLength = record.slice();
    hugeLength.set([0xff, 0xff, 0xff, 0xff], 16 + 264 + 12 + 4);
    assert.deepEqual(readHeaders(hugeLength).exth, {});
  });

  test('EXTH numbers of 1, 2 and 4 bytes', () => {
    const record = writeRecord0({ exth: [[201, Uint8Array.of(7)], [202, Uint8Array.of(1, 2)], [121, 0x01020304]] });
    assert.deepEqual(readHeaders(record).exth, { coverOffset: 7, thumbnailOffset: 0x102, boundary: 0x01020304 });
  });

  test('locale table', () => {
    const cases = [[4, 4, 'zh-TW'], [4, 8, 'zh-CN'], [4, 20, 'zh'], [4, 0, 'zh'], [9, 36, 'en'], [9, 8, 'en-GB'],
      [17, 4, 'ja'], [26, 8, 'sr'], [26, 4, 'hr'], [99, 0, undefined], [0, 0, undefined]];
    for (const [language, region, tag] of cases) assert.equal(localeTag(language, region), tag, `${language}/${region}`);
  });
});

describe('opening a book', () => {
  const html = `<html><head><guide></guide></head><body><p>第一章</p><mbp:pagebreak/><p>${'第二章 '.repeat(900)}</p></body></html>`;

  test('Palm name, full title, EXTH title, author and language', async () => {
    const exth = [[100, '周以安'], [100, 'Second'], [101, 'Press'], [524, 'zh-TW']];
    const book = await open(writeMobi6({ html, title: '雨巷書店', exth, name: 'Yu_Xiang', locale: [4, 8] }));
    assert.deepEqual(book.metadata, { title: '雨巷書店', author: ['周以安', 'Second'], publisher: 'Press', language: ['zh-TW'] });
    const withTitle = await open(writeMobi6({ html, title: 'Full', exth: [[503, 'EXTH Title']], locale: [4, 8] }));
    assert.equal(withTitle.metadata.title, 'EXTH Title');
    assert.equal(withTitle.metadata.language, 'zh-CN');
    const emptyTitle = await open(writeMobi6({ html, title: 'Full', exth: [[503, '']] }));
    assert.equal(emptyTitle.metadata.title, 'Full');
    const legacy = await open(writeMobi6({ html, title: 'Short', headerLength: 116, encoding: 1252 }));
    assert.equal(legacy.metadata.title, 'Short');
  });

  test('every compression, with trailing entries, gives the same sections', async () => {
    const { huff, cdic, encode } = huffcdic(Array.from(new Set(html)).map(c => [c, true]));
    const symbols = Array.from(new Set(html));
    const huffCompress = part => encode(Array.from(new TextDecoder().decode(part), c => symbols.indexOf(c)));
    const variants = [
      ['none', { compression: 1, compress: bytes => bytes.slice() }],
      ['PalmDOC', {}],
      ['PalmDOC with trailing entries', { trailingFlags: 3, trailing: { multibyte: 1, entries: ['xyz'] } }],
    ];
    const sizes = [];
    for (const [label, options] of variants) {
      const book = await open(writeMobi6({ html, ...options }));
      sizes.push([label, book.sections.map(s => s.size)]);
    }
    // HUFF: one character per text record so that no character is split.
    const chars = Array.from(html);
    const records = chars.map(c => huffCompress(new TextEncoder().encode(c)));
    const record0 = writeRecord0({
      compression: 17480, numTextRecords: records.length, huffcdic: records.length + 1, numHuffcdic: 2,
    });
    const huffBook = await open(writePalm([record0, ...records, huff, cdic]));
    sizes.push(['HUFF/CDIC', huffBook.sections.map(s => s.size)]);
    const [before, after] = html.split('<mbp:pagebreak/>').map(part => new TextEncoder().encode(part).length);
    const expected = [before, after + '<mbp:pagebreak/>'.length];
    for (const [label, got] of sizes) assert.deepEqual(got, expected, label);
  });

  test('unknown compression and damaged record tables fail with a message', async () => {
    const good = writeMobi6({ html });
    await assert.rejects(open(writeMobi6({ html, compression: 3 })), /Unknown compression type/);
    await assert.rejects(open(writeMobi6({ html, encryption: 2 })), /^MOBIError: Book is protected by DRM$/);
    const backwards = good.slice();
    backwards.set([0, 0, 0, 1], 78 + 8);
    await assert.rejects(open(backwards), /Invalid record table/);
    const pastEnd = good.slice();
    pastEnd.set([0x7f, 0, 0, 0], 78 + 8);
    await assert.rejects(open(pastEnd), /Invalid record table/);
    const hugeCount = good.slice();
    hugeCount.set([0xff, 0xff], 76);
    await assert.rejects(open(hugeCount), /Record table runs past/);
    await assert.rejects(open(good.subarray(0, 60)), /too short/);
    const book = await open(good);
    const mobi = new MOBI({ unzlib });
    await mobi.open(file(good));
    await assert.rejects(mobi.loadResource(5), /Record index out of bounds/);
    await assert.rejects(mobi.loadResource(0.5), /Record index out of bounds/);
    await assert.rejects(mobi.loadText(book.sections.length + 5), /Record index out of bounds/);
  });

  test('mutated books settle with a book or an error', async () => {
    const good = writeMobi6({ html, exth: [[100, 'A'], [201, 0]], resources: [Uint8Array.of(1, 2, 3)], trailingFlags: 1, trailing: { multibyte: 0 } });
    const seeds = 60;
    for (let seed = 1; seed <= seeds; seed++) {
      const damaged = good.slice(0, seed % 3 ? good.length : Math.max(80, (good.length * seed / seeds) | 0));
      const noise = randomBytes(8, seed);
      for (let i = 0; i < 4; i++) damaged[(noise[i] * 97 + noise[i + 4] * seed * 13) % damaged.length] ^= noise[i] | 1;
      const { result } = await quietly(() => open(damaged).then(b => b.getCover().then(() => 'book'), e => e.name));
      assert.ok(['book', 'MOBIError'].includes(result), `seed ${seed}: ${result}`);
    }
  });
});

describe('resources', () => {
  test('fonts: obfuscated with 16-byte and other keys, compressed, and kept when inflating fails', async () => {
    const data = randomBytes(3000, 9);
    const restored = (record) => readFont(record, unzlib);
    assert.deepEqual(restored(writeFont(data, { key: 'k'.repeat(16) })), data);
    assert.deepEqual(restored(writeFont(data, { key: 'key-of-20-bytes-!!!!' })), data);
    // With a 16-byte key only 1024 bytes are obfuscated: writing it as if
    // 1040 were leaves bytes 1024-1039 wrong.
    const asIf1040 = writeFont(data, { key: 'k'.repeat(16) });
    const key = new TextEncoder().encode('k'.repeat(16));
    for (let i = 1024; i < 1040; i++) asIf1040[24 + 16 + i] ^= key[i % 16];
    assert.notDeepEqual(restored(asIf1040).subarray(1024, 1040), data.subarray(1024, 1040));
    assert.deepEqual(restored(writeFont(deflateSync(data), { zlib: true, key: 'k'.repeat(16) })), data);
    const { result, warnings } = await quietly(() => restored(writeFont(data, { zlib: true })));
    assert.deepEqual(result, data);
    assert.ok(warnings.includes('Failed to decompress font'));
  });

  test('cover from EXTH 201, else 202; media records from byte 12', async () => {
    const cover = new TextEncoder().encode('COVER');
    const thumb = new TextEncoder().encode('THUMB');
    const video = concat([new TextEncoder().encode('VIDE'), new Uint8Array(8), cover]);
    const html = '<p>x</p>';
    const cases = [
      [[[201, 0], [202, 1]], 'COVER'],
      [[[201, 0xffffffff], [202, 1]], 'THUMB'],
      [[[202, 1]], 'THUMB'],
      [[[100, 'A']], undefined],
    ];
    for (const [exth, expected] of cases) {
      const book = await open(writeMobi6({ html, exth, resources: [cover, thumb] }));
      const blob = await book.getCover();
      assert.equal(blob && await blob.text(), expected, JSON.stringify(exth));
      if (blob) assert.equal(blob.type, '');
    }
    const mobi = new MOBI({ unzlib });
    await mobi.open(file(writeMobi6({ html, resources: [video] })));
    assert.equal(text(await mobi.loadResource(0)), 'COVER');
  });
});

describe('index tables', () => {
  const tags = [[1, 1, 3, 0], [6, 2, 12, 0], [0, 0, 0, 1], [7, 1, 1, 0], [0, 0, 0, 1]];
  const openIndex = async (records) => {
    const mobi = new MOBI({ unzlib });
    await mobi.open(file(writePalm([writeRecord0({ numTextRecords: 1 }), palmdoc('x'), ...records])));
    return mobi;
  };

  test('multi-bit masks: occurrence counts and byte counts, two control bytes, CNCX strings', async () => {
    const { records } = writeIndex({
      tags, controlBytes: 2, strings: ['第一章', 'Two'],
      entries: labels => [
        { name: 'a', tags: { 1: [5], 6: [10, 20], 7: [labels[1]] } },
        { name: 'b', tags: { 1: [1, 2, 3], 6: [1, 2, 3, 4, 5, 6] } },
        { name: 'c', tags: { 6: [300, 70000] } },
      ],
    });
    const mobi = await openIndex(records);
    const { entries, getString } = await mobi.loadIndex(2);
    assert.deepEqual(entries.map(e => [e.name, Object.fromEntries(e.tags)]), [
      ['a', { 1: [5], 6: [10, 20], 7: [10] }],
      ['b', { 1: [1, 2, 3], 6: [1, 2, 3, 4, 5, 6] }],
      ['c', { 6: [300, 70000] }],
    ]);
    assert.equal(getString(0), '第一章');
    assert.equal(getString(10), 'Two');
    assert.equal(getString(65536), undefined);
  });

  test('damaged indexes fail or are bounded by their records', async () => {
    const { records } = writeIndex({ tags, entries: [{ name: 'a', tags: { 1: [5] } }] });
    const noIndx = records[0].slice();
    noIndx[0] = 0x58;
    await assert.rejects((await openIndex([noIndx, records[1]])).loadIndex(2), /Invalid INDX record/);
    const noTagx = records[0].slice();
    noTagx[192] = 0x58;
    await assert.rejects((await openIndex([noTagx, records[1]])).loadIndex(2), /Invalid TAGX section/);
    const hugeCounts = records[1].slice();
    hugeCounts.set([0xff, 0xff, 0xff, 0xff], 24);
    const header = records[0].slice();
    header.set([0xff, 0xff, 0xff, 0xff], 24);
    header.set([0xff, 0xff, 0xff, 0xff], 52);
    const { entries } = await (await openIndex([header, hugeCounts])).loadIndex(2).catch(e => ({ entries: e }));
    assert.ok(entries instanceof Error || entries.length <= 2, 'counts bounded by the records');
  });
});

describe('addresses and signature', () => {
  test('position addresses in base 32', () => {
    assert.equal(makePosURI(33, 1025), 'kindle:pos:fid:0011:off:0000000101');
    assert.equal(parseBase32('0011'), 33);
    assert.equal(parseBase32('V'), 31);
    assert.ok(Number.isNaN(parseBase32('W')));
  });

  test('isMOBI', async () => {
    assert.equal(await isMOBI(file(writeMobi6({ html: 'x' }))), true);
    assert.equal(await isMOBI(file(writePalm([], { type: 'TEXtREAd' }))), false);
  });
});

describe('real books', () => {
  test('the MOBI 6 and AZW3 books open with their full titles', async () => {
    for (const [name, kind] of [['calibre-mobi6-yuxiang-zh-Hans.mobi', 'MOBI6'], ['calibre-azw3-yuxiang-zh-Hant.azw3', 'KF8']]) {
      const bytes = await readFile(`../shared/books/mobi/${name}`);
      const mobi = new MOBI({ unzlib });
      const { result: book } = await quietly(() => mobi.open(file(bytes, name)).catch(e => e));
      assert.equal(mobi.name, 'Yu_Xiang_Shu_Dian');
      assert.match(mobi.metadata.title, /^雨巷[書书]店$/);
      assert.equal(book.constructor.name, kind, `${name}: ${book}`);
      assert.ok(book.sections.length > 1, name);
    }
  });
});
