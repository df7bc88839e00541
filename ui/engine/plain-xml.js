// Proving, without a parser, that the UTF-8 bytes of a document are
// well-formed XML of the plainest kind, and telling the caller every element
// with its attributes on the way. Building a document only to learn that it
// parses, and that nothing in it needs changing, costs more than reading the
// bytes once.
//
// The scan accepts a subset of XML: an optional version 1.0 declaration in
// UTF-8, a document type without declarations of its own, comments, elements
// with ASCII names and quoted attributes, text with character references and
// the five predefined entities, and valid UTF-8 throughout. Anything else
// (CDATA, processing instructions, other entities, deep nesting, namespace
// declarations a parser would refuse) gives no proof, and the caller parses
// instead: the scan may turn down a document a parser accepts, never the
// other way round.

const XML_NS = 'http://www.w3.org/XML/1998/namespace';
const XMLNS_NS = 'http://www.w3.org/2000/xmlns/';
// Parsers give up on deeper documents, which are not plain anyway.
const MAX_DEPTH = 200;

const LT = 0x3c;
const GT = 0x3e;
const AMP = 0x26;
const SLASH = 0x2f;
const BANG = 0x21;
const QUESTION = 0x3f;
const EQUALS = 0x3d;
const COLON = 0x3a;
const BRACKET = 0x5d;
const DOUBLE_QUOTE = 0x22;
const SINGLE_QUOTE = 0x27;
const DASH = 0x2d;

const isSpace = byte => byte === 0x20 || byte === 0x0a || byte === 0x09 || byte === 0x0d;
const isNameStart = byte => (byte >= 0x61 && byte <= 0x7a) || (byte >= 0x41 && byte <= 0x5a) || byte === 0x5f;
const isNameByte = byte => isNameStart(byte) || (byte >= 0x30 && byte <= 0x39) || byte === DASH || byte === 0x2e;

const latin1 = new TextDecoder('latin1');
const utf8 = new TextDecoder('utf-8');
const ascii = (bytes, start, end) => latin1.decode(bytes.subarray(start, end));

