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
// Section record: { id, load() → URL (may be async), loadMarkup()? (a fixed
//   page's document as text, shown in its place), unload()?,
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
import { MOBI } from './mobi.js';
import { makeComicBook } from './comic-book.js';
import { makeFB2 } from './fb2.js';
import { WHOLE_READ_SIZE, makeZipLoader, readArchiveEnd, unzlib } from './zip.js';
import { fake, fromRange, isCFI, joinIndir, parse, toRange } from './epubcfi.js';
import { SectionProgress, TOCProgress } from './progress.js';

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

// The book inside a zipped FictionBook: its first .fb2 entry, else its first file.
async function fictionBookEntry(loader) {
  const files = loader.entries.filter(entry => !entry.directory);
  const entry = files.find(({ filename }) => filename.toLowerCase().endsWith('.fb2')) ?? files[0];
  if (!entry) throw new Error('Zipped FictionBook archive is empty');
  return loader.loadBlob(entry.filename);
}

/** Opens a file (a Blob with a name and a media type) as a book object. */
export async function makeBook(file) {
  if (!file.size) throw new NotFoundError('File not found');
  // The end of a large file, where a ZIP archive is opened from, is read
  // beside its head rather than after it.
  const [head, end] = await Promise.all([
    file.slice(0, SIGNATURE_LENGTH).arrayBuffer().then(bytes => new Uint8Array(bytes)),
    file.size > WHOLE_READ_SIZE ? readArchiveEnd(file) : undefined,
  ]);
  if (isZip(head)) {
    // A small archive is read whole once, for both openings below, so that
    // its parts come from memory rather than from one read of the file each.
    const known = end ?? await readArchiveEnd(file);
    // Opening the archive first lets a damaged one fail as such, whatever
    // its format.
    const loader = await makeZipLoader(file, undefined, known);
    if (isCBZ(file)) {
      const book = makeComicBook(loader, file);
      // The book has started reading its first page's picture. A turn of the
      // event loop lets in the reply that came while the pages were put in
      // order, before the view's work on every page keeps the thread busy:
      // the picture's address is made and it loads meanwhile, instead of
      // both waiting until the view asks for the page.
      await new Promise(resolve => setTimeout(resolve));
      return book;
    }
    if (isFBZ(file)) return makeFB2(await fictionBookEntry(loader));
    return new EPUB(await makeZipLoader(file, 'utf-8', known)).init();
  }
  if (isPDF(head)) throw new UnsupportedTypeError('PDF files are not supported');
  if (isMOBI(head)) return new MOBI({ unzlib }).open(file);
  if (isFB2(file)) return makeFB2(file);
  throw new UnsupportedTypeError('File type not supported');
}

// ---------------------------------------------------------------------------
// The book view: places the renderer that suits the book, moves through it,
// follows links, and reports every position as a location record
// { fraction, section, location, time, tocItem, pageItem, cfi, range }.

const BYTES_PER_LOCATION = 1500;
const BYTES_PER_TIME_UNIT = 1600;
const CJK_LANGUAGES = ['zh', 'ja', 'ko'];
const OPENABLE_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

/** Canonical tag, CJK flag and text direction of a book's language. */
export function languageInfo(language) {
  const tag = Array.isArray(language) ? language[0] : language;
  if (typeof tag !== 'string' || !tag.trim()) return {};
  try {
    const [canonical] = Intl.getCanonicalLocales(tag.trim());
    const locale = new Intl.Locale(canonical);
    const direction = (locale.getTextInfo?.() ?? locale.textInfo)?.direction;
    return { canonical, isCJK: CJK_LANGUAGES.includes(locale.language), direction };
  } catch (error) {
    console.warn(`Unusable language tag ${tag}`, error);
    return {};
  }
}

/** Whether a link that leaves the book may be handed to the system to open. */
export function isOpenableLink(href) {
  try {
    return OPENABLE_SCHEMES.includes(new URL(href).protocol);
  } catch {
    return false;
  }
}

