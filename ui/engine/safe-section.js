// The safe form of a book's section documents. Section frames share the
// application's origin, so nothing a book contains may run: script elements
// are emptied in place (element positions, and so stored reading positions,
// stay as they were), event-handler attributes, script addresses, refreshes
// and nested frame loads are removed, and a content security policy that
// forbids scripts and every load from outside the book or the application
// goes first in the head. The policy also keeps books off the network.

import { scanPlainXML } from './plain-xml.js';

const XHTML_NS = 'http://www.w3.org/1999/xhtml';
const PROCESSING_INSTRUCTION = 7;

const SCRIPT_TYPES = new Set(['javascript', 'ecmascript', 'javascript1.0', 'javascript1.1', 'javascript1.2',
  'javascript1.3', 'javascript1.4', 'javascript1.5', 'jscript', 'livescript', 'vbscript', 'module']);

/** True for the media types of scripts, with or without "x-" before the subtype. */
export function isScriptType(mediaType) {
  const [kind, subtype = ''] = (mediaType ?? '').toLowerCase().split(';')[0].trim().split('/');
  return (kind === 'text' || kind === 'application') && SCRIPT_TYPES.has(subtype.replace(/^x-/, ''));
}

/** The policy of every section: resources only from blob: and data: addresses and the application. */
export function sectionPolicy(origin = globalThis.location?.origin) {
  const allowed = ["'self'", 'blob:', 'data:', ...(origin && origin !== 'null' ? [origin] : [])].join(' ');
  return ["default-src 'none'", "script-src 'none'", "object-src 'none'", "frame-src 'none'",
    "child-src 'none'", "worker-src 'none'", "connect-src 'none'", "form-action 'none'", "base-uri 'none'",
    `img-src ${allowed}`, `media-src ${allowed}`, `font-src ${allowed}`, `style-src ${allowed} 'unsafe-inline'`].join('; ');
}

const FRAME_ELEMENTS = new Set(['iframe', 'frame', 'object', 'embed', 'applet', 'portal']);
const FRAME_LOADS = ['src', 'srcdoc', 'data', 'code', 'codebase', 'archive'];
const ANIMATIONS = new Set(['set', 'animate', 'animatetransform', 'animatemotion']);
const META_LOADS = ['http-equiv', 'content', 'charset'];

// Tabs, line breaks and control characters inside an address do not stop a
// browser from reading its scheme. Every such address has a colon, which
// spares the clean-up for the many values without one.
const isScriptAddress = value => value.includes(':')
  && /^(?:javascript:|vbscript:|data:(?:text\/html|application\/xhtml|text\/xml|application\/xml))/
    .test(value.replace(/[\u0000-\u0020]/g, '').toLowerCase());

// True when an attribute must go from an element named `name` (in small letters).
function isUnsafeAttribute(name, attributeName, value) {
  const localName = attributeName.slice(attributeName.indexOf(':') + 1).toLowerCase();
  return localName.startsWith('on') || localName === 'srcdoc' || isScriptAddress(value)
    || (FRAME_ELEMENTS.has(name) && FRAME_LOADS.includes(localName));
}

// An animation that sets an event handler or an address, given the
// attributeName it animates.
const isUnsafeAnimation = (name, target) => ANIMATIONS.has(name) && /^(?:on|(?:xlink:)?href$)/i.test(target ?? '');

// A meta element that would reload the section or change how it decodes.
const isUnsafeMeta = (name, equiv, hasCharset) => name === 'meta'
  && (hasCharset || ['refresh', 'content-type'].includes(equiv?.trim().toLowerCase()));

// Disarms one element; true when anything was removed. Attributes are read
// by name: asking for attribute nodes would make one object for each.
function neutralise(element) {
  const name = element.localName.toLowerCase();
  if (name === 'script') {
    const loaded = element.hasAttributes() || element.firstChild !== null;
    for (const attribute of [...element.attributes]) element.removeAttributeNode(attribute);
    element.replaceChildren();
    return loaded;
  }
  let changed = false;
  if (element.hasAttributes()) {
    for (const attributeName of element.getAttributeNames()) {
      const value = element.getAttribute(attributeName);
      // An HTML document looks names up in small letters, so an attribute
      // with capitals that came from an XML document is found by its node.
      const node = value === null ? [...element.attributes].find(attribute => attribute.name === attributeName) : undefined;
      if (isUnsafeAttribute(name, attributeName, value ?? node.value)) {
        if (node) element.removeAttributeNode(node);
        else element.removeAttribute(attributeName);
        changed = true;
      }
    }
  }
  if (isUnsafeAnimation(name, element.getAttribute('attributeName'))) {
    element.removeAttribute('attributeName');
    changed = true;
  }
  if (isUnsafeMeta(name, element.getAttribute('http-equiv'), element.hasAttribute('charset'))) {
    for (const attribute of META_LOADS) element.removeAttribute(attribute);
    changed = true;
  }
  return changed;
}