const DECLARATION = /^<\?xml[ \t\r\n]+version[ \t\r\n]*=[ \t\r\n]*(["'])1\.0\1(?:[ \t\r\n]+encoding[ \t\r\n]*=[ \t\r\n]*(["'])[Uu][Tt][Ff]-8\2)?(?:[ \t\r\n]+standalone[ \t\r\n]*=[ \t\r\n]*(["'])(?:yes|no)\3)?[ \t\r\n]*\?>/;
const DOCTYPE = /^<!DOCTYPE[ \t\r\n]+[A-Za-z_][-\w.]*(?::[A-Za-z_][-\w.]*)?(?:[ \t\r\n]+(?:SYSTEM|PUBLIC[ \t\r\n]+(?:"[-'()+,./:=?;!*#@$_% \r\na-zA-Z0-9]*"|'[-()+,./:=?;!*#@$_% \r\na-zA-Z0-9]*'))[ \t\r\n]+(?:"[^"<>]*"|'[^'<>]*'))?[ \t\r\n]*>/;
// Namespace names a parser takes without complaint: absolute addresses of
// the plainest form and characters.
const URI_CHAR = "[A-Za-z0-9\\-._~!$&'()*+,;=:@]";
const NAMESPACE_NAME = new RegExp(`^[A-Za-z][A-Za-z0-9+.-]*:(?://[A-Za-z0-9.-]+(?::[0-9]+)?(?=[/?#]|$))?`
  + `/?(?:${URI_CHAR}+(?:/${URI_CHAR}+)*/?)?(?:[?#][A-Za-z0-9\\-._~!$&'()*+,;=:@/?]*)?$`);
// The attributes in the xml namespace that a parser accepts whatever their value.
const XML_ATTRIBUTES = new Set(['xml:lang', 'xml:space']);
const PREDEFINED = { lt: '<', gt: '>', amp: '&', apos: "'", quot: '"' };
const REFERENCE = /&(?:#x([0-9A-Fa-f]{1,6})|#([0-9]{1,7})|(lt|gt|amp|apos|quot));/y;

const isXMLChar = code => code === 0x9 || code === 0xa || code === 0xd || (code >= 0x20 && code <= 0xd7ff)
  || (code >= 0xe000 && code <= 0xfffd) || (code >= 0x10000 && code <= 0x10ffff);

// True when the bytes are valid UTF-8 of characters XML allows: no control
// characters but tab and line ends, no surrogates, no U+FFFE or U+FFFF.
// Chinese text is mostly three-byte characters, which are tested first.
function isXMLText(bytes) {
  const length = bytes.length;
  for (let i = 0; i < length;) {
    const byte = bytes[i];
    if (byte >= 0xe0 && byte <= 0xef) {
      const second = bytes[i + 1];
      const third = bytes[i + 2];
      if ((second & 0xc0) !== 0x80 || (third & 0xc0) !== 0x80) return false;
      if ((byte === 0xe0 && second < 0xa0) || (byte === 0xed && second >= 0xa0)
        || (byte === 0xef && second === 0xbf && third >= 0xbe)) return false;
      i += 3;
    } else if (byte >= 0x20 && byte < 0x80) {
      i++;
    } else if (byte < 0x20) {
      if (byte !== 0x09 && byte !== 0x0a && byte !== 0x0d) return false;
      i++;
    } else if (byte >= 0xc2 && byte <= 0xdf) {
      if ((bytes[i + 1] & 0xc0) !== 0x80) return false;
      i += 2;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      const second = bytes[i + 1];
      if ((second & 0xc0) !== 0x80 || (bytes[i + 2] & 0xc0) !== 0x80 || (bytes[i + 3] & 0xc0) !== 0x80) return false;
      if ((byte === 0xf0 && second < 0x90) || (byte === 0xf4 && second >= 0x90)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The end of the reference at `at` (an ampersand), or -1 when it is not a
// predefined entity or a character reference to a character XML allows.
function referenceEnd(bytes, at) {
  REFERENCE.lastIndex = 0;
  const match = REFERENCE.exec(ascii(bytes, at, at + 12));
  if (!match) return -1;
  if (match[3]) return at + match[0].length;
  return isXMLChar(parseInt(match[1] ?? match[2], match[1] ? 16 : 10)) ? at + match[0].length : -1;
}

// Checks the text between tags. Inside the root, references must be sound
// and "]]>" is not allowed; outside it, only white space. The bytes that
// matter are found by the typed array's own search, each search starting
// where the last one stopped, so the text is searched once in all.
function makeTextCheck(bytes) {
  // The next ampersand and bracket at or after the text last checked;
  // Infinity when there are no more.
  let amp = -1;
  let bracket = -1;
  const find = (byte, from) => {
    const found = bytes.indexOf(byte, from);
    return found < 0 ? Infinity : found;
  };
  return (start, end, insideRoot) => {
    if (!insideRoot) {
      for (let i = start; i < end; i++) if (!isSpace(bytes[i])) return false;
      return true;
    }
    if (amp < start) amp = find(AMP, start);
    while (amp < end) {
      const after = referenceEnd(bytes, amp);
      if (after < 0) return false;
      amp = find(AMP, after);
    }
    if (bracket < start) bracket = find(BRACKET, start);
    while (bracket < end) {
      if (bytes[bracket + 1] === BRACKET && bytes[bracket + 2] === GT) return false;
      bracket = find(BRACKET, bracket + 1);
    }
    return true;
  };
}

// A qualified name at `at`: its end, or -1 when it is not plain ASCII with
// at most one colon between two names.
function nameEnd(bytes, at) {
  if (!isNameStart(bytes[at])) return -1;
  let i = at + 1;
  while (isNameByte(bytes[i])) i++;
  if (bytes[i] === COLON) {
    if (!isNameStart(bytes[++i])) return -1;
    while (isNameByte(bytes[i])) i++;
  }
  return i;
}

const decodeReference = (match, hex, decimal, name) =>
  name ? PREDEFINED[name] : String.fromCodePoint(parseInt(hex ?? decimal, hex ? 16 : 10));

// An attribute value as a parser gives it: references replaced, and each
// line break and tab written as such read as a space.
function attributeValue(bytes, start, end, plain) {
  if (plain) return ascii(bytes, start, end);
  return utf8.decode(bytes.subarray(start, end)).replace(/\r\n?|[\t\n]/g, ' ')
    .replace(/&(?:#x([0-9A-Fa-f]+)|#([0-9]+)|(lt|gt|amp|apos|quot));/g, decodeReference);
}

// Reads the start tag at `at`: { element, end } or undefined when it is not
// plain. Attribute values hold no "<" and only sound references.
function readStartTag(bytes, at) {
  const nameStop = nameEnd(bytes, at + 1);
  if (nameStop < 0) return undefined;
  const attributes = [];
  let i = nameStop;
  for (;;) {
    const spaced = isSpace(bytes[i]);
    const start = i;
    while (isSpace(bytes[i])) i++;
    if (bytes[i] === GT || (bytes[i] === SLASH && bytes[i + 1] === GT)) break;
    const attributeStop = spaced ? nameEnd(bytes, i) : -1;
    if (attributeStop < 0) return undefined;
    const name = ascii(bytes, i, attributeStop);
    i = attributeStop;
    while (isSpace(bytes[i])) i++;
    if (bytes[i++] !== EQUALS) return undefined;
    while (isSpace(bytes[i])) i++;
    const quote = bytes[i++];
    if (quote !== DOUBLE_QUOTE && quote !== SINGLE_QUOTE) return undefined;
    const close = bytes.indexOf(quote, i);
    if (close < 0) return undefined;
    let plain = true;
    for (let j = i; j < close; j++) {
      const byte = bytes[j];
      if (byte === LT) return undefined;
      if (byte === AMP) {
        const next = referenceEnd(bytes, j);
        if (next < 0 || next > close) return undefined;
        plain = false;
        j = next - 1;
      } else if (byte >= 0x80 || byte < 0x20) {
        plain = false;
      }
    }
    attributes.push({ name, value: attributeValue(bytes, i, close, plain), start, end: close + 1 });
    i = close + 1;
  }
  const selfClosing = bytes[i] === SLASH;
  return { name: ascii(bytes, at + 1, nameStop), attributes, selfClosing, end: i + (selfClosing ? 2 : 1) };
}

const splitName = name => {
  const colon = name.indexOf(':');
  return colon < 0 ? [null, name] : [name.slice(0, colon), name.slice(colon + 1)];
};

// The namespaces in scope inside an element, from those around it and its
// own declarations; undefined when a declaration is one a parser refuses.
function scopeOf(attributes, outer) {
  let scope = outer;
  for (const { name, value } of attributes) {
    const [prefix, localName] = splitName(name);
    const declared = prefix === 'xmlns' ? localName : name === 'xmlns' ? '' : undefined;
    if (declared === undefined) continue;
    if (value === XML_NS || value === XMLNS_NS || declared === 'xml' || declared === 'xmlns'
      || (value && !NAMESPACE_NAME.test(value)) || (declared && !value)) return undefined;
    if (scope === outer) scope = new Map(outer);
    scope.set(declared, value);
  }
  return scope;
}

// Checks an element's names against its scope: { prefix, localName,
// namespace } or undefined when a prefix is undeclared or an attribute
// appears twice.
function resolveNames(name, attributes, scope) {
  const [prefix, localName] = splitName(name);
  if (prefix === 'xmlns' || (prefix !== null && !scope.has(prefix))) return undefined;
  const seen = new Set();
  for (const attribute of attributes) {
    const [attributePrefix, attributeLocal] = splitName(attribute.name);
    if (attributePrefix === null || attributePrefix === 'xmlns') {
      if (seen.has(attribute.name)) return undefined;
      seen.add(attribute.name);
      continue;
    }
    if (!scope.has(attributePrefix) || (attributePrefix === 'xml' && !XML_ATTRIBUTES.has(attribute.name))) return undefined;
    const expanded = `{${scope.get(attributePrefix)}}${attributeLocal}`;
    if (seen.has(expanded)) return undefined;
    seen.add(expanded);
  }
  return { prefix, localName, namespace: scope.get(prefix ?? '') || null };
}

/**
 * Scans the UTF-8 bytes of a document. `visit(element)` is called for every
 * element in document order with { name, prefix, localName, namespace,
 * attributes: [{ name, value, start, end }], depth, start, end, selfClosing }
 * (start and end: byte offsets of its start tag, and of each attribute with
 * the white space before it) and stops the scan by returning false.
 * Gives { declarationEnd } when the bytes are a plain well-formed document
 * and every visit went on, else undefined.
 */
export function scanPlainXML(bytes, visit) {
  if (!isXMLText(bytes)) return undefined;
  const declaration = DECLARATION.exec(ascii(bytes, 0, 128));
  const declarationEnd = declaration ? declaration[0].length : 0;
  const isPlainText = makeTextCheck(bytes);
  const open = [];
  let scope = new Map([['xml', XML_NS]]);
  let rootSeen = false;
  let doctypeSeen = false;
  let at = declarationEnd;
  for (;;) {
    const tag = bytes.indexOf(LT, at);
    const textEnd = tag < 0 ? bytes.length : tag;
    if (!isPlainText(at, textEnd, open.length > 0)) return undefined;
    if (tag < 0) break;
    const next = bytes[tag + 1];
    if (next === SLASH) {
      const stop = nameEnd(bytes, tag + 2);
      if (stop < 0 || !open.length || ascii(bytes, tag + 2, stop) !== open.at(-1).name) return undefined;
      at = stop;
      while (isSpace(bytes[at])) at++;
      if (bytes[at++] !== GT) return undefined;
      scope = open.pop().outer;
    } else if (next === BANG && bytes[tag + 2] === DASH && bytes[tag + 3] === DASH) {
      // A comment may not hold "--", and ends at the first.
      let dashes = bytes.indexOf(DASH, tag + 4);
      while (dashes >= 0 && bytes[dashes + 1] !== DASH) dashes = bytes.indexOf(DASH, dashes + 1);
      if (dashes < 0 || bytes[dashes + 2] !== GT) return undefined;
      at = dashes + 3;
    } else if (next === BANG) {
      // Only one, and before the root.
      const doctype = !rootSeen && !doctypeSeen && DOCTYPE.exec(ascii(bytes, tag, tag + 1024));
      if (!doctype) return undefined;
      at = tag + doctype[0].length;
      doctypeSeen = true;
    } else if (next === QUESTION) {
      return undefined;
    } else {
      if (rootSeen && !open.length) return undefined;
      const read = readStartTag(bytes, tag);
      const inner = read && scopeOf(read.attributes, scope);
      const names = inner && resolveNames(read.name, read.attributes, inner);
      if (!names || open.length >= MAX_DEPTH) return undefined;
      const element = { name: read.name, ...names, attributes: read.attributes, depth: open.length, start: tag, end: read.end, selfClosing: read.selfClosing };
      if (visit(element) === false) return undefined;
      rootSeen = true;
      if (!read.selfClosing) {
        open.push({ name: read.name, outer: scope });
        scope = inner;
      }
      at = read.end;
    }
  }
  return rootSeen && !open.length ? { declarationEnd } : undefined;
}
