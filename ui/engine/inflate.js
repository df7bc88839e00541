// Decompression of raw Deflate data (RFC 1951) and of its zlib wrapper
// (RFC 1950).
//
// makeInflater() decodes a Deflate stream handed over in chunks, so that a
// large ZIP entry can be read from its file piece by piece; inflateRaw() and
// unzlib() decode a stream held whole. The output is kept in one buffer that
// grows as needed and also serves as the window that back-references copy
// from.

const LENGTH_BASE = Uint16Array.of(
  3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258);
const LENGTH_EXTRA = Uint8Array.of(
  0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0);
const DIST_BASE = Uint16Array.of(
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
  257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577);
const DIST_EXTRA = Uint8Array.of(
  0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
  7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13);
const CODE_LENGTH_ORDER = Uint8Array.of(
  16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15);

const END_OF_BLOCK = 256;
const LENGTH_CODES = 29;
const DISTANCE_CODES = 30;

// While more input may follow, decoding pauses rather than start a piece of
// the stream that might not be complete yet. A dynamic block header takes at
// most 563 bytes; one length/distance pair at most 48 bits.
const HEADER_RESERVE = 1024;
const SYMBOL_RESERVE = 8;

const HEADER = 0, STORED = 1, CODES = 2, DONE = 3;

const ENDS_EARLY = 'Deflate data ends inside a block';

// Decoding tables are two-level: a root table indexed by the next `rootBits`
// bits of input (at most ROOT_BITS), and for codes longer than that, one
// sub-table per root prefix indexed by the bits that follow. An entry is
// (value << 9) | (operation << 4) | code length for a code (the payloads
// below), 0 for bits no code starts with, or, in the root table,
// -1 - ((sub-table start << 4) | sub-table bits) for a link. Deflate sends
// Huffman codes most significant bit first into a stream that is otherwise
// read least significant bit first, hence the reversed codes. Building costs the number of symbols plus the table sizes, never
// 2^15 entries for one long code.
const ROOT_BITS = 9;

// What an entry says besides the code's length, by symbol: a literal byte or
// a code length (operation 0, the value itself), a length or distance (a base
// value and the operation BASE + the number of extra bits to add to it), the
// end of the block, or a symbol that may not occur.
const BASE = 16;
const END_OP = 30;
const INVALID_OP = 31;
const payload = (value, operation) => (value << 9) | (operation << 4);
const CODE_LENGTH_PAYLOAD = Int32Array.from({ length: 19 }, (_, symbol) => payload(symbol, 0));
const LITERAL_PAYLOAD = Int32Array.from({ length: 288 }, (_, symbol) => {
  if (symbol < END_OF_BLOCK) return payload(symbol, 0);
  if (symbol === END_OF_BLOCK) return payload(0, END_OP);
  const code = symbol - END_OF_BLOCK - 1;
  return code < LENGTH_CODES ? payload(LENGTH_BASE[code], BASE + LENGTH_EXTRA[code]) : payload(0, INVALID_OP);
});
const DISTANCE_PAYLOAD = Int32Array.from({ length: 32 }, (_, symbol) =>
  symbol < DISTANCE_CODES ? payload(DIST_BASE[symbol], BASE + DIST_EXTRA[symbol]) : payload(0, INVALID_OP));

// Scratch space of buildTable, which runs once per dynamic block.
const count = new Uint16Array(16);
const nextCode = new Uint16Array(16);
// The symbols that have a code, and their codes reversed.
const usedSymbols = new Uint16Array(320);
const reversedCodes = new Uint16Array(320);
// Root prefixes that lead to a sub-table, and each one's size (in bits) and
// start; subBits is all zero between builds.
const longPrefixes = new Uint16Array(1 << ROOT_BITS);
const subBits = new Uint8Array(1 << ROOT_BITS);
const subStart = new Int32Array(1 << ROOT_BITS);

const REVERSED_BYTE = Uint8Array.from({ length: 256 }, (_, byte) => {
  let reversed = 0;
  for (let i = 0; i < 8; i++) reversed |= ((byte >> i) & 1) << (7 - i);
  return reversed;
});

// The code's `length` bits in the opposite order.
const reverse = (code, length) => ((REVERSED_BYTE[code & 0xff] << 8) | REVERSED_BYTE[code >> 8]) >> (16 - length);