// A CFI without a package document: its first part stands for the section number.
function resolveIndexCFI(cfi) {
  const parsed = parse(cfi);
  if (parsed.parent) {
    const [first, ...parent] = parsed.parent;
    const rest = { ...parsed, parent };
    return { index: fake.toIndex(first), anchor: doc => toRange(doc, rest) };
  }
  const [first, ...rest] = parsed;
  return { index: fake.toIndex(first), anchor: rest.length ? doc => toRange(doc, rest) : 0 };
}

// The format dispatch above also runs outside a page (the import's tests run
// it under node), where there are no elements to define.
export class View extends (globalThis.HTMLElement ?? Object) {
  #root = this.attachShadow({ mode: 'closed' });
  #sectionProgress = null;
  #tocProgress = null;
  #pageProgress = null;
  book = null;
  renderer = null;
  language = {};
  lastLocation = null;

  constructor() {
    super();
    const style = document.createElement('style');
    style.textContent = ':host { display: block; position: relative; } :host > * { position: absolute; inset: 0; }';
    this.#root.append(style);
  }

  async open(book) {
    this.book = book;
    this.language = languageInfo(book.metadata?.language);
    // Fractions need only the sections; the contents lookup needs the book's help.
    this.#sectionProgress = new SectionProgress(book.sections, BYTES_PER_LOCATION, BYTES_PER_TIME_UNIT);
    if (book.splitTOCHref && book.getTOCFragment) {
      const ids = book.sections.map(section => section.id);
      const splitHref = href => book.splitTOCHref(href);
      const getFragment = (doc, key) => book.getTOCFragment(doc, key);
      this.#tocProgress = new TOCProgress();
      this.#pageProgress = new TOCProgress();
      await Promise.all([
        this.#tocProgress.init({ toc: book.toc ?? [], ids, splitHref, getFragment }),
        this.#pageProgress.init({ toc: book.pageList ?? [], ids, splitHref, getFragment }),
      ]);
    }
    if (book.rendition?.layout === 'pre-paginated') {
      await import('./fixed-layout.js');
      this.renderer = document.createElement('pellori-fxl');
    } else {
      await import('./paginator.js');
      this.renderer = document.createElement('pellori-paginator');
    }
    this.renderer.setAttribute('exportparts', 'head,foot,filter');
    this.renderer.addEventListener('load', event => this.#onLoad(event.detail));
    this.renderer.addEventListener('relocate', event => this.#onRelocate(event.detail));
    this.renderer.open(book);
    this.#root.append(this.renderer);
  }

  // The first position: the saved one, else its section's start, else the
  // start of the main text. Fails only when nothing at all could be shown.
  async init({ lastLocation, showTextStart } = {}) {
    if (lastLocation != null) {
      const target = await this.resolveNavigation(lastLocation);
      if (target) {
        try {
          await this.renderer.goTo(target);
          if (this.lastLocation) return;
        } catch (error) {
          console.warn(`Could not show ${lastLocation}`, error);
          if (Number.isInteger(target.index)) {
            try {
              await this.renderer.goTo({ index: target.index, anchor: 0 });
              if (this.lastLocation) return;
            } catch (fallbackError) {
              console.warn(`Could not show section ${target.index}`, fallbackError);
            }
          }
        }
      }
      await this.goToTextStart();
    } else if (showTextStart) await this.goToTextStart();
    else await this.renderer.next();
    if (!this.lastLocation) throw new Error('Nothing of the book could be shown');
  }

  resolveNavigation(target) {
    const failed = error => {
      console.error(error);
      console.error(`Could not resolve target ${target}`);
      return undefined;
    };
    try {
      if (typeof target === 'number') return { index: target };
      if (typeof target?.fraction === 'number') {
        const [index, anchor] = this.#sectionProgress.getSection(target.fraction);
        return { index, anchor };
      }
      const resolved = isCFI.test(target) ? this.resolveCFI(target) : this.book.resolveHref(target);
      if (typeof resolved?.then === 'function') return resolved.then(value => value ?? failed(new Error('Nowhere in the book')), failed);
      return resolved ?? failed(new Error('Nowhere in the book'));
    } catch (error) {
      return failed(error);
    }
  }

  async goTo(target) {
    const resolved = await this.resolveNavigation(target);
    try {
      await this.renderer.goTo(resolved);
      return resolved;
    } catch (error) {
      console.error(error);
      console.error(`Could not go to ${target}`);
      return undefined;
    }
  }

  async goToFraction(fraction) {
    const [index, anchor] = this.#sectionProgress.getSection(fraction);
    try {
      await this.renderer.goTo({ index, anchor });
    } catch (error) {
      console.error(error);
      console.error(`Could not go to ${fraction}`);
    }
  }

  next(distance) {
    return this.renderer.next(distance);
  }

  prev(distance) {
    return this.renderer.prev(distance);
  }

  goLeft() {
    return this.book.dir === 'rtl' ? this.next() : this.prev();
  }

  goRight() {
    return this.book.dir === 'rtl' ? this.prev() : this.next();
  }

  goToTextStart() {
    const words = item => (Array.isArray(item.type) ? item.type : []);
    const landmark = this.book.landmarks?.find(item => words(item).some(word => word === 'bodymatter' || word === 'text'));
    if (landmark?.href) return this.goTo(landmark.href);
    const index = this.book.sections.findIndex(section => section.linear !== 'no');
    return index < 0 ? Promise.resolve(undefined) : this.goTo(index);
  }

  getCFI(index, range) {
    const base = this.book.sections[index]?.cfi ?? fake.fromIndex(index);
    return range ? joinIndir(base, fromRange(range)) : base;
  }

  resolveCFI(cfi) {
    return this.book.resolveCFI ? this.book.resolveCFI(cfi) : resolveIndexCFI(cfi);
  }

  close() {
    this.renderer?.destroy();
    this.renderer?.remove();
    this.#sectionProgress = null;
    this.#tocProgress = null;
    this.#pageProgress = null;
    this.lastLocation = null;
  }

  #onLoad({ doc, index, waitUntil }) {
    const root = doc.documentElement;
    const { canonical, isCJK, direction } = this.language;
    if (canonical && !root.getAttribute('lang')) root.setAttribute('lang', canonical);
    if (!isCJK && direction && !root.getAttribute('dir')) root.setAttribute('dir', direction);
    doc.addEventListener('click', event => this.#onClick(event, index));
    this.dispatchEvent(new CustomEvent('load', { detail: { doc, index, waitUntil } }));
  }

  #onClick(event, index) {
    const a = event.target?.closest?.('a[href]');
    if (!a) return;
    event.preventDefault();
    try {
      const written = a.getAttribute('href');
      const section = this.book.sections[index];
      const href = section?.resolveHref ? section.resolveHref(written) : written;
      if (this.book.isExternal?.(href)) {
        const proceed = this.dispatchEvent(new CustomEvent('external-link', { detail: { a, href_: written }, cancelable: true }));
        // Only the web, mail and telephone leave the program; other schemes are dropped.
        if (proceed && isOpenableLink(written)) window.pelloriShell?.openUrl(written);
      } else if (this.dispatchEvent(new CustomEvent('link', { detail: { a, href }, cancelable: true }))) {
        this.goTo(href);
      }
    } catch (error) {
      console.error('Could not follow a link', error);
    }
  }

  #onRelocate({ index, range, fraction, size }) {
    const location = {};
    if (this.#sectionProgress) Object.assign(location, this.#sectionProgress.getProgress(index, fraction ?? 0, size));
    if (this.#tocProgress) {
      location.tocItem = this.#tocProgress.getProgress(index, range);
      location.pageItem = this.#pageProgress.getProgress(index, range);
    }
    try {
      location.cfi = this.getCFI(index, range);
    } catch (error) {
      console.warn('No CFI for the visible range', error);
      location.cfi = this.getCFI(index);
    }
    location.range = range ?? null;
    this.lastLocation = location;
    this.dispatchEvent(new CustomEvent('relocate', { detail: location }));
  }
}

globalThis.customElements?.define('pellori-view', View);
