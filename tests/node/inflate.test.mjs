import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { inflateRaw, makeInflater, unzlib } from '../../ui/engine/inflate.js';
import { randomBytes } from '../fixtures/random.js';

const text = length => Buffer.alloc(length, 'Chapter one. 第一章，天地玄黃，宇宙洪荒。 The rain in Spain… ');
const farRepeats = length => {
  // Repeats at a distance near the 32 KiB window limit.
  const unit = randomBytes(30000, 7);
  return Uint8Array.from({ length }, (_, i) => unit[i % unit.length]);
};
const KINDS = { random: length => randomBytes(length, length + 1), text, farRepeats };
const SIZES = [0, 1, 1000, 70000, 300000];
const SETTINGS = {
  'level 0': { level: 0 },
  'level 1': { level: 1 },
  'level 6': { level: 6 },
  'level 9': { level: 9 },
  'fixed codes': { strategy: zlib.constants.Z_FIXED },
  'Huffman only': { strategy: zlib.constants.Z_HUFFMAN_ONLY },
  'run lengths': { strategy: zlib.constants.Z_RLE },
};

const bytes = value => new Uint8Array(value);
const firstBlockType = stream => (stream[0] >> 1) & 3;

// Deflate streams written field by field, to make malformed ones. Fields are
// [value, bit count], least significant bit first; Huffman codes, which
// Deflate sends most significant bit first, are written with `code`.
function bitStream(fields) {
  const out = [];
  let bit = 0;
  for (const [value, count] of fields) {
    for (let i = 0; i < count; i++, bit++) {
      if (bit % 8 === 0) out.push(0);
      out[out.length - 1] |= ((value >> i) & 1) << (bit % 8);
    }
  }
  return Uint8Array.from(out);
}
const code = (value, length) => {
  let reversed = 0;
  for (let i = 0; i < length; i++) reversed |= ((value >> i) & 1) << (length - 1 - i);
  return [reversed, length];
};
// Codes of the fixed Huffman block.
const literal = byte => byte < 144 ? code(0x30 + byte, 8) : code(0x190 + byte - 144, 9);
const lengthSymbol = symbol => symbol < 280 ? code(symbol - 256, 7) : code(0xc0 + symbol - 280, 8);
const distanceSymbol = symbol => code(symbol, 5);
const FIXED_BLOCK = [[1, 1], [1, 2]];
const END = lengthSymbol(256);

// A dynamic block header whose code-length code gives 1-bit codes to the
// code lengths 0 and 8, followed by the literal/length and distance lengths.
function dynamicHeader(lengths, literalCount) {
  return [[1, 1], [2, 2], [literalCount - 257, 5], [lengths.length - literalCount - 1, 5], [1, 4],
    [0, 3], [0, 3], [0, 3], [1, 3], [1, 3], // code lengths of 16, 17, 18, 0, 8
    ...lengths.map(length => [length === 8 ? 1 : 0, 1])];
}
const onlyAAndEnd = Array.from({ length: 258 }, (_, symbol) => symbol === 97 || symbol === 256 ? 8 : 0);

describe('inflateRaw', () => {
  test('inflates what zlib deflates, for every kind of block', () => {
    for (const [kind, make] of Object.entries(KINDS)) {
      for (const size of SIZES) {
        const data = make(size);
        for (const [setting, options] of Object.entries(SETTINGS)) {
          const compressed = zlib.deflateRawSync(data, options);
          assert.deepEqual(inflateRaw(compressed), bytes(data), `${kind}, ${size} bytes, ${setting}`);
        }
      }
    }
  });

  test('the round trips above include stored, fixed and dynamic blocks', () => {
    const data = text(70000);
    assert.equal(firstBlockType(zlib.deflateRawSync(data, { level: 0 })), 0);
    assert.equal(firstBlockType(zlib.deflateRawSync(data, SETTINGS['fixed codes'])), 1);
    assert.equal(firstBlockType(zlib.deflateRawSync(data, { level: 9 })), 2);
  });

  test('malformed streams fail with a description of the fault', () => {
    const cases = [
      ['empty input', new Uint8Array(0), /ends inside a block/],
      ['reserved block type', bitStream([[1, 1], [3, 2]]), /reserved type 3/],
      ['stored length with a wrong complement', Uint8Array.of(1, 5, 0, 0, 0, 1, 2, 3, 4, 5), /complement/],
      ['stored block cut short', Uint8Array.of(1, 5, 0, 0xfa, 0xff, 1, 2), /ends inside a block/],
      ['no final block', Uint8Array.of(0, 0, 0, 0xff, 0xff), /ends inside a block/],
      ['distance before the start', bitStream([...FIXED_BLOCK, literal(97), lengthSymbol(257), distanceSymbol(1), END]), /before the start/],
      ['length symbol 286', bitStream([...FIXED_BLOCK, literal(97), lengthSymbol(286), END]), /invalid length code/],
      ['distance symbol 30', bitStream([...FIXED_BLOCK, literal(97), lengthSymbol(257), distanceSymbol(30), END]), /invalid distance code/],
      ['bits that start no code', bitStream([...dynamicHeader(onlyAAndEnd, 257), [0xff, 8]]), /invalid literal\/length code/],
      ['over-subscribed code', bitStream([[1, 1], [2, 2], [0, 5], [0, 5], [1, 4], [0, 3], [0, 3], [1, 3], [1, 3], [1, 3]]), /over-subscribed/],
      ['no end-of-block code', bitStream(dynamicHeader(onlyAAndEnd.map((length, s) => s === 256 ? 0 : length), 257)), /without an end-of-block code/],
    ];
    for (const [label, stream, error] of cases) assert.throws(() => inflateRaw(stream), error, label);
  });

  test('the crafted dynamic block decodes when its codes are valid', () => {
    // Guards the case above: the header itself is well formed.
    const stream = bitStream([...dynamicHeader(onlyAAndEnd, 257), code(0, 8), code(0, 8), code(1, 8)]);
    assert.deepEqual(inflateRaw(stream), bytes(Buffer.from('aa')));
  });

  test('every strict prefix of a stream fails as ending early', () => {
    for (const options of [{ level: 0 }, SETTINGS['fixed codes'], { level: 9 }]) {
      const stream = zlib.deflateRawSync(text(3000), options);
      for (let length = 0; length < stream.length; length++) {
        assert.throws(() => inflateRaw(stream.subarray(0, length)), /ends inside a block/, `${length} of ${stream.length} bytes`);
      }
    }
  });

  test('random input fails with an Error or inflates, and never hangs', () => {
    for (let seed = 1; seed <= 2000; seed++) {
      const input = randomBytes(1 + (seed % 300), seed);
      try {
        inflateRaw(input, { maxLength: 1 << 20 });
      } catch (error) {
        assert.ok(error instanceof Error && /^Deflate data/.test(error.message), `seed ${seed}: ${error}`);
      }
    }
  });

  test('output longer than maxLength fails; exactly maxLength passes', () => {
    const data = text(5000);
    const compressed = zlib.deflateRawSync(data);
    assert.deepEqual(inflateRaw(compressed, { maxLength: 5000 }), bytes(data));
    assert.throws(() => inflateRaw(compressed, { maxLength: 4999 }), /more than 4999 bytes/);
    assert.throws(() => inflateRaw(zlib.deflateRawSync(data, { level: 0 }), { maxLength: 4999 }), /more than 4999 bytes/);
  });

  test('a huge maxLength allocates nothing up front', () => {
    // A typed array of 2^52 bytes cannot be made at all: this only passes if
    // the buffer grows with the output.
    assert.deepEqual(inflateRaw(zlib.deflateRawSync(Buffer.from('tiny')), { maxLength: 2 ** 52 }), bytes(Buffer.from('tiny')));
  });
});