// Builds the decoding table of the code with the given code lengths, its
// entries carrying the symbols' `payloads`. `into`, when given, is the table
// of an earlier block, rebuilt in place (and its array reused when large
// enough): building anew for each dynamic block would mostly make garbage.
function buildTable(lengths, payloads, into) {
  count.fill(0);
  let maxLength = 0;
  let used = 0;
  for (let symbol = 0; symbol < lengths.length; symbol++) {
    const length = lengths[symbol];
    if (!length) continue;
    count[length]++;
    usedSymbols[used++] = symbol;
    if (length > maxLength) maxLength = length;
  }
  let code = 0;
  let unused = 1;
  for (let length = 1; length <= 15; length++) {
    code = (code + count[length - 1]) << 1;
    nextCode[length] = code;
    unused = (unused << 1) - count[length];
    if (unused < 0) throw new Error('Deflate data has an over-subscribed Huffman code');
  }
  const rootBits = Math.min(Math.max(maxLength, 1), ROOT_BITS);
  const rootSize = 1 << rootBits;
  // The longest code under each root prefix decides the size of its sub-table.
  let prefixes = 0;
  for (let k = 0; k < used; k++) {
    const length = lengths[usedSymbols[k]];
    const reversed = reverse(nextCode[length]++, length);
    reversedCodes[k] = reversed;
    if (length > rootBits) {
      const prefix = reversed & (rootSize - 1);
      if (!subBits[prefix]) longPrefixes[prefixes++] = prefix;
      if (length - rootBits > subBits[prefix]) subBits[prefix] = length - rootBits;
    }
  }
  let size = rootSize;
  for (let k = 0; k < prefixes; k++) {
    const prefix = longPrefixes[k];
    subStart[prefix] = size;
    size += 1 << subBits[prefix];
  }
  const decoder = into ?? { table: null, rootBits: 0, mask: 0, maxLength: 0 };
  let table = decoder.table;
  if (!table || table.length < size) table = new Int32Array(Math.max(size, table ? table.length * 2 : 0));
  // A complete code fills every entry; only an incomplete one leaves bits
  // that start no code.
  else if (unused) table.fill(0, 0, size);
  for (let k = 0; k < prefixes; k++) {
    const prefix = longPrefixes[k];
    table[prefix] = -1 - ((subStart[prefix] << 4) | subBits[prefix]);
  }
  for (let k = 0; k < used; k++) {
    const symbol = usedSymbols[k];
    const length = lengths[symbol];
    const reversed = reversedCodes[k];
    const entry = payloads[symbol] | length;
    if (length <= rootBits) {
      for (let i = reversed; i < rootSize; i += 1 << length) table[i] = entry;
    } else {
      const prefix = reversed & (rootSize - 1);
      const start = subStart[prefix];
      const end = start + (1 << subBits[prefix]);
      for (let i = start + (reversed >> rootBits); i < end; i += 1 << (length - rootBits)) table[i] = entry;
    }
  }
  for (let k = 0; k < prefixes; k++) subBits[longPrefixes[k]] = 0;
  decoder.table = table;
  decoder.rootBits = rootBits;
  decoder.mask = rootSize - 1;
  decoder.maxLength = maxLength;
  return decoder;
}

// Four bytes of input as one little-endian word, to top up a bit buffer with.
const fourBytes = (bytes, at) => bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24);

// The entry for the code at the start of `bits`.
function lookup(table, rootBits, mask, bits) {
  const entry = table[bits & mask];
  if (entry >= 0) return entry;
  const link = -1 - entry;
  return table[(link >> 4) + ((bits >>> rootBits) & ((1 << (link & 15)) - 1))];
}

// A code that is longer than the bits left, or bits that match no code while
// the input is exhausted and they may be the start of a cut-off code.
function badCode(length, available, maxLength, inputExhausted, kind) {
  const cut = length ? length > available : inputExhausted && available < maxLength;
  return new Error(cut ? ENDS_EARLY : `Deflate data has an invalid ${kind} code`);
}

const FIXED_LITERALS = buildTable(Uint8Array.from({ length: 288 },
  (_, symbol) => symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8), LITERAL_PAYLOAD);
const FIXED_DISTANCES = buildTable(new Uint8Array(32).fill(5), DISTANCE_PAYLOAD);

