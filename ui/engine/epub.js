// The EPUB reader: turns an EPUB 2 or EPUB 3 publication, seen through a
// loader of container entries by path, into a book object (see view.js).
// Opening reads only the container file, the package document, encryption
// information, the navigation document or NCX and display options; sections
// and their resources are read when a section is first displayed.

import { fromElements, parse as parseCFI, toElement, toRange } from './epubcfi.js';
import { decodeMarkup, parseErrorText, parseXML } from './markup.js';
import { isScriptType, makeSectionSafe, passiveType, resourceBlob, serializeSection } from './safe-section.js';

const NS = {
  CONTAINER: 'urn:oasis:names:tc:opendocument:xmlns:container',
  OPF: 'http://www.idpf.org/2007/opf',
  DC: 'http://purl.org/dc/elements/1.1/',
  XHTML: 'http://www.w3.org/1999/xhtml',
  EPUB: 'http://www.idpf.org/2007/ops',
  NCX: 'http://www.daisy.org/z3986/2005/ncx/',
  ENC: 'http://www.w3.org/2001/04/xmlenc#',
  XLINK: 'http://www.w3.org/1999/xlink',
  XML: 'http://www.w3.org/XML/1998/namespace',
};

const MIME = {
  XHTML: 'application/xhtml+xml',
  HTML: 'text/html',
  SVG: 'image/svg+xml',
  CSS: 'text/css',
  NCX: 'application/x-dtbncx+xml',
};

const REWRITTEN_TYPES = new Set([MIME.XHTML, MIME.HTML, MIME.SVG, MIME.CSS]);
const DOCUMENT_TYPES = new Set([MIME.XHTML, MIME.HTML, MIME.SVG]);

// The largest entry the reader reads; a damaged or hostile size is refused
// before anything is inflated.
const MAX_ENTRY_SIZE = 256 * 2 ** 20;

// The address that a reference to something unusable becomes.
const NOWHERE = 'data:,';

// ---------------------------------------------------------------------------
// Paths

// A base whose origin can never be fetched, to resolve paths as URLs.
const BASE = 'https://pellori.invalid/';

const encodePath = path => path.split('/').map(encodeURIComponent).join('/');

// Percent-decoding that leaves reserved characters encoded and a stray "%" alone.
const decodePath = path => !path.includes('%') ? path : path.replace(/(?:%[0-9a-f]{2})+/gi, run => {
  try {
    return decodeURI(run);
  } catch {
    return run;
  }
});

const PLAIN_PATH = /^[\w~-][\w.~/-]*$/;
const DOT_SEGMENT = /(?:^|\/)\.\.?(?:\/|$)|\/\//;

const hasScheme = href => /^[a-z][a-z0-9+.-]*:/i.test(href);

/**
 * A reference resolved against the container path of the document it occurs
 * in, as a decoded container path with its fragment. Absolute references
 * stay themselves; queries are dropped; what cannot be resolved stays as is.
 */
export function resolvePath(href, relativeTo = '') {
  // Most references are plain relative paths, which resolve by joining.
  if (PLAIN_PATH.test(href) && !DOT_SEGMENT.test(href)) return relativeTo.slice(0, relativeTo.lastIndexOf('/') + 1) + href;
  try {
    const url = hasScheme(href) ? new URL(href) : new URL(href, baseOf(relativeTo));
    if (url.search) url.search = '';
    if (hasScheme(href)) return url.href;
    return url.href.startsWith(BASE) ? decodePath(url.href.slice(BASE.length)) : href;
  } catch {
    return href;
  }
}

// Paths are mostly resolved in runs against one document: keep its base.
let lastBase = { path: undefined, url: undefined };
function baseOf(path) {
  if (lastBase.path !== path) lastBase = { path, url: new URL(BASE + encodePath(path)) };
  return lastBase.url;
}

const splitHref = href => {
  const hash = href.indexOf('#');
  return hash < 0 ? [href, undefined] : [href.slice(0, hash), href.slice(hash + 1)];
};

// ---------------------------------------------------------------------------
// Reading documents

// Strip and collapse ASCII whitespace.
const textOf = node => (node?.textContent ?? '').replace(/[\t\n\f\r ]+/g, ' ').replace(/^ | $/g, '');

const splitWords = value => value?.trim() ? value.trim().split(/[\t\n\f\r ]+/) : [];

// Element lookups that use a namespace only when the document declares it,
// and match by local name otherwise.
// (A namespace that no element uses is taken as undeclared.)
function makeFinder(doc) {
  const used = new Map();
  const isUsed = ns => {
    if (!used.has(ns)) used.set(ns, doc.getElementsByTagNameNS(ns, '*').length > 0);
    return used.get(ns);
  };
  const matches = (element, ns, name) => element.localName === name && (element.namespaceURI === ns || !isUsed(ns));
  const children = (parent, ns, name) => {
    const found = [];
    for (let child = parent?.firstElementChild; child; child = child.nextElementSibling) {
      if (matches(child, ns, name)) found.push(child);
    }
    return found;
  };
  const child = (parent, ns, name) => {
    for (let element = parent?.firstElementChild; element; element = element.nextElementSibling) {
      if (matches(element, ns, name)) return element;
    }
    return undefined;
  };
  return {
    children,
    child,
    all: (ns, name, within = doc) => [...within.getElementsByTagNameNS(isUsed(ns) ? ns : '*', name)],
  };
}

