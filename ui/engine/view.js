// The book interface that every format reader produces, and makeBook, which
// recognises a file's format and hands it to the reader for it.
//
// Book object:
//   sections         list of section records, in reading order
//   dir              'rtl' | 'ltr' | undefined: page progression
//   toc, pageList    lists of TOC items, or undefined
//   landmarks        TOC items that also carry `type`, a list of words
//   metadata         metadata record
//   rendition        rendition record, or undefined
//   transformTarget  EventTarget firing a `data` event ({ data, type, name? } in
//                    `detail`, replaceable by listeners) before each resource
//                    is turned into a blob URL; optional
//   resolveHref(href)          → resolved target { index, anchor } or nothing;
//                                may be async. anchor: a fraction of the
//                                section, or doc → range | element | fraction
//   resolveCFI(cfi)            → the same, for package-document CFIs; optional
//   splitTOCHref(href)         → [section id, fragment key]; may be async
//   getTOCFragment(doc, key)   → the element the key names, or nothing
//   isExternal(href)           → true for links that leave the book
//   getCover()                 → Promise of a Blob or nothing
//   destroy()                  revokes every blob URL the book made
//
// Section record: { id, load() → URL (may be async), unload()?,
//   createDocument()?, size (bytes, the measure of progress),
//   linear ('no' leaves it out of the reading order), cfi?, pageSpread?
//   ('left' | 'right' | 'center'), resolveHref(href)? }
//
// TOC item: { label, href?, subitems?, type? }; hrefs are in the reader's own
// link form.
//
// Metadata record: title, author, translator, publisher, language. Each but
// language is a text, a map from language tag to text, a contributor
// { name, sortAs?, role? }, or a list of these; language is a BCP 47 tag or
// a list of tags.
//
// Rendition record: { layout ('pre-paginated' for fixed layout), spread,
//   viewport ('width=…, height=…' or { width, height }), … }.

import { EPUB } from './epub.js';
import { makeZipLoader } from './zip.js';

export class NotFoundError extends Error {
  name = 'NotFoundError';
}

export class UnsupportedTypeError extends Error {
  name = 'UnsupportedTypeError';
}

const SIGNATURE_LENGTH = 68;

const startsWith = (bytes, at, signature) => signature.every((byte, i) => bytes[at + i] === byte);
const ascii = text => Array.from(text, c => c.charCodeAt(0));

const isZip = head => startsWith(head, 0, [0x50, 0x4b, 0x03, 0x04]);
const isPDF = head => startsWith(head, 0, ascii('%PDF-'));
const isMOBI = head => startsWith(head, 60, ascii('BOOKMOBI'));

// The import accepts names in any letter case, so the name tests here do too.
const nameOf = file => (file.name ?? '').toLowerCase();
const isCBZ = file => file.type === 'application/vnd.comicbook+zip' || nameOf(file).endsWith('.cbz');
const isFBZ = file => file.type === 'application/x-zip-compressed-fb2'
  || nameOf(file).endsWith('.fb2.zip') || nameOf(file).endsWith('.fbz');
const isFB2 = file => file.type === 'application/x-fictionbook+xml' || nameOf(file).endsWith('.fb2');

const notYet = format => new UnsupportedTypeError(`${format} cannot be opened yet`);

/** Opens a file (a Blob with a name and a media type) as a book object. */
export async function makeBook(file) {
  if (!file.size) throw new NotFoundError('File not found');
  const head = new Uint8Array(await file.slice(0, SIGNATURE_LENGTH).arrayBuffer());
  if (isZip(head)) {
    // Opening the archive first lets a damaged one fail as such, whatever
    // its format.
    await makeZipLoader(file);
    if (isCBZ(file)) throw notYet('Comic-book archives');
    if (isFBZ(file)) throw notYet('Zipped FictionBook books');
    return new EPUB(await makeZipLoader(file, 'utf-8')).init();
  }
  if (isPDF(head)) throw new UnsupportedTypeError('PDF files are not supported');
  if (isMOBI(head)) throw notYet('MOBI books');
  if (isFB2(file)) throw notYet('FictionBook books');
  throw new UnsupportedTypeError('File type not supported');
}
