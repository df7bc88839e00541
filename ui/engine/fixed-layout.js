// The renderer of books whose pages have a fixed size (fixed-layout EPUB and
// KF8 books, comic-book archives): each section is one page, pages are paired
// into spreads of a left and a right page or shown alone in the centre, and
// the spread on show is scaled to fit the element. In a window taller than
// wide a two-page spread is shown one page at a time, unless the book asks for
// spreads in every orientation.

import { announceLoad } from './section-load.js';

// Page sizes come from the book's files; anything outside these bounds is
// treated as unknown, so that a hostile size cannot make the web process lay
// out a page of gigabytes.
const MIN_EXTENT = 1;
const MAX_EXTENT = 10000;
const FALLBACK_SIZE = { width: 1000, height: 2000 };
const SIDES = ['left', 'right', 'center'];

const extent = value => {
  const number = typeof value === 'number' ? value : parseFloat(value);
  return Number.isFinite(number) && number >= MIN_EXTENT && number <= MAX_EXTENT ? number : null;
};

// A size from two values of any kind, or null unless both are usable.
const sizeOf = (width, height) => {
  const w = extent(width);
  const h = extent(height);
  return w && h ? { width: w, height: h } : null;
};

/** A viewport text such as "width=1200, height=1600" read as a record of its items. */
export function parseViewport(text) {
  const record = {};
  for (const item of String(text).replace(/\s*=\s*/g, '=').split(/[,;\s]+/)) {
    const at = item.indexOf('=');
    if (at > 0) record[item.slice(0, at).trim().toLowerCase()] = item.slice(at + 1).trim();
  }
  return record;
}

/**
 * A page's natural size in CSS pixels: the root SVG's view box, the page's
 * viewport meta, the book's default viewport, the first picture's own size,
 * the first of these that gives a usable width and height. Null when none does.
 */
export function pageSize(doc, defaultViewport) {
  const root = doc.documentElement;
  if (root?.localName === 'svg') {
    const box = (root.getAttribute('viewBox') ?? '').trim().split(/[\s,]+/);
    const size = sizeOf(box[2], box[3]) ?? sizeOf(root.getAttribute('width'), root.getAttribute('height'));
    if (size) return size;
  } else {
    const meta = doc.querySelector?.('meta[name="viewport" i]');
    if (meta) {
      const { width, height } = parseViewport(meta.getAttribute('content') ?? '');
      const size = sizeOf(width, height);
      if (size) return size;
    }
  }
  if (typeof defaultViewport === 'string') {
    const { width, height } = parseViewport(defaultViewport);
    const size = sizeOf(width, height);
    if (size) return size;
  } else if (defaultViewport) {
    const size = sizeOf(defaultViewport.width, defaultViewport.height);
    if (size) return size;
  }
  const image = doc.querySelector?.('img');
  return image ? sizeOf(image.naturalWidth, image.naturalHeight) : null;
}

/**
 * Pairs sections into spreads { left?, right?, center? } of section indices.
 * Without hints a left-to-right book starts with its first page alone on the
 * right and pairs the rest; a right-to-left book the mirror image.
 */
export function buildSpreads(sections, { spread, rtl }) {
  if (spread === 'none') return sections.map((_, center) => ({ center }));
  const spreads = [{}];
  const fresh = () => {
    const added = {};
    spreads.push(added);
    return added;
  };
  const has = (spread, side) => spread[side] != null;
  // The first page of a reading direction, then the second.
  const [first, second] = rtl ? ['right', 'left'] : ['left', 'right'];
  // A plain loop with nothing made per page but the spreads: a comic book
  // pairs thousands of pages as it opens.
  for (let i = 0; i < sections.length; i++) {
    let last = spreads[spreads.length - 1];
    const hint = sections[i].pageSpread;
    if (hint === 'center') {
      if (has(last, 'left') || has(last, 'right') || has(last, 'center')) last = fresh();
      last.center = i;
    } else if (hint === 'left') {
      if (has(last, 'center') || has(last, 'left') || (!rtl && i > 0)) last = fresh();
      last.left = i;
    } else if (hint === 'right') {
      if (has(last, 'center') || has(last, 'right') || (rtl && i > 0)) last = fresh();
      last.right = i;
    } else if (has(last, 'center') || has(last, second)) fresh()[first] = i;
    else if (has(last, first) || i === 0) last[second] = i;
    else last[first] = i;
  }
  const end = spreads[spreads.length - 1];
  return has(end, 'left') || has(end, 'right') || has(end, 'center') ? spreads : spreads.slice(0, -1);
}

