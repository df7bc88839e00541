// Reading ZIP archives straight from a Blob. Opening reads only the end of the
// file and the central directory; an entry's data is read from the file, in
// chunks, each time the entry is read, and inflated as it arrives.
//
// Sizes and offsets are plain numbers: Zip64 values above 2^53 are refused.

import { makeInflater, unzlib } from './inflate.js';

export { unzlib };

const END_SIGNATURE = 0x06054b50;
const ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
const ZIP64_END_SIGNATURE = 0x06064b50;
const CENTRAL_SIGNATURE = 0x02014b50;
const LOCAL_SIGNATURE = 0x04034b50;
const SPLIT_SIGNATURE = 0x08074b50;

const END_SIZE = 22;
// The end record is looked for within the reach of the longest comment, then
// further back past trailing bytes. Searching backwards, a smaller window
// finds the same record a larger one would. The first window is read in one
// slice, and usually holds the whole central directory too.
const END_SEARCH_SIZES = [END_SIZE + 0xffff, END_SIZE + 1048560];
// An archive up to this size is read whole, in one slice, and its entries are
// taken from memory: each read of a Blob is a round trip to another process,
// which costs far more than holding a few megabytes.
export const WHOLE_READ_SIZE = 2 * 1024 * 1024;
const ZIP64_LOCATOR_SIZE = 20;
const ZIP64_END_SIZE = 56;
const CENTRAL_HEADER_SIZE = 46;
const LOCAL_HEADER_SIZE = 30;

const ZIP64_FIELD = 0x0001;
const UNICODE_PATH_FIELD = 0x7075;
const AES_FIELD = 0x9901;

const ENCRYPTED_FLAG = 0x0001;
const UTF8_FLAG = 0x0800;

const STORED = 0;
const DEFLATED = 8;

// No entry of a book is larger than this; an entry that records a larger size
// fails before anything is read or reserved for it.
export const MAX_ENTRY_SIZE = 256 * 1024 * 1024;
// Compressed data is read this much at a time, and inflating stops after this
// much output to let the interface run, so that one turn of work stays short.
const READ_CHUNK = 256 * 1024;
const OUTPUT_PER_TURN = 2 * 1024 * 1024;
// The output buffer starts at this multiple of the compressed size (ordinary
// text inflates to 3 to 5 times its size) and grows as needed up to the
// recorded size.
const FIRST_GUESS_RATIO = 4;

const utf8 = new TextDecoder();
const EMPTY = new Uint8Array(0);