const elementById = (doc, id) => id ? doc.getElementById(id) ?? undefined : undefined;

const elementByIdOrName = (doc, id) => elementById(doc, id)
  ?? [...doc.getElementsByTagName('*')].find(element => element.getAttribute('name') === id);

// ---------------------------------------------------------------------------
// Metadata

const PREFIXES = {
  a11y: 'http://www.idpf.org/epub/vocab/package/a11y/#',
  dcterms: 'http://purl.org/dc/terms/',
  marc: 'http://id.loc.gov/vocabulary/',
  media: 'http://www.idpf.org/epub/vocab/overlays/#',
  onix: 'http://www.editeur.org/ONIX/book/codelists/current.html#',
  rendition: 'http://www.idpf.org/vocab/rendition/#',
  schema: 'http://schema.org/',
  xsd: 'http://www.w3.org/2001/XMLSchema#',
  msv: 'http://www.idpf.org/epub/vocab/structure/magazine/#',
  prism: 'http://www.prismstandard.org/specifications/3.0/PRISM_CV_Spec_3.0.htm#',
};

const MARC_RELATORS = `${PREFIXES.marc}relators`;

const RELATORS = {
  aut: 'author',
  trl: 'translator',
  pbl: 'publisher',
  edt: 'editor',
  ill: 'illustrator',
  art: 'artist',
  clr: 'colorist',
  nrt: 'narrator',
};

function readPrefixes(packageElement) {
  const prefixes = { ...PREFIXES };
  const declared = packageElement.getAttributeNS(NS.EPUB, 'prefix') ?? packageElement.getAttribute('prefix') ?? '';
  for (const [, prefix, uri] of declared.matchAll(/(\S+):\s+(\S+)/g)) prefixes[prefix] = uri;
  return prefixes;
}

// Keys come from the book, so the groups have no prototype to collide with.
function groupBy(list, key) {
  const groups = Object.create(null);
  for (const item of list) (groups[key(item)] ??= []).push(item);
  return groups;
}

// Turns the metadata element's children into entries with their refinements.
function readEntries(metadata, find) {
  const prefixes = readPrefixes(metadata.ownerDocument.documentElement);
  const expand = value => {
    const colon = value?.indexOf(':') ?? -1;
    return colon > 0 && Object.hasOwn(prefixes, value.slice(0, colon)) ? prefixes[value.slice(0, colon)] + value.slice(colon + 1) : value;
  };
  const dublinCore = [...metadata.children].filter(element => element.namespaceURI === NS.DC);
  // EPUB 3 properties; the meta elements of EPUB 2 have a name instead.
  const properties = find.children(metadata, NS.OPF, 'meta').filter(element => !element.hasAttribute('name'));

  const makeEntry = element => {
    const opf = {};
    for (const attribute of element.attributes) {
      if (attribute.namespaceURI === NS.OPF) opf[attribute.localName] = attribute.value;
    }
    const id = element.getAttribute('id');
    return {
      element,
      property: expand(element.getAttribute('property') ?? undefined),
      scheme: expand(element.getAttribute('scheme') ?? undefined),
      lang: element.getAttributeNS(NS.XML, 'lang') || undefined,
      value: textOf(element),
      refines: groupBy(id ? refinementsOf(id) : [], entry => entry.property),
      opf,
    };
  };
  const refinementsOf = id => properties.filter(element => element.getAttribute('refines') === `#${id}`).map(makeEntry);
  const topLevel = groupBy(properties.filter(element => !element.hasAttribute('refines')).map(makeEntry), entry => entry.property);
  const dc = groupBy(dublinCore.map(makeEntry), entry => entry.element.localName);
  return { dc, topLevel };
}

function languageMap(entry, baseLang) {
  const alternates = entry.refines['alternate-script'] ?? [];
  const altRep = entry.opf['alt-rep'];
  if (!alternates.length && !altRep && (!entry.lang || entry.lang === baseLang)) return entry.value;
  const map = { [entry.lang ?? baseLang]: entry.value };
  const add = (lang, value) => {
    if (!Object.hasOwn(map, lang)) map[lang] = value;
  };
  if (altRep) add(entry.opf['alt-rep-lang'] ?? 'und', altRep);
  for (const alternate of alternates) add(alternate.lang ?? 'und', alternate.value);
  return map;
}

