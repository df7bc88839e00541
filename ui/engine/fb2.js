// FictionBook 2 books: one XML document of description, bodies and Base64
// pictures. Each top-level part of the main body becomes an XHTML section,
// each further body (notes, comments) a section outside the reading order.

import { decodeMarkup, parseXML } from './markup.js';
import { makeSectionSafe, serializeSection } from './safe-section.js';

const XHTML_NS = 'http://www.w3.org/1999/xhtml';
const XLINK_NS = 'http://www.w3.org/1999/xlink';
const EPUB_NS = 'http://www.idpf.org/2007/ops';
const XHTML_TYPE = 'application/xhtml+xml';
const ELEMENT = 1;
const TEXT_ONLY = null;

// Conversion tables: FictionBook element → [output element, table for its children].
const STYLE = {
  strong: ['strong', 'STYLE'], emphasis: ['em', 'STYLE'], style: ['span', 'STYLE'],
  strikethrough: ['s', 'STYLE'], sub: ['sub', 'STYLE'], sup: ['sup', 'STYLE'], code: ['code', 'STYLE'],
  a: 'link', image: 'picture',
};
const TITLE = { p: ['h1', 'STYLE'], 'empty-line': ['br', TEXT_ONLY] };
const SECTION = {
  title: ['header', 'TITLE'], epigraph: ['blockquote', 'SECTION'], image: 'picture',
  annotation: ['aside', TEXT_ONLY], section: ['section', 'SECTION'], p: ['p', 'STYLE'],
  poem: ['blockquote', 'POEM'], subtitle: ['h2', 'STYLE'], cite: ['blockquote', 'SECTION'],
  'empty-line': ['br', TEXT_ONLY], table: ['table', 'TABLE'], 'text-author': ['p', 'STYLE'],
};
const POEM = {
  epigraph: ['blockquote', 'SECTION'], subtitle: ['h2', 'STYLE'], 'text-author': ['p', 'STYLE'],
  date: ['p', 'STYLE'], stanza: 'stanza',
};
const TABLE = { tr: ['tr', 'ROW'] };
const ROW = { th: ['th', 'STYLE'], td: ['td', 'STYLE'] };
const STANZA_TITLE = { p: ['strong', 'STYLE'], 'empty-line': ['br', TEXT_ONLY] };
const STANZA = { title: ['header', 'STANZA_TITLE'], subtitle: ['p', 'STYLE'] };
const BODY = { image: 'picture', title: ['section', 'TITLE'], epigraph: ['section', 'SECTION'], section: ['section', 'SECTION'] };
const TABLES = { STYLE, TITLE, SECTION, POEM, TABLE, ROW, STANZA_TITLE, STANZA, BODY };
const COPIED_ATTRIBUTES = { tr: ['align'], th: ['colspan', 'rowspan', 'align', 'valign'], td: ['colspan', 'rowspan', 'align', 'valign'] };