// Disarms a document in place; true when anything was removed.
function disarm(doc) {
  let changed = false;
  for (const node of [...doc.childNodes]) {
    // An XSLT style sheet would rewrite the document before it displays.
    if (node.nodeType === PROCESSING_INSTRUCTION && /xsl/i.test(node.data)) {
      node.remove();
      changed = true;
    }
  }
  for (const element of [...doc.getElementsByTagName('*')]) changed = neutralise(element) || changed;
  return changed;
}

function addPolicy(doc) {
  const root = doc.documentElement;
  if (root?.namespaceURI !== XHTML_NS) return;
  let head = [...root.children].find(child => child.localName === 'head');
  if (!head) head = root.insertBefore(doc.createElementNS(XHTML_NS, 'head'), root.firstElementChild);
  const meta = doc.createElementNS(XHTML_NS, 'meta');
  meta.setAttribute('http-equiv', 'Content-Security-Policy');
  meta.setAttribute('content', sectionPolicy());
  head.insertBefore(meta, head.firstChild);
}

/**
 * Makes a parsed section document safe to display, in place: scripts and
 * every other route to running code are disarmed, a kept meta charset is
 * dropped (the section is displayed as UTF-8), and an HTML or XHTML document
 * gets the section policy first in its head.
 */
export function makeSectionSafe(doc) {
  disarm(doc);
  addPolicy(doc);
  return doc;
}

const XHTML_TYPE = 'application/xhtml+xml';
const XML_SPACE = new Set([' ', '\t', '\r', '\n']);
const XML_DECLARATION = /^<\?xml\s[^>]*\?>/;

// The end of the tag or markup declaration at `from`, past quoted values;
// -1 when it does not end or holds a "[" (a document type with declarations
// of its own, which could add markup of their own).
function markupEnd(text, from) {
  let quote = '';
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '>') return i + 1;
    else if (c === '[') return -1;
  }
  return -1;
}

// Past whitespace, comments and processing instructions from `at`; -1 when
// one does not end.
function skipMisc(text, at) {
  for (;;) {
    while (XML_SPACE.has(text[at])) at++;
    const [open, close] = text.startsWith('<?', at) ? ['<?', '?>'] : text.startsWith('<!--', at) ? ['<!--', '-->'] : [];
    if (!open) return at;
    const end = text.indexOf(close, at + open.length);
    if (end < 0) return -1;
    at = end + close.length;
  }
}

// The head's start tag in the text of a well-formed XML document, when the
// text is plain enough to find it without a parser: a prologue of comments,
// processing instructions and a document type without declarations, then the
// root's start tag and, before anything but comments, processing
// instructions and whitespace, an unprefixed head.
function headTag(text) {
  let at = skipMisc(text, 0);
  if (at >= 0 && /^<!DOCTYPE\s/.test(text.slice(at, at + 10))) {
    const end = markupEnd(text, at);
    at = end < 0 ? -1 : skipMisc(text, end);
  }
  if (at < 0 || text[at] !== '<') return undefined;
  const rootEnd = markupEnd(text, at);
  if (rootEnd < 0 || text[rootEnd - 2] === '/') return undefined;
  const start = skipMisc(text, rootEnd);
  if (start < 0 || !/^<head[\s/>]/.test(text.slice(start, start + 6))) return undefined;
  const end = markupEnd(text, start);
  return end < 0 ? undefined : { start, end };
}

export const escapeAttribute = value => value.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');

const UTF8_DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>\n';

// The policy as an element, written once: the page's origin, and so the
// policy, stays for the page's life.
let policyMeta;

// Where the policy goes into a document's own text, given the end of its
// head's start tag: `cut` (the text before it is kept) and `insert`, after
// which the text goes on from the end of the tag. An empty head is opened
// to hold it.
function policyInHead(tagEnd, isEmpty) {
  const meta = policyMeta ??= `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(sectionPolicy())}"/>`;
  return isEmpty ? { cut: tagEnd - 2, insert: `>${meta}</head>` } : { cut: tagEnd, insert: meta };
}

// The text an unchanged XHTML document was parsed from, with a UTF-8
// declaration and the section policy first in its head; undefined when the
// head cannot be found in the text without a parser.
function textWithPolicy(doc, text) {
  const head = doc.documentElement?.firstElementChild;
  if (doc.documentElement?.namespaceURI !== XHTML_NS || head?.localName !== 'head'
    || head.namespaceURI !== XHTML_NS || head.prefix !== null) return undefined;
  const tag = headTag(text);
  if (!tag) return undefined;
  const { cut, insert } = policyInHead(tag.end, text.startsWith('/>', tag.end - 2));
  const declarationEnd = XML_DECLARATION.exec(text)?.[0].length ?? 0;
  return `${UTF8_DECLARATION}${text.slice(declarationEnd, cut)}${insert}${text.slice(tag.end)}`;
}