// Blob.slice counts negative positions from the end of the file, so a
// position computed from damaged fields must never reach it.
async function read(file, start, end) {
  if (!(start >= 0 && end >= start)) throw new Error('ZIP archive points outside the file');
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

const nextTurn = () => new Promise(resolve => setTimeout(resolve, 0));

function dataView(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

function getUint64(view, at) {
  const value = view.getUint32(at + 4, true) * 2 ** 32 + view.getUint32(at, true);
  if (!Number.isSafeInteger(value)) throw new Error('ZIP archive has a size or offset beyond 2^53');
  return value;
}

// Reads go through a source: the file, with the tail already read kept at
// hand so that what lies in it costs no further slice.
function fileSource(file, tail = EMPTY) {
  const tailStart = file.size - tail.length;
  return {
    size: file.size,
    read: async (start, end) => start >= tailStart && end <= file.size && end >= start
      ? tail.subarray(start - tailStart, end - tailStart)
      : read(file, start, end),
  };
}

const startsWithSignature = (bytes, signature) => bytes.length >= 4 && dataView(bytes).getUint32(0, true) === signature;

async function hasSignature(source, at, signature) {
  if (at < 0 || at + 4 > source.size) return false;
  return startsWithSignature(await source.read(at, at + 4), signature);
}

function lastEndRecord(bytes) {
  for (let at = bytes.length - END_SIZE; at >= 0; at--) {
    if (bytes[at] === 0x50 && bytes[at + 1] === 0x4b && bytes[at + 2] === 0x05 && bytes[at + 3] === 0x06) return at;
  }
  return -1;
}

/**
 * What opening an archive reads first: the whole file when it is small, else
 * the end, where its end record is looked for first. Read beforehand (beside
 * other reads) and passed to unzip or makeZipLoader, it spares that read.
 */
export function readArchiveEnd(file) {
  const size = file.size;
  return read(file, size <= WHOLE_READ_SIZE ? 0 : Math.max(0, size - END_SEARCH_SIZES[0]), size);
}

// `known`, when given, is the file's last bytes (all of them, for a small
// file), already read.
async function findEndRecord(file, known) {
  const size = file.size;
  if (size < END_SIZE) throw new Error(`Not a ZIP archive: only ${size} bytes long`);
  const memory = known ?? (size <= WHOLE_READ_SIZE ? await read(file, 0, size) : null);
  for (const searchSize of END_SEARCH_SIZES) {
    const searched = Math.min(size, searchSize);
    const tail = memory?.length >= searched ? memory.subarray(memory.length - searched) : await read(file, size - searched, size);
    const at = lastEndRecord(tail);
    if (at >= 0) {
      const held = memory?.length >= tail.length ? memory : tail;
      return { position: size - searched + at, view: dataView(tail.subarray(at, at + END_SIZE)), source: fileSource(file, held) };
    }
  }
  if (await hasSignature(fileSource(file), 0, SPLIT_SIGNATURE)) throw new Error('Split ZIP archives are not supported');
  throw new Error('Not a ZIP archive: no end of central directory record');
}

async function readZip64End(source, endPosition) {
  const missing = () => new Error('ZIP archive lacks its Zip64 end record');
  const locatorPosition = endPosition - ZIP64_LOCATOR_SIZE;
  if (!(await hasSignature(source, locatorPosition, ZIP64_LOCATOR_SIGNATURE))) throw missing();
  const locator = dataView(await source.read(locatorPosition, endPosition));
  // In an archive with bytes in front of it the recorded position is off by
  // their length; the record itself normally sits right before the locator.
  let position = getUint64(locator, 8);
  if (!(await hasSignature(source, position, ZIP64_END_SIGNATURE))) position = locatorPosition - ZIP64_END_SIZE;
  if (!(await hasSignature(source, position, ZIP64_END_SIGNATURE))) throw missing();
  const record = dataView(await source.read(position, position + ZIP64_END_SIZE));
  return {
    position,
    disks: locator.getUint32(16, true),
    disk: record.getUint32(16, true),
    directoryDisk: record.getUint32(20, true),
    count: getUint64(record, 32),
    directorySize: getUint64(record, 40),
    directoryOffset: getUint64(record, 48),
  };
}

// The central directory's bytes, how many entries it holds and by how much
// recorded offsets must be shifted to find data in this file.
async function readCentralDirectory(file, known) {
  const end = await findEndRecord(file, known);
  const { view, source } = end;
  let directory = {
    position: end.position,
    disks: 1,
    disk: view.getUint16(4, true),
    directoryDisk: view.getUint16(6, true),
    count: view.getUint16(10, true),
    directorySize: view.getUint32(12, true),
    directoryOffset: view.getUint32(16, true),
  };
  if (view.getUint16(8, true) === 0xffff || directory.count === 0xffff
    || directory.directorySize === 0xffffffff || directory.directoryOffset === 0xffffffff) {
    directory = await readZip64End(source, end.position);
  }
  const { position, count, directorySize, directoryOffset } = directory;
  if (directory.disk || directory.directoryDisk || directory.disks > 1) {
    throw new Error('ZIP archives spread over several disks are not supported');
  }
  if (!count) return { bytes: EMPTY, count, shift: 0, source };
  // The directory ends where the end record begins. When no central header
  // stands at the recorded offset, the archive has bytes in front of it.
  // Where the recorded offset and size meet the end record, as they usually
  // do, the directory is read at once and its first header confirms the
  // offset: each read is a wait for another process.
  const recorded = directoryOffset + directorySize === position ? await source.read(directoryOffset, position) : null;
  if (recorded ? startsWithSignature(recorded, CENTRAL_SIGNATURE) : await hasSignature(source, directoryOffset, CENTRAL_SIGNATURE)) {
    return { bytes: recorded ?? await source.read(directoryOffset, position), count, shift: 0, source };
  }
  const start = position - directorySize;
  if (start < 0) throw new Error('ZIP central directory lies outside the file');
  // Bytes in front of the archive move everything later, never earlier: a
  // recorded offset past the real directory is damage, and shifting by it
  // would point entries at other entries' data.
  if (start < directoryOffset) throw new Error('ZIP archive records its central directory past where it lies');
  // A recorded span read above began at this same start.
  return { bytes: recorded ?? await source.read(start, position), count, shift: start - directoryOffset, source };
}

function readExtraFields(bytes) {
  const fields = new Map();
  const view = dataView(bytes);
  for (let at = 0; at + 4 <= bytes.length;) {
    const id = view.getUint16(at, true);
    const size = view.getUint16(at + 2, true);
    if (at + 4 + size > bytes.length) break;
    fields.set(id, bytes.subarray(at + 4, at + 4 + size));
    at += 4 + size;
  }
  return fields;
}

// The Zip64 field holds, in this order, each of these values whose 32-bit
// header field is saturated.
function applyZip64Field(field, values) {
  const view = dataView(field);
  let at = 0;
  const widen = value => {
    if (value !== 0xffffffff || at + 8 > field.length) return value;
    at += 8;
    return getUint64(view, at - 8);
  };
  const uncompressedSize = widen(values.uncompressedSize);
  const compressedSize = widen(values.compressedSize);
  const offset = widen(values.offset);
  return { uncompressedSize, compressedSize, offset };
}

const CP437_HIGH = 'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐'
  + '└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';
const CP437_CONTROLS = '☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼';

// Code page 437 as DOS displayed it, with pictures for the control bytes.
const CP437 = Array.from({ length: 256 }, (_, byte) =>
  byte >= 0x80 ? CP437_HIGH[byte - 0x80]
  : byte >= 0x01 && byte <= 0x1f ? CP437_CONTROLS[byte - 1]
  : byte === 0x7f ? '⌂'
  : String.fromCharCode(byte));

function decodeCP437(bytes) {
  let text = '';
  for (const byte of bytes) text += CP437[byte];
  return text;
}

function nameDecoder(encoding) {
  if (encoding == null) return decodeCP437;
  if (typeof encoding === 'function') return encoding;
  const decoder = new TextDecoder(encoding);
  if (decoder.encoding !== 'utf-8') return bytes => decoder.decode(bytes);
  // Many tools write UTF-8 names without setting the flag; a name that is
  // not valid UTF-8 comes from an older tool and is read as code page 437.
  const strict = new TextDecoder('utf-8', { fatal: true });
  return bytes => {
    try {
      return strict.decode(bytes);
    } catch {
      return decodeCP437(bytes);
    }
  };
}

const CRC_TABLE = Int32Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function crc32(bytes) {
  let crc = -1;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ -1) >>> 0;
}

function entryName(rawName, flags, unicodePath, decodeName) {
  if (flags & UTF8_FLAG) return utf8.decode(rawName);
  // The Info-ZIP Unicode Path field counts only while it still belongs to the
  // name: a tool that renamed the entry without updating it leaves a stale CRC.
  if (unicodePath?.length >= 5 && dataView(unicodePath).getUint32(1, true) === crc32(rawName)) {
    return utf8.decode(unicodePath.subarray(5));
  }
  return decodeName(rawName);
}

function isDirectory(filename, uncompressedSize, madeBy, externalAttributes) {
  const unixType = (externalAttributes >>> 16) & 0o170000;
  const dosCompatible = madeBy >> 8 === 0;
  return unixType === 0o040000
    || (dosCompatible && (externalAttributes & 0x10) !== 0)
    || (filename.endsWith('/') && uncompressedSize === 0);
}

function readDirectory(bytes, { count, shift }, decodeName, archive) {
  const view = dataView(bytes);
  const entries = [];
  for (let at = 0, i = 0; i < count; i++) {
    const damaged = () => new Error(`ZIP central directory is damaged at entry ${i + 1}`);
    if (at + CENTRAL_HEADER_SIZE > bytes.length || view.getUint32(at, true) !== CENTRAL_SIGNATURE) throw damaged();
    const flags = view.getUint16(at + 8, true);
    const nameStart = at + CENTRAL_HEADER_SIZE;
    const extraStart = nameStart + view.getUint16(at + 28, true);
    const extraEnd = extraStart + view.getUint16(at + 30, true);
    const next = extraEnd + view.getUint16(at + 32, true);
    if (next > bytes.length) throw damaged();
    const extras = readExtraFields(bytes.subarray(extraStart, extraEnd));
    let values = {
      uncompressedSize: view.getUint32(at + 24, true),
      compressedSize: view.getUint32(at + 20, true),
      offset: view.getUint32(at + 42, true),
    };
    if (extras.has(ZIP64_FIELD)) values = applyZip64Field(extras.get(ZIP64_FIELD), values);
    const filename = entryName(bytes.subarray(nameStart, extraStart), flags, extras.get(UNICODE_PATH_FIELD), decodeName);
    entries.push({
      filename,
      directory: isDirectory(filename, values.uncompressedSize, view.getUint16(at + 4, true), view.getUint32(at + 38, true)),
      uncompressedSize: values.uncompressedSize,
      compressedSize: values.compressedSize,
      method: view.getUint16(at + 10, true),
      encrypted: (flags & ENCRYPTED_FLAG) !== 0 || extras.has(AES_FIELD),
      offset: values.offset + shift,
      // The local header usually repeats the name and extra field.
      localHint: extraEnd - nameStart,
      archive,
    });
    at = next;
  }
  return entries;
}

/**
 * Opens a ZIP archive held in a Blob. Names not marked as UTF-8 are decoded
 * with `encoding` (a WHATWG encoding label, or a function from the name's
 * bytes to its text), or as code page 437 without one; with UTF-8, names
 * that are not valid UTF-8 are read as code page 437.
 * Gives `{ entries, close }`; entries are read with entryText and entryBlob
 * until the archive is closed. `known` may give the file's last bytes (or
 * all of them) when the caller has read them already, as readArchiveEnd does.
 */
export async function unzip(file, encoding, known) {
  const decodeName = nameDecoder(encoding);
  const directory = await readCentralDirectory(file, known?.length <= file.size ? known : undefined);
  const archive = { file, source: directory.source, closed: false };
  const entries = readDirectory(directory.bytes, directory, decodeName, archive);
  return { entries, close() { archive.closed = true; } };
}

function entryError(entry, message) {
  return new Error(`ZIP entry "${entry.filename}" ${message}`);
}

function sizeError(entry, produced) {
  return entryError(entry, `holds ${produced} bytes, but its recorded size is ${entry.uncompressedSize}`);
}

// Room left for a local header whose extra field is longer than the central
// directory's (timestamps and Zip64 sizes often differ between the two).
const LOCAL_EXTRA_ALLOWANCE = 64;

// The range of the file that holds the entry's stored or compressed data, and
// as much of the data as came with the header: header and data are read in one
// slice, unless the data is larger than a read chunk.
async function locateData(entry) {
  const { archive: { file, source, closed }, offset, compressedSize, method } = entry;
  if (closed) throw entryError(entry, 'cannot be read: its archive is closed');
  if (entry.uncompressedSize > MAX_ENTRY_SIZE) {
    throw entryError(entry, `has a recorded size of ${entry.uncompressedSize} bytes, more than the ${MAX_ENTRY_SIZE} an entry may have`);
  }
  if (entry.encrypted) throw entryError(entry, 'is encrypted');
  if (method !== STORED && method !== DEFLATED) throw entryError(entry, `uses unsupported compression method ${method}`);
  const headerGuess = LOCAL_HEADER_SIZE + entry.localHint + LOCAL_EXTRA_ALLOWANCE;
  const wanted = headerGuess + (compressedSize <= READ_CHUNK ? compressedSize : 0);
  const head = await source.read(offset, Math.min(file.size, offset + wanted));
  const header = dataView(head);
  if (header.byteLength < LOCAL_HEADER_SIZE || header.getUint32(0, true) !== LOCAL_SIGNATURE) {
    throw entryError(entry, 'has no local header at its offset');
  }
  const dataStart = LOCAL_HEADER_SIZE + header.getUint16(26, true) + header.getUint16(28, true);
  const start = offset + dataStart;
  const end = start + compressedSize;
  if (end > file.size) throw entryError(entry, 'runs past the end of the archive');
  if (method === STORED && compressedSize !== entry.uncompressedSize) throw sizeError(entry, compressedSize);
  const first = head.subarray(Math.min(head.length, dataStart), Math.min(head.length, dataStart + compressedSize));
  return { file, source, start, end, first };
}

async function inflateEntry(entry, { source, start, end, first }) {
  const inflater = makeInflater({
    maxLength: entry.uncompressedSize,
    sizeHint: Math.min(entry.uncompressedSize, (end - start) * FIRST_GUESS_RATIO),
    outputBudget: OUTPUT_PER_TURN,
  });
  try {
    let at = start + first.length;
    let finished = first.length > 0 && inflater.push(first, at === end);
    while (!finished) {
      // Reading the next chunk waits for the file, which lets other work run;
      // a pause for the output budget waits for the next turn instead.
      let chunk = EMPTY;
      if (inflater.paused()) await nextTurn();
      else {
        const stop = Math.min(end, at + READ_CHUNK);
        chunk = await source.read(at, stop);
        at = stop;
      }
      finished = inflater.push(chunk, at === end);
    }
  } catch (error) {
    throw new Error(`ZIP entry "${entry.filename}": ${error.message}`, { cause: error });
  }
  const bytes = inflater.output();
  if (bytes.length !== entry.uncompressedSize) throw sizeError(entry, bytes.length);
  return bytes;
}

// Stored data that came whole with the header, or the range to read it from.
function storedData(range) {
  return range.first.length === range.end - range.start ? range.first : null;
}

/**
 * The entry's data. A stored entry's bytes may be shared with the archive's
 * copy of the file: they are for reading only.
 */
async function entryBytes(entry) {
  const range = await locateData(entry);
  if (entry.method !== STORED) return inflateEntry(entry, range);
  return storedData(range) ?? range.source.read(range.start, range.end);
}

/** The entry's data decoded as UTF-8, without a byte-order mark. */
export async function entryText(entry) {
  return utf8.decode(await entryBytes(entry));
}

/** The entry's data as a Blob of the given media type. */
export async function entryBlob(entry, type = '') {
  const range = await locateData(entry);
  if (entry.method !== STORED) return new Blob([await inflateEntry(entry, range)], { type });
  const data = storedData(range);
  return data ? new Blob([data], { type }) : range.file.slice(range.start, range.end, type);
}

/**
 * A by-name view of an archive for the book readers, names decoded as by
 * `unzip`. When two entries share a name, the later one in the central
 * directory wins. Names that are not in the archive give undefined, and a
 * size of 0.
 */
export async function makeZipLoader(file, encoding, known) {
  const { entries } = await unzip(file, encoding, known);
  const byName = new Map(entries.map(entry => [entry.filename, entry]));
  return {
    entries,
    loadText: async name => byName.has(name) ? entryText(byName.get(name)) : undefined,
    loadBytes: async name => byName.has(name) ? entryBytes(byName.get(name)) : undefined,
    loadBlob: async (name, type) => byName.has(name) ? entryBlob(byName.get(name), type) : undefined,
    getSize: name => byName.get(name)?.uncompressedSize ?? 0,
  };
}
