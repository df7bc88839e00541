// Mobipocket books (MOBI 6) and their successor KF8 (AZW3), including files
// that hold both. Both are Palm databases: a table of records, record 0 with
// the headers, then compressed text records, resources (pictures, fonts,
// media) and, for KF8, index tables.
//
// Every number in these files is untrusted: offsets and counts are checked
// against the record they live in before they size a loop or a read, and
// decompression output is capped per record and per book.

import { pageSpread } from './epub.js';
import { parseErrorText } from './markup.js';
import { makeSectionSafe, passiveType, plainSectionParts, resourceBlob, safeSectionText, serializeSection } from './safe-section.js';

const MAX_RECORD_TEXT = 1 << 18;
const MAX_BOOK_TEXT = 1 << 27;
const MAX_HUFF_NESTING = 32;
const READ_WINDOW = 1 << 20;
// Windows kept: the text's, and those of the pictures and indexes read
// between its records, do not push each other out.
const READ_WINDOWS = 3;
// The first read: the header, the record table and mostly record 0, not the
// text after them, which is read when it is wanted.
const HEAD_WINDOW = 1 << 16;
// Records looked for by their first bytes are read through, a window at a
// time, while they are small; one this large (a picture) is stepped over, as
// reading it costs more than another read for the first bytes after it.
const LARGE_RECORD = 1 << 17;
// The window for first bytes is planned over at most this many records, so
// that a file of many tiny records costs no more per record.
const MAGIC_RECORDS = 256;
// KF8 text is kept in blocks of this many bytes, each of which goes into a
// Blob whole, and sections are made of slices of them: a few large Blobs
// cost far less than one per section.
const TEXT_BLOB = 1 << 18;
const NONE = 0xffffffff;

const latin1 = new TextDecoder('latin1');
const utf8 = new TextDecoder('utf-8');
const encoder = new TextEncoder();

export class MOBIError extends Error {
  name = 'MOBIError';
}

const fail = message => { throw new MOBIError(message); };

// ---------------------------------------------------------------------------
// Byte helpers

const u8 = (bytes, at) => at < bytes.length ? bytes[at] : fail('Read past the end of a record');
const u16 = (bytes, at) => at + 2 <= bytes.length ? (bytes[at] << 8 | bytes[at + 1]) : fail('Read past the end of a record');
const u32 = (bytes, at) => at + 4 <= bytes.length
  ? ((bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]) >>> 0)
  : fail('Read past the end of a record');
const ascii = (bytes, at, length) => latin1.decode(bytes.subarray(at, at + length));

const concatBytes = parts => {
  const joined = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    joined.set(part, at);
    at += part.length;
  }
  return joined;
};

// Buffers for bytes copied together are kept and reused, since a fresh one
// costs more than the copying: `buffer` if it holds `size` bytes, else a
// larger one.
const atLeast = (buffer, size) => (buffer.length < size ? new Uint8Array(Math.max(size, buffer.length * 2)) : buffer);

/** `buffer`, or a larger one with its first `length` bytes, so that it holds `size` bytes. */
const grown = (buffer, length, size) => {
  const larger = atLeast(buffer, size);
  if (larger !== buffer) larger.set(buffer.subarray(0, length));
  return larger;
};

/** A search of `count` items in order: the index of the first for which `isBefore(i)` is false, else `count`. */
function firstNotBefore(count, isBefore) {
  let first = 0;
  for (let last = count; first < last;) {
    const middle = (first + last) >> 1;
    if (isBefore(middle)) first = middle + 1;
    else last = middle;
  }
  return first;
}

/** A forward variable-length number: 7 bits a byte, the last byte marked by its top bit. */
export function readForward(bytes, at, end = bytes.length) {
  let value = 0;
  let length = 0;
  while (at + length < Math.min(end, bytes.length) && length < 4) {
    const byte = bytes[at + length++];
    value = value * 128 + (byte & 0x7f);
    if (byte & 0x80) return { value, length };
  }
  return length === 4 ? { value, length } : fail('Variable-length number runs past its record');
}

/** A backward variable-length number at the end of `bytes` (trailing entries). */
export function readBackward(bytes) {
  let value = 0;
  for (const byte of bytes.subarray(Math.max(0, bytes.length - 4))) {
    if (byte & 0x80) value = 0;
    value = value * 128 + (byte & 0x7f);
  }
  return value;
}

const decoderFor = encoding => new TextDecoder(encoding === 1252 ? 'windows-1252' : 'utf-8');

// HTML character references, decoded as the HTML parser decodes them in text.
// A textarea's content is raw text, so no markup in the string becomes an
// element; the document is an inert one.
let referenceDecoder;
export function decodeReferences(text) {
  if (!text.includes('&')) return text;
  referenceDecoder ??= new DOMParser().parseFromString('', 'text/html').createElement('textarea');
  referenceDecoder.innerHTML = text;
  return referenceDecoder.value;
}

// ---------------------------------------------------------------------------
// Headers

const LOCALES = {
  1: ['ar', 'ar-SA', 'ar-IQ', 'ar-EG', 'ar-LY', 'ar-DZ', 'ar-MA', 'ar-TN', 'ar-OM', 'ar-YE', 'ar-SY', 'ar-JO', 'ar-LB', 'ar-KW', 'ar-AE', 'ar-BH', 'ar-QA'],
  4: ['zh', 'zh-TW', 'zh-CN', 'zh-HK', 'zh-SG'],
  7: ['de', 'de-DE', 'de-CH', 'de-AT', 'de-LU', 'de-LI'],
  9: ['en', 'en-US', 'en-GB', 'en-AU', 'en-CA', 'en-NZ', 'en-IE', 'en-ZA', 'en-JM', '', 'en-BZ', 'en-TT', 'en-ZW', 'en-PH'],
  10: ['es', 'es-ES', 'es-MX', '', 'es-GT', 'es-CR', 'es-PA', 'es-DO', 'es-VE', 'es-CO', 'es-PE', 'es-AR', 'es-EC', 'es-CL', 'es-UY', 'es-PY', 'es-BO', 'es-SV', 'es-HN', 'es-NI', 'es-PR'],
  12: ['fr', 'fr-FR', 'fr-BE', 'fr-CA', 'fr-CH', 'fr-LU', 'fr-MC'],
  16: ['it', 'it-IT', 'it-CH'],
  19: ['nl', 'nl-NL', 'nl-BE'],
  20: ['no', 'nb', 'nn'],
  22: ['pt', 'pt-BR', 'pt-PT'],
  26: ['hr', '', 'sr'],
  29: ['sv', 'sv-SE', 'sv-FI'],
  67: ['uz', '', 'uz-UZ'],
  82: ['cy', 'cy-GB'],
  83: ['gl', 'gl-ES'],
};
for (const [id, tag] of Object.entries({
  2: 'bg', 3: 'ca', 5: 'cs', 6: 'da', 8: 'el', 11: 'fi', 13: 'he', 14: 'hu', 15: 'is', 17: 'ja', 18: 'ko',
  21: 'pl', 23: 'rm', 24: 'ro', 25: 'ru', 27: 'sk', 28: 'sq', 30: 'th', 31: 'tr', 32: 'ur', 33: 'id',
  34: 'uk', 35: 'be', 36: 'sl', 37: 'et', 38: 'lv', 39: 'lt', 41: 'fa', 42: 'vi', 43: 'hy', 44: 'az',
  45: 'eu', 46: 'hsb', 47: 'mk', 48: 'st', 49: 'ts', 50: 'tn', 52: 'xh', 53: 'zu', 54: 'af', 55: 'ka',
  56: 'fo', 57: 'hi', 58: 'mt', 59: 'se', 62: 'ms', 63: 'kk', 65: 'sw', 68: 'tt', 69: 'bn', 70: 'pa',
  71: 'gu', 72: 'or', 73: 'ta', 74: 'te', 75: 'kn', 76: 'ml', 77: 'as', 78: 'mr', 79: 'sa', 87: 'kok',
  97: 'ne', 98: 'fy',
})) LOCALES[id] = [tag];

/** The language tag of a Windows language identifier and sub-language number. */
export function localeTag(language, region) {
  const row = LOCALES[language];
  return row ? row[region >> 2] || row[0] : undefined;
}