function contributor(entry, baseLang) {
  const fileAs = entry.refines['file-as']?.[0];
  const roles = entry.refines.role;
  return {
    name: languageMap(entry, baseLang),
    sortAs: fileAs ? languageMap(fileAs, baseLang) : entry.opf['file-as'],
    role: roles ? roles.filter(role => role.scheme === MARC_RELATORS).map(role => role.value) : entry.opf.role,
  };
}

// Drops what says nothing: absent fields, empty list entries, empty lists and
// records; a list of one becomes its entry, a record of only a name the name.
function tidy(value) {
  if (Array.isArray(value)) {
    const list = value.map(tidy).filter(entry => entry != null && entry !== '');
    return list.length > 1 ? list : list[0];
  }
  if (value && typeof value === 'object') {
    const record = {};
    for (const [key, field] of Object.entries(value)) {
      const tidied = tidy(field);
      if (tidied != null) record[key] = tidied;
    }
    const keys = Object.keys(record);
    if (!keys.length) return undefined;
    return keys.length === 1 && keys[0] === 'name' ? record.name : record;
  }
  return value;
}

function readMetadata(packageDoc, find) {
  const packageElement = packageDoc.documentElement;
  const metadataElement = find.child(packageElement, NS.OPF, 'metadata');
  const baseLang = metadataElement.getAttributeNS(NS.XML, 'lang') || packageElement.getAttributeNS(NS.XML, 'lang') || 'und';
  const { dc, topLevel } = readEntries(metadataElement, find);
  const metadata = {};

  const titles = dc.title ?? [];
  const title = titles.find(entry => entry.refines['title-type']?.[0]?.value === 'main') ?? titles[0];
  if (title) metadata.title = languageMap(title, baseLang);

  metadata.publisher = (dc.publisher ?? []).map(entry => contributor(entry, baseLang));
  const people = [...(dc.creator ?? []).map(entry => [entry, 'author']), ...(dc.contributor ?? []).map(entry => [entry, 'contributor'])];
  for (const [entry, fallback] of people) {
    const person = contributor(entry, baseLang);
    const codes = [person.role ?? []].flat();
    const fields = new Set(codes.length ? codes.map(code => Object.hasOwn(RELATORS, code) ? RELATORS[code] : fallback) : [fallback]);
    for (const field of fields) (metadata[field] ??= []).push(person);
  }
  metadata.language = (dc.language ?? []).map(entry => entry.value);
  return { metadata: tidy(metadata) ?? {}, topLevel, dc };
}

function readRendition(topLevel) {
  const rendition = {};
  for (const [property, entries] of Object.entries(topLevel)) {
    if (!property?.startsWith(PREFIXES.rendition)) continue;
    const name = property.slice(PREFIXES.rendition.length).toLowerCase().replace(/[-:](.)/g, (_, letter) => letter.toUpperCase());
    rendition[name] = entries[0].value;
  }
  return rendition;
}

// ---------------------------------------------------------------------------
// Package summary

const PAGE_SPREADS = {
  'page-spread-left': 'left',
  'rendition:page-spread-left': 'left',
  'page-spread-right': 'right',
  'rendition:page-spread-right': 'right',
  'rendition:page-spread-center': 'center',
};

/** Where a page goes in a two-page spread, from spine item properties: the first that says decides. */
export function pageSpread(properties) {
  for (const property of properties ?? []) {
    if (Object.hasOwn(PAGE_SPREADS, property)) return PAGE_SPREADS[property];
  }
  return undefined;
}

class Resources {
  constructor(packageDoc, packagePath, find) {
    const root = packageDoc.documentElement;
    const manifest = find.child(root, NS.OPF, 'manifest');
    const spine = find.child(root, NS.OPF, 'spine');
    if (!find.child(root, NS.OPF, 'metadata')) throw new Error('Package document has no metadata');
    if (!manifest) throw new Error('Package document has no manifest');
    if (!spine) throw new Error('Package document has no spine');
    const itemrefs = find.children(spine, NS.OPF, 'itemref');
    if (!itemrefs.length) throw new Error('Package document has an empty spine');

    this.manifest = find.children(manifest, NS.OPF, 'item').map(element => ({
      href: resolvePath(element.getAttribute('href') ?? '', packagePath),
      id: element.getAttribute('id'),
      mediaType: element.getAttribute('media-type') ?? '',
      properties: element.hasAttribute('properties') ? splitWords(element.getAttribute('properties')) : undefined,
    }));
    this.byId = new Map();
    this.byHref = new Map();
    for (const item of this.manifest) {
      if (!this.byId.has(item.id)) this.byId.set(item.id, item);
      if (!this.byHref.has(item.href)) this.byHref.set(item.href, item);
    }
    const cfis = fromElements(itemrefs);
    this.spine = itemrefs.map((element, i) => ({
      element,
      idref: element.getAttribute('idref'),
      id: element.getAttribute('id') ?? undefined,
      linear: element.getAttribute('linear') ?? undefined,
      properties: splitWords(element.getAttribute('properties')),
      cfi: cfis[i],
    }));
    this.pageProgressionDirection = spine.getAttribute('page-progression-direction') ?? undefined;
    this.navPath = this.manifest.find(item => item.properties?.includes('nav'))?.href;
    this.ncxPath = (this.byId.get(spine.getAttribute('toc')) ?? this.manifest.find(item => item.mediaType === MIME.NCX))?.href;

    const guide = find.child(root, NS.OPF, 'guide');
    if (guide) {
      this.guide = find.children(guide, NS.OPF, 'reference').map(element => ({
        label: element.getAttribute('title') ?? '',
        type: splitWords(element.getAttribute('type')),
        href: resolvePath(element.getAttribute('href') ?? '', packagePath),
      }));
    }

    const coverMeta = find.all(NS.OPF, 'meta').find(element => element.getAttribute('name') === 'cover')?.getAttribute('content');
    const coverReference = this.guide?.find(reference => reference.type.includes('cover'));
    this.cover = this.manifest.find(item => item.properties?.includes('cover-image'))
      ?? this.byId.get(coverMeta)
      // Older tools write the cover picture's path here instead of its id.
      ?? (coverMeta ? this.byHref.get(resolvePath(coverMeta, packagePath)) : undefined)
      ?? (coverReference ? this.byHref.get(splitHref(coverReference.href)[0]) : undefined);
  }