// Links that may stay in a book: to a place inside it, to the web, or to mail.
const isKeptLink = href => /^(?:#|https?:|mailto:)/i.test(href.trim());

const STYLE_SHEET = `@namespace epub "${EPUB_NS}";
body > img, section > img { display: block; margin: auto; }
.title h1 { text-align: center; }
body > section > .title, body.notesBodyType > .title { margin: 3em 0; }
body.notesBodyType > section .title h1 { text-align: start; }
body.notesBodyType > section .title { margin: 1em 0; }
p { text-indent: 1em; margin: 0; }
:not(p) + p, p:first-child { text-indent: 0; }
.poem p { text-indent: 0; margin: 1em 0; }
.text-author, .date { text-align: end; }
.text-author:before { content: "\\2014"; }
table { border-collapse: collapse; }
td, th { padding: .25em; }
a[epub|type~="noteref"] { font-size: .75em; vertical-align: super; }
body:not(.notesBodyType) > .title, body:not(.notesBodyType) > .epigraph { margin: 3em 0; }
`;

let styleSheetURL;
// Made once and kept for the program's whole run: every FictionBook shares it.
const styleSheet = () => styleSheetURL ??= URL.createObjectURL(new Blob([STYLE_SHEET], { type: 'text/css' }));

/** Runs of ASCII white space become one space, trimmed at both ends. */
export const normalize = text => (text ?? '').replace(/[\t\n\f\r ]+/g, ' ').replace(/^ | $/g, '');

// Entities that expand into entities can make a small file grow without
// limit inside the parser, so documents that declare any are refused.
function refuseEntityDeclarations(text) {
  const doctype = text.search(/<!DOCTYPE/i);
  if (doctype < 0) return;
  const rootStart = text.slice(doctype).search(/<[A-Za-z_]/);
  const prolog = rootStart < 0 ? text.slice(doctype) : text.slice(doctype, doctype + rootStart);
  if (/<!ENTITY/i.test(prolog)) throw new Error('FictionBook documents may not declare entities');
}

/** The FictionBook document of a file's bytes, in the encoding it declares. */
export function parseFictionBook(bytes) {
  const text = decodeMarkup(bytes);
  refuseEntityDeclarations(text);
  const doc = parseXML(text, 'FictionBook');
  if (!doc.documentElement || doc.documentElement.localName !== 'FictionBook') {
    throw new Error('Not a FictionBook document');
  }
  return doc;
}

const base64Bytes = text => {
  const binary = atob(text.replace(/[^A-Za-z0-9+/=]/g, ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
};

// A picture the book does not hold, or data that is not a picture, shows nothing.
const NO_PICTURE = 'data:,';
const pictureType = binary => {
  const type = binary?.getAttribute('content-type') ?? '';
  return /^image\//i.test(type) ? type : undefined;
};

// The address of a picture's own bytes: a blob address, which the caller
// releases, or a data address when `asData`. Base64 that does not decode
// shows nothing.
function pictureAddress(binary, asData) {
  const type = pictureType(binary);
  if (asData) return `data:${type};base64,${binary.textContent.replace(/\s+/g, '')}`;
  try {
    return URL.createObjectURL(new Blob([base64Bytes(binary.textContent)], { type }));
  } catch {
    return NO_PICTURE;
  }
}

class Converter {
  constructor(fb2, output) {
    this.ns = fb2.documentElement.namespaceURI;
    this.doc = output;
    this.binaries = new Map();
    // Each converted picture's binary. Pictures are decoded only when the
    // section that shows them is built.
    this.pictures = new WeakMap();
    for (const binary of this.#children(fb2.documentElement, 'binary')) {
      const id = binary.getAttribute('id');
      if (id && !this.binaries.has(id)) this.binaries.set(id, binary);
    }
  }

  #children(element, name) {
    return [...element.children].filter(child => child.namespaceURI === this.ns && child.localName === name);
  }

  /** The binary an image's link names, when the book holds it. */
  binaryOf(image) {
    const href = image.getAttributeNS(XLINK_NS, 'href') ?? '';
    const id = href.includes('#') ? href.split('#')[1] : href;
    return this.binaries.get(id);
  }

  picture(image) {
    const img = this.doc.createElementNS(XHTML_NS, 'img');
    const binary = this.binaryOf(image);
    if (pictureType(binary)) this.pictures.set(img, binary);
    else img.setAttribute('src', NO_PICTURE);
    for (const name of ['alt', 'title']) {
      if (image.hasAttribute(name)) img.setAttribute(name, image.getAttribute(name));
    }
    return img;
  }

  element(source, name, table) {
    const element = this.doc.createElementNS(XHTML_NS, name);
    if (source.hasAttribute('id')) element.setAttribute('id', source.getAttribute('id'));
    element.setAttribute('class', source.localName);
    for (const attribute of COPIED_ATTRIBUTES[name] ?? []) {
      const value = source.getAttribute(attribute);
      if (value) element.setAttribute(attribute, value);
    }
    this.children(source, element, table);
    return element;
  }

  link(source) {
    const a = this.element(source, 'a', 'STYLE');
    const href = source.getAttributeNS(XLINK_NS, 'href');
    if (href && isKeptLink(href)) a.setAttribute('href', href.trim());
    if (source.getAttribute('type') === 'note') a.setAttributeNS(EPUB_NS, 'epub:type', 'noteref');
    return a;
  }

  stanza(source) {
    const p = this.element(source, 'p', 'STANZA');
    for (const verse of this.#children(source, 'v')) {
      p.append(this.doc.createTextNode(verse.textContent), this.doc.createElementNS(XHTML_NS, 'br'));
    }
    return p;
  }

  convert(source, rule) {
    if (rule === 'picture') return this.picture(source);
    if (rule === 'link') return this.link(source);
    if (rule === 'stanza') return this.stanza(source);
    return this.element(source, rule[0], rule[1]);
  }

  children(source, target, tableName) {
    const table = tableName ? TABLES[tableName] : {};
    for (const node of source.childNodes) {
      if (node.nodeType === ELEMENT) {
        const rule = tableName && node.namespaceURI === this.ns ? table[node.localName] : undefined;
        if (rule && Object.hasOwn(table, node.localName)) target.append(this.convert(node, rule));
      } else if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
        target.append(this.doc.createTextNode(node.data));
      } else if (node.nodeType === Node.COMMENT_NODE) {
        target.append(this.doc.createComment(node.data));
      }
    }
  }

  /**
   * A body in its output form. A body holding loose paragraphs and no parts
   * becomes one section of them, rather than a book with nothing in it.
   */
  body(source) {
    const body = this.doc.createElementNS(XHTML_NS, 'body');
    const hasParts = [...source.children].some(child => child.namespaceURI === this.ns && Object.hasOwn(BODY, child.localName));
    if (hasParts) this.children(source, body, 'BODY');
    else body.append(this.element(source, 'section', 'SECTION'));
    return body;
  }
}

const textOf = element => normalize(element?.textContent);
// Longer than any real title: some converters put a whole chapter inside its
// title, which its first line then names.
const TITLE_LENGTH_LIMIT = 100;

// Title lines are separate paragraphs; run together they would read as one word.
function titleText(header) {
  const lines = [...header.children].map(line => normalize(line.textContent)).filter(Boolean);
  const text = lines.join(' ') || textOf(header);
  return text.length > TITLE_LENGTH_LIMIT && lines.length > 1 ? lines[0] : text;
}

function person(element, select) {
  const part = name => textOf(select(element, name));
  const nickname = part('nickname');
  if (nickname) return nickname;
  const [first, middle, last] = ['first-name', 'middle-name', 'last-name'].map(part);
  const name = [first, middle, last].filter(Boolean).join(' ');
  if (!last) return name;
  const given = [first, middle].filter(Boolean).join(' ');
  return { name, sortAs: given ? `${last}, ${given}` : last };
}

function sectionTitle(element) {
  const first = [...element.querySelectorAll('*')]
    .find(e => e.classList.contains('title') || e.classList.contains('subtitle') || e.localName === 'p');
  if (first) return first.classList.contains('title') ? titleText(first) : textOf(first);
  return element.classList.contains('title') ? titleText(element) : '';
}

const allIds = element => [element, ...element.querySelectorAll('[id]')]
  .map(e => e.getAttribute('id')).filter(Boolean);

/** Builds the book object of a FictionBook file (a Blob). */
export async function makeFB2(file) {
  const fb2 = parseFictionBook(new Uint8Array(await file.arrayBuffer()));
  const ns = fb2.documentElement.namespaceURI;
  const output = document.implementation.createDocument(XHTML_NS, 'html');
  const converter = new Converter(fb2, output);

  const childrenNamed = (element, name) => element ? [...element.children]
    .filter(child => child.namespaceURI === ns && child.localName === name) : [];
  const pick = (element, ...path) => path.reduce((found, name) => found.flatMap(e => childrenNamed(e, name)), [element]);
  const one = (element, ...path) => pick(element, ...path)[0];
  const root = fb2.documentElement;
  const description = one(root, 'description');
  const titleInfo = one(description, 'title-info');
  const documentInfo = one(description, 'document-info');
  const date = element => element && (element.getAttribute('value') || textOf(element));

  const bodies = childrenNamed(root, 'body');
  if (!bodies.length) throw new Error('FictionBook document has no body');

  const parts = [];
  const toc = [];
  const ids = new Map();
  bodies.forEach((source, i) => {
    const body = converter.body(source);
    const elements = i === 0 ? [...body.children] : [body];
    if (i > 0) body.classList.add('notesBodyType');
    for (const element of elements) {
      const index = parts.length;
      const subitems = i === 0 ? [...element.children]
        .filter(child => child.localName === 'section')
        .map(child => [...child.children].find(c => c.localName === 'header'))
        .filter(Boolean)
        .map((header, n) => {
          header.setAttribute('data-pellori-id', n);
          return { label: titleText(header), href: `${index}#${n}` };
        }) : [];
      for (const id of allIds(element)) ids.set(id, index);
      toc.push({ label: sectionTitle(element), href: String(index), subitems: subitems.length ? subitems : null });
      parts.push({ element, linear: i === 0 ? undefined : 'no' });
    }
  });

  // `address(binary)` gives the address of each picture of the section.
  const sectionDocument = (element, address) => {
    const doc = document.implementation.createDocument(XHTML_NS, 'html');
    const head = doc.createElementNS(XHTML_NS, 'head');
    const link = doc.createElementNS(XHTML_NS, 'link');
    link.setAttribute('href', styleSheet());
    link.setAttribute('rel', 'stylesheet');
    link.setAttribute('type', 'text/css');
    head.append(link);
    const imported = doc.importNode(element, true);
    // The copy holds its pictures in the same order as the converted element.
    const copies = imported.getElementsByTagNameNS(XHTML_NS, 'img');
    [...element.getElementsByTagNameNS(XHTML_NS, 'img')].forEach((img, i) => {
      const binary = converter.pictures.get(img);
      if (binary) copies[i].setAttribute('src', address(binary));
    });
    const body = imported.localName === 'body' ? imported : doc.createElementNS(XHTML_NS, 'body');
    if (body !== imported) body.append(imported);
    doc.documentElement.append(head, body);
    return makeSectionSafe(doc);
  };
  const sectionText = (element, address) => serializeSection(sectionDocument(element, address), XHTML_TYPE);
  // A section's size is that of its text and markup, which hold no pictures
  // until it is built.
  const encoder = new TextEncoder();
  const serializer = new XMLSerializer();
  const sizeOf = element => encoder.encode(serializer.serializeToString(element)).length;

  // The addresses each loaded section holds: its own, then its pictures'.
  const urls = new Map();
  const release = index => {
    for (const url of urls.get(index) ?? []) URL.revokeObjectURL(url);
    urls.delete(index);
  };
  const sections = parts.map(({ element, linear }, index) => ({
    id: index,
    linear,
    size: sizeOf(element),
    // Documents are made when shown and released after, so that a book's
    // pictures are not all held in memory at once.
    load() {
      if (!urls.has(index)) {
        const pictures = new Map();
        const address = binary => {
          if (!pictures.has(binary)) pictures.set(binary, pictureAddress(binary));
          return pictures.get(binary);
        };
        const text = sectionText(element, address);
        urls.set(index, [URL.createObjectURL(new Blob([text], { type: XHTML_TYPE })), ...pictures.values()]);
      }
      return urls.get(index)[0];
    },
    unload: () => release(index),
    // Pictures stay in the document as data, which needs no releasing.
    createDocument: () => new DOMParser().parseFromString(sectionText(element, binary => pictureAddress(binary, true)), XHTML_TYPE),
  }));

  const coverImage = one(description, 'title-info', 'coverpage', 'image');

  const annotation = one(titleInfo, 'annotation');
  const annotationNodes = annotation ? [...converter.element(annotation, 'div', 'SECTION').childNodes] : [];
  const metadata = {
    title: textOf(one(titleInfo, 'book-title')),
    identifier: textOf(one(documentInfo, 'id')),
    language: textOf(one(titleInfo, 'lang')),
    author: pick(titleInfo, 'author').map(e => person(e, one)),
    translator: pick(titleInfo, 'translator').map(e => person(e, one)),
    contributor: [
      ...pick(documentInfo, 'author').map(e => person(e, one)),
      ...pick(documentInfo, 'program-used').map(textOf),
    ].map(name => ({ ...typeof name === 'string' ? { name } : name, role: 'bkp' })),
    publisher: textOf(one(description, 'publish-info', 'publisher')),
    published: date(one(titleInfo, 'date')),
    modified: date(one(documentInfo, 'date')),
    description: annotationNodes.map(node => new XMLSerializer().serializeToString(node)).join(''),
    subject: pick(titleInfo, 'genre').map(textOf),
  };
  // A field the book leaves empty is one it does not give.
  for (const [key, value] of Object.entries(metadata)) {
    if (!value || value.length === 0) delete metadata[key];
  }

  return {
    sections,
    toc,
    metadata,
    async getCover() {
      const binary = coverImage && converter.binaryOf(coverImage);
      const type = pictureType(binary);
      if (!type) return undefined;
      // Decoded here: the page's policy forbids fetching data addresses.
      return new Blob([base64Bytes(binary.textContent)], { type });
    },
    resolveHref(href) {
      const [before, after] = href.split('#');
      if (before) {
        const index = /^\d+$/.test(before) ? Number(before) : NaN;
        if (!(index < sections.length)) return undefined;
        return { index, anchor: doc => (after ? findNumbered(doc, after) : null) ?? 0 };
      }
      if (!ids.has(after)) return undefined;
      return { index: ids.get(after), anchor: doc => doc.getElementById(after) ?? 0 };
    },
    splitTOCHref: href => href ? href.split('#').map(Number) : [],
    getTOCFragment: (doc, id) => findNumbered(doc, id),
    isExternal: uri => /^\w+:/.test(uri),
    destroy() {
      for (const index of [...urls.keys()]) release(index);
    },
  };
}

const findNumbered = (doc, id) => [...doc.querySelectorAll('[data-pellori-id]')]
  .find(element => element.getAttribute('data-pellori-id') === String(id));