const EXTH_FIELDS = {
  100: ['creator', 'text', true],
  101: ['publisher', 'text'],
  121: ['boundary', 'number'],
  122: ['fixedLayout', 'text'],
  126: ['originalResolution', 'text'],
  201: ['coverOffset', 'number'],
  202: ['thumbnailOffset', 'number'],
  503: ['title', 'text'],
  524: ['language', 'text', true],
  527: ['pageProgressionDirection', 'text'],
};

function readEXTH(bytes, at, decoder) {
  if (ascii(bytes, at, 4) !== 'EXTH') fail('Invalid EXTH header');
  const end = Math.min(bytes.length, at + Math.max(12, u32(bytes, at + 4)));
  const count = u32(bytes, at + 8);
  const exth = {};
  let position = at + 12;
  for (let i = 0; i < count && position + 8 <= end; i++) {
    const type = u32(bytes, position);
    const length = u32(bytes, position + 4);
    if (length < 8 || position + length > end) break;
    const data = bytes.subarray(position + 8, position + length);
    position += length;
    const field = EXTH_FIELDS[type];
    if (!field) continue;
    const [name, kind, many] = field;
    let value;
    if (kind === 'text') value = decoder.decode(data);
    else if (data.length >= 4) value = u32(data, 0);
    else if (data.length >= 2) value = u16(data, 0);
    else if (data.length === 1) value = data[0];
    else continue;
    if (many) (exth[name] ??= []).push(value);
    else exth[name] = value;
  }
  return exth;
}

/** The headers of a record 0: PalmDOC, MOBI (and KF8 fields) and EXTH. */
export function readHeaders(bytes) {
  if (bytes.length < 24 || ascii(bytes, 16, 4) !== 'MOBI') fail('Missing MOBI header');
  // A field past the header's own length is absent: short legacy headers
  // would otherwise have their EXTH block read as flags and record numbers.
  const headerEnd = Math.min(bytes.length, 16 + u32(bytes, 20));
  const field = (at, size, absent) => at + size > headerEnd ? absent
    : size === 1 ? bytes[at] : size === 2 ? u16(bytes, at) : u32(bytes, at);
  const encoding = field(28, 4, 65001);
  const decoder = decoderFor(encoding);
  const version = field(36, 4, 0);
  const titleOffset = field(84, 4, 0);
  const titleLength = field(88, 4, 0);
  const mobi = {
    compression: u16(bytes, 0),
    textLength: u32(bytes, 4),
    numTextRecords: u16(bytes, 8),
    recordSize: u16(bytes, 10),
    encryption: u16(bytes, 12),
    length: u32(bytes, 20),
    encoding,
    version,
    titleBytes: titleOffset < bytes.length ? bytes.subarray(titleOffset, Math.min(bytes.length, titleOffset + titleLength)) : new Uint8Array(0),
    language: localeTag(field(95, 1, 0), field(94, 1, 0)),
    resourceStart: field(108, 4, NONE),
    huffcdic: field(112, 4, 0),
    numHuffcdic: field(116, 4, 0),
    exthFlag: field(128, 4, 0),
    trailingFlags: field(240, 4, 0),
    indx: field(244, 4, NONE),
  };
  if (version >= 8) {
    Object.assign(mobi, {
      fdst: field(192, 4, NONE),
      frag: field(248, 4, NONE),
      skel: field(252, 4, NONE),
      guide: field(260, 4, NONE),
    });
  }
  const exthAt = 16 + mobi.length;
  const exth = mobi.exthFlag & 0x40 ? readEXTH(bytes, exthAt, decoder) : undefined;
  return { mobi, exth, decoder };
}

// ---------------------------------------------------------------------------
// Decompression

// A buffer that decompressed bytes are written into, at most `limit` of
// them. A book writes each text record into the same one, made large enough
// for a record at once; the bytes it gives are then valid until the next
// record is written.
function makeOutput(limit, capacity = 1024) {
  let buffer = new Uint8Array(Math.min(limit, Math.max(1, capacity)));
  let length = 0;
  const reserve = extra => {
    if (length + extra > limit) fail('Decompressed text record is too large');
    if (length + extra > buffer.length) {
      const grown = new Uint8Array(Math.min(limit, Math.max(buffer.length * 2, length + extra)));
      grown.set(buffer.subarray(0, length));
      buffer = grown;
    }
  };
  return {
    get length() { return length; },
    clear() { length = 0; },
    push(byte) { reserve(1); buffer[length++] = byte; },
    append(bytes) { reserve(bytes.length); buffer.set(bytes, length); length += bytes.length; },
    copyBack(distance, count) {
      if (distance < 1 || distance > length) fail('Invalid PalmDOC back-reference');
      reserve(count);
      for (let i = 0; i < count; i++, length++) buffer[length] = buffer[length - distance];
    },
    bytes: () => buffer.subarray(0, length),
  };
}

/** PalmDOC (LZ77) decompression of one text record, into `output` when given. */
export function decompressPalmDOC(input, limit = MAX_RECORD_TEXT, output = makeOutput(limit)) {
  output.clear();
  for (let i = 0; i < input.length;) {
    const byte = input[i++];
    if (byte >= 1 && byte <= 8) {
      output.append(input.subarray(i, i + byte));
      i += byte;
    } else if (byte < 0x80) {
      output.push(byte);
    } else if (byte < 0xc0) {
      if (i >= input.length) break;
      const pair = ((byte << 8) | input[i++]) & 0x3fff;
      output.copyBack(pair >> 3, (pair & 7) + 3);
    } else {
      output.push(0x20);
      output.push(byte ^ 0x80);
    }
  }
  return output.bytes();
}

/**
 * Reads the HUFF and CDIC records and gives the decompressor they define,
 * which writes into the output it is given, else into a fresh one.
 */
export function makeHuffCdic(huff, cdics, limit = MAX_RECORD_TEXT) {
  if (huff.length < 16 || ascii(huff, 0, 4) !== 'HUFF') fail('Invalid HUFF record');
  const table1At = u32(huff, 8);
  const table2At = u32(huff, 12);
  const table1 = Array.from({ length: 256 }, (_, i) => u32(huff, table1At + i * 4));
  const minCode = [0];
  const maxCode = [0];
  for (let length = 1; length <= 32; length++) {
    minCode.push(u32(huff, table2At + (length - 1) * 8));
    maxCode.push(u32(huff, table2At + (length - 1) * 8 + 4));
  }

  const dictionary = [];
  for (const cdic of cdics) {
    if (cdic.length < 16 || ascii(cdic, 0, 4) !== 'CDIC') fail('Invalid CDIC record');
    const headerLength = u32(cdic, 4);
    const total = u32(cdic, 8);
    const codeLength = u32(cdic, 12);
    if (codeLength > 32) fail('Invalid CDIC record');
    const count = Math.min(2 ** codeLength, total - dictionary.length, Math.max(0, (cdic.length - headerLength) / 2 | 0));
    for (let i = 0; i < count; i++) {
      const at = headerLength + u16(cdic, headerLength + i * 2);
      const word = u16(cdic, at);
      const end = at + 2 + (word & 0x7fff);
      if (end > cdic.length) fail('CDIC entry runs past its record');
      dictionary.push({ bytes: cdic.subarray(at + 2, end), final: Boolean(word & 0x8000), busy: false });
    }
  }

  const bitsAt = (data, bit) => {
    const at = bit >>> 3;
    const byte = i => at + i < data.length ? data[at + i] : 0;
    const window = byte(0) * 2 ** 32 + byte(1) * 2 ** 24 + byte(2) * 2 ** 16 + byte(3) * 2 ** 8 + byte(4);
    return Math.floor(window / 2 ** (8 - (bit & 7))) % 2 ** 32;
  };

  function decompress(data, depth, output = makeOutput(limit)) {
    if (depth > MAX_HUFF_NESTING) fail('HUFF dictionary entries are nested too deeply');
    output.clear();
    const totalBits = data.length * 8;
    for (let bit = 0; bit < totalBits;) {
      const code = bitsAt(data, bit);
      const entry = table1[code >>> 24];
      let length = entry & 0x1f;
      let value = entry >>> 8;
      if (length === 0) fail('Invalid HUFF code length');
      if (!(entry & 0x80)) {
        while (length <= 32 && Math.floor(code / 2 ** (32 - length)) < minCode[length]) length++;
        if (length > 32) fail('Invalid HUFF code length');
        value = maxCode[length];
      }
      bit += length;
      if (bit > totalBits) break;
      const index = value - Math.floor(code / 2 ** (32 - length));
      const slot = dictionary[index];
      if (!slot) fail('HUFF dictionary index out of range');
      if (!slot.final) {
        if (slot.busy) fail('HUFF dictionary entry refers to itself');
        slot.busy = true;
        try {
          slot.bytes = decompress(slot.bytes, depth + 1);
        } finally {
          slot.busy = false;
        }
        slot.final = true;
      }
      output.append(slot.bytes);
    }
    return output.bytes();
  }

  return (data, output) => decompress(data, 0, output);
}