  getItemByHref(path) {
    return this.byHref.get(path);
  }
}

// ---------------------------------------------------------------------------
// Navigation

function readNav(doc, navPath) {
  const find = makeFinder(doc);
  const typesOf = element => element.hasAttributeNS(NS.EPUB, 'type')
    ? splitWords(element.getAttributeNS(NS.EPUB, 'type'))
    : undefined;
  const readList = (ol, withTypes) => find.children(ol, NS.XHTML, 'li').map(li => {
    const link = find.child(li, NS.XHTML, 'a') ?? find.child(li, NS.XHTML, 'span');
    const href = link?.getAttribute('href');
    const sublist = find.child(li, NS.XHTML, 'ol');
    const item = {
      label: textOf(link) || link?.getAttribute('title') || '',
      href: href != null ? resolvePath(href, navPath) : undefined,
      subitems: sublist ? readList(sublist, false) : null,
    };
    if (withTypes && link) item.type = typesOf(link);
    return item;
  });
  const navigation = {};
  for (const nav of find.all(NS.XHTML, 'nav')) {
    const types = typesOf(nav) ?? [];
    const ol = find.child(nav, NS.XHTML, 'ol');
    for (const [type, field] of [['toc', 'toc'], ['page-list', 'pageList'], ['landmarks', 'landmarks']]) {
      if (types.includes(type) && !navigation[field]) navigation[field] = ol ? readList(ol, field === 'landmarks') : [];
    }
  }
  return navigation;
}

function readNCX(doc, ncxPath) {
  const find = makeFinder(doc);
  const root = doc.documentElement;
  const target = element => {
    const content = find.child(element, NS.NCX, 'content');
    if (!content) throw new Error(`NCX entry without content in ${ncxPath}`);
    return {
      label: textOf(find.child(element, NS.NCX, 'navLabel')),
      href: resolvePath(content.getAttribute('src') ?? '', ncxPath),
    };
  };
  const readPoints = parent => find.children(parent, NS.NCX, 'navPoint').map(point => {
    const points = find.children(point, NS.NCX, 'navPoint');
    return { ...target(point), subitems: points.length ? readPoints(point) : null };
  });
  const navMap = find.child(root, NS.NCX, 'navMap');
  const pageList = find.child(root, NS.NCX, 'pageList');
  return {
    toc: navMap ? readPoints(navMap) : undefined,
    pageList: pageList ? find.children(pageList, NS.NCX, 'pageTarget').map(target) : undefined,
  };
}

// ---------------------------------------------------------------------------
// Font de-obfuscation

const IDPF_ALGORITHM = 'http://www.idpf.org/2008/embedding';
const ADOBE_ALGORITHM = 'http://ns.adobe.com/pdf/enc#RC';
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

const OBFUSCATIONS = new Map([
  [IDPF_ALGORITHM, {
    length: 1040,
    async key(identifiers) {
      const text = identifiers.unique.replace(/[ \t\r\n]/g, '');
      return new Uint8Array(await crypto.subtle.digest('SHA-1', new TextEncoder().encode(text)));
    },
  }],
  [ADOBE_ALGORITHM, {
    length: 1024,
    async key(identifiers) {
      const uuid = identifiers.all.map(text => text.split(':').pop().match(UUID)?.[0]).find(Boolean);
      const hex = uuid?.replace(/-/g, '') ?? '';
      return Uint8Array.from({ length: 16 }, (_, i) => parseInt(hex.slice(i * 2, i * 2 + 2), 16) || 0);
    },
  }],
]);

