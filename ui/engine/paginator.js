// The renderer of reflowable books: one section at a time in a sandboxed frame,
// laid out with CSS columns so that one screen is one page. In vertical text
// the columns are full-width bands of right-to-left lines stacked downward, so
// pages turn along the vertical axis.
//
// A section's wrapper is two page lengths longer than the laid-out section and
// centres the frame: page 0 is a leading blank page, pages 1 … pages − 2 hold
// the text, and page pages − 1 is a trailing blank page. A turn past either
// end of the text slides onto a blank page and then shows the neighbouring
// section. Blank pages are never reported as positions.

import { announceLoad } from './section-load.js';

const TURN_MS = 300;
const HOLD_MS = 100;
const FRAME_LOAD_TIMEOUT_MS = 15000;
const SCROLL_SETTLE_MS = 250;
const SELECTION_SETTLE_MS = 700;
// A live restyle (a slider being dragged) lays out only the text from the reading
// position on, about this many characters, enough to fill a screen in the smallest
// type; the whole section is laid out again when the live restyles pause.
const LIVE_TEXT = 6000;
const LIVE_SETTLE_MS = 500;

const wait = ms => new Promise(resolve => setTimeout(resolve, ms));

const debounce = (fn, ms) => {
  let timer;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
};

const setImportant = (element, properties) => {
  for (const [name, value] of Object.entries(properties)) element.style.setProperty(name, value, 'important');
};

// The union of client rectangles: unlike the engine's bounding box it keeps
// rectangles of zero width but non-zero height.
function unionOf(rects) {
  let box = null;
  for (const { left, right, top, bottom } of rects) {
    if (!box) box = { left, right, top, bottom };
    else {
      box.left = Math.min(box.left, left);
      box.right = Math.max(box.right, right);
      box.top = Math.min(box.top, top);
      box.bottom = Math.max(box.bottom, bottom);
    }
  }
  return box;
}

const isRangeLike = anchor => anchor != null && typeof anchor === 'object' && 'getClientRects' in anchor;
const isRange = anchor => isRangeLike(anchor) && 'collapsed' in anchor;

// An anchor range that is collapsed has no rectangles; widen it to a character
// or to the element at the position.
function uncollapse(range) {
  if (!isRange(range) || !range.collapsed) return range;
  const { endContainer: node, endOffset: offset } = range;
  const doc = node.ownerDocument ?? node;
  if (node.nodeType === Node.ELEMENT_NODE) {
    const child = node.childNodes[offset];
    return child?.nodeType === Node.ELEMENT_NODE ? child : node;
  }
  if (node.nodeType !== Node.TEXT_NODE && node.nodeType !== Node.CDATA_SECTION_NODE) return node.parentElement ?? node;
  const wider = doc.createRange();
  if (offset + 1 < node.length) {
    wider.setStart(node, offset);
    wider.setEnd(node, offset + 1);
  } else if (offset > 1) {
    wider.setStart(node, offset - 1);
    wider.setEnd(node, offset);
  } else return node.parentElement ?? node;
  return wider;
}

// Rewrites a book's style sheet for column layout inside a frame: prefixed
// properties lose their prefix, viewport units become pixels of the window,
// and page breaks become column breaks.
export function transformStylesheet(text, width, height) {
  const px = (number, extent) => `${(parseFloat(number) * extent) / 100}px`;
  return text
    .replace(/(?<=[{\s;])-epub-/gi, '')
    .replace(/(\d*\.?\d+)vw/gi, (_, n) => px(n, width))
    .replace(/(\d*\.?\d+)vh/gi, (_, n) => px(n, height))
    .replace(/page-break-(after|before|inside)\s*:/gi, (_, word) => `-webkit-column-break-${word}:`)
    .replace(/break-(after|before|inside)\s*:\s*(avoid-)?page/gi,
      (_, word, avoid) => `break-${word}: ${avoid ?? ''}column`);
}

// The first in-flow content of a body: a non-blank text node or a replaced
// element. Forced breaks before it would only push the text onto a blank page.
function neutraliseLeadingBreaks(body) {
  const doc = body.ownerDocument;
  const walker = doc.createTreeWalker(body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  const cleared = { 'break-before': 'auto', 'break-after': 'auto', 'page-break-before': 'auto',
    'page-break-after': 'auto', '-webkit-column-break-before': 'auto', '-webkit-column-break-after': 'auto' };
  const passed = [];
  let first = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE ? node.data.trim() : /^(img|svg|video|image|hr)$/i.test(node.localName)) {
      first = node;
      break;
    }
    if (node.nodeType === Node.ELEMENT_NODE) passed.push(node);
  }
  if (!first) return;
  for (const element of passed) {
    // Ancestors of the first content keep their break-after, which follows the content.
    const around = element.contains(first)
      ? { 'break-before': 'auto', 'page-break-before': 'auto', '-webkit-column-break-before': 'auto' }
      : cleared;
    setImportant(element, around);
  }
  if (first.nodeType === Node.ELEMENT_NODE) {
    setImportant(first, { 'break-before': 'auto', 'page-break-before': 'auto', '-webkit-column-break-before': 'auto' });
  }
}

// Lines as tall as their glyphs keep a heading's glyphs or a raised note mark
// from being clipped at a column edge or pushing the lines apart, but measuring
// every glyph makes the engine's line layout two to three times slower. A
// paragraph of bare text under a numeric line height (the reader gives every
// paragraph one) gets the very same lines from the ordinary rule, and most of a
// book is such paragraphs: they are spared the measuring.
const BARE_PARAGRAPHS = 'p:not(:has(*)) { -webkit-line-box-contain: block inline replaced !important; }';
const sparedDocuments = new WeakSet();

function spareBareParagraphs(doc) {
  if (sparedDocuments.has(doc)) return;
  sparedDocuments.add(doc);
  // An adopted sheet leaves the document's nodes, and so its positions, as they are.
  const sheet = new doc.defaultView.CSSStyleSheet();
  sheet.replaceSync(BARE_PARAGRAPHS);
  doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
}