/** The text bytes of a record once its trailing entries are cut off. */
export function removeTrailingEntries(bytes, flags) {
  let end = bytes.length;
  const entries = bitCount(flags >>> 1);
  for (let i = 0; i < entries; i++) end -= Math.min(end, readBackward(bytes.subarray(0, end)));
  if (flags & 1 && end > 0) end -= Math.min(end, (bytes[end - 1] & 3) + 1);
  return bytes.subarray(0, end);
}

const bitCount = n => { let count = 0; for (; n; n >>>= 1) count += n & 1; return count; };
const trailingZeros = n => { let count = 0; for (; n && !(n & 1); n >>>= 1) count++; return count; };

// ---------------------------------------------------------------------------
// Index tables

function readTAGX(bytes, at) {
  if (ascii(bytes, at, 4) !== 'TAGX') fail('Invalid TAGX section');
  const length = u32(bytes, at + 4);
  const controlBytes = u32(bytes, at + 8);
  const end = Math.min(bytes.length, at + length);
  const tags = [];
  for (let p = at + 12; p + 4 <= end; p += 4) {
    tags.push({ tag: bytes[p], perOccurrence: bytes[p + 1], mask: bytes[p + 2], end: bytes[p + 3] & 1 });
  }
  return { controlBytes: Math.min(controlBytes, tags.length), tags };
}

function readIndxHeader(bytes) {
  if (bytes.length < 56 || ascii(bytes, 0, 4) !== 'INDX') fail('Invalid INDX record');
  return {
    length: u32(bytes, 4),
    idxt: u32(bytes, 20),
    numRecords: u32(bytes, 24),
    encoding: u32(bytes, 28),
    numCncx: u32(bytes, 52),
  };
}

function readEntry(bytes, start, end, tagx) {
  const nameLength = u8(bytes, start);
  if (start + 1 + nameLength > end) fail('Index entry runs past its end');
  const name = utf8.decode(bytes.subarray(start + 1, start + 1 + nameLength));
  const controlAt = start + 1 + nameLength;
  let at = controlAt + tagx.controlBytes;
  if (at > end) fail('Index entry runs past its end');
  const wanted = [];
  let control = 0;
  for (const definition of tagx.tags) {
    if (definition.end) {
      control++;
      continue;
    }
    if (control >= tagx.controlBytes) break;
    const masked = bytes[controlAt + control] & definition.mask;
    if (!masked) continue;
    if (masked === definition.mask && bitCount(definition.mask) > 1) {
      const { value, length } = readForward(bytes, at, end);
      at += length;
      wanted.push({ definition, byteCount: value });
    } else {
      wanted.push({ definition, occurrences: masked >> trailingZeros(definition.mask) });
    }
  }
  const tags = new Map();
  for (const { definition, occurrences, byteCount } of wanted) {
    const values = [];
    if (byteCount === undefined) {
      for (let i = 0; i < occurrences * definition.perOccurrence; i++) {
        const { value, length } = readForward(bytes, at, end);
        at += length;
        values.push(value);
      }
    } else {
      const stop = Math.min(end, at + byteCount);
      while (at < stop) {
        const { value, length } = readForward(bytes, at, stop);
        at += length;
        values.push(value);
      }
    }
    tags.set(definition.tag, values);
  }
  return { name, tags };
}

// ---------------------------------------------------------------------------
// Resources

/** The bytes of a font record, de-obfuscated and inflated. */
export function readFont(bytes, unzlib) {
  const flags = u32(bytes, 8);
  const dataStart = u32(bytes, 12);
  const keyLength = u32(bytes, 16);
  const keyStart = u32(bytes, 20);
  if (dataStart > bytes.length) fail('Font data starts past its record');
  let font = bytes.slice(dataStart);
  if (flags & 2) {
    const key = bytes.subarray(keyStart, keyStart + keyLength);
    if (key.length) {
      const count = Math.min(font.length, keyLength === 16 ? 1024 : 1040);
      for (let i = 0; i < count; i++) font[i] ^= key[i % key.length];
    }
  }
  if (flags & 1) {
    try {
      font = unzlib(font);
    } catch (error) {
      console.warn(error);
      console.warn('Failed to decompress font');
    }
  }
  return font;
}

// kindle: addresses number things in base 32, digits 0-9 then A-V.
export const parseBase32 = text => /^[0-9A-Va-v]{1,10}$/.test(text) ? parseInt(text, 32) : NaN;
const base32 = (n, width) => n.toString(32).toUpperCase().padStart(width, '0');
export const makePosURI = (fid = 0, off = 0) => `kindle:pos:fid:${base32(fid, 4)}:off:${base32(off, 10)}`;

// ---------------------------------------------------------------------------
// The Palm database and the book's text

export const isMOBI = async file =>
  ascii(new Uint8Array(await file.slice(60, 68).arrayBuffer()), 0, 8) === 'BOOKMOBI';

// The Palm database's name and record offsets; `read(start, end)` gives
// bytes of a file of `size` bytes.
async function readPalm(read, size) {
  const head = await read(0, Math.min(size, 78));
  if (head.length < 78) fail('File too short for a Palm database');
  const count = u16(head, 76);
  if (78 + count * 8 > size) fail('Record table runs past the end of the file');
  const table = await read(78, 78 + count * 8);
  const offsets = [];
  for (let i = 0; i < count; i++) {
    const offset = u32(table, i * 8);
    if (offset > size || (i && offset < offsets[i - 1])) fail('Invalid record table');
    offsets.push(offset);
  }
  offsets.push(size);
  return { name: ascii(head, 0, 32).replace(/\0.*/s, ''), offsets };
}

export class MOBI {
  #unzlib;
  #file;
  #size = 0;
  #offsets = [];
  #start = 0;
  #resourceStart = 0;
  #decompress;
  #output;
  #textLimit = MAX_BOOK_TEXT;
  #windows = []; // most recently used first

  constructor({ unzlib }) {
    this.#unzlib = unzlib;
  }