/**
 * The scale of a spread in an element of width × height. `pages` are the
 * natural sizes of the left and the right page (the centre page counts as
 * the right one); `target` is the page shown alone in portrait view.
 */
export function spreadScale({ width, height }, zoom, { left, right, target, single }) {
  let scale;
  if (typeof zoom === 'number') scale = zoom;
  else if (zoom === 'fit-width') scale = single ? width / target.width : width / (left.width + right.width);
  else if (single) scale = Math.min(width / target.width, height / target.height);
  else scale = Math.min(width / (left.width + right.width), height / Math.max(left.height, right.height));
  return scale > 0 && Number.isFinite(scale) ? scale : 1;
}

const STYLE = `
:host { display: flex; width: 100%; height: 100%; overflow: auto; }
#spread { display: flex; margin: auto; direction: ltr; }
.frame { overflow: hidden; display: block; flex: none; margin-block: auto; }
.frame.loading { position: absolute; visibility: hidden; }
iframe { display: block; border: 0; overflow: hidden; visibility: hidden; transform-origin: 0 0; }
`;

// The zoom attribute: "fit-page" (also when absent), "fit-width" or a factor.
function readZoom(value) {
  if (value == null || value === 'fit-page' || value === 'fit-width') return value ?? 'fit-page';
  const factor = parseFloat(value);
  return Number.isFinite(factor) ? factor : 'fit-page';
}

export class FixedLayout extends (globalThis.HTMLElement ?? Object) {
  static observedAttributes = ['zoom'];

  #root = this.attachShadow({ mode: 'closed' });
  #spreadElement = document.createElement('div');
  #book = null;
  #spread;
  #defaultViewport;
  #rtl = false;
  #spreads = [];
  // Section index → the index of the spread it is in, or -1.
  #spreadOf = new Int32Array(0);
  // The spread asked for last, and the one whose frames are on show.
  #index = -1;
  #side = null;
  #shown = -1;
  #frames = [];
  #generation = 0;
  // Section index → { source: promise of the page's address or its
  // { markup }, settled }: pages this renderer holds, each loaded once and
  // unloaded once.
  #pages = new Map();
  #resizeObserver = new ResizeObserver(() => this.render());

  constructor() {
    super();
    const style = document.createElement('style');
    style.textContent = STYLE;
    this.#spreadElement.id = 'spread';
    this.#root.append(style, this.#spreadElement);
    this.#resizeObserver.observe(this);
  }

  attributeChangedCallback(name, old, value) {
    if (old !== value) this.render();
  }