describe('makeInflater', () => {
  test('gives the same bytes whatever the chunk size', () => {
    const data = Buffer.concat([text(100000), Buffer.from(randomBytes(80000, 3)), text(2000)]);
    for (const options of [{ level: 0 }, SETTINGS['fixed codes'], { level: 6 }]) {
      const stream = zlib.deflateRawSync(data, options);
      for (const chunkSize of [1, 3, 1000, 65536]) {
        const inflater = makeInflater();
        let finished = false;
        for (let at = 0; at < stream.length; at += chunkSize) {
          assert.equal(finished, false);
          finished = inflater.push(stream.subarray(at, at + chunkSize), at + chunkSize >= stream.length);
        }
        assert.equal(finished, true);
        assert.deepEqual(inflater.output(), bytes(data), `chunks of ${chunkSize}`);
      }
    }
  });

  test('stops at the final block and ignores what follows', () => {
    const data = text(200);
    const inflater = makeInflater();
    // Enough bytes follow for the inflater not to wait for more before it
    // reads the block header.
    assert.equal(inflater.push(Buffer.concat([zlib.deflateRawSync(data), randomBytes(2000)]), false), true);
    assert.equal(inflater.push(Buffer.from('more'), true), true);
    assert.deepEqual(inflater.output(), bytes(data));
  });

  test('a stream cut off before its end fails on the last chunk, and for good', () => {
    const stream = zlib.deflateRawSync(text(5000));
    const inflater = makeInflater();
    assert.equal(inflater.push(stream.subarray(0, 10), false), false);
    assert.throws(() => inflater.push(stream.subarray(10, stream.length - 1), true), /ends inside a block/);
    assert.throws(() => inflater.push(stream.subarray(stream.length - 1), true), /ends inside a block/);
  });
});

describe('unzlib', () => {
  // A header with the check bits set so that it is a multiple of 31.
  const header = (cmf, flags) => {
    const flg = flags & 0xe0;
    return [cmf, flg | (31 - ((cmf * 256 + flg) % 31)) % 31];
  };
  const data = text(20000);

  test('inflates zlib data at every level', () => {
    for (const level of [0, 1, 6, 9]) assert.deepEqual(unzlib(zlib.deflateSync(data, { level })), bytes(data), `level ${level}`);
  });

  test('ignores a wrong Adler-32 trailer', () => {
    const stream = zlib.deflateSync(data);
    stream[stream.length - 1] ^= 0xff;
    assert.throws(() => zlib.inflateSync(stream), /incorrect data check/);
    assert.deepEqual(unzlib(stream), bytes(data));
  });

  test('refuses data that needs a preset dictionary', () => {
    const stream = zlib.deflateSync(data, { dictionary: Buffer.from('Chapter one') });
    assert.equal(stream[1] & 0x20, 0x20);
    assert.throws(() => unzlib(stream), /preset dictionary/);
  });

  test('refuses bad headers', () => {
    const body = [...zlib.deflateSync(data).subarray(2)];
    const cases = [
      ['compression method 7', [...header(0x77, 0x9c), ...body]],
      ['window size 2^16', [...header(0x88, 0x9c), ...body]],
      ['check bits wrong', [0x78, 0x9d, ...body]],
      ['one byte', [0x78]],
    ];
    for (const [label, stream] of cases) assert.throws(() => unzlib(Uint8Array.from(stream)), /Invalid zlib data/, label);
    assert.deepEqual(unzlib(Uint8Array.from([...header(0x78, 0x9c), ...body])), bytes(data), 'header helper');
  });

  test('gives an empty result for empty input', () => {
    assert.deepEqual(unzlib(new Uint8Array(0)), new Uint8Array(0));
  });
});