  get recordCount() { return this.#offsets.length - 1; }

  /** The record 0 in use: the KF8 part's first record in a combined file. */
  get start() { return this.#start; }

  /** Record `index` of the file, counted absolutely. */
  async loadRecord(index) {
    return (await this.#recordBytes(index)).slice();
  }

  // The bytes of a record as they are in a read window, not to be changed.
  #recordBytes(index) {
    this.#checkRecord(index);
    return this.#read(this.#offsets[index], this.#offsets[index + 1]);
  }

  /** The first bytes of a record, reading on through the small records after it but not into a large one. */
  async loadMagic(index) {
    this.#checkRecord(index);
    const offsets = this.#offsets;
    const start = offsets[index];
    let large = index;
    while (large < this.recordCount && large - index < MAGIC_RECORDS && offsets[large] - start < READ_WINDOW
      && offsets[large + 1] - offsets[large] < LARGE_RECORD) large++;
    const windowEnd = Math.min(offsets[large] + 4, start + READ_WINDOW);
    return ascii(await this.#read(start, Math.min(start + 4, offsets[index + 1]), windowEnd - start), 0, 4);
  }

  #checkRecord(index) {
    if (!Number.isInteger(index) || index < 0 || index >= this.recordCount) fail('Record index out of bounds');
  }

  // Records are small and mostly read in order, and every read of the file
  // is slow: the file is read a window at a time, and the last few windows
  // are kept. Records read backwards, each ending where a window starts (the
  // text's from its end), come in a window that ends there.
  async #read(start, end, size = READ_WINDOW) {
    const held = this.#held(start, end);
    if (held) return held;
    const windows = this.#windows;
    const backwards = windows.some(window => window.start === end);
    const windowStart = backwards ? Math.max(0, Math.min(start, end - size)) : start;
    const windowEnd = backwards ? end : Math.min(this.#size, Math.max(end, start + size));
    const bytes = new Uint8Array(await this.#file.slice(windowStart, windowEnd).arrayBuffer());
    windows.unshift({ start: windowStart, bytes });
    windows.length = Math.min(windows.length, READ_WINDOWS);
    return bytes.subarray(start - windowStart, end - windowStart);
  }

  // Bytes start to end of the file when a kept window holds them.
  #held(start, end) {
    const windows = this.#windows;
    const hit = windows.findIndex(window => start >= window.start && end <= window.start + window.bytes.length);
    if (hit < 0) return undefined;
    const [window] = windows.splice(hit, 1);
    windows.unshift(window);
    return window.bytes.subarray(start - window.start, end - window.start);
  }

  // The size record 0 gives the whole text, as a first size for a buffer to
  // hold it: no more than eight times the file (a PalmDOC byte decompresses
  // to at most five), nor than the book's budget.
  get textSizeHint() {
    return Math.min(this.mobi.textLength, 8 * this.#size, MAX_BOOK_TEXT);
  }

  /** Record `index` counted from the record 0 in use (the KF8 part's, in a combined file). */
  loadRelative(index) {
    return this.loadRecord(this.#start + index);
  }

  async open(file) {
    this.#file = file;
    this.#size = file.size;
    ({ name: this.name, offsets: this.#offsets } = await readPalm((start, end) => this.#read(start, end, HEAD_WINDOW), this.#size));
    const headers = readHeaders(await this.loadRecord(0));
    this.#resourceStart = headers.mobi.resourceStart;
    if (headers.mobi.version >= 8) return this.#build(KF8, headers);
    const boundary = headers.exth?.boundary;
    if (boundary !== undefined && boundary !== NONE) {
      try {
        if (boundary < 1) fail('Invalid KF8 boundary');
        this.#start = boundary;
        return await this.#build(KF8, readHeaders(await this.loadRecord(boundary)));
      } catch (error) {
        console.warn(error);
        console.warn('Failed to open KF8; falling back to MOBI');
        this.#start = 0;
        this.#textLimit = MAX_BOOK_TEXT;
      }
    }
    return this.#build(MOBI6, headers);
  }

  async #build(Kind, headers) {
    Object.assign(this, headers);
    const { compression, encryption, huffcdic, numHuffcdic, trailingFlags } = headers.mobi;
    // Encrypted text would decompress into garbage, or not at all.
    if (encryption) fail('Book is protected by DRM');
    this.#output = makeOutput(MAX_RECORD_TEXT, headers.mobi.recordSize || 4096);
    if (compression === 1) this.#decompress = bytes => bytes.subarray(0, MAX_RECORD_TEXT);
    else if (compression === 2) this.#decompress = bytes => decompressPalmDOC(bytes, MAX_RECORD_TEXT, this.#output);
    else if (compression === 17480) {
      if (numHuffcdic < 1 || numHuffcdic > this.recordCount) fail('Invalid HUFF record');
      const huff = await this.loadRelative(huffcdic);
      const cdics = [];
      for (let i = 1; i < numHuffcdic; i++) cdics.push(await this.loadRelative(huffcdic + i));
      const decompress = makeHuffCdic(huff, cdics);
      this.#decompress = bytes => decompress(bytes, this.#output);
    } else fail('Unknown compression type');
    this.trailingFlags = trailingFlags;
    const book = new Kind(this);
    await book.init();
    return book;
  }

  /**
   * The text bytes of text record `i` (from 0), a copy of its own; or what
   * `take` makes of them, given the bytes as they were decompressed, which
   * are valid only during the call. Every call counts against a budget for
   * the whole book, so a file cannot make the reader decompress without end.
   */
  async loadText(i, take = bytes => bytes.slice()) {
    this.#checkText(i);
    return this.#takeText(await this.#recordBytes(this.#start + i + 1), take);
  }

  /**
   * Gives text record `i` to `take` as loadText does, at once, when its bytes
   * have been read already; false, having done nothing, when they have not.
   * Text read a window at a time is thus decompressed record after record
   * without waiting a turn for each.
   */
  loadHeldText(i, take) {
    this.#checkText(i);
    const index = this.#start + i + 1;
    const record = this.#held(this.#offsets[index], this.#offsets[index + 1]);
    if (!record) return false;
    this.#takeText(record, take);
    return true;
  }

  #checkText(i) {
    if (!Number.isInteger(i) || i < 0 || i >= this.mobi.numTextRecords) fail('Record index out of bounds');
  }

  #takeText(record, take) {
    const text = this.#decompress(removeTrailingEntries(record, this.trailingFlags));
    this.#textLimit -= text.length;
    if (this.#textLimit < 0) fail('Book text is too large');
    return take(text);
  }

  /** Resource `index`, counted from the first resource of record 0. */
  async loadResource(index) {
    if (!Number.isInteger(index) || index < 0) fail('Record index out of bounds');
    const bytes = await this.loadRecord(this.#resourceStart + index);
    const magic = ascii(bytes, 0, 4);
    if (magic === 'FONT') return readFont(bytes, this.#unzlib);
    if (magic === 'VIDE' || magic === 'AUDI') return bytes.subarray(12);
    return bytes;
  }

  /** An index table: its entries and its CNCX string lookup. */
  async loadIndex(index) {
    const header = await this.loadRelative(index);
    const indx = readIndxHeader(header);
    const tagx = readTAGX(header, indx.length);
    const records = Math.min(indx.numRecords, this.recordCount);
    const cncx = [];
    for (let i = 0; i < Math.min(indx.numCncx, this.recordCount); i++) {
      cncx.push(await this.loadRelative(index + records + i + 1));
    }
    const cncxDecoder = decoderFor(indx.encoding);
    const getString = address => {
      const record = cncx[Math.floor(address / 65536)];
      if (!record) return undefined;
      const at = address % 65536;
      const { value, length } = readForward(record, at);
      return cncxDecoder.decode(record.subarray(at + length, at + length + value));
    };
    const entries = [];
    for (let r = 0; r < records; r++) {
      const data = await this.loadRelative(index + 1 + r);
      const { idxt, numRecords } = readIndxHeader(data);
      if (ascii(data, idxt, 4) !== 'IDXT') fail('Invalid INDX record');
      const count = Math.min(numRecords, Math.max(0, (data.length - idxt - 4) >> 1));
      const starts = Array.from({ length: count }, (_, i) => u16(data, idxt + 4 + i * 2));
      starts.forEach((start, i) => {
        const end = Math.min(i + 1 < count && starts[i + 1] > start ? starts[i + 1] : idxt, data.length);
        entries.push(readEntry(data, start, end, tagx));
      });
    }
    return { entries, getString };
  }

  get metadata() {
    const { exth = {}, decoder, mobi } = this;
    return {
      title: decodeReferences(exth.title || decoder.decode(mobi.titleBytes)),
      author: (exth.creator ?? []).map(decodeReferences),
      publisher: decodeReferences(exth.publisher ?? ''),
      language: exth.language ?? mobi.language,
    };
  }

  async getCover() {
    const { coverOffset, thumbnailOffset } = this.exth ?? {};
    const index = [coverOffset, thumbnailOffset].find(n => n !== undefined && n !== NONE);
    return index === undefined ? undefined : new Blob([await this.loadResource(index)]);
  }
}

// ---------------------------------------------------------------------------
// Book objects

const makeURL = (data, type) => URL.createObjectURL(resourceBlob(data, type));

/** Calls `make` once per key; concurrent callers share the pending result. */
const memoize = make => {
  const cache = new Map();
  const get = key => {
    if (!cache.has(key)) {
      const pending = Promise.resolve().then(() => make(key));
      cache.set(key, pending);
      pending.catch(() => cache.delete(key));
    }
    return cache.get(key);
  };
  return get;
};

// MOBI 6 books indent with blockquotes and count on them having only a small
// left margin.
const MOBI6_STYLE = 'blockquote { margin-block: 0; margin-inline: 1em 0 }';
const PAGE_BREAK = /<\s*(?:mbp:)?pagebreak[^>]*>/gi;
const FILEPOS = /<[^<>]+filepos=['"]{0,1}(\d+)[^<>]*>/gi;

// The nesting of a contents page comes from indentation: paragraphs and
// blockquotes around a link.
function indentOf(element) {
  let indent = 0;
  for (let e = element.parentElement; e; e = e.parentElement) {
    const name = e.localName;
    if (name === 'p') indent += 1.5;
    else if (name === 'blockquote') indent += 2;
  }
  return indent;
}

/** A nested table of contents from a MOBI 6 contents page. */
export function contentsFromPage(doc) {
  const toc = [];
  const levelOfIndent = new Map();
  const parentOfLevel = new Map();
  let previous, previousLevel = 0, previousIndent = 0;
  for (const a of doc.querySelectorAll('a[filepos]')) {
    const item = { label: a.textContent.trim(), href: `filepos:${a.getAttribute('filepos')}` };
    const indent = indentOf(a);
    const level = indent > previousIndent ? previousLevel + 1
      : indent === previousIndent ? previousLevel
        : levelOfIndent.get(indent) ?? Math.max(0, previousLevel - 1);
    if (level > previousLevel) {
      if (previous) {
        (previous.subitems ??= []).push(item);
        parentOfLevel.set(level, previous);
      } else toc.push(item);
    } else {
      const parent = parentOfLevel.get(level);
      if (parent) (parent.subitems ??= []).push(item);
      else toc.push(item);
    }
    previous = item;
    previousLevel = level;
    previousIndent = indent;
    levelOfIndent.set(indent, level);
  }
  return toc;
}

export class MOBI6 {
  #mobi;
  #text;
  #latin;
  #targets = [];
  #urls = [];
  #sectionText;
  #sectionURL;
  #resourceURL;

  constructor(mobi) {
    this.#mobi = mobi;
    this.metadata = mobi.metadata;
    this.getCover = () => mobi.getCover();
    this.#sectionText = memoize(i => this.#makeSectionText(i));
    this.#sectionURL = memoize(i => this.#makeSectionURL(i));
    this.#resourceURL = memoize(async index => this.#keep(makeURL(await mobi.loadResource(index), '')));
  }

  async init() {
    let text = new Uint8Array(this.#mobi.textSizeHint);
    let length = 0;
    for (let i = 0; i < this.#mobi.mobi.numTextRecords; i++) {
      await this.#mobi.loadText(i, bytes => {
        text = grown(text, length, length + bytes.length);
        text.set(bytes, length);
        length += bytes.length;
      });
    }
    this.#text = text.subarray(0, length);
    this.#latin = latin1.decode(this.#text);

    const breaks = [0];
    for (const match of this.#latin.matchAll(PAGE_BREAK)) if (match.index > 0) breaks.push(match.index);
    breaks.push(this.#text.length);
    this.sections = breaks.slice(0, -1).map((start, id) => {
      const end = breaks[id + 1];
      return {
        id, start, end, size: end - start,
        load: () => this.#sectionURL(id),
        createDocument: async () => this.#parse(await this.#sectionText(id)),
      };
    });

    const seen = new Set();
    for (const [, digits] of this.#latin.matchAll(FILEPOS)) {
      if (seen.has(digits)) continue;
      seen.add(digits);
      this.#targets.push({ digits, position: Number(digits) });
    }
    this.#targets.sort((a, b) => a.position - b.position);

    try {
      const doc = await this.sections[0].createDocument();
      this.landmarks = Array.from(doc.querySelectorAll('reference'), reference => ({
        label: reference.getAttribute('title') ?? '',
        type: reference.getAttribute('type')?.split(/\s+/).filter(Boolean),
        href: `filepos:${reference.getAttribute('filepos')}`,
      }));
      const contents = this.landmarks.find(item => item.type?.includes('toc'));
      if (contents) {
        const { index } = this.resolveHref(contents.href) ?? {};
        if (index !== undefined) this.toc = contentsFromPage(await this.sections[index].createDocument());
      }
    } catch (error) {
      console.warn(error);
    }
  }

  #keep(url) {
    this.#urls.push(url);
    return url;
  }

  #parse(text) {
    return new DOMParser().parseFromString(text, 'text/html');
  }

  // The section's bytes with an empty anchor in front of every link target
  // inside it. A target inside a tag or inside a multi-byte character is
  // moved back to the tag's start or the character's lead byte, so that
  // the anchor neither breaks the markup nor splits a character.
  #makeSectionText(id) {
    const { start, end } = this.sections[id];
    const utf8Text = this.#mobi.mobi.encoding !== 1252;
    const pieces = [];
    let at = start;
    const targets = this.#targets;
    for (let i = firstNotBefore(targets.length, t => targets[t].position < start); i < targets.length && targets[i].position < end; i++) {
      const { digits, position } = targets[i];
      let p = position;
      const tagStart = this.#latin.lastIndexOf('<', p - 1);
      if (tagStart >= start && tagStart > this.#latin.lastIndexOf('>', p - 1)) p = tagStart;
      while (utf8Text && p > start && (this.#text[p] & 0xc0) === 0x80) p--;
      p = Math.max(p, at);
      pieces.push(this.#text.subarray(at, p), encoder.encode(`<a id="filepos${digits}"></a>`));
      at = p;
    }
    pieces.push(this.#text.subarray(at, end));
    return this.#mobi.decoder.decode(concatBytes(pieces)).replace(PAGE_BREAK, '');
  }

  async #makeSectionURL(id) {
    const doc = this.#parse(await this.#sectionText(id));
    const style = doc.createElement('style');
    style.textContent = MOBI6_STYLE;
    doc.head.append(style);
    for (const img of doc.querySelectorAll('img[recindex]')) {
      const recindex = img.getAttribute('recindex');
      try {
        img.src = await this.#resourceURL(resourceNumber(recindex));
      } catch (error) {
        console.warn(error);
        console.warn(`Failed to load image ${recindex}`);
      }
    }
    for (const media of doc.querySelectorAll('[mediarecindex]')) {
      const mediarecindex = media.getAttribute('mediarecindex');
      try {
        media.setAttribute('src', await this.#resourceURL(resourceNumber(mediarecindex)));
        const poster = media.getAttribute('recindex');
        if (poster !== null) media.setAttribute('poster', await this.#resourceURL(resourceNumber(poster)));
      } catch (error) {
        console.warn(error);
        console.warn(`Failed to load media ${mediarecindex}`);
      }
    }
    for (const a of doc.querySelectorAll('a[filepos]')) a.setAttribute('href', `filepos:${a.getAttribute('filepos')}`);
    makeSectionSafe(doc);
    return this.#keep(makeURL(serializeSection(doc, 'text/html'), 'text/html'));
  }

  resolveHref(href) {
    const digits = /^filepos:(\d+)$/i.exec(href)?.[1];
    if (digits === undefined) return undefined;
    const position = Number(digits);
    const index = firstNotBefore(this.sections.length, i => this.sections[i].end <= position);
    if (index === this.sections.length) return undefined;
    const id = `filepos${digits}`;
    return { index, anchor: doc => doc.getElementById(id) };
  }

  splitTOCHref(href) {
    const digits = /^filepos:(\d+)$/i.exec(href)?.[1];
    const target = this.resolveHref(href);
    return target ? [target.index, `filepos${digits}`] : [];
  }

  getTOCFragment(doc, id) {
    return doc.getElementById(id);
  }

  isExternal(href) {
    return /^(?!blob|filepos)\w+:/i.test(href);
  }

  destroy() {
    for (const url of this.#urls) URL.revokeObjectURL(url);
    this.#urls = [];
  }
}

// Resource numbers in markup count from 1.
function resourceNumber(text) {
  if (!/^\s*\d{1,9}\s*$/.test(text) || Number(text) < 1) fail(`Invalid resource number ${text}`);
  return Number(text) - 1;
}

// The text read from one end of a KF8 text, kept in blocks of TEXT_BLOB
// bytes, each holding a fixed stretch of the text: the head's counted from
// the start of the text, the tail's back from `textEnd`, so that the head
// grows at its end and the tail at its start. Records are copied into the
// blocks as they are decompressed; a range is copied straight out of the
// blocks it spans, and a block goes into a Blob of its own as it is.
function makeTextCache(fromEnd, textEnd = 0) {
  const blocks = []; // by block number
  const blobs = []; // { start, end, blob } by block number
  let length = 0;
  // The text held: from 0 to `length` for the head, the last `length` bytes
  // before `textEnd` for the tail.
  const heldStart = () => (fromEnd ? textEnd - length : 0);
  const heldEnd = () => (fromEnd ? textEnd : length);
  const blockOf = position => Math.floor((fromEnd ? textEnd - 1 - position : position) / TEXT_BLOB);
  const blockStart = n => (fromEnd ? textEnd - (n + 1) * TEXT_BLOB : n * TEXT_BLOB);
  // Calls `visit(block number, start, end)` for each block's part of `start` to `end` of the text.
  const eachBlock = (start, end, visit) => {
    for (let at = start; at < end;) {
      const n = blockOf(at);
      const stop = Math.min(end, blockStart(n) + TEXT_BLOB);
      visit(n, at, stop);
      at = stop;
    }
  };
  const copy = (target, at, start, end) => {
    const from = Math.max(start, heldStart());
    const to = Math.min(end, heldEnd());
    if (!target) return at + Math.max(0, to - from);
    eachBlock(from, to, (n, partStart, partEnd) => {
      target.set(blocks[n].subarray(partStart - blockStart(n), partEnd - blockStart(n)), at);
      at += partEnd - partStart;
    });
    return at;
  };
  return {
    get length() { return length; },
    /** Adds the next bytes: after the head, before the tail. */
    add(bytes) {
      const start = fromEnd ? heldStart() - bytes.length : length;
      let from = 0;
      eachBlock(start, start + bytes.length, (n, partStart, partEnd) => {
        blocks[n] ??= new Uint8Array(TEXT_BLOB);
        blocks[n].set(bytes.subarray(from, from + partEnd - partStart), partStart - blockStart(n));
        from += partEnd - partStart;
      });
      length += bytes.length;
    },
    /**
     * Copies the cached bytes from `start` to `end` of the whole text into
     * `target` at `at`, or only counts them without a target; gives where
     * they end.
     */
    copy,
    /** A copy of the cached bytes from `start` to `end` of the whole text. */
    range(start, end) {
      const bytes = new Uint8Array(Math.max(0, end - start));
      return bytes.subarray(0, copy(bytes, 0, start, end));
    },
    /** How far the cache must reach for the block holding `position` to be full: its end for the head, its start for the tail. */
    blockLimit(position) {
      const n = blockOf(position);
      return fromEnd ? blockStart(n) : blockStart(n) + TEXT_BLOB;
    },
    /**
     * Puts every block from `start` to `end` of the text that is full in a
     * Blob, once; with `final`, since the cache will not grow, a block only
     * partly held as well.
     */
    seal(start, end, final) {
      eachBlock(Math.max(start, heldStart()), Math.min(end, heldEnd()), n => {
        const blockEnd = blockStart(n) + TEXT_BLOB;
        const from = Math.max(blockStart(n), heldStart());
        const to = Math.min(blockEnd, heldEnd());
        if (blobs[n] || (!final && to - from < TEXT_BLOB)) return;
        const bytes = blocks[n].subarray(from - blockStart(n), to - blockStart(n));
        blobs[n] = { start: from, end: to, blob: new Blob([bytes]) };
      });
    },
    /** Slices of the Blobs holding `start` to `end` of the whole text; undefined where they do not hold it all. */
    slices(start, end) {
      const parts = [];
      for (let at = start; at < end;) {
        const chunk = blobs[blockOf(at)];
        if (!chunk || at < chunk.start || at >= chunk.end) return undefined;
        const stop = Math.min(end, chunk.end);
        parts.push(chunk.blob.slice(at - chunk.start, stop - chunk.start));
        at = stop;
      }
      return parts;
    },
  };
}

// Bytes built by inserting ranges of a text cache into a first range, copied
// once at the end so that a section of many fragments is not copied once
// per fragment, nor as a whole before it is put together. Fragments mostly
// go in right after the one before, so the search for an insert position
// starts at the last piece inserted when it can.
function makePieces(cache, first) {
  const pieces = [first];
  let length = first.end - first.start;
  let last = 0;
  let lastStart = 0;
  const size = piece => piece.end - piece.start;
  return {
    get length() { return length; },
    insert(at, range) {
      let i = at >= lastStart ? last : 0;
      let start = at >= lastStart ? lastStart : 0;
      while (i < pieces.length && start + size(pieces[i]) < at) start += size(pieces[i++]);
      const split = pieces[i].start + at - start;
      pieces.splice(i, 1, { start: pieces[i].start, end: split }, range, { start: split, end: pieces[i].end });
      last = i + 1;
      lastStart = at;
      length += size(range);
    },
    /** Copies the pieces into `bytes`, which holds at least `length` bytes; gives the copy. */
    join(bytes) {
      let at = 0;
      for (const { start, end } of pieces) at = cache.copy(bytes, at, start, end);
      return bytes.subarray(0, at);
    },
    /** The ranges of the text that hold bytes `from` to `to` of the joined pieces, those next to each other in the text as one. */
    ranges(from, to) {
      const ranges = [];
      let at = 0;
      for (const piece of pieces) {
        const next = at + size(piece);
        const start = piece.start + Math.max(0, from - at);
        const end = piece.start + Math.min(size(piece), to - at);
        if (next > from && end > start) {
          if (ranges.at(-1)?.end === start) ranges.at(-1).end = end;
          else ranges.push({ start, end });
        }
        at = next;
        if (at >= to) break;
      }
      return ranges;
    },
  };
}

const KINDLE_ADDRESS = /^kindle:(flow|embed):(\w+)(?:\?mime=(\w+\/[-+.\w]+))?/;
const KINDLE = [...'kindle:'].map(c => c.charCodeAt(0));
const isAddressByte = byte => (byte >= 0x61 && byte <= 0x7a) || (byte >= 0x41 && byte <= 0x5a)
  || (byte >= 0x2b && byte <= 0x3a) || byte === 0x5f || byte === 0x3d || byte === 0x3f;

// Every kindle:flow and kindle:embed address in text bytes, as { start,
// match }. Addresses are ASCII, which UTF-8 and the single-byte encodings of
// these books write byte for byte, so the bytes are searched undecoded.
function* kindleAddresses(bytes) {
  for (let at = bytes.indexOf(KINDLE[0]); at >= 0; at = bytes.indexOf(KINDLE[0], at + 1)) {
    if (!KINDLE.every((byte, i) => bytes[at + i] === byte)) continue;
    let end = at + KINDLE.length;
    while (end < bytes.length && isAddressByte(bytes[end])) end++;
    const match = KINDLE_ADDRESS.exec(ascii(bytes, at, end - at));
    if (!match) continue;
    yield { start: at, match };
    at += match[0].length - 1;
  }
}
const KINDLE_POS = /kindle:pos:fid:(\w+):off:(\w+)/;
const EQUALS = 0x3d;
const TEXT_TYPES = new Set(['application/xhtml+xml', 'text/html', 'text/css', 'image/svg+xml']);
const XHTML = 'application/xhtml+xml';
const SVG_NS = 'http://www.w3.org/2000/svg';

// The first id, name or aid attribute at or after a position of a fragment
// names the element a position address leads to.
function selectorIn(text) {
  const match = /\s(id|name|aid)\s*=\s*['"]([^'"]*)['"]/i.exec(text);
  return match ? `[${match[1].toLowerCase()}="${CSS.escape(match[2])}"]` : undefined;
}

function viewportOf(resolution) {
  const match = /^\s*(\d{1,5})\s*x\s*(\d{1,5})\s*$/.exec(resolution ?? '');
  return match && Number(match[1]) > 0 && Number(match[2]) > 0 ? { width: match[1], height: match[2] } : {};
}

export class KF8 {
  #mobi;
  #flows;
  #textLength;
  #head = makeTextCache(false);
  #headRecords = 0;
  #tail;
  #tailRecords;
  #rawQueue = Promise.resolve();
  #loadQueue = Promise.resolve();
  #fragments = [];
  #tocSelectors = new Map();
  // The contents offsets into each fragment, by fragment number.
  #tocOffsets = new Map();
  // Each fragment number's fragment and the section it is in: positions are
  // looked up for every contents entry, and a search of every section's
  // fragments for each would grow with the square of the book.
  #fragmentPlaces = new Map();
  #addressURLs = new Map();
  #svgs = new Map();
  #urls = [];
  #buffer = new Uint8Array(0);
  #sectionURL;
  #type = XHTML;

  constructor(mobi) {
    this.#mobi = mobi;
    this.#tailRecords = mobi.mobi.numTextRecords;
    this.metadata = mobi.metadata;
    this.getCover = () => mobi.getCover();
    this.transformTarget = new EventTarget();
    this.#sectionURL = memoize(i => this.#queued(() => this.#makeSectionURL(i)));
  }

  async init() {
    const mobi = this.#mobi;
    const { exth } = mobi;
    if (!exth) fail('Missing EXTH header');
    const header = mobi.mobi;

    try {
      const fdst = await mobi.loadRelative(header.fdst);
      if (ascii(fdst, 0, 4) !== 'FDST') fail('Missing FDST record');
      const count = Math.min(u32(fdst, 8), Math.max(0, (fdst.length - 12) >> 3));
      this.#flows = Array.from({ length: count }, (_, i) => ({ start: u32(fdst, 12 + i * 8), end: u32(fdst, 16 + i * 8) }));
      this.#textLength = this.#flows.at(-1)?.end;
    } catch {
      this.#flows = undefined;
    }
    this.#tail = makeTextCache(true, this.#textLength);

    const skeletons = (await mobi.loadIndex(header.skel)).entries.map(entry => {
      const [offset, length] = entry.tags.get(6) ?? [];
      if (length === undefined) fail('Invalid skeleton entry');
      return { count: entry.tags.get(1)?.[0] ?? 0, offset, length };
    });
    this.#fragments = (await mobi.loadIndex(header.frag)).entries.map((entry, i) => {
      const [offset, length] = entry.tags.get(6) ?? [];
      if (length === undefined || !/^\d+$/.test(entry.name)) fail('Invalid fragment entry');
      return { insert: Number(entry.name), number: entry.tags.get(4)?.[0] ?? i, offset, length };
    });
    let next = 0;
    this.sections = skeletons.map((skeleton, id) => {
      const fragments = this.#fragments.slice(next, next + skeleton.count);
      next += fragments.length;
      if (!fragments.length) return { linear: 'no' };
      for (const fragment of fragments) {
        if (!this.#fragmentPlaces.has(fragment.number)) this.#fragmentPlaces.set(fragment.number, { index: id, fragment });
      }
      return {
        id, skeleton, fragments,
        size: skeleton.length + fragments.reduce((sum, f) => sum + f.length, 0),
        load: () => this.#sectionURL(id),
        createDocument: async () => this.#parse(this.#mobi.decoder.decode(await this.#sectionBytes(id))),
      };
    });

    await this.#readPageSpreads();
    await this.#readNavigation();

    const direction = exth.pageProgressionDirection;
    if (direction === 'rtl' || direction === 'ltr') this.dir = direction;
    this.rendition = {
      layout: exth.fixedLayout === 'true' ? 'pre-paginated' : 'reflowable',
      viewport: viewportOf(exth.originalResolution),
    };
  }

  async #readPageSpreads() {
    const mobi = this.#mobi;
    for (let i = mobi.start + mobi.mobi.resourceStart; i < mobi.recordCount; i++) {
      let magic;
      try {
        magic = await mobi.loadMagic(i);
      } catch {
        continue;
      }
      if (magic !== 'RESC') continue;
      const text = mobi.decoder.decode((await mobi.loadRecord(i)).subarray(16)).replaceAll('\0', '');
      const declarationEnd = text.indexOf('?>');
      const xml = `<package>${declarationEnd < 0 ? text : text.slice(declarationEnd + 2)}</package>`;
      const doc = new DOMParser().parseFromString(xml, 'application/xml');
      for (const itemref of doc.querySelectorAll('spine > itemref')) {
        const skelid = itemref.getAttribute('skelid');
        const section = /^\d+$/.test(skelid ?? '') ? this.sections[Number(skelid)] : undefined;
        const spread = pageSpread(itemref.getAttribute('properties')?.split(' ') ?? []);
        if (section?.load && spread) section.pageSpread = spread;
      }
      return;
    }
  }

  async #readNavigation() {
    const { mobi: header } = this.#mobi;
    if (header.indx !== NONE) {
      try {
        const { entries, getString } = await this.#mobi.loadIndex(header.indx);
        const children = new Map();
        entries.forEach((entry, i) => {
          const parent = entry.tags.get(21)?.[0];
          // Only later entries can be children, which keeps a damaged
          // table from looping.
          if (parent === undefined || parent >= i) return;
          if (children.has(parent)) children.get(parent).push(i);
          else children.set(parent, [i]);
        });
        const visited = new Set();
        const item = i => {
          visited.add(i);
          const entry = entries[i];
          const [fid = 0, off = 0] = entry.tags.get(6) ?? [];
          this.#tocSelectors.set(`${fid}:${off}`, undefined);
          if (this.#tocOffsets.has(fid)) this.#tocOffsets.get(fid).push(off);
          else this.#tocOffsets.set(fid, [off]);
          const result = {
            label: decodeReferences(getString(entry.tags.get(3)?.[0] ?? -1) ?? ''),
            href: makePosURI(fid, off),
          };
          if (entry.tags.has(22)) result.subitems = (children.get(i) ?? []).filter(c => !visited.has(c)).map(item);
          return result;
        };
        this.toc = entries.flatMap((entry, i) => entry.tags.get(4)?.[0] === 0 && !visited.has(i) ? [item(i)] : []);
      } catch (error) {
        console.warn(error);
        this.toc = undefined;
      }
    }
    if (header.guide !== NONE && header.guide !== undefined) {
      try {
        const { entries, getString } = await this.#mobi.loadIndex(header.guide);
        this.landmarks = entries.map(entry => ({
          label: getString(entry.tags.get(1)?.[0] ?? -1) ?? '',
          type: entry.name.split(/\s+/).filter(Boolean),
          href: makePosURI(entry.tags.get(6)?.[0] ?? entry.tags.get(3)?.[0] ?? 0, 0),
        }));
      } catch (error) {
        console.warn(error);
      }
    }
  }

  #queued(work) {
    const run = this.#loadQueue.then(work);
    this.#loadQueue = run.catch(() => {});
    return run;
  }

  /** Bytes start to end of the whole text, read from whichever end is nearer. */
  async loadRaw(start, end) {
    return (await this.#cover(start, end)).range(start, end);
  }

  // The text cache that holds bytes start to end of the whole text, once it
  // holds them; with `inBlobs`, in its Blobs too.
  #cover(start, end, inBlobs = false) {
    const run = this.#rawQueue.then(() => this.#readRaw(start, end, inBlobs));
    this.#rawQueue = run.catch(() => {});
    return run;
  }

  // Text needed in Blobs is read on to the end of the block that holds it
  // (for the tail, back to its start), so that every Blob is a whole block.
  async #readRaw(start, end, inBlobs) {
    const mobi = this.#mobi;
    const head = this.#head;
    const tail = this.#tail;
    const headDistance = end - head.length;
    const tailDistance = this.#textLength === undefined ? Infinity : this.#textLength - tail.length - start;
    if (head.length >= end || headDistance <= tailDistance) {
      const more = () => this.#headRecords < mobi.mobi.numTextRecords;
      const add = bytes => head.add(bytes);
      const readTo = async limit => {
        while (head.length < limit && more()) {
          const i = this.#headRecords++;
          if (!mobi.loadHeldText(i, add)) await mobi.loadText(i, add);
        }
      };
      await readTo(end);
      if (inBlobs && end > start) {
        await readTo(head.blockLimit(end - 1));
        head.seal(start, end, !more());
      }
      return head;
    }
    const more = () => this.#tailRecords > 0;
    const add = bytes => tail.add(bytes);
    const readTo = async limit => {
      while (this.#textLength - tail.length > limit && more()) {
        const i = --this.#tailRecords;
        if (!mobi.loadHeldText(i, add)) await mobi.loadText(i, add);
      }
    };
    await readTo(start);
    if (inBlobs && end > start) {
      await readTo(tail.blockLimit(start));
      tail.seal(start, end, !more());
    }
    return tail;
  }

  async #sectionBytes(id) {
    const { pieces } = await this.#sectionPieces(id);
    return pieces.join(new Uint8Array(pieces.length));
  }

  // The pieces of the section's text, skeleton then fragments put in, and the
  // cache they are in; with `inBlobs`, that cache holds them in Blobs too.
  async #sectionPieces(id, inBlobs = false) {
    const { skeleton, fragments, size } = this.sections[id];
    const cache = await this.#cover(skeleton.offset, skeleton.offset + size, inBlobs);
    // The section's text, skeleton then fragments, as far as the book holds it.
    const textEnd = skeleton.offset + cache.copy(undefined, 0, skeleton.offset, skeleton.offset + size);
    const range = (at, length) => ({ start: Math.min(at, textEnd), end: Math.min(at + length, textEnd) });
    const pieces = makePieces(cache, range(skeleton.offset, skeleton.length));
    for (const fragment of fragments) {
      const bytes = range(skeleton.offset + skeleton.length + fragment.offset, fragment.length);
      let insert = fragment.insert - skeleton.offset;
      if (!(insert >= 0 && insert <= pieces.length)) {
        console.warn(`Fragment ${fragment.number} has a bad position; appended`);
        insert = pieces.length;
      }
      pieces.insert(insert, bytes);
      for (const off of this.#tocOffsets.get(fragment.number) ?? []) {
        const selector = this.#selectorIn(cache, Math.min(bytes.start + off, bytes.end), bytes.end);
        this.#tocSelectors.set(`${fragment.number}:${off}`, selector);
      }
    }
    return { pieces, cache };
  }

  // The selector of the first id, name or aid from `start` to `end` of the
  // text. The attribute is mostly near the start of a long fragment, so the
  // text is decoded in growing windows: a match in a window is the first
  // match in the whole, since a match ends at its value's closing quote. A
  // window without "=" holds no attribute and is not decoded.
  #selectorIn(cache, start, end) {
    for (let window = 1024; ; window *= 8) {
      const stop = Math.min(end, start + window);
      const bytes = cache.range(start, stop);
      const selector = bytes.includes(EQUALS) ? selectorIn(this.#mobi.decoder.decode(bytes)) : undefined;
      if (selector || stop === end) return selector;
    }
  }

  // Text bytes in parts, every kindle:flow and kindle:embed address replaced
  // by the resource URL of what it names. `chain` holds the addresses being
  // resolved around this text: one met again is left as written, so flows
  // that refer to each other end.
  async #resourceParts(bytes, chain) {
    const parts = [];
    let last = 0;
    for (const { start, match } of kindleAddresses(bytes)) {
      parts.push(bytes.subarray(last, start), await this.#addressURL(match, chain));
      last = start + match[0].length;
    }
    parts.push(bytes.subarray(last));
    return parts;
  }

  // Addresses split text only between ASCII bytes, so each part decodes alone.
  #decodeParts(parts) {
    return parts.map(part => typeof part === 'string' ? part : this.#mobi.decoder.decode(part)).join('');
  }

  async #addressURL([address, kind, number, type = ''], chain) {
    if (this.#addressURLs.has(address)) return this.#addressURLs.get(address);
    if (chain.includes(address)) return address;
    let url = address;
    try {
      const n = parseBase32(number);
      let data;
      if (kind === 'flow') {
        const flow = this.#flows?.[n];
        if (!flow) fail(`No flow ${number}`);
        data = await this.loadRaw(flow.start, flow.end);
      } else data = await this.#mobi.loadResource(n - 1);
      if (TEXT_TYPES.has(type)) data = this.#decodeParts(await this.#resourceParts(data, [...chain, address]));
      const detail = { data, type };
      this.transformTarget.dispatchEvent(new CustomEvent('data', { detail }));
      const content = await detail.data;
      const svg = detail.type === 'image/svg+xml' && typeof content === 'string'
        ? new DOMParser().parseFromString(content, 'image/svg+xml').documentElement : undefined;
      // A picture shown through img loads no pictures of its own, so an SVG
      // with images goes into the section itself.
      if (svg) makeSectionSafe(svg.ownerDocument);
      if (svg?.getElementsByTagNameNS(SVG_NS, 'image').length) this.#svgs.set(address, svg);
      else url = this.#keep(makeURL(svg ? serializeSection(svg.ownerDocument, detail.type) : content, this.#resourceType(detail.type)));
    } catch (error) {
      console.warn(error);
      console.warn(`Failed to load ${address}`);
    }
    this.#addressURLs.set(address, url);
    return url;
  }

  // Documents a frame could display are offered only in their safe form;
  // anything else only under a type that cannot run.
  #resourceType(type) {
    return !type || type === 'image/svg+xml' || type === 'text/css' ? type : passiveType(type);
  }

  #keep(url) {
    this.#urls.push(url);
    return url;
  }

  // Sections are XHTML until one fails to parse as such; from then on every
  // section of the book is read as HTML.
  #parse(text) {
    if (this.#type === XHTML) {
      const doc = new DOMParser().parseFromString(text, XHTML);
      if (parseErrorText(doc) === undefined && doc.documentElement.namespaceURI) return doc;
      this.#type = 'text/html';
    }
    return new DOMParser().parseFromString(text, 'text/html');
  }

  async #makeSectionURL(id) {
    const { pieces, cache } = await this.#sectionPieces(id, true);
    // The section's text is put together in a buffer the book keeps: a fresh
    // one for every section costs more than the copying. URLs are made one at
    // a time, so the buffer stays theirs while they are.
    this.#buffer = atLeast(this.#buffer, pieces.length);
    const bytes = pieces.join(this.#buffer);
    // Most sections are plain XHTML without scripts, which a scan of their
    // bytes proves and disarms without parsing and re-encoding them.
    const plain = this.#type === XHTML && this.#mobi.decoder.encoding === 'utf-8' ? plainSectionParts(bytes) : undefined;
    if (plain) {
      const parts = [];
      for (const part of plain) parts.push(...typeof part === 'string' ? [part] : await this.#resourceParts(part, []));
      // A picture that is an SVG with pictures of its own goes into the section itself.
      if (!parts.some(part => this.#svgs.has(part))) {
        // The bytes scanned are, piece for piece, those of the text's Blobs
        // when every piece was there to copy: the section is then made of
        // slices of those Blobs, not of another copy.
        const exact = bytes.length === pieces.length;
        const textParts = part => {
          const from = part.byteOffset - bytes.byteOffset;
          const slices = pieces.ranges(from, from + part.length).map(({ start, end }) => cache.slices(start, end));
          return slices.every(Boolean) ? slices.flat() : [part];
        };
        const blobParts = parts.flatMap(part => typeof part === 'string' || !exact ? [part] : textParts(part));
        return this.#keep(URL.createObjectURL(new Blob(blobParts, { type: `${XHTML}; charset=utf-8` })));
      }
    }
    const text = this.#decodeParts(await this.#resourceParts(bytes, []));
    const doc = this.#parse(text);
    let changed = false;
    for (const img of doc.querySelectorAll('img[src]')) {
      const svg = this.#svgs.get(img.getAttribute('src'));
      if (svg) img.replaceWith(doc.importNode(svg, true));
      changed ||= svg !== undefined;
    }
    return this.#keep(makeURL(safeSectionText(doc, changed ? undefined : text, this.#type), this.#type));
  }

  async #selector(fid, off) {
    const key = `${fid}:${off}`;
    if (this.#tocSelectors.get(key) !== undefined) return this.#tocSelectors.get(key);
    const { index, fragment } = this.#fragmentPlaces.get(fid) ?? {};
    if (!fragment) return undefined;
    const { skeleton } = this.sections[index];
    const start = skeleton.offset + skeleton.length + fragment.offset;
    const end = start + fragment.length;
    const selector = this.#selectorIn(await this.#cover(start, end), Math.min(start + off, end), end);
    this.#tocSelectors.set(key, selector);
    return selector;
  }

  #position(href) {
    const match = KINDLE_POS.exec(href);
    if (!match) fail(`Not a position address: ${href}`);
    const [fid, off] = [parseBase32(match[1]), parseBase32(match[2])];
    return { index: this.#fragmentPlaces.get(fid)?.index ?? -1, fid, off };
  }

  async resolveHref(href) {
    const { index, fid, off } = this.#position(href);
    if (index < 0) return undefined;
    const selector = await this.#selector(fid, off);
    return { index, anchor: doc => selector ? doc.querySelector(selector) : null };
  }

  splitTOCHref(href) {
    const { index, fid, off } = this.#position(href);
    return [index, [fid, off]];
  }

  getTOCFragment(doc, [fid, off]) {
    const selector = this.#tocSelectors.get(`${fid}:${off}`);
    return selector ? doc.querySelector(selector) : null;
  }

  isExternal(href) {
    return /^(?!blob|kindle)\w+:/i.test(href);
  }

  destroy() {
    for (const url of this.#urls) URL.revokeObjectURL(url);
    this.#urls = [];
  }
}
