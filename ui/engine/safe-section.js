// The safe form of a book's section documents. Section frames share the
// application's origin, so nothing a book contains may run: script elements
// are emptied in place (element positions, and so stored reading positions,
// stay as they were), event-handler attributes, script addresses, refreshes
// and nested frame loads are removed, and a content security policy that
// forbids scripts and every load from outside the book or the application
// goes first in the head. The policy also keeps books off the network.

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
// browser from reading its scheme.
const isScriptAddress = value => /^(?:javascript:|vbscript:|data:(?:text\/html|application\/xhtml|text\/xml|application\/xml))/
  .test(value.replace(/[\u0000-\u0020]/g, '').toLowerCase());

function neutralise(element) {
  const name = element.localName.toLowerCase();
  if (name === 'script') {
    for (const attribute of [...element.attributes]) element.removeAttributeNode(attribute);
    element.replaceChildren();
    return;
  }
  for (const attribute of [...element.attributes]) {
    const attributeName = attribute.localName.toLowerCase();
    if (attributeName.startsWith('on') || attributeName === 'srcdoc' || isScriptAddress(attribute.value)) {
      element.removeAttributeNode(attribute);
    }
  }
  if (FRAME_ELEMENTS.has(name)) {
    for (const attribute of [...element.attributes]) {
      if (FRAME_LOADS.includes(attribute.localName.toLowerCase())) element.removeAttributeNode(attribute);
    }
  }
  if (ANIMATIONS.has(name) && /^(?:on|(?:xlink:)?href$)/i.test(element.getAttribute('attributeName') ?? '')) {
    element.removeAttribute('attributeName');
  }
  if (name === 'meta') {
    const equiv = element.getAttribute('http-equiv')?.trim().toLowerCase();
    if (equiv === 'refresh' || equiv === 'content-type' || element.hasAttribute('charset')) {
      for (const attribute of META_LOADS) element.removeAttribute(attribute);
    }
  }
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
  for (const node of [...doc.childNodes]) {
    // An XSLT style sheet would rewrite the document before it displays.
    if (node.nodeType === PROCESSING_INSTRUCTION && /xsl/i.test(node.data)) node.remove();
  }
  for (const element of [...doc.getElementsByTagName('*')]) neutralise(element);
  addPolicy(doc);
  return doc;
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
