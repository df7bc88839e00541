// Decoding and parsing the XML and HTML documents inside books.

const XHTML_NS = 'http://www.w3.org/1999/xhtml';
const GECKO_ERROR_NS = 'http://www.mozilla.org/newlayout/xml/parsererror.xml';

const SNIFF_LENGTH = 1024;
const XML_DECLARATION = /^\s*<\?xml\s[^>]*?\bencoding\s*=\s*["']([A-Za-z0-9._:-]+)["']/;
const META_CHARSET = /<meta\s[^>]*?charset\s*=\s*["']?([A-Za-z0-9._:-]+)/i;

const hasBytes = (bytes, ...signature) => signature.every((byte, i) => bytes[i] === byte);

function supportedEncoding(label) {
  try {
    return new TextDecoder(label).encoding;
  } catch {
    return undefined;
  }
}

/**
 * The encoding of a document's bytes: a byte-order mark, else the XML
 * declaration, else an HTML meta charset near the start, else UTF-8. Older
 * books declare GBK, Big5 or UTF-16 this way. A declared encoding counts only
 * for bytes that are not valid UTF-8.
 */
export function markupEncoding(bytes) {
  if (hasBytes(bytes, 0xef, 0xbb, 0xbf)) return 'utf-8';
  if (hasBytes(bytes, 0xff, 0xfe) || hasBytes(bytes, 0x3c, 0, 0x3f, 0)) return 'utf-16le';
  if (hasBytes(bytes, 0xfe, 0xff) || hasBytes(bytes, 0, 0x3c, 0, 0x3f)) return 'utf-16be';
  const head = new TextDecoder('windows-1252').decode(bytes.subarray(0, SNIFF_LENGTH));
  const label = head.match(XML_DECLARATION)?.[1] ?? head.match(META_CHARSET)?.[1];
  const encoding = label && supportedEncoding(label);
  // Bytes that read as ASCII here cannot be UTF-16, whatever they declare;
  // and a declaration left over from before a conversion to UTF-8 is wrong.
  return !encoding || encoding === 'utf-8' || encoding.startsWith('utf-16') || isUTF8(bytes) ? 'utf-8' : encoding;
}

function isUTF8(bytes) {
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

/**
 * A document's bytes as text. The XML declaration loses its encoding, which
 * no longer describes the text.
 */
export function decodeMarkup(bytes) {
  const text = new TextDecoder(markupEncoding(bytes)).decode(bytes);
  return text.replace(/^(\s*<\?xml\s[^>]*?)\s+encoding\s*=\s*["'][^"']*["']/, '$1');
}

/**
 * The parser's message when a document failed to parse as XML, else
 * undefined. WebKit reports an error as a parsererror element somewhere
 * inside a partly parsed document, not always as its root.
 */
export function parseErrorText(doc) {
  const error = doc.getElementsByTagNameNS(XHTML_NS, 'parsererror')[0]
    ?? doc.getElementsByTagNameNS(GECKO_ERROR_NS, 'parsererror')[0];
  return error ? error.textContent : undefined;
}

/** Parses XML text; fails with "XML parsing error: ${uri}" and the parser's message. */
export function parseXML(text, uri) {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  const error = parseErrorText(doc);
  if (error !== undefined) throw new Error(`XML parsing error: ${uri}\n${error}`);
  return doc;
}