// The attributes disarming removes from an element scanned from a
// document's text, as it would from the parsed element; undefined for a
// script, which disarming also empties.
function attributesToRemove({ localName, attributes }) {
  const name = localName.toLowerCase();
  if (name === 'script') return undefined;
  const value = wanted => attributes.find(attribute => attribute.name === wanted)?.value;
  const unsafeAnimation = isUnsafeAnimation(name, value('attributeName'));
  const unsafeMeta = isUnsafeMeta(name, value('http-equiv'), value('charset') !== undefined);
  return attributes.filter(attribute => isUnsafeAttribute(name, attribute.name, attribute.value)
    || (unsafeAnimation && attribute.name === 'attributeName') || (unsafeMeta && META_LOADS.includes(attribute.name)));
}

/**
 * The safe text of an XHTML section from its UTF-8 bytes without parsing
 * them, when a scan proves them a plain well-formed document without
 * scripts whose root's first element is its head. Gives the parts of the
 * text: the bytes as they are but for the attributes disarming removes, with
 * a UTF-8 declaration and the policy first in the head; undefined when the
 * section must be parsed.
 */
export function plainSectionParts(bytes) {
  let head;
  // Byte ranges to leave out or replace, in document order.
  const edits = [];
  const scan = scanPlainXML(bytes, element => {
    const removed = attributesToRemove(element);
    if (!removed) return false;
    edits.push(...removed.map(({ start, end }) => ({ start, end, text: '' })));
    if (element.depth === 0) return element.namespace === XHTML_NS;
    if (element.depth === 1 && !head) {
      head = element;
      const { cut, insert } = policyInHead(element.end, element.selfClosing);
      edits.push({ start: cut, end: element.end, text: insert });
      return element.localName === 'head' && element.prefix === null && element.namespace === XHTML_NS;
    }
    return true;
  });
  if (!scan || !head) return undefined;
  const parts = [UTF8_DECLARATION];
  let at = scan.declarationEnd;
  for (const { start, end, text } of edits) {
    parts.push(bytes.subarray(at, start));
    if (text) parts.push(text);
    at = end;
  }
  parts.push(bytes.subarray(at));
  return parts;
}

/**
 * The safe text to display of a section document parsed from `source` (or
 * from a text since changed, when `source` is undefined). The document is
 * disarmed in place; when that removed nothing from an XHTML document, its
 * own text only needs the policy, and is not serialised again.
 */
export function safeSectionText(doc, source, mediaType) {
  const changed = disarm(doc);
  const text = !changed && source !== undefined && mediaType === XHTML_TYPE ? textWithPolicy(doc, source) : undefined;
  if (text !== undefined) return text;
  addPolicy(doc);
  return serializeSection(doc, mediaType);
}

/**
 * A section document as text to display. HTML is written as HTML, since the
 * XML form escapes the text of style elements, which HTML reads literally;
 * XML is declared as UTF-8, the encoding of its Blob.
 */
export function serializeSection(doc, mediaType) {
  if (mediaType === 'text/html') {
    const doctype = doc.doctype ? `<!DOCTYPE ${doc.doctype.name}>\n` : '<!DOCTYPE html>\n';
    return doctype + doc.documentElement.outerHTML;
  }
  const xml = new XMLSerializer().serializeToString(doc).replace(/^\s*<\?xml\s[^>]*\?>\s*/, '');
  return `<?xml version="1.0" encoding="UTF-8"?>\n${xml}`;
}

const PASSIVE_TYPE = /^(?:image\/(?!svg)|audio\/|video\/|font\/|application\/(?:x-)?font-|application\/vnd\.ms-opentype$|text\/plain$|text\/css$)/i;

/**
 * The media type under which a resource that is not made safe is offered:
 * its own when nothing in it can run, else plain text, so that a document a
 * frame could display with its scripts is never served as one.
 */
export const passiveType = mediaType => PASSIVE_TYPE.test(mediaType ?? '') ? mediaType : 'text/plain';

/** A Blob of a resource's content: text is written as UTF-8 and says so. */
export function resourceBlob(data, mediaType) {
  if (data instanceof Blob && data.type === mediaType) return data;
  const type = typeof data === 'string' && mediaType ? `${mediaType}; charset=utf-8` : mediaType;
  return new Blob([data], { type });
}