  open(book) {
    this.#book = book;
    this.#spread = book.rendition?.spread;
    this.#defaultViewport = book.rendition?.viewport;
    this.#rtl = book.dir === 'rtl';
    this.#spreads = buildSpreads(book.sections, { spread: this.#spread, rtl: this.#rtl });
    this.#spreadOf = new Int32Array(book.sections.length).fill(-1);
    this.#spreads.forEach((spread, index) => {
      for (const side of SIDES) if (spread[side] != null) this.#spreadOf[spread[side]] = index;
    });
  }

  get spreads() {
    return this.#spreads;
  }

  /** The spread index and side of a section (a record of the book or its index). */
  getSpreadOf(section) {
    const number = typeof section === 'number' ? section : this.#book?.sections.indexOf(section);
    // Any other number, a fraction too, reads as undefined from a typed array.
    const index = this.#spreadOf[number];
    if (!(index >= 0)) return undefined;
    const spread = this.#spreads[index];
    return { index, side: SIDES.find(side => spread[side] === number) };
  }

  /** The section index of the current page. */
  get index() {
    const spread = this.#spreads[this.#index];
    if (!spread) return -1;
    if (spread.center != null) return spread.center;
    const other = this.#side === 'left' ? 'right' : 'left';
    return spread[this.#side] ?? spread[other];
  }

  async goTo(target) {
    const resolved = await target;
    const place = this.getSpreadOf(resolved?.index);
    if (place) await this.goToSpread(place.index, place.side);
  }

  async goToSpread(index, side, reason) {
    const spread = this.#spreads[index];
    if (!spread) return;
    if (index === this.#index) {
      const before = this.index;
      this.#side = this.#sideFor(spread, side, this.#shown === index ? this.#frames : null);
      this.render();
      // The other page of a spread is a new position to keep.
      if (this.#shown === index && this.index !== before) this.#relocate(reason);
      return;
    }
    const generation = ++this.#generation;
    this.#index = index;
    this.#side = side;
    // New frames load hidden beside the shown ones: a frame moved to another
    // parent would load its page again.
    const slots = spread.center != null ? ['center'] : ['left', 'right'];
    const wrappers = slots.map(() => {
      const wrapper = document.createElement('div');
      wrapper.className = 'frame loading';
      wrapper.dir = 'ltr';
      this.#spreadElement.append(wrapper);
      return wrapper;
    });
    const frames = await Promise.all(slots.map((slot, i) => this.#loadFrame(wrappers[i], spread[slot], slot, generation)));
    if (generation !== this.#generation) {
      wrappers.forEach(wrapper => wrapper.remove());
      return;
    }
    this.#frames.forEach(frame => frame.wrapper.remove());
    wrappers.forEach(wrapper => wrapper.classList.remove('loading'));
    this.#frames = frames;
    this.#shown = index;
    this.#side = this.#sideFor(spread, this.#side, frames);
    this.#keepPagesNear(index);
    this.render();
    this.#relocate(reason);
  }

  // A side spread with a blank frame shows its one real page.
  #sideFor(spread, side, frames) {
    if (spread.center != null) return 'center';
    const blank = slot => (frames ? frames.find(frame => frame.slot === slot)?.blank : spread[slot] == null);
    if (blank('left')) return 'right';
    if (blank('right')) return 'left';
    return side === 'right' ? 'right' : 'left';
  }

  next() {
    return this.#turn(1);
  }

  prev() {
    return this.#turn(-1);
  }

  // One page on in reading order: first the hidden page of a portrait spread,
  // then the neighbouring spread.
  async #turn(step) {
    const forward = step > 0;
    const [before, after] = this.#rtl ? ['right', 'left'] : ['left', 'right'];
    const spread = this.#spreads[this.#index];
    const towards = forward ? after : before;
    if (spread && spread.center == null && this.#portrait && this.#shown === this.#index
      && this.#side !== towards && !this.#frames.find(frame => frame.slot === towards)?.blank) {
      this.#side = towards;
      this.render();
      this.#relocate('page');
      return;
    }
    const index = this.#index + step;
    if (index < 0 || index >= this.#spreads.length) return;
    await this.goToSpread(index, forward ? before : after, 'page');
  }

  get #portrait() {
    const spread = this.#spread;
    return spread !== 'both' && spread !== 'portrait' && this.clientHeight > this.clientWidth;
  }

  /** Lays the shown spread out again for the element's size and zoom. */
  render() {
    if (!this.#side || this.#shown < 0) return;
    const frames = this.#frames;
    const center = frames.find(frame => frame.slot === 'center');
    const leftFrame = frames.find(frame => frame.slot === 'left');
    const rightFrame = center ?? frames.find(frame => frame.slot === 'right');
    const known = leftFrame?.size ?? rightFrame?.size ?? { width: 0, height: 0 };
    const left = leftFrame?.size ?? rightFrame?.size ?? known;
    const right = rightFrame?.size ?? known;
    const target = this.#side === 'left' ? left : right;
    const portrait = this.#portrait;
    const single = portrait || Boolean(center);
    const scale = spreadScale({ width: this.clientWidth, height: this.clientHeight },
      readZoom(this.getAttribute('zoom')), { left, right, target, single });
    const targetFrame = this.#side === 'left' ? leftFrame : rightFrame;
    for (const frame of frames) {
      const size = frame.size ?? (frame === leftFrame ? left : right);
      const { wrapper, iframe } = frame;
      // Whole pixels: a spread a fraction wider than the element would
      // bring up scroll bars, which would shrink the element and the scale.
      wrapper.style.width = `${Math.floor(size.width * scale)}px`;
      wrapper.style.height = `${Math.floor(size.height * scale)}px`;
      wrapper.style.display = portrait && frame !== targetFrame ? 'none' : 'block';
      if (iframe) {
        iframe.style.width = `${size.width}px`;
        iframe.style.height = `${size.height}px`;
        iframe.style.transform = `scale(${scale})`;
        iframe.style.visibility = 'visible';
      }
    }
  }

  #relocate(reason) {
    this.dispatchEvent(new CustomEvent('relocate', {
      detail: { reason, range: null, index: this.index, fraction: 0, size: 1 },
    }));
  }

  // Loads one slot's page into its wrapper and measures it. A slot without a
  // section, or whose page fails to load, gets a blank frame.
  async #loadFrame(wrapper, section, slot, generation) {
    const blank = { slot, wrapper, iframe: null, size: null, blank: true };
    if (section == null) return blank;
    let iframe;
    try {
      const source = await this.#acquire(section);
      if (typeof source !== 'string' && typeof source?.markup !== 'string') throw new Error(`${source} is not a page`);
      if (generation !== this.#generation) return blank;
      iframe = document.createElement('iframe');
      // Book pages are made script-free before they get here; WebKit
      // delivers no events into a sandboxed frame unless scripts are allowed.
      iframe.setAttribute('sandbox', 'allow-same-origin allow-scripts');
      iframe.setAttribute('scrolling', 'no');
      iframe.setAttribute('part', 'filter');
      const loaded = new Promise(resolve => iframe.addEventListener('load', resolve, { once: true }));
      if (typeof source === 'string') iframe.src = source;
      else iframe.srcdoc = source.markup;
      wrapper.append(iframe);
      await loaded;
      if (generation !== this.#generation) return blank;
      const doc = iframe.contentDocument;
      if (!doc?.documentElement) throw new Error(`Page ${section} has no document`);
      await announceLoad(this, doc, section);
      if (generation !== this.#generation) return blank;
      let size = pageSize(doc, this.#defaultViewport);
      if (!size) {
        console.warn('Missing viewport properties');
        size = FALLBACK_SIZE;
      }
      return { slot, wrapper, iframe, size, blank: false };
    } catch (error) {
      console.error(error);
      console.warn(`Failed to load page ${section}`);
      iframe?.remove();
      return blank;
    }
  }

  #acquire(section) {
    let page = this.#pages.get(section);
    if (!page) {
      page = { settled: false };
      // A page that comes as text is shown from it, sparing the frame a fetch.
      page.source = Promise.resolve().then(() => {
        const record = this.#book.sections[section];
        return record.loadMarkup ? record.loadMarkup().then(markup => ({ markup })) : record.load();
      });
      page.source.then(() => (page.settled = true), () => {
        if (this.#pages.get(section) === page) this.#pages.delete(section);
      });
      this.#pages.set(section, page);
    }
    return page.source;
  }

  // Pages of the shown spread and of its neighbours stay loaded (the
  // neighbours' start loading now, so a turn finds them ready); the rest are
  // unloaded once their load has finished.
  #keepPagesNear(index) {
    const near = new Set();
    for (const spread of this.#spreads.slice(Math.max(0, index - 1), index + 2)) {
      for (const side of SIDES) if (spread[side] != null) near.add(spread[side]);
    }
    for (const [section, page] of this.#pages) {
      if (!near.has(section) && page.settled) this.#unload(section);
    }
    for (const section of near) this.#acquire(section).catch(() => {});
  }

  #unload(section) {
    this.#pages.delete(section);
    try {
      this.#book.sections[section].unload?.();
    } catch (error) {
      console.warn(`Could not unload page ${section}`, error);
    }
  }

  destroy() {
    this.#generation++;
    this.#resizeObserver.disconnect();
    for (const [section, page] of this.#pages) {
      if (page.settled) this.#unload(section);
      else page.source.then(() => this.#unload(section), () => {});
    }
  }
}

globalThis.customElements?.define('pellori-fxl', FixedLayout);