class Encryption {
  #entries = new Map(); // path → algorithm
  #keys = new Map(); // algorithm → Promise of key
  #identifiers;

  constructor(doc, identifiers) {
    this.#identifiers = identifiers;
    if (!doc) return;
    const find = makeFinder(doc);
    for (const data of find.all(NS.ENC, 'EncryptedData')) {
      const algorithm = find.all(NS.ENC, 'EncryptionMethod', data)[0]?.getAttribute('Algorithm');
      const uri = find.all(NS.ENC, 'CipherReference', data)[0]?.getAttribute('URI');
      if (uri == null) continue;
      if (!OBFUSCATIONS.has(algorithm)) console.warn('Unknown encryption algorithm', algorithm, uri);
      this.#entries.set(decodePath(uri), algorithm);
    }
  }

  /** The paths listed under an algorithm that cannot be undone. */
  unknownPaths() {
    return [...this.#entries].filter(([, algorithm]) => !OBFUSCATIONS.has(algorithm)).map(([path]) => path);
  }

  async #key(algorithm) {
    if (!this.#keys.has(algorithm)) this.#keys.set(algorithm, OBFUSCATIONS.get(algorithm).key(this.#identifiers));
    return this.#keys.get(algorithm);
  }

  /** The bytes of a path as they were before obfuscation; other bytes unchanged. */
  async decode(path, blob) {
    const obfuscation = OBFUSCATIONS.get(this.#entries.get(path));
    if (!obfuscation || !blob) return blob;
    if (!globalThis.crypto?.subtle && obfuscation === OBFUSCATIONS.get(IDPF_ALGORITHM)) {
      console.warn('Cannot restore an obfuscated font without a SHA-1 digest', path);
      return blob;
    }
    const key = await this.#key(this.#entries.get(path));
    const head = new Uint8Array(await blob.slice(0, obfuscation.length).arrayBuffer());
    for (let i = 0; i < head.length; i++) head[i] ^= key[i % key.length];
    return new Blob([head, blob.slice(obfuscation.length)], { type: blob.type });
  }
}

// ---------------------------------------------------------------------------
// Loading items

const replaceInSequence = async (text, pattern, replacer) => {
  const parts = [];
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    parts.push(text.slice(last, match.index), await replacer(...match));
    last = match.index + match[0].length;
  }
  parts.push(text.slice(last));
  return parts.join('');
};

const PI_HREF = /(?:^|\s*)(href\s*=\s*['"])([^'"]*)(['"])/i;
const SRCSET_ENTRY = /(\s*)(.+?)\s*((?:\s[\d.]+[wx])+\s*(?:,|$)|,\s+|$)/g;
const CSS_URL = /url\(\s*["']?([^'"\n]*?)\s*["']?\s*\)/gi;
const CSS_IMPORT = /@import\s*["']([^"'\n]*?)["']/gi;

class Loader {
  eventTarget = new EventTarget();
  #cache = new Map(); // path → URL
  #counts = new Map(); // path → number of users
  #children = new Map(); // path → paths it has referenced
  #owned = new Map(); // path → URLs of uncached copies it referenced
  #urls = new Set(); // every URL not yet released

  constructor({ resources, readText, readBlob }) {
    this.resources = resources;
    this.readText = readText;
    this.readBlob = readBlob;
  }

  /** The URL of an item, loading it and what it references when needed. */
  async loadItem(item, parents = []) {
    if (!item || isScriptType(item.mediaType)) return undefined;
    const { href } = item;
    const parent = parents[parents.length - 1];
    if (this.#cache.has(href)) {
      const siblings = parent !== undefined ? this.#childrenOf(parent) : undefined;
      if (!siblings?.includes(href)) {
        this.#counts.set(href, this.#counts.get(href) + 1);
        siblings?.push(href);
      }
      return this.#cache.get(href);
    }
    if (parents.includes(href)) return this.#loadCircular(item, parent);
    if (REWRITTEN_TYPES.has(item.mediaType)) return this.#loadRewritten(item, parents);
    const type = passiveType(item.mediaType);
    const blob = await this.readBlob(href, type);
    return blob ? this.#cacheURL(item, blob, parent, type) : undefined;
  }

  // A style sheet that imports itself, directly or not, gets a copy that is
  // not rewritten again; a document that does leads nowhere, since its
  // unrewritten form could carry scripts.
  async #loadCircular(item, parent) {
    if (item.mediaType !== MIME.CSS) return NOWHERE;
    const text = await this.readText(item.href);
    if (!text) return undefined;
    const url = await this.#makeURL(item, text);
    this.#ownedBy(parent).push(url);
    return url;
  }

  async #loadRewritten(item, parents) {
    const text = await this.readText(item.href);
    if (!text) return undefined;
    const chain = [...parents, item.href];
    if (item.mediaType === MIME.CSS) {
      return this.#cacheURL(item, await this.#rewriteCSS(text, item.href, chain), parents[parents.length - 1]);
    }
    const doc = parseSection(text, item);
    makeSectionSafe(doc);
    await this.#rewriteDocument(doc, item, chain);
    return this.#cacheURL(item, serializeSection(doc, item.mediaType), parents[parents.length - 1]);
  }