/**
 * A decoder for one raw Deflate stream.
 * `push(chunk, last)` decodes the next chunk of input and tells whether the
 * stream's final block has ended; with `last` set, a stream that has not
 * ended by then fails. Input after the final block is ignored.
 * `output()` gives the bytes decoded so far.
 * Producing more than `maxLength` bytes fails at once; `sizeHint` is the
 * size the output buffer starts at. After `outputBudget` bytes of output in
 * one call, `push` stops early and gives false with input left over, so that
 * the caller can let other work run; `paused()` then tells so, and the next
 * call (with an empty chunk, or more input) carries on.
 */
export function makeInflater({ maxLength = Infinity, sizeHint = 0, outputBudget = Infinity } = {}) {
  let input = new Uint8Array(0);
  let pos = 0;
  // Bits taken from the input but not consumed yet, least significant first.
  let bitBuf = 0;
  let bitCount = 0;
  let out = new Uint8Array(Math.min(maxLength, Math.max(sizeHint, 1024)));
  let outLen = 0;
  let mode = HEADER;
  let finalBlock = false;
  let storedLeft = 0;
  let literals = null;
  let distances = null;
  let budgetEnd = Infinity;
  let paused = false;
  // Tables of the last dynamic block, whose space the next one reuses.
  let codeLengthCode = null;
  let dynamicLiterals = null;
  let dynamicDistances = null;
  const allLengths = new Uint8Array(286 + 30);
  const codeLengthLengths = new Uint8Array(19);

  function grow(need) {
    if (outLen + need > maxLength) throw new Error(`Deflate data inflates to more than ${maxLength} bytes`);
    const bigger = new Uint8Array(Math.min(maxLength, Math.max(out.length * 2, outLen + need)));
    bigger.set(out.subarray(0, outLen));
    out = bigger;
  }

  function readBits(n) {
    while (bitCount < n) {
      if (pos >= input.length) throw new Error(ENDS_EARLY);
      bitBuf |= input[pos++] << bitCount;
      bitCount += 8;
    }
    const value = bitBuf & ((1 << n) - 1);
    bitBuf >>>= n;
    bitCount -= n;
    return value;
  }

  function readBlockHeader() {
    finalBlock = readBits(1) === 1;
    const type = readBits(2);
    if (type === 0) startStoredBlock();
    else if (type === 1) {
      literals = FIXED_LITERALS;
      distances = FIXED_DISTANCES;
      mode = CODES;
    } else if (type === 2) {
      readCodeTables();
      mode = CODES;
    } else throw new Error('Deflate data has a block of reserved type 3');
  }

  function startStoredBlock() {
    // A stored block starts at a byte boundary: drop the rest of the current
    // byte and give back whole bytes already taken into the bit buffer.
    pos -= bitCount >> 3;
    bitBuf = 0;
    bitCount = 0;
    if (pos + 4 > input.length) throw new Error(ENDS_EARLY);
    const length = input[pos] | (input[pos + 1] << 8);
    const complement = input[pos + 2] | (input[pos + 3] << 8);
    if ((length ^ 0xffff) !== complement) throw new Error('Deflate data has a stored block whose length does not match its complement');
    pos += 4;
    storedLeft = length;
    mode = STORED;
  }

  function copyStored() {
    const n = Math.min(storedLeft, input.length - pos);
    if (outLen + n > out.length) grow(n);
    out.set(input.subarray(pos, pos + n), outLen);
    outLen += n;
    pos += n;
    storedLeft -= n;
  }

  function readCodeTables() {
    const literalCount = readBits(5) + 257;
    const distanceCount = readBits(5) + 1;
    const codeLengthCount = readBits(4) + 4;
    if (literalCount > 286 || distanceCount > 30) throw new Error('Deflate data declares too many Huffman codes');
    codeLengthLengths.fill(0);
    for (let i = 0; i < codeLengthCount; i++) codeLengthLengths[CODE_LENGTH_ORDER[i]] = readBits(3);
    codeLengthCode = buildTable(codeLengthLengths, CODE_LENGTH_PAYLOAD, codeLengthCode);
    // Code-length codes are at most 7 bits long: the root table holds them all.
    const { table, mask, maxLength } = codeLengthCode;
    const total = literalCount + distanceCount;
    const lengths = allLengths;
    const inLen = input.length;
    let p = pos, bb = bitBuf, bc = bitCount;
    for (let i = 0; i < total;) {
      // Room for a code and the extra bits of a repeat; the top-up is the one
      // decodeCodes explains.
      if (bc < 14) {
        if (p + 4 <= inLen) {
          bb |= fourBytes(input, p) << bc;
          p += (31 - bc) >> 3;
          bc |= 24;
        } else {
          while (bc < 14 && p < inLen) { bb |= input[p++] << bc; bc += 8; }
        }
      }
      const entry = table[bb & mask];
      const n = entry & 15;
      if (!n || n > bc) throw badCode(n, bc, maxLength, p >= inLen, 'code length');
      bb >>>= n; bc -= n;
      const symbol = entry >> 9;
      if (symbol < 16) {
        lengths[i++] = symbol;
        continue;
      }
      let repeated = 0;
      let extra = 7;
      let times = 11;
      if (symbol === 16) {
        if (i === 0) throw new Error('Deflate data repeats a code length before giving one');
        repeated = lengths[i - 1];
        extra = 2;
        times = 3;
      } else if (symbol === 17) {
        extra = 3;
        times = 3;
      }
      if (extra > bc) throw new Error(ENDS_EARLY);
      times += bb & ((1 << extra) - 1);
      bb >>>= extra; bc -= extra;
      if (i + times > total) throw new Error('Deflate data repeats code lengths past the end of the table');
      lengths.fill(repeated, i, i + times);
      i += times;
    }
    pos = p; bitBuf = bb; bitCount = bc;
    if (!lengths[END_OF_BLOCK]) throw new Error('Deflate data has a block without an end-of-block code');
    literals = dynamicLiterals = buildTable(lengths.subarray(0, literalCount), LITERAL_PAYLOAD, dynamicLiterals);
    distances = dynamicDistances = buildTable(lengths.subarray(literalCount, total), DISTANCE_PAYLOAD, dynamicDistances);
  }

  // Decodes literals and matches until the block ends (true) or, when more
  // input may follow, until too little is left for a whole symbol (false).
  // The hot loop works on local copies of the decoder state. Away from the
  // end of the input, the bit buffer is topped up to at least 24 bits from a
  // four-byte read without a check per byte: it takes the whole bytes that
  // fit, and the bits it leaves above the count are the input's next bits
  // anyway, so a later top-up that sets them again changes nothing.
  function decodeCodes(last) {
    const { table: litTable, rootBits: litRoot, mask: litMask, maxLength: litMax } = literals;
    const { table: distTable, rootBits: distRoot, mask: distMask, maxLength: distMax } = distances;
    const inLen = input.length;
    // Up to here, the two top-ups of one symbol read inside the input.
    const fastEnd = inLen - 12;
    const budget = budgetEnd;
    let p = pos, bb = bitBuf, bc = bitCount, o = outLen, buf = out, view = new DataView(buf.buffer);
    for (;;) {
      const fast = p <= fastEnd;
      if (fast) {
        bb |= fourBytes(input, p) << bc;
        p += (31 - bc) >> 3;
        bc |= 24;
      } else {
        if (!last && inLen - p < SYMBOL_RESERVE) {
          pos = p; bitBuf = bb; bitCount = bc; outLen = o;
          return false;
        }
        while (bc < 24 && p < inLen) { bb |= input[p++] << bc; bc += 8; }
      }
      if (o >= budget) {
        pos = p; bitBuf = bb; bitCount = bc; outLen = o;
        paused = true;
        return false;
      }
      let entry = litTable[bb & litMask];
      if (entry < 0) entry = lookup(litTable, litRoot, litMask, bb);
      let n = entry & 15;
      if (!n || n > bc) throw badCode(n, bc, litMax, p >= inLen, 'literal/length');
      bb >>>= n; bc -= n;
      let operation = (entry >> 4) & 31;
      if (operation === 0) {
        if (o >= buf.length) { outLen = o; grow(1); buf = out; view = new DataView(buf.buffer); }
        buf[o++] = entry >> 9;
        continue;
      }
      if (operation === END_OP) {
        pos = p; bitBuf = bb; bitCount = bc; outLen = o;
        mode = finalBlock ? DONE : HEADER;
        return true;
      }
      if (operation === INVALID_OP) throw new Error('Deflate data has an invalid length code');
      n = operation - BASE;
      if (n > bc) throw new Error(ENDS_EARLY);
      const length = (entry >> 9) + (bb & ((1 << n) - 1));
      bb >>>= n; bc -= n;
      if (bc < 15) {
        if (fast) {
          bb |= fourBytes(input, p) << bc;
          p += (31 - bc) >> 3;
          bc |= 24;
        } else {
          while (bc < 24 && p < inLen) { bb |= input[p++] << bc; bc += 8; }
        }
      }
      entry = distTable[bb & distMask];
      if (entry < 0) entry = lookup(distTable, distRoot, distMask, bb);
      n = entry & 15;
      if (!n || n > bc) throw badCode(n, bc, distMax, p >= inLen, 'distance');
      bb >>>= n; bc -= n;
      operation = (entry >> 4) & 31;
      if (operation === INVALID_OP) throw new Error('Deflate data has an invalid distance code');
      n = operation - BASE;
      if (n > bc) {
        while (bc < n && p < inLen) { bb |= input[p++] << bc; bc += 8; }
        if (n > bc) throw new Error(ENDS_EARLY);
      }
      const distance = (entry >> 9) + (bb & ((1 << n) - 1));
      bb >>>= n; bc -= n;
      if (distance > o) throw new Error('Deflate data refers back before the start of the output');
      if (o + length > buf.length) { outLen = o; grow(length); buf = out; view = new DataView(buf.buffer); }
      let from = o - distance;
      const end = o + length;
      // Four bytes at a time when each four lie wholly before where they go,
      // the last four running up to three bytes past the match into space
      // that later output overwrites; else byte by byte, which also repeats
      // short patterns.
      if (distance >= 4 && end + 3 <= buf.length) {
        do {
          view.setUint32(o, view.getUint32(from, true), true);
          o += 4;
          from += 4;
        } while (o < end);
        o = end;
      } else {
        while (o < end) buf[o++] = buf[from++];
      }
    }
  }

  // The decoding loops keep their state in locals and store it back when they
  // return, not when they throw: after a failure the decoder is not to be
  // used again, and every later call fails the same way.
  let failure = null;

  function push(chunk, last) {
    if (failure) throw failure;
    try {
      return decode(chunk, last);
    } catch (error) {
      failure = error;
      throw error;
    }
  }

  function decode(chunk, last) {
    if (mode === DONE) return true;
    if (pos >= input.length) input = chunk;
    else input = chunk.length ? concat(input.subarray(pos), chunk) : input.subarray(pos);
    pos = 0;
    budgetEnd = outLen + outputBudget;
    paused = false;
    for (;;) {
      if (outLen >= budgetEnd) {
        paused = true;
        break;
      }
      if (mode === HEADER) {
        if (!last && input.length - pos < HEADER_RESERVE) break;
        readBlockHeader();
      } else if (mode === STORED) {
        copyStored();
        if (storedLeft) break;
        mode = finalBlock ? DONE : HEADER;
      } else if (!decodeCodes(last)) break;
      if (mode === DONE) return true;
    }
    if (last && !paused) throw new Error(ENDS_EARLY);
    // Hand whole bytes in the bit buffer back to the input, so that only
    // bits of an already consumed byte are carried over to the next chunk.
    pos -= bitCount >> 3;
    bitBuf &= (1 << (bitCount & 7)) - 1;
    bitCount &= 7;
    return false;
  }

  function output() {
    return out.length === outLen ? out : out.slice(0, outLen);
  }

  return { push, output, paused: () => paused };
}

function concat(a, b) {
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a);
  joined.set(b, a.length);
  return joined;
}

/** Inflates a whole raw Deflate stream; see makeInflater for the options. */
export function inflateRaw(bytes, options) {
  const inflater = makeInflater(options);
  inflater.push(bytes, true);
  return inflater.output();
}

/**
 * Inflates zlib data (RFC 1950). Streams that need a preset dictionary fail;
 * the Adler-32 trailer is not checked.
 */
export function unzlib(bytes) {
  if (!bytes.length) return new Uint8Array(0);
  if (bytes.length < 2 || (bytes[0] & 0x0f) !== 8 || bytes[0] >> 4 > 7 || ((bytes[0] << 8) | bytes[1]) % 31) {
    throw new Error('Invalid zlib data: bad header');
  }
  if (bytes[1] & 0x20) throw new Error('zlib data needs a preset dictionary');
  return inflateRaw(bytes.subarray(2, Math.max(2, bytes.length - 4)), { sizeHint: bytes.length * 4 });
}