// Takes out of the layout, at every level from `node` up to the body, the elements
// before it and those after about `length` characters of text: laying out a screen or
// two from the reading position costs a fraction of a long section. The document's
// nodes stay where they are, so ranges and positions in it hold. Returns what it
// changed, for showAgain.
function hideAllBut(node, body, length) {
  const hidden = [];
  const hide = element => {
    hidden.push([element, element.style.getPropertyValue('display'), element.style.getPropertyPriority('display')]);
    element.style.setProperty('display', 'none', 'important');
  };
  let budget = length;
  for (let child = node; child && child !== body && child.parentNode; child = child.parentNode) {
    for (let sibling = child.previousSibling; sibling; sibling = sibling.previousSibling) {
      if (sibling.nodeType === Node.ELEMENT_NODE) hide(sibling);
    }
    for (let sibling = child.nextSibling; sibling; sibling = sibling.nextSibling) {
      if (budget > 0) budget -= sibling.textContent.length;
      else if (sibling.nodeType === Node.ELEMENT_NODE) hide(sibling);
    }
  }
  return hidden;
}

function showAgain(hidden) {
  for (const [element, value, priority] of hidden) {
    if (value) element.style.setProperty('display', value, priority);
    else element.style.removeProperty('display');
  }
}

const STYLE = `
:host { display: block; container-type: size; }
#top {
  --_gap: 7%;
  --_margin: 48px;
  --_max-inline-size: 720px;
  --_max-block-size: 1440px;
  --_max-column-count: 2;
  --_max-column-count-portrait: 1;
  --_max-column-count-spread: var(--_max-column-count);
  --_half-gap: calc(var(--_gap) / 2);
  --_max-width: calc(var(--_max-inline-size) * var(--_max-column-count-spread));
  --_max-height: var(--_max-block-size);
  box-sizing: border-box;
  position: relative;
  overflow: hidden;
  width: 100%;
  height: 100%;
  display: grid;
  grid-template-columns:
    minmax(var(--_half-gap), 1fr) var(--_half-gap)
    minmax(0, calc(var(--_max-width) - var(--_gap)))
    var(--_half-gap) minmax(var(--_half-gap), 1fr);
  grid-template-rows: minmax(var(--_margin), 1fr) minmax(0, var(--_max-height)) minmax(var(--_margin), 1fr);
}
#top.vertical {
  --_max-column-count-spread: var(--_max-column-count-portrait);
  --_max-width: var(--_max-block-size);
  --_max-height: calc(var(--_max-inline-size) * var(--_max-column-count-spread));
}
@container (orientation: portrait) {
  #top { --_max-column-count-spread: var(--_max-column-count-portrait); }
  #top.vertical { --_max-column-count-spread: var(--_max-column-count); }
}
#background { grid-area: 1 / 1 / -1 / -1; }
#container { grid-area: 2 / 2 / 3 / 5; overflow: hidden; position: relative; }
:host([flow="scrolled"]) #container { grid-area: 1 / 1 / -1 / -1; overflow: auto; }
#header, #footer { grid-column: 3 / 4; display: grid; height: var(--_margin); }
#header { grid-row: 1 / 2; align-self: end; }
#footer { grid-row: 3 / 4; align-self: start; }
#header > div, #footer > div { display: flex; align-items: center; min-width: 0; }
#header > div > div, #footer > div > div {
  width: 100%; overflow: hidden; white-space: nowrap; text-overflow: ellipsis;
  text-align: center; font-size: .75em; opacity: .6;
}
#probe {
  position: absolute; visibility: hidden; pointer-events: none;
  width: var(--_max-inline-size); height: var(--_margin);
}
.wrapper {
  box-sizing: content-box; position: relative; overflow: hidden; flex: 0 0 auto;
  width: 100%; height: 100%; display: flex; justify-content: center; align-items: center;
}
.wrapper.loading { position: absolute; inset: 0; visibility: hidden; }
iframe { border: 0; overflow: hidden; width: 100%; height: 100%; visibility: hidden; }
`;

export class Paginator extends HTMLElement {
  static observedAttributes = ['flow', 'gap', 'margin', 'max-inline-size', 'max-block-size', 'max-column-count'];