  // The address that a reference in the document at `base` becomes.
  async #address(reference, base, parents) {
    if (/^\w+:/.test(reference)) return reference;
    const item = this.resources.getItemByHref(resolvePath(reference, base));
    if (!item) return reference;
    return (await this.loadItem(item, parents)) ?? NOWHERE;
  }

  async #rewriteCSS(css, base, parents) {
    const withURLs = await replaceInSequence(css, CSS_URL, async (_, url) => `url("${await this.#address(url, base, parents)}")`);
    return replaceInSequence(withURLs, CSS_IMPORT, async (_, url) => `@import "${await this.#address(url, base, parents)}"`);
  }

  async #rewriteDocument(doc, item, parents) {
    const base = item.href;
    const address = reference => this.#address(reference, base, parents);
    if (item.mediaType !== MIME.HTML) {
      for (const node of [...doc.childNodes]) {
        if (node === doc.documentElement) break;
        const match = node.nodeType === 7 ? node.data.match(PI_HREF) : null;
        if (match) {
          const at = match.index + match[0].length - match[3].length - match[2].length;
          node.data = node.data.slice(0, at) + await address(match[2]) + node.data.slice(at + match[2].length);
        }
      }
    }
    const elements = [...doc.getElementsByTagName('*')];
    const rewrite = async (test, name, ns = null) => {
      for (const element of elements) {
        if (!test(element) || !element.hasAttributeNS(ns, name)) continue;
        element.setAttributeNS(ns, ns ? `xlink:${name}` : name, await address(element.getAttributeNS(ns, name)));
      }
    };
    const named = name => element => element.localName.toLowerCase() === name;
    await rewrite(named('link'), 'href');
    await rewrite(() => true, 'src');
    await rewrite(() => true, 'poster');
    await rewrite(named('object'), 'data');
    // Links are followed by the book view, never by the frame.
    await rewrite(element => !element.hasAttribute('href') && !named('a')(element), 'href', NS.XLINK);
    for (const element of elements) {
      if (!element.hasAttribute('srcset')) continue;
      const srcset = await replaceInSequence(element.getAttribute('srcset'), SRCSET_ENTRY,
        async (_, space, url, descriptor) => `${space}${await address(url)}${descriptor}`);
      element.setAttribute('srcset', srcset);
    }
    for (const style of elements.filter(named('style'))) {
      style.textContent = await this.#rewriteCSS(style.textContent, base, parents);
    }
    for (const element of elements) {
      if (element.hasAttribute('style')) element.setAttribute('style', await this.#rewriteCSS(element.getAttribute('style'), base, parents));
    }
  }

  // Offers the content to listeners of `data`, then makes a URL of what they leave.
  async #makeURL(item, data, type = item.mediaType) {
    const detail = { data, type };
    Object.defineProperty(detail, 'name', { value: item.href, enumerable: true });
    this.eventTarget.dispatchEvent(new CustomEvent('data', { detail }));
    const url = URL.createObjectURL(resourceBlob(await detail.data, await detail.type));
    this.#urls.add(url);
    return url;
  }

  async #cacheURL(item, data, parent, type) {
    const url = await this.#makeURL(item, data, type);
    this.#cache.set(item.href, url);
    this.#counts.set(item.href, 1);
    if (parent !== undefined) this.#childrenOf(parent).push(item.href);
    return url;
  }

  #childrenOf(path) {
    if (!this.#children.has(path)) this.#children.set(path, []);
    return this.#children.get(path);
  }

  #ownedBy(path) {
    if (!this.#owned.has(path)) this.#owned.set(path, []);
    return this.#owned.get(path);
  }

  #revoke(url) {
    URL.revokeObjectURL(url);
    this.#urls.delete(url);
  }

  /** One user fewer; an item nobody uses is released with what it referenced. */
  unloadItem(item) {
    const { href } = item;
    if (!this.#cache.has(href)) return;
    const count = this.#counts.get(href) - 1;
    if (count > 0) {
      this.#counts.set(href, count);
      return;
    }
    this.#revoke(this.#cache.get(href));
    this.#cache.delete(href);
    this.#counts.delete(href);
    for (const url of this.#owned.get(href) ?? []) this.#revoke(url);
    this.#owned.delete(href);
    const children = this.#children.get(href) ?? [];
    this.#children.delete(href);
    for (const child of children.reverse()) this.unloadItem(this.resources.getItemByHref(child));
  }

  destroy() {
    for (const url of this.#urls) URL.revokeObjectURL(url);
    this.#urls.clear();
    this.#cache.clear();
    this.#counts.clear();
    this.#children.clear();
    this.#owned.clear();
  }
}

// Parses an item's text with its media type. XHTML that is not well-formed
// is read as HTML from then on.
function parseSection(text, item) {
  if (item.mediaType === MIME.XHTML) {
    const doc = new DOMParser().parseFromString(text, MIME.XHTML);
    const error = parseErrorText(doc);
    if (error === undefined && doc.documentElement?.namespaceURI) return doc;
    console.warn(`${item.href}: ${error ?? 'Invalid XHTML'}`);
    item.mediaType = MIME.HTML;
  }
  return new DOMParser().parseFromString(text, DOCUMENT_TYPES.has(item.mediaType) ? item.mediaType : MIME.HTML);
}

// ---------------------------------------------------------------------------
// Covers

const IMAGE_SIGNATURES = [
  ['image/jpeg', [0xff, 0xd8, 0xff]],
  ['image/png', [0x89, 0x50, 0x4e, 0x47]],
  ['image/gif', [0x47, 0x49, 0x46, 0x38]],
  ['image/webp', [0x52, 0x49, 0x46, 0x46, -1, -1, -1, -1, 0x57, 0x45, 0x42, 0x50]],
  ['image/bmp', [0x42, 0x4d]],
];

async function pictureType(blob, mediaType) {
  if (/^image\//i.test(mediaType)) return mediaType;
  const head = new Uint8Array(await blob.slice(0, 12).arrayBuffer());
  return IMAGE_SIGNATURES.find(([, signature]) => signature.every((byte, i) => byte < 0 || head[i] === byte))?.[0];
}

// ---------------------------------------------------------------------------
// The book

const CONTAINER_PATH = 'META-INF/container.xml';
const ENCRYPTION_PATH = 'META-INF/encryption.xml';
const DISPLAY_OPTIONS_PATHS = ['META-INF/com.apple.ibooks.display-options.xml', 'META-INF/com.kobobooks.display-options.xml'];

export class EPUB {
  #loader;
  #resources;
  #packageDoc;

  #zip;

  constructor(loader) {
    this.#zip = loader;
  }

  async #readText(path) {
    this.#checkSize(path);
    const bytes = await this.#zip.loadBytes(path);
    return bytes ? decodeMarkup(bytes) : undefined;
  }

  async #readBlob(path, type) {
    this.#checkSize(path);
    return this.#zip.loadBlob(path, type);
  }

  #checkSize(path) {
    const size = this.#zip.getSize(path);
    if (size > MAX_ENTRY_SIZE) throw new Error(`${path} is too large to read (${size} bytes)`);
  }

  async #readXML(path) {
    const text = await this.#readText(path);
    return text ? parseXML(text, path) : undefined;
  }

  // Optional files: a damaged one is warned about and read as absent.
  async #readOptionalXML(path) {
    try {
      return await this.#readXML(path);
    } catch (error) {
      console.warn(error);
      return undefined;
    }
  }

  async init() {
    const container = await this.#readXML(CONTAINER_PATH);
    if (!container) throw new Error('Failed to load container file');
    const containerFind = makeFinder(container);
    const rootfile = containerFind.all(NS.CONTAINER, 'rootfile')
      .find(element => element.getAttribute('media-type') === 'application/oebps-package+xml');
    if (!rootfile) throw new Error('No package document defined in container');
    const packagePath = decodePath(rootfile.getAttribute('full-path') ?? '');
    const packageDoc = await this.#readXML(packagePath);
    if (!packageDoc) throw new Error('Failed to load package document');
    this.#packageDoc = packageDoc;
    const find = makeFinder(packageDoc);

    const resources = new Resources(packageDoc, packagePath, find);
    this.#resources = resources;
    const { metadata, topLevel, dc } = readMetadata(packageDoc, find);
    const identifiers = {
      unique: textOf(elementById(packageDoc, packageDoc.documentElement.getAttribute('unique-identifier')) ?? dc.identifier?.[0]?.element),
      all: (dc.identifier ?? []).map(entry => entry.value),
    };
    const encryption = new Encryption(await this.#readOptionalXML(ENCRYPTION_PATH), identifiers);
    const protectedPath = encryption.unknownPaths().find(path => {
      const item = resources.getItemByHref(path);
      return path === resources.navPath || path === resources.ncxPath
        || (item && resources.spine.some(ref => ref.idref === item.id));
    });
    if (protectedPath) throw new Error(`The book is protected by DRM: ${protectedPath} is encrypted`);

    this.#loader = new Loader({
      resources,
      readText: path => this.#readText(path),
      readBlob: async (path, type) => encryption.decode(path, await this.#readBlob(path, type)),
    });
    this.transformTarget = this.#loader.eventTarget;

    this.sections = [];
    this.#sectionOfItemref = new Map();
    for (const spineItem of resources.spine) {
      const item = resources.byId.get(spineItem.idref);
      if (!item) {
        console.warn(`Could not find item with ID "${spineItem.idref}" in manifest`);
        continue;
      }
      this.#sectionOfItemref.set(spineItem.element, this.sections.length);
      this.sections.push(this.#makeSection(item, spineItem));
    }
    if (!this.sections.length) throw new Error('No spine item is in the manifest');

    await this.#readNavigation();
    this.metadata = metadata;
    this.rendition = readRendition(topLevel);
    this.dir = resources.pageProgressionDirection;
    await this.#readDisplayOptions();
    return this;
  }

  #sectionOfItemref;

  #makeSection(item, spineItem) {
    return {
      id: item.href,
      load: () => this.#loader.loadItem(item),
      unload: () => this.#loader.unloadItem(item),
      createDocument: async () => parseSection(await this.#readText(item.href) ?? '', item),
      size: this.#zip.getSize(item.href),
      cfi: spineItem.cfi,
      linear: spineItem.linear,
      pageSpread: pageSpread(spineItem.properties),
      resolveHref: href => resolvePath(href, item.href),
    };
  }

  async #readNavigation() {
    const resources = this.#resources;
    if (resources.navPath) {
      try {
        const doc = await this.#readXML(resources.navPath);
        if (doc) Object.assign(this, readNav(doc, resources.navPath));
      } catch (error) {
        console.warn(error);
      }
    }
    if (!this.toc && resources.ncxPath) {
      try {
        const doc = await this.#readXML(resources.ncxPath);
        if (doc) {
          const ncx = readNCX(doc, resources.ncxPath);
          this.toc = ncx.toc;
          this.pageList = ncx.pageList;
        }
      } catch (error) {
        console.warn(error);
      }
    }
    if (!this.landmarks && resources.guide) this.landmarks = resources.guide;
  }

  async #readDisplayOptions() {
    let doc;
    for (const path of DISPLAY_OPTIONS_PATHS) {
      if (!this.#zip.getSize(path)) continue;
      doc = await this.#readOptionalXML(path);
      break;
    }
    if (!doc) return;
    const options = [...doc.getElementsByTagName('option')];
    const option = name => textOf(options.find(element => element.getAttribute('name') === name));
    if (option('fixed-layout') === 'true' && !this.rendition.layout) this.rendition.layout = 'pre-paginated';
    if (option('open-to-spread') === 'false') {
      const first = this.sections.find(section => section.linear !== 'no');
      if (first && !first.pageSpread) first.pageSpread = this.dir === 'rtl' ? 'left' : 'right';
    }
  }

  resolveHref(href) {
    const [path, fragment] = splitHref(href);
    const item = this.#resources.getItemByHref(path);
    if (!item) return undefined;
    const index = this.sections.findIndex(section => section.id === item.href);
    const anchor = fragment ? doc => elementByIdOrName(doc, fragment) : 0;
    return { index, anchor };
  }

  resolveCFI(cfi) {
    const parsed = parseCFI(cfi);
    const path = parsed.parent ?? parsed;
    const [packagePart] = path;
    if (!packagePart?.length) return undefined;
    let itemref = toElement(this.#packageDoc, packagePart);
    if (itemref?.localName !== 'itemref') {
      const withoutId = [...packagePart.slice(0, -1), { ...packagePart[packagePart.length - 1], id: undefined }];
      itemref = toElement(this.#packageDoc, withoutId);
    }
    const index = this.#sectionOfItemref.get(itemref);
    if (index === undefined) return undefined;
    const rest = parsed.parent ? { ...parsed, parent: parsed.parent.slice(1) } : parsed.slice(1);
    return { index, anchor: parsed.parent || rest.length ? doc => toRange(doc, rest) : 0 };
  }

  splitTOCHref(href) {
    return href ? splitHref(href) : undefined;
  }

  getTOCFragment(doc, id) {
    return elementByIdOrName(doc, id);
  }

  isExternal(href) {
    return /^(?:https?|mailto|tel):/i.test(href);
  }

  /** The cover picture; a cover page gives its first picture. */
  async getCover() {
    const item = this.#resources?.cover;
    if (!item) return undefined;
    const picture = DOCUMENT_TYPES.has(item.mediaType) ? await this.#firstPictureOf(item) : item;
    if (!picture) return undefined;
    const blob = await this.#readBlob(picture.href);
    if (!blob) return undefined;
    const type = await pictureType(blob, picture.mediaType);
    return type ? new Blob([blob], { type }) : undefined;
  }

  async #firstPictureOf(page) {
    const text = await this.#readText(page.href);
    if (!text) return undefined;
    const doc = parseSection(text, page);
    for (const element of doc.getElementsByTagName('*')) {
      const name = element.localName.toLowerCase();
      const src = name === 'img' ? element.getAttribute('src')
        : name === 'image' ? element.getAttribute('href') ?? element.getAttributeNS(NS.XLINK, 'href')
          : null;
      if (src) return this.#resources.getItemByHref(resolvePath(src, page.href));
    }
    return undefined;
  }

  destroy() {
    this.#loader?.destroy();
  }
}
