// Comic-book archives (CBZ): a ZIP of page pictures, read as a fixed-layout
// book with one picture page per section.

import { escapeAttribute, sectionPolicy } from './safe-section.js';

const PICTURE_TYPES = new Map([
  ['jpg', 'image/jpeg'], ['jpeg', 'image/jpeg'], ['png', 'image/png'], ['gif', 'image/gif'],
  ['bmp', 'image/bmp'], ['webp', 'image/webp'], ['svg', 'image/svg+xml'], ['jxl', 'image/jxl'],
  ['avif', 'image/avif'],
]);

// A fixed locale keeps the page order, and so every saved position, the same
// on every machine whatever its language.
const pageOrder = new Intl.Collator('en', { numeric: true });

const pictureType = name => PICTURE_TYPES.get(/\.([^./]+)$/.exec(name)?.[1].toLowerCase());

// Resource forks and hidden files that archivers add beside the real pages:
// any part of the path that starts with a dot or is a __MACOSX folder.
const HIDDEN_PART = /(?:^|\/)(?:\.|__MACOSX(?:\/|$))/;

const isDigit = code => code >= 48 && code <= 57;
// Beside a run of plain digits, only plain characters are sure to end the number.
const endsNumber = code => Number.isNaN(code) || (code < 128 && !isDigit(code));

// The value order of the numbers written at text[from, to) and other[at, end).
function compareNumbers(text, from, to, other, at, end) {
  while (from < to - 1 && text.charCodeAt(from) === 48) from++;
  while (at < end - 1 && other.charCodeAt(at) === 48) at++;
  if (to - from !== end - at) return to - from - (end - at);
  for (; from < to; from++, at++) {
    const difference = text.charCodeAt(from) - other.charCodeAt(at);
    if (difference) return difference;
  }
  return 0;
}

/**
 * The collator's order of two paths, without asking it when they first
 * differ in a number of plain digits (page 9, page 10): everything before
 * is the same and weighs the same, and a number weighs its value. Sorting
 * thousands of pages asks the collator only where that does not hold.
 */
export function comparePaths(a, b) {
  let start = 0;
  const length = Math.min(a.length, b.length);
  while (start < length && a.charCodeAt(start) === b.charCodeAt(start)) start++;
  while (start > 0 && isDigit(a.charCodeAt(start - 1))) start--;
  let endA = start;
  while (isDigit(a.charCodeAt(endA))) endA++;
  let endB = start;
  while (isDigit(b.charCodeAt(endB))) endB++;
  if (endA > start && endB > start && (start === 0 || endsNumber(a.charCodeAt(start - 1)))
    && endsNumber(a.charCodeAt(endA)) && endsNumber(b.charCodeAt(endB))) {
    const order = compareNumbers(a, start, endA, b, start, endB);
    if (order) return order;
  }
  return pageOrder.compare(a, b);
}

/** The picture names of an archive's entries, each name once, in archive order. */
function pictureNames(entries) {
  const names = new Set();
  for (const { filename, directory, uncompressedSize } of entries) {
    if (!directory && uncompressedSize > 0 && pictureType(filename) && !HIDDEN_PART.test(filename)) names.add(filename);
  }
  return [...names];
}

// Starts loading the picture at `url` outside any document (where there is one).
function preloadImage(url) {
  if (globalThis.Image) new Image().src = url;
  return url;
}

const firstInOrder = names => names.reduce((first, name) => (comparePaths(name, first) < 0 ? name : first));

const pageDocument = src => '<!DOCTYPE html><html><head><meta charset="utf-8">'
  + `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(sectionPolicy())}">`
  + `</head><body style="margin: 0"><img src="${escapeAttribute(src)}"></body></html>`;

// A page's section record. Its methods are the class's rather than closures
// made for each record: a book may have thousands of pages.
class PageSection {
  #pages;

  constructor(pages, id, size) {
    this.id = id;
    this.size = size;
    this.#pages = pages;
  }

  load() {
    return this.#pages.load(this.id);
  }

  // The same page handed over as text, for a frame to show without fetching
  // a document: one round trip fewer to the process that serves addresses.
  loadMarkup() {
    return this.#pages.loadMarkup(this.id);
  }

  unload() {
    this.#pages.release(this.id);
  }
}

/** A book object over a ZIP loader of page pictures; `file` gives the title. */
export function makeComicBook({ entries, loadBlob, getSize }, file) {
  const names = pictureNames(entries);
  if (!names.length) throw new Error('No supported image files in archive');
  const readPicture = name => loadBlob(name, pictureType(name)).then(picture => URL.createObjectURL(picture));
  // The first page is wanted at once (to show a book from its start, or as
  // its cover), so its reading starts before the pages are put in order,
  // and goes on beside the rest of the opening: the picture gets the address
  // of its first load and starts loading as an image, which leaves it in the
  // engine's image cache for the page's frame to find.
  const first = firstInOrder(names);
  const readAhead = new Map([[first, readPicture(first).then(preloadImage)]]);
  readAhead.get(first).catch(() => {});
  names.sort(comparePaths);
  // The address of a picture for one load of its page.
  const pictureAddress = name => {
    const address = readAhead.get(name) ?? readPicture(name);
    readAhead.delete(name);
    return address;
  };

  // Name → { picture, page? }: the picture's address and, once asked for,
  // the page document's.
  const loaded = new Map();
  let destroyed = false;
  const release = name => {
    const { picture, page } = loaded.get(name) ?? {};
    for (const url of [picture, page]) if (url) URL.revokeObjectURL(url);
    loaded.delete(name);
  };

  const loadPicture = async name => {
    if (!loaded.has(name)) {
      const picture = await pictureAddress(name);
      // The book may have been closed, or a concurrent load of the same page
      // may have finished, meanwhile.
      if (destroyed || loaded.has(name)) URL.revokeObjectURL(picture);
      else loaded.set(name, { picture });
    }
    if (destroyed) throw new Error('The book was closed');
    return loaded.get(name);
  };

  const pages = {
    load: async name => {
      const urls = await loadPicture(name);
      urls.page ??= URL.createObjectURL(new Blob([pageDocument(urls.picture)], { type: 'text/html' }));
      return urls.page;
    },
    loadMarkup: async name => pageDocument((await loadPicture(name)).picture),
    release,
  };

  return {
    metadata: { title: file.name },
    rendition: { layout: 'pre-paginated' },
    sections: names.map(name => new PageSection(pages, name, getSize(name))),
    toc: names.map(name => ({ label: name, href: name })),
    getCover: () => loadBlob(names[0], pictureType(names[0])),
    resolveHref: href => {
      const index = names.indexOf(href);
      return index < 0 ? undefined : { index };
    },
    splitTOCHref: href => [href, null],
    getTOCFragment: doc => doc.documentElement,
    isExternal: () => false,
    destroy: () => {
      destroyed = true;
      for (const address of readAhead.values()) address.then(url => URL.revokeObjectURL(url), () => {});
      readAhead.clear();
      [...loaded.keys()].forEach(release);
    },
  };
}