  #root = this.attachShadow({ mode: 'closed' });
  #top;
  #background;
  #container;
  #header;
  #footer;
  #probe;
  #view = null;
  #index = -1;
  #anchor = 0;
  #locked = false;
  // Settles when the turn holding the lock lets go of it.
  #unlocked = Promise.resolve();
  #generation = 0;
  #styles = null;
  #styleMap = new WeakMap();
  #layout = null;
  #vertical = false;
  #rtl = false;
  #margin = 0;
  #scrollBounds = [0, 0, 0];
  #touch = { x: 0, y: 0, t: 0, vx: 0, vy: 0, pinched: false };
  #dragging = false;
  #lastVisibleRange = null;
  // While restyles are live: { anchor, hidden }, the anchor to return to and what to show again.
  #live = null;
  #liveTimer = 0;
  #resizeObserver = new ResizeObserver(() => this.render());
  #colorScheme = matchMedia('(prefers-color-scheme: dark)');
  #onColorScheme = () => this.#paintBackground();
  // The paginator's own moves end where they left the container; only a
  // scroll that ends elsewhere is the reader's.
  #onScroll = debounce(() => {
    if (this.scrolled && this.#readerScrolled()) this.#settle('scroll');
  }, SCROLL_SETTLE_MS);

  heads = null;
  feet = null;
  sections = [];
  bookDir = undefined;

  constructor() {
    super();
    const style = document.createElement('style');
    style.textContent = STYLE;
    this.#top = document.createElement('div');
    this.#top.id = 'top';
    const part = (id, name) => {
      const element = document.createElement('div');
      element.id = id;
      if (name) element.setAttribute('part', name);
      return element;
    };
    this.#background = part('background', 'filter');
    this.#header = part('header');
    this.#container = part('container');
    this.#footer = part('footer');
    this.#probe = part('probe');
    this.#top.append(this.#background, this.#header, this.#container, this.#footer, this.#probe);
    this.#root.append(style, this.#top);
    this.#resizeObserver.observe(this.#container);
    this.#colorScheme.addEventListener('change', this.#onColorScheme);
    this.#container.addEventListener('scroll', this.#onScroll);
    this.#listenForTouch(this);
  }

  attributeChangedCallback(name, old, value) {
    if (old === value) return;
    if (name === 'flow') {
      this.render();
      return;
    }
    if (value == null) this.#top.style.removeProperty(`--_${name}`);
    else this.#top.style.setProperty(`--_${name}`, value);
    if (name === 'max-inline-size') this.render();
  }

  open(book) {
    this.bookDir = book.dir;
    this.sections = book.sections;
    book.transformTarget?.addEventListener('data', ({ detail }) => {
      if (detail.type !== 'text/css') return;
      const { innerWidth: width, innerHeight: height } = window;
      detail.data = Promise.resolve(detail.data).then(text => transformStylesheet(text, width, height));
    });
  }

  // ---- derived values, read live from the layout ----

  get scrolled() {
    return this.getAttribute('flow') === 'scrolled';
  }

  get #scrollProp() {
    const vertical = this.#vertical;
    return this.scrolled ? (vertical ? 'scrollLeft' : 'scrollTop') : (vertical ? 'scrollTop' : 'scrollLeft');
  }

  get #sideProp() {
    const vertical = this.#vertical;
    return this.scrolled ? (vertical ? 'width' : 'height') : (vertical ? 'height' : 'width');
  }

  get size() {
    return this.#container.getBoundingClientRect()[this.#sideProp];
  }

  get viewSize() {
    return this.#view ? this.#view.wrapper.getBoundingClientRect()[this.#sideProp] : 0;
  }

  get start() {
    return Math.abs(this.#container[this.#scrollProp]);
  }

  get end() {
    return this.start + this.size;
  }

  get page() {
    return Math.floor((this.start + this.end) / 2 / this.size);
  }

  get pages() {
    return Math.round(this.viewSize / this.size);
  }

  get atStart() {
    return this.#adjacentIndex(-1) == null && this.page <= 1;
  }

  get atEnd() {
    return this.#adjacentIndex(1) == null && this.page >= this.pages - 2;
  }

  #adjacentIndex(dir) {
    for (let i = this.#index + dir; i >= 0 && i < this.sections.length; i += dir) {
      if (this.sections[i]?.linear !== 'no') return i;
    }
    return undefined;
  }

  // ---- showing a section ----

  async goTo(target) {
    if (this.#locked) return;
    const resolved = await target;
    if (this.#locked) return;
    await this.#display(resolved);
  }

  async #display(target) {
    if (!target) throw new Error('Nothing to go to');
    const { index, anchor } = target;
    if (!(Number.isInteger(index) && index >= 0 && index < this.sections.length)) {
      throw new RangeError(`No section ${index}`);
    }
    if (this.#view && index === this.#index) {
      this.#positionAt(this.#view.doc, anchor);
      return;
    }
    const generation = ++this.#generation;
    const section = this.sections[index];
    let view;
    try {
      const src = await section.load();
      if (typeof src !== 'string') throw new Error(`${src} is not string`);
      if (generation !== this.#generation) {
        section.unload?.();
        return;
      }
      view = this.#makeSectionView();
      await this.#loadFrame(view, src, index);
      if (generation === this.#generation) await this.#prepareDocument(view, index);
    } catch (error) {
      view?.wrapper.remove();
      console.error(error);
      console.warn(`Failed to load section ${index}`);
      // Whatever was shown stays where the reader was (a crossing may have
      // slid onto a blank page: come back to the text).
      if (this.#view && generation === this.#generation) this.#scrollToAnchor(this.#anchor, 'anchor');
      throw error;
    }
    if (generation !== this.#generation) {
      view.wrapper.remove();
      section.unload?.();
      return;
    }
    const old = this.#view;
    const oldSection = this.sections[this.#index];
    const hadFocus = old?.doc?.hasFocus();
    old?.observer?.disconnect();
    old?.wrapper.remove();
    view.wrapper.classList.remove('loading');
    this.#view = view;
    this.#index = index;
    this.#anchor = 0;
    this.#lastVisibleRange = null;
    this.#live = null;
    clearTimeout(this.#liveTimer);
    const { doc } = view;
    if (old) oldSection?.unload?.();
    // The styles may have changed while the listeners worked.
    this.#writeStyles(doc);
    this.#lay(view);
    view.frame.style.visibility = 'visible';
    this.#watch(view);
    this.#positionAt(doc, anchor);
    if (hadFocus) view.frame.contentWindow?.focus();
  }

  // Styles a new section's document and lets the listeners finish their passes over it,
  // while the section it replaces is still on show. Meanwhile its frame is out of the
  // layout: the page keeps rendering while listeners wait, and a document laid out before
  // their passes would be laid out again after them.
  async #prepareDocument({ doc, frame }, index) {
    if (doc.head) {
      const leading = doc.createElement('style');
      const trailing = doc.createElement('style');
      doc.head.prepend(leading);
      doc.head.append(trailing);
      this.#styleMap.set(doc, [leading, trailing]);
    }
    this.#writeStyles(doc);
    this.#listenToDocument(doc);
    frame.style.display = 'none';
    try {
      await announceLoad(this, doc, index);
    } finally {
      frame.style.display = '';
    }
  }

  // Positions the freshly shown (or same) section at the target's anchor. An
  // anchor that cannot be applied leaves the section at its start and fails.
  #positionAt(doc, anchor) {
    let resolved;
    try {
      resolved = typeof anchor === 'function' ? anchor(doc) : anchor;
    } catch (error) {
      this.#scrollToAnchor(0, 'navigation');
      throw error;
    }
    this.#scrollToAnchor(resolved ?? 0, 'navigation');
  }

  #makeSectionView() {
    const wrapper = document.createElement('div');
    wrapper.className = 'wrapper loading';
    const frame = document.createElement('iframe');
    frame.setAttribute('part', 'filter');
    // Scripts stay off through the page's policy; WebKit delivers no events
    // into a sandboxed frame unless they are allowed here.
    frame.setAttribute('sandbox', 'allow-same-origin allow-scripts');
    frame.setAttribute('scrolling', 'no');
    wrapper.append(frame);
    return { wrapper, frame, doc: null, vertical: false, rtl: false, background: null, contentRange: null, observer: null };
  }

  #loadFrame(view, src, index) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`Section ${index} did not finish loading`)), FRAME_LOAD_TIMEOUT_MS);
      view.frame.addEventListener('load', () => {
        clearTimeout(timer);
        const doc = view.frame.contentDocument;
        if (!doc?.documentElement) reject(new Error(`Section ${index} has no document`));
        else {
          view.doc = doc;
          resolve();
        }
      }, { once: true });
      view.frame.src = src;
      this.#container.append(view.wrapper);
    });
  }

  // Writing direction and background of the displayed document.
  #readDirection(view) {
    const { doc } = view;
    const root = doc.documentElement;
    const body = doc.body ?? root;
    const style = doc.defaultView.getComputedStyle(body);
    view.vertical = style.writingMode.startsWith('vertical');
    // Vertical text is laid out left to right along its columns whatever the
    // book's direction: pages continue downward.
    view.rtl = !view.vertical
      && (body.dir === 'rtl' || style.direction === 'rtl' || root.getAttribute('dir') === 'rtl');
    const transparent = style.backgroundColor === 'rgba(0, 0, 0, 0)' && style.backgroundImage === 'none';
    view.background = transparent ? doc.defaultView.getComputedStyle(root).background : style.background;
    view.writingMode = style.writingMode;
  }

  #paintBackground() {
    const view = this.#view;
    if (!view?.doc) return;
    this.#readDirection(view);
    this.#background.style.background = view.background ?? '';
  }

  // ---- layout ----

  #computeLayout(view) {
    this.#vertical = view.vertical;
    this.#rtl = view.rtl;
    this.#top.classList.toggle('vertical', view.vertical);
    if (view.background) this.#background.style.background = view.background;
    const { width, height } = this.#container.getBoundingClientRect();
    const style = getComputedStyle(this.#top);
    const maxInlineSize = this.#probe.getBoundingClientRect().width || 720;
    const maxColumnCount = parseInt(style.getPropertyValue('--_max-column-count-spread'), 10) || 1;
    this.#margin = this.#probe.getBoundingClientRect().height;
    const gapText = style.getPropertyValue('--_gap').trim();
    const hostWidth = this.#top.getBoundingClientRect().width || 1;
    const share = gapText.endsWith('%') ? parseFloat(gapText) / 100 : parseFloat(gapText) / hostWidth;
    const g = Number.isFinite(share) && share < 1 ? Math.max(0, share) : 0;
    if (this.scrolled) {
      this.setAttribute('dir', view.vertical ? 'rtl' : 'ltr');
      this.#top.style.padding = '0';
      this.heads = null;
      this.feet = null;
      this.#header.replaceChildren();
      this.#footer.replaceChildren();
      return { flow: 'scrolled', margin: this.#margin, gap: (g / (1 - g)) * (view.vertical ? width : height), columnWidth: maxInlineSize };
    }
    const size = view.vertical ? height : width;
    // The outer spacing is a share g of the host, the gap is measured on the
    // smaller container: enlarging the share makes the two equal.
    const gap = (g / (1 - g)) * size;
    const divisor = Math.max(1, Math.min(maxColumnCount, Math.ceil(size / maxInlineSize)));
    const columnWidth = size / divisor - gap;
    this.setAttribute('dir', view.rtl ? 'rtl' : 'ltr');
    const count = view.vertical ? Math.min(2, Math.ceil(width / maxInlineSize)) : divisor;
    const cells = (row, part) => {
      Object.assign(row.style, {
        gridTemplateColumns: `repeat(${count}, 1fr)`,
        gap: `${gap}px`,
        direction: this.bookDir === 'rtl' ? 'rtl' : 'ltr',
      });
      const inner = Array.from({ length: count }, () => {
        const cell = document.createElement('div');
        const content = document.createElement('div');
        content.setAttribute('part', part);
        cell.append(content);
        return content;
      });
      row.replaceChildren(...inner.map(content => content.parentElement));
      return inner;
    };
    this.heads = cells(this.#header, 'head');
    this.feet = cells(this.#footer, 'foot');
    return { width, height, margin: this.#margin, gap, columnWidth };
  }

  #lay(view) {
    this.#readDirection(view);
    const { doc } = view;
    const root = doc.documentElement;
    const body = doc.body ?? root;
    view.contentRange = doc.createRange();
    view.contentRange.selectNodeContents(body);
    const layout = this.#computeLayout(view);
    this.#layout = layout;
    if (view.vertical) {
      // The writing mode of the body decides; the root follows it so that
      // the root's columns run along the same axis.
      setImportant(root, { 'writing-mode': view.writingMode, direction: 'ltr' });
      setImportant(body, { 'writing-mode': view.writingMode, direction: 'ltr' });
    }
    if (layout.flow === 'scrolled') {
      setImportant(root, {
        'box-sizing': 'border-box',
        padding: view.vertical ? `${layout.gap}px 0` : `0 ${layout.gap}px`,
        'column-width': 'auto', height: 'auto', width: 'auto',
      });
      setImportant(body, { [view.vertical ? 'max-height' : 'max-width']: `${layout.columnWidth}px`, margin: 'auto' });
    } else {
      const { width, height, gap, columnWidth } = layout;
      setImportant(root, {
        'box-sizing': 'border-box',
        'column-width': `${Math.trunc(columnWidth)}px`,
        'column-gap': `${gap}px`,
        'column-fill': 'auto',
        ...(view.vertical ? { width: `${width}px` } : { height: `${height}px` }),
        padding: view.vertical ? `${gap / 2}px 0` : `0 ${gap / 2}px`,
        overflow: 'hidden',
        'overflow-wrap': 'break-word',
        position: 'static',
        border: '0',
        margin: '0',
        'max-height': 'none',
        'max-width': 'none',
        '-webkit-line-box-contain': 'block glyphs replaced',
      });
      setImportant(body, { 'max-height': 'none', 'max-width': 'none', margin: '0' });
      spareBareParagraphs(doc);
      neutraliseLeadingBreaks(body);
    }
    this.#limitImages(view, layout);
    this.#fit(view);
  }

  #limitImages(view, layout) {
    const { doc, vertical } = view;
    const { width, height } = this.#container.getBoundingClientRect();
    const margin = layout.margin;
    const own = value => (value !== 'none' && value !== '0px' ? value : '100%');
    for (const element of doc.body?.querySelectorAll('img, svg, video') ?? []) {
      if (!view.ownLimits) view.ownLimits = new WeakMap();
      let limits = view.ownLimits.get(element);
      if (!limits) {
        const style = doc.defaultView.getComputedStyle(element);
        view.ownLimits.set(element, limits = { maxHeight: own(style.maxHeight), maxWidth: own(style.maxWidth) });
      }
      setImportant(element, {
        'max-height': vertical ? limits.maxHeight : `${height - 2 * margin}px`,
        'max-width': vertical ? `${width - 2 * margin}px` : limits.maxWidth,
        'object-fit': 'contain',
        'page-break-inside': 'avoid',
        'break-inside': 'avoid',
        'box-sizing': 'border-box',
      });
    }
  }

  // Sizes the frame and its wrapper to the laid-out section, then returns to
  // the anchor.
  #expand() {
    if (!this.#view?.doc || !this.#layout) return;
    this.#holdReaderScroll();
    this.#fit(this.#view);
    this.#scrollToAnchor(this.#anchor, 'anchor');
  }

  #fit(view) {
    const { doc, frame, wrapper } = view;
    const root = doc.documentElement;
    if (this.scrolled) {
      const axis = this.#vertical ? 'width' : 'height';
      const other = this.#vertical ? 'height' : 'width';
      const extent = root.getBoundingClientRect()[axis];
      frame.style[axis] = `${extent}px`;
      wrapper.style[axis] = `${extent}px`;
      frame.style[other] = '100%';
      wrapper.style[other] = '100%';
      wrapper.style.padding = this.#vertical ? `0 ${this.#margin}px` : `${this.#margin}px 0`;
    } else {
      const vertical = this.#vertical;
      const side = vertical ? 'height' : 'width';
      const other = vertical ? 'width' : 'height';
      const size = vertical ? this.#layout.height : this.#layout.width;
      root.style.setProperty(side, `${size}px`, 'important');
      const content = unionOf(view.contentRange.getClientRects());
      const box = root.getBoundingClientRect();
      // Measured from the root's start, not the content's: content pushed
      // along by a break still needs its pages counted.
      const contentSize = !content ? 0
        : vertical ? content.bottom - box.top
          : this.#rtl ? box.right - content.left : content.right - box.left;
      const pageCount = Math.max(1, Math.ceil(contentSize / size - 1e-3));
      const expanded = pageCount * size;
      wrapper.style.padding = '0';
      frame.style[side] = `${expanded}px`;
      wrapper.style[side] = `${expanded + 2 * size}px`;
      frame.style[other] = '100%';
      wrapper.style[other] = '100%';
    }
    const body = doc.body ?? root;
    const { width, height } = body.getBoundingClientRect();
    view.bodySize = { width, height };
  }

  // After a layout: follow the body's size and the fonts that are still loading.
  #watch(view) {
    const { doc } = view;
    const body = doc.body ?? doc.documentElement;
    // Only a size other than the one just laid out calls for a new expansion
    // (the observer also reports the size it starts with, and re-layouts).
    view.observer = new doc.defaultView.ResizeObserver(() => {
      if (this.#view !== view) return;
      const { width, height } = body.getBoundingClientRect();
      if (width !== view.bodySize?.width || height !== view.bodySize?.height) this.#expand();
    });
    view.observer.observe(body);
    this.#afterFonts(view, () => this.#expand());
  }

  #afterFonts(view, fn) {
    const { fonts } = view.doc;
    if (!fonts || fonts.status === 'loaded') return;
    fonts.ready.then(() => {
      if (this.#view === view) fn();
    });
  }

  render() {
    const view = this.#view;
    if (!view?.doc) return;
    this.#holdReaderScroll();
    this.#lay(view);
    this.#scrollToAnchor(this.#anchor, 'anchor');
  }

  // ---- styles ----

  // A live restyle (one of many in quick succession) lays out and shows only the
  // reading position's neighbourhood and reports no moves; the next restyle that is
  // not live, or a pause of the live ones, lays out the whole section again there.
  setStyles(styles, { live = false } = {}) {
    this.#styles = styles;
    const view = this.#view;
    if (!view?.doc || !this.#styleMap.has(view.doc)) return;
    clearTimeout(this.#liveTimer);
    if (live) this.#beginLive(view);
    else this.#endLive();
    this.#writeStyles(view.doc);
    requestAnimationFrame(() => this.#paintBackground());
    // A changed style can change the writing mode as well as the metrics.
    this.render();
    this.#afterFonts(view, () => this.render());
    // Counted from the end of the partial layout, which takes a while on a busy machine.
    if (this.#live) this.#liveTimer = setTimeout(() => this.setStyles(this.#styles), LIVE_SETTLE_MS);
  }

  #beginLive(view) {
    if (this.#live) return;
    const { body } = view.doc;
    if (!body) return;
    const range = this.#lastVisibleRange ?? this.#visibleRange();
    const hidden = hideAllBut(range.startContainer, body, LIVE_TEXT);
    this.#live = { anchor: this.#anchor, hidden };
    this.#anchor = range;
  }

  #endLive() {
    const live = this.#live;
    if (!live) return;
    this.#live = null;
    showAgain(live.hidden);
    this.#anchor = live.anchor;
  }

  #writeStyles(doc) {
    const pair = this.#styleMap.get(doc);
    const styles = this.#styles;
    if (!pair || styles == null) return;
    const [leading, trailing] = Array.isArray(styles) ? styles : [pair[0].textContent, styles];
    // A style element given its text anew is parsed anew, and the imports in it loaded
    // and applied anew (a whole font sheet, so every face is matched again): only a text
    // that differs is written.
    for (const [element, text] of [[pair[0], leading ?? ''], [pair[1], trailing ?? '']]) {
      if (element.textContent !== text) element.textContent = text;
    }
  }

  // ---- moving ----

  // Maps a client rectangle of the section document to an interval on an
  // axis along which pages advance.
  #mapRect({ left, right, top, bottom }) {
    if (this.scrolled) {
      if (this.#vertical) {
        const viewSize = this.viewSize;
        return { left: viewSize - right - this.#margin, right: viewSize - left - this.#margin };
      }
      return { left: top + this.#margin, right: bottom + this.#margin };
    }
    if (this.#rtl) {
      const extent = this.pages * this.size;
      return { left: extent - right, right: extent - left };
    }
    return this.#vertical ? { left: top, right: bottom } : { left, right };
  }

  #scrollToAnchor(anchor, reason = 'anchor') {
    this.#anchor = anchor;
    if (isRangeLike(anchor)) {
      const target = uncollapse(anchor);
      const rects = [...target.getClientRects()];
      const rect = rects.find(r => r.width > 0 && r.height > 0) ?? rects[0];
      if (!rect) return;
      const { left } = this.#mapRect(rect);
      if (this.scrolled) return this.#scrollTo(left - this.#margin, reason);
      const page = Math.floor(left / this.size) + (this.#rtl ? -1 : 1);
      return this.#scrollToPage(this.#clampToText(page), reason);
    }
    if (typeof anchor !== 'number') return;
    if (this.scrolled) return this.#scrollTo(anchor * this.viewSize, reason);
    const pages = this.pages;
    if (!pages) return;
    const fraction = Math.min(1, Math.max(0, anchor));
    return this.#scrollToPage(Math.round(fraction * (pages - 3)) + 1, reason);
  }

  #clampToText(page) {
    return Math.min(Math.max(1, this.pages - 2), Math.max(1, page));
  }

  #scrollToPage(page, reason, smooth) {
    const offset = page * this.size;
    return this.#scrollTo(this.#rtl ? -offset : offset, reason, smooth);
  }

  async #scrollTo(offset, reason, smooth) {
    const container = this.#container;
    const prop = this.#scrollProp;
    // The vertical strip scrolls leftward from the right edge.
    const target = this.scrolled && this.#vertical ? -offset : offset;
    if (Math.abs(container[prop] - target) >= 1) {
      if ((reason === 'snap' || smooth) && this.hasAttribute('animated')) {
        await this.#animate(container, prop, container[prop], target);
      } else container[prop] = target;
    }
    this.#settle(reason);
  }

  #settle(reason) {
    const size = this.size;
    this.#scrollBounds = [this.#container[this.#scrollProp], this.atStart ? 0 : size, this.atEnd ? 0 : size];
    this.#afterScroll(reason);
  }

  #readerScrolled() {
    return Math.abs(this.#container[this.#scrollProp] - this.#scrollBounds[0]) >= 1;
  }

  // A scroll of the reader's that has not settled yet is where the reader is:
  // a re-layout in the scrolled flow holds to it, not to the last position.
  #holdReaderScroll() {
    const laidOutScrolled = this.#layout?.flow === 'scrolled';
    if (laidOutScrolled && this.scrolled && this.#view?.doc && this.#readerScrolled()) this.#anchor = this.#visibleRange();
  }

  #animate(element, prop, from, to) {
    return new Promise(resolve => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        element[prop] = to;
        resolve();
      };
      if (document.hidden) return finish();
      const begin = performance.now();
      const step = now => {
        if (done) return;
        const t = Math.min(1, (now - begin) / TURN_MS);
        if (document.hidden || t >= 1) return finish();
        element[prop] = from + (to - from) * (1 - (1 - t) ** 2);
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
      // Animation frames stop while the window is hidden: never leave a turn hanging.
      setTimeout(finish, TURN_MS * 3);
    });
  }

  // A settled position: report it, unless it is a blank page of the section.
  #afterScroll(reason) {
    const view = this.#view;
    // Positions within a partial layout are not the reader's.
    if (!view?.doc || this.#live) return;
    let fraction;
    let size;
    if (this.scrolled) {
      const viewSize = this.viewSize;
      fraction = viewSize ? this.start / viewSize : 0;
    } else {
      const { page, pages } = this;
      if (pages > 0) {
        if (page <= 0 || page >= pages - 1) return;
        this.#header.style.visibility = page > 1 ? 'visible' : 'hidden';
        fraction = (page - 1) / (pages - 2);
        size = 1 / (pages - 2);
      }
    }
    const range = this.#visibleRange();
    this.#lastVisibleRange = range;
    if (reason !== 'navigation' && reason !== 'anchor') this.#anchor = range;
    if (reason === 'navigation') this.#placeCaret(range);
    const detail = { reason, range, index: this.#index };
    if (fraction !== undefined) detail.fraction = fraction;
    if (size !== undefined) detail.size = size;
    this.dispatchEvent(new CustomEvent('relocate', { detail }));
  }

  // A collapsed selection where keyboard reading should continue.
  #placeCaret(range) {
    const selection = range.startContainer.ownerDocument?.getSelection();
    if (!selection) return;
    const anchor = this.#anchor;
    try {
      if (anchor === 1) selection.collapse(range.endContainer, range.endOffset);
      else if (typeof anchor === 'number') selection.collapse(range.startContainer, range.startOffset);
      else if (isRange(anchor)) selection.collapse(anchor.startContainer, anchor.startOffset);
      else if (isRangeLike(anchor)) selection.collapse(anchor, 0);
    } catch {
      // a node outside the document: no caret
    }
  }

  // ---- visible range ----

  #visibleInterval() {
    if (this.scrolled) return [this.start + this.#margin, this.end - this.#margin];
    const shift = this.#rtl ? -this.size : this.size;
    return [this.start - shift, this.end - shift];
  }

  #visibleRange() {
    const { doc } = this.#view;
    const body = doc.body ?? doc.documentElement;
    const [from, to] = this.#visibleInterval();
    const boxOf = node => {
      let rects;
      if (node.nodeType === Node.ELEMENT_NODE) rects = node.getClientRects();
      else {
        const range = doc.createRange();
        range.selectNodeContents(node);
        rects = range.getClientRects();
      }
      const box = unionOf(rects);
      return box && this.#mapRect(box);
    };
    const ACCEPT = 1, SKIP = 2, REJECT = 3, STOP = 4;
    const classify = node => {
      if (node.nodeType === Node.ELEMENT_NODE) {
        if (/^(script|style)$/i.test(node.localName)) return REJECT;
        const box = boxOf(node);
        if (!box) return SKIP;
        if (box.right < from || box.left > to) return REJECT;
        return box.left >= from && box.right <= to ? ACCEPT : SKIP;
      }
      if (node.nodeType !== Node.TEXT_NODE && node.nodeType !== Node.CDATA_SECTION_NODE) return REJECT;
      if (!node.data.trim()) return SKIP;
      const box = boxOf(node);
      if (!box) return SKIP;
      // Text follows page order: text past the page ends the walk.
      if (box.left > to) return STOP;
      return box.right >= from ? ACCEPT : SKIP;
    };
    let first = null;
    let last = null;
    let node = this.#firstCandidate(body, from, boxOf);
    while (node) {
      const verdict = classify(node);
      if (verdict === STOP) break;
      if (verdict === ACCEPT) {
        first ??= node;
        last = node;
      }
      if (verdict !== REJECT && node.firstChild) {
        node = node.firstChild;
        continue;
      }
      while (node !== body && !node.nextSibling) node = node.parentNode;
      node = node === body ? null : node.nextSibling;
    }
    const range = doc.createRange();
    if (!first) {
      range.setStart(body, 0);
      return range;
    }
    if (first.nodeType === Node.ELEMENT_NODE) range.setStart(first, 0);
    else range.setStart(first, this.#offsetAt(first, from));
    if (last.nodeType === Node.ELEMENT_NODE) range.setEnd(last, last.childNodes.length);
    else range.setEnd(last, this.#offsetAt(last, to));
    return range;
  }

  // Where the walk for the visible range starts: the body's children follow
  // page order, so bisection finds the first that reaches the page; one
  // element earlier keeps the text between the two in the walk.
  #firstCandidate(body, from, boxOf) {
    const children = body.children;
    if (children.length < 8) return body.firstChild;
    let low = 0;
    let high = children.length - 1;
    while (low < high) {
      const middle = (low + high) >> 1;
      const box = boxOf(children[middle]);
      if (box && box.right >= from) high = middle;
      else low = middle + 1;
    }
    return low > 0 ? children[low - 1] : body.firstChild;
  }

  // The first character offset of a text node whose character sits at or
  // after `edge` on the page axis (the length when none does). Characters
  // advance monotonically along that axis page by page, so bisection works.
  #offsetAt(node, edge) {
    const doc = node.ownerDocument;
    const range = doc.createRange();
    const length = node.length;
    const middleOf = i => {
      // Collapsed white space has no box: the next character with one stands in.
      for (let j = i; j < Math.min(length, i + 16); j++) {
        range.setStart(node, j);
        range.setEnd(node, j + 1);
        const box = unionOf([...range.getClientRects()].filter(r => r.width || r.height));
        if (box) {
          const { left, right } = this.#mapRect(box);
          return (left + right) / 2;
        }
      }
      return Infinity;
    };
    let low = 0;
    let high = length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (middleOf(middle) >= edge) high = middle;
      else low = middle + 1;
    }
    return low;
  }

  // ---- page turns ----

  next(distance) {
    return this.#turn(1, distance);
  }

  prev(distance) {
    return this.#turn(-1, distance);
  }

  #lock() {
    this.#locked = true;
    let release;
    this.#unlocked = new Promise(resolve => (release = resolve));
    return () => {
      this.#locked = false;
      release();
    };
  }

  async #turn(dir, distance) {
    if (this.#locked) return;
    const unlock = this.#lock();
    try {
      if (this.scrolled) await this.#scrollTurn(dir, distance);
      else {
        let crossed = false;
        if (!this.#view) crossed = await this.#cross(dir);
        else if (!(dir < 0 ? this.atStart : this.atEnd)) {
          const page = this.page + dir;
          await this.#scrollToPage(page, 'page', true);
          if (page <= 0 || page >= this.pages - 1) crossed = await this.#cross(dir);
        }
        if (crossed || !this.hasAttribute('animated')) await wait(HOLD_MS);
      }
    } finally {
      unlock();
    }
  }

  async #cross(dir) {
    const index = this.#adjacentIndex(dir);
    if (index == null) return false;
    await this.#display({ index, anchor: dir < 0 ? 1 : 0 });
    return true;
  }

  async #scrollTurn(dir, distance) {
    const { start, end, viewSize, size } = this;
    if (dir < 0) {
      if (start > 0) return this.#scrollTo(Math.max(0, start - (distance ?? size)), null, true);
      return this.#cross(-1);
    }
    if (viewSize - end > 2) return this.#scrollTo(Math.min(viewSize, distance ? start + distance : end), null, true);
    return this.#cross(1);
  }

  // ---- following the reader's hands ----

  #listenToDocument(doc) {
    const state = { pointer: false, keyboard: false };
    doc.addEventListener('pointerdown', () => (state.pointer = true));
    doc.addEventListener('pointerup', () => (state.pointer = false));
    doc.addEventListener('keydown', () => (state.keyboard = true));
    doc.addEventListener('keyup', () => (state.keyboard = false));
    const checkPointerSelection = debounce(() => this.#followPointerSelection(doc), SELECTION_SETTLE_MS);
    doc.addEventListener('selectionchange', () => {
      if (this.scrolled || !this.#lastVisibleRange) return;
      const selection = doc.getSelection();
      if (!selection?.rangeCount) return;
      if (state.pointer && selection.type === 'Range') checkPointerSelection();
      else if (state.keyboard) {
        const range = selection.getRangeAt(0).cloneRange();
        const backward = this.#isBackward(selection);
        if (!backward) range.collapse(false);
        this.#scrollToAnchor(range, 'anchor');
      }
    });
    doc.addEventListener('focusin', event => {
      if (this.scrolled) return;
      requestAnimationFrame(() => {
        if (this.#view?.doc === doc) this.#scrollToAnchor(event.target, 'anchor');
      });
    });
    this.#listenForTouch(doc);
  }

  #isBackward(selection) {
    const range = selection.getRangeAt(0);
    return selection.anchorNode === range.endContainer && selection.anchorOffset === range.endOffset
      && !range.collapsed;
  }

  #followPointerSelection(doc) {
    const visible = this.#lastVisibleRange;
    const selection = doc.getSelection();
    if (!visible || !selection?.rangeCount || this.#view?.doc !== doc) return;
    const range = selection.getRangeAt(0);
    if (this.#isBackward(selection)) {
      if (range.compareBoundaryPoints(Range.START_TO_START, visible) < 0) this.prev();
    } else if (range.compareBoundaryPoints(Range.END_TO_END, visible) > 0) this.next();
  }

  #listenForTouch(target) {
    const touch = this.#touch;
    target.addEventListener('touchstart', event => {
      const [first] = event.changedTouches;
      Object.assign(touch, { x: first?.screenX, y: first?.screenY, t: event.timeStamp, vx: 0, vy: 0 });
    }, { passive: true });
    target.addEventListener('touchmove', event => {
      if (touch.pinched) return;
      if (window.visualViewport?.scale > 1) {
        touch.pinched = true;
        return;
      }
      if (this.scrolled) return;
      if (event.touches.length > 1) {
        if (this.#dragging) event.preventDefault();
        return;
      }
      event.preventDefault();
      const [first] = event.changedTouches;
      const dx = touch.x - first.screenX;
      const dy = touch.y - first.screenY;
      const dt = event.timeStamp - touch.t;
      Object.assign(touch, { x: first.screenX, y: first.screenY, t: event.timeStamp, vx: dx / dt, vy: dy / dt });
      this.#dragging = true;
      this.#drag(dx, dy);
    }, { passive: false });
    target.addEventListener('touchend', event => {
      this.#dragging = false;
      // A pinch stops swiping for its own gesture only: once every finger is
      // up, the next gesture turns pages again (unless the page is still zoomed).
      if (!event.touches.length) touch.pinched = false;
      if (this.scrolled) return;
      requestAnimationFrame(() => {
        if ((window.visualViewport?.scale ?? 1) === 1) this.#snap(touch.vx, touch.vy);
      });
    });
  }

  #drag(dx, dy) {
    const prop = this.#scrollProp;
    const delta = this.#vertical ? dy : dx;
    const [offset, back, forward] = this.#scrollBounds;
    const [low, high] = this.#rtl ? [offset - forward, offset + back] : [offset - back, offset + forward];
    this.#container[prop] = Math.min(high, Math.max(low, this.#container[prop] + delta));
  }

  async #snap(vx, vy) {
    // A finger lifted while a turn holds the lock may have left the page
    // between two pages: the snap waits for the turn and then settles it.
    while (this.#locked) await this.#unlocked;
    if (!this.#view) return;
    const velocity = this.#vertical ? vy : vx;
    const size = this.size;
    const d = Number.isFinite(velocity) ? velocity * (this.#rtl ? -size : size) : 0;
    const [offset, back, forward] = this.#scrollBounds;
    // Clamped in whole pages: the container rounds its offsets, so a bound
    // in pixels can fall a fraction short of the next page.
    const settled = Math.round(Math.abs(offset) / size);
    const reached = Math.floor(((this.start + this.end) / 2 + d) / size);
    const page = Math.min(settled + (forward ? 1 : 0), Math.max(settled - (back ? 1 : 0), reached));
    const unlock = this.#lock();
    try {
      await this.#scrollToPage(page, 'snap', true);
      if (page <= 0) await this.#cross(-1);
      else if (page >= this.pages - 1) await this.#cross(1);
    } finally {
      unlock();
    }
  }

  // ---- end ----

  destroy() {
    this.#generation++;
    clearTimeout(this.#liveTimer);
    this.#resizeObserver.disconnect();
    this.#colorScheme.removeEventListener('change', this.#onColorScheme);
    const view = this.#view;
    this.#view = null;
    if (view) {
      view.observer?.disconnect();
      view.wrapper.remove();
      this.sections[this.#index]?.unload?.();
    }
    this.#index = -1;
  }
}

customElements.define('pellori-paginator', Paginator);
