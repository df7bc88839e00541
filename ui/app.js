// Start-up module: owns the in-memory book list and the interface state, wires the
// document up and switches between the views.

import { allBooks, deleteBook, getFile, persist, putBook, putBookWithFile, startupBooks } from './db.js';
import { $, $$, appVersion, esc, greeting, hideToast, langText, localDate, pct, store, toast } from './helpers.js';
import {
  ARCHIVE_RE, expandZip, filesFromDataTransfer, filesFromFolderPicker, isOtherFormat, makeOtherBook,
} from './formats.js';
import { STORE_ORIGIN } from './hosts.js';
import { initStore } from './store.js';
import { isTxt, makeTxtBook, makeTxtBookFromText } from './txt.js';
import { typesetCSS, typesetDoc } from './typeset.js';

// All book records: as the database returned them at start-up, then those added since.
let books = [];
// The navigation item in force: "shelf", "reading" or "store".
let view = 'shelf';
// The status tab ("all", "reading", "done" or "want") and the sidebar scope of the shelf.
let filter = 'all';
let scope = null;

// At start-up the records come from `startupBooks`, and the drawing marks when its last
// card is in (`startUp`).
export async function loadBooks({ startUp = false } = {}) {
  books = await (startUp ? startupBooks() : allBooks());
  renderShelf({ startUp });
}

// Deletes both records and drops the book from the list; the caller redraws.
export async function removeBook(id) {
  await deleteBook(id);
  releaseCover(id);
  books = books.filter((b) => b.id !== id);
}

// ---------------------------------------------------------------------------------------
// Shelf listing: narrowing, sorting and drawing the cards, the continue-reading strip,
// the tabs and the heading. Everything is redrawn from `books` on every change.

export const STATUS_LABEL = { want: '想讀', reading: '正在讀', done: '讀完了' };
const TAB_NAME = { all: '全部', ...STATUS_LABEL };

// Library categories; subclass names begin with an ideographic space, which indents
// them in menus.
export const CATS = [
  ['000', '總類'],
  ['100', '哲學'],
  ['200', '宗教'],
  ['300', '科學'],
  ['400', '應用科學'],
  ['500', '社會科學'],
  ['600', '史地（中國）'],
  ['700', '史地（世界）'],
  ['800', '語言文學'],
  ['820', '\u3000中國文學'],
  ['850', '\u3000中國各體文學（小說散文詩）'],
  ['860', '\u3000東洋文學（日韓）'],
  ['870', '\u3000西洋文學'],
  ['900', '藝術'],
];

export function catName(code) {
  return CATS.find(([c]) => c === code)?.[1].trim() ?? '';
}

// Background and text colour of generated covers, picked by the hash of the title.
export const COVER_COLORS = [
  ['#3e5a50', '#f4f3ee'],
  ['#e8e2d2', '#3a3426'],
  ['#8a3b2c', '#f6efe6'],
  ['#23262b', '#e8e4da'],
  ['#c9b48a', '#2e2718'],
  ['#d8ddd5', '#2f463b'],
  ['#5c4a6b', '#f1ecf4'],
  ['#2c4a7a', '#eef1f6'],
];

// h = h × 31 + c over the code points (the first UTF-16 unit of each), modulo 2^32.
export function hash(text) {
  let h = 7;
  for (const ch of text) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return h;
}

// Intl.Collator silently ignores a collation it does not have; fall back to the plain
// Taiwan collation then, which at least keeps titles in a stable, sensible order.
function makeCollator(collation) {
  const wanted = new Intl.Collator(`zh-TW-u-co-${collation}`);
  if (wanted.resolvedOptions().collation === collation) return wanted;
  console.warn(`No ${collation} collation; titles are sorted in plain zh-TW order`);
  return new Intl.Collator('zh-TW');
}

export const zhuyinCollator = makeCollator('zhuyin');
const strokeCollator = makeCollator('stroke');

// Records come from files and catalogues: any field may be absent or of a stray type.
const textOf = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));
const tagsOf = (b) => (Array.isArray(b.tags) ? b.tags.map(textOf) : []);
const shelvesOf = (b) => (Array.isArray(b.shelves) ? b.shelves : []);
const timeOf = (value) => (Number.isFinite(value) ? value : 0);

export function statusLabel(status) {
  return Object.hasOwn(STATUS_LABEL, status) ? STATUS_LABEL[status] : '';
}

// "2.5" is 2.5; a missing or non-numeric place ("三") counts as 0.
function seriesNumber(b) {
  const text = textOf(b.seriesNo).trim();
  const n = text === '' ? 0 : Number(text);
  return Number.isFinite(n) ? n : 0;
}

// Named books in Zhuyin order, books without the name after all of them.
function byNameThenMissing(a, b) {
  if (!a || !b) return (a ? 0 : 1) - (b ? 0 : 1);
  return zhuyinCollator.compare(a, b);
}

const byZhuyinTitle = (a, b) => zhuyinCollator.compare(textOf(a.title), textOf(b.title));
const recency = (b) => timeOf(b.lastReadAt) || timeOf(b.addedAt);

const ORDERS = {
  recent: (a, b) => recency(b) - recency(a),
  zhuyin: byZhuyinTitle,
  stroke: (a, b) => strokeCollator.compare(textOf(a.title), textOf(b.title)),
  added: (a, b) => timeOf(b.addedAt) - timeOf(a.addedAt),
  series: (a, b) =>
    byNameThenMissing(textOf(a.series), textOf(b.series)) || seriesNumber(a) - seriesNumber(b) || byZhuyinTitle(a, b),
  author: (a, b) => byNameThenMissing(textOf(a.author), textOf(b.author)) || byZhuyinTitle(a, b),
};

// Group heads of the two grouped orders: the name each book is listed under.
const GROUPS = {
  series: (b) => textOf(b.series) || '不屬於任何叢書',
  author: (b) => textOf(b.author) || '作者不詳',
};

// A new list in the given order; ties keep their order in `list` (the sort is stable).
export function sortBooks(list, order) {
  return [...list].sort(ORDERS[order] ?? ORDERS.recent);
}

// The searched fields of a record, in the order the palette ranks them.
const SEARCHED = ['title', 'author', 'series', 'tags', 'translator', 'publisher'];
const searchFields = (b) => SEARCHED.flatMap((key) => (key === 'tags' ? tagsOf(b) : [textOf(b[key])]));

// Each record's searched fields and their text one per line, lower-cased in one go
// (lower-casing each field apart costs several times as much), kept between keystrokes
// so that a keystroke in the search field or the palette only searches the texts. An
// entry holds until one of the values it was made from is replaced (edits assign new
// strings and tag lists). A query typed into a one-line field holds no line break, so
// whatever it matches lies within one field.
const searchedTexts = new WeakMap();

function searched(b) {
  let entry = searchedTexts.get(b);
  if (!entry || SEARCHED.some((key, i) => entry.from[i] !== b[key])) {
    const fields = searchFields(b);
    const text = fields.join('\n');
    const lower = text.toLowerCase();
    // A letter lower-cased to two code units ("İ") moves the fields along in `lower`.
    entry = { from: SEARCHED.map((key) => b[key]), fields, lower, shifted: lower.length !== text.length };
    searchedTexts.set(b, entry);
  }
  return entry;
}

export function matchesQuery(b, query) {
  return !query || searched(b).lower.includes(query);
}

// Bookcases in creation order; anything but a list of named records reads as none.
let shelves = readShelves();

function readShelves() {
  const stored = store.get('shelves', []);
  if (!Array.isArray(stored)) return [];
  return stored.filter((s) => s && typeof s.id === 'string' && typeof s.name === 'string' && s.name.trim());
}

export function inScope(b, sc = scope) {
  if (!sc) return true;
  switch (sc.type) {
    case 'shelf':
      return shelvesOf(b).includes(sc.value);
    case 'cat': {
      const category = textOf(b.category);
      if (category === sc.value) return true;
      return sc.value.endsWith('00') && category !== '' && category[0] === sc.value[0];
    }
    case 'src':
      return textOf(b.source) === sc.value;
    case 'tag':
      return tagsOf(b).includes(sc.value);
    case 'series':
      return textOf(b.series) === sc.value;
    default:
      return true;
  }
}

export function scopeLabel(sc) {
  switch (sc.type) {
    case 'shelf':
      return shelves.find((s) => s.id === sc.value)?.name ?? '書櫃';
    case 'cat':
      return `${sc.value} ${catName(sc.value)}`;
    case 'src':
      return sc.value || '自己的檔案';
    case 'tag':
      return `#${sc.value}`;
    default:
      return sc.value;
  }
}

export function setScope(sc) {
  scope = sc ?? null;
  view = 'shelf';
  filter = 'all';
  for (const item of $$('.nav-item')) item.classList.toggle('active', !scope && item.dataset.view === 'shelf');
  $('#shelfView').hidden = false;
  $('#storeView').hidden = true;
  renderShelf();
}

// One resource URL per book for the whole run; null marks a cover that is unusable
// (not a picture, or failed to decode), which keeps the generated cover from then on.
const coverURLs = new Map();

const isPicture = (cover) => cover instanceof Blob && cover.size > 0 && (cover.type === '' || cover.type.startsWith('image/'));

export function coverURL(b) {
  if (!coverURLs.has(b.id)) {
    if (!b.cover) return undefined;
    coverURLs.set(b.id, isPicture(b.cover) ? URL.createObjectURL(b.cover) : null);
  }
  return coverURLs.get(b.id) ?? undefined;
}

function releaseCover(id) {
  const url = coverURLs.get(id);
  if (url) URL.revokeObjectURL(url);
  coverURLs.delete(id);
}

function generatedCoverHTML(b) {
  const title = textOf(b.title);
  const [background, ink] = COVER_COLORS[hash(title) % COVER_COLORS.length];
  return `<div class="cover" style="background:${background};color:${ink}"><span class="vt">${esc(title)}</span></div>`;
}

export function coverHTML(b) {
  const url = coverURL(b);
  if (!url) return generatedCoverHTML(b);
  return `<div class="cover"><img src="${esc(url)}" alt="" loading="lazy" decoding="async"></div>`;
}

// A cover that will not decode is swapped for the generated one, now and in later
// drawings. Inline handlers are refused by the page's policy, hence one capturing
// listener per container.
function replaceBrokenCovers(container) {
  container.addEventListener(
    'error',
    (event) => {
      const cover = event.target.closest?.('.cover');
      const holder = event.target.closest('[data-open], [data-id]');
      const book = books.find((b) => b.id === (holder?.dataset.open ?? holder?.dataset.id));
      if (!cover || !book) return;
      releaseCover(book.id);
      coverURLs.set(book.id, null);
      cover.outerHTML = generatedCoverHTML(book);
    },
    true,
  );
}

function cardHTML(b) {
  const id = esc(b.id);
  const title = esc(textOf(b.title));
  const state = b.status === 'reading' ? pct(b.progress) : statusLabel(b.status);
  const number = textOf(b.seriesNo);
  const series = textOf(b.series)
    ? `<div class="series">${esc(b.series)}${number ? `・第 ${esc(number)} 集` : ''}</div>`
    : '';
  const chosen = selecting && selected.has(b.id) ? ' selected' : '';
  return `<div class="card${chosen}" data-id="${id}" draggable="true"><div class="card-face">`
    + `<button type="button" class="more" data-edit="${id}" aria-label="編輯 ${title} 的資料">⋯</button>`
    + `<div class="cover-hold" data-open="${id}" role="button" tabindex="0" aria-label="打開 ${title}">${coverHTML(b)}</div>`
    + `<div class="name">${title}</div>`
    + `<div class="sub">${esc(textOf(b.author) || '作者不詳')} · ${esc(state)}</div>`
    + `${series}</div></div>`;
}

// The grid's items in order: a group heading before each run of books of one group in
// the grouped orders, and a card per book.
function gridItems(list, order) {
  const groupOf = GROUPS[order];
  const items = [];
  let group;
  for (const b of list) {
    if (groupOf && groupOf(b) !== group) {
      group = groupOf(b);
      items.push({ heading: true, html: `<div class="group-head">${esc(group)}</div>` });
    }
    items.push({ heading: false, html: cardHTML(b) });
  }
  return items;
}

// The grid's measures in app.css: the narrowest column, the gaps and a cover's height to
// its width (a card is at least as high as its cover).
const COLUMN_MIN = 128;
const COLUMN_GAP = 24;
const ROW_GAP = 30;
const COVER_HEIGHT = 7 / 5;

// Where the shelf view is scrolled to, as its scroll events last told: reading its
// scrollTop would lay the page out first, cards not yet drawn included.
let shelfScrolled = 0;
$('#shelfView').addEventListener('scroll', (event) => {
  shelfScrolled = event.target.scrollTop;
}, { passive: true });

// How many items, from the first, can lie above the bottom of the view, and a row more
// (for a scroll not yet told): laid out with the most columns the window could hold and
// the lowest rows a card or a heading could make, so never fewer than the real grid
// shows. The grid starts no higher than the top of the scrolled shelf view.
function itemsInView(items) {
  const columns = Math.max(1, Math.floor((innerWidth + COLUMN_GAP) / (COLUMN_MIN + COLUMN_GAP)));
  const cardRow = COLUMN_MIN * COVER_HEIGHT + ROW_GAP;
  const bottom = shelfScrolled + innerHeight + cardRow;
  let rowTop = 0;
  let inRow = 0;
  for (const [i, item] of items.entries()) {
    if (item.heading || inRow === columns) {
      if (inRow) rowTop += cardRow;
      inRow = 0;
    }
    if (rowTop >= bottom) return i;
    if (item.heading) rowTop += ROW_GAP;
    else inRow++;
  }
  return items.length;
}

const joined = (items) => items.map((item) => item.html).join('');
const afterNextFrame = (work) => requestAnimationFrame(() => setTimeout(work, 0));

// Drawing a card costs its style and layout even while it is skipped off screen, so a
// long grid goes in as far as the view reaches first, and the frame that shows a change
// (start-up, the end of an import, a keystroke in the search field) carries only those
// cards. The rest follow after it, each batch drawn by a frame of its own and twice as
// large as the one before, since every addition lays the whole grid out again. A newer
// drawing stops the batches of the one before. The mark `whole-shelf` shows in the
// timeline (and to bench/startup.mjs) when the start-up drawing has put in its last card.
let gridDrawing = 0;

function drawGrid(items, startUp) {
  const grid = $('#grid');
  const drawing = ++gridDrawing;
  let end = itemsInView(items);
  let batch = end;
  grid.innerHTML = joined(items.slice(0, end));
  const next = () => {
    if (end < items.length) afterNextFrame(addBatch);
    else if (startUp) performance.mark('whole-shelf');
  };
  const addBatch = () => {
    if (drawing !== gridDrawing) return;
    grid.insertAdjacentHTML('beforeend', joined(items.slice(end, end + batch)));
    end += batch;
    batch *= 2;
    next();
  };
  next();
}

// The book to go on with: the last one read that is not finished.
export function continueCandidate(list = books) {
  let last = null;
  for (const b of list) {
    if (timeOf(b.lastReadAt) > 0 && b.status !== 'done' && (!last || b.lastReadAt > last.lastReadAt)) last = b;
  }
  return last;
}

function stripHTML(last) {
  const id = esc(last.id);
  const title = esc(textOf(last.title));
  const chapter = textOf(last.chapter) ? ` · ${esc(last.chapter)}` : '';
  const done = pct(last.progress);
  return `<div class="cover-hold" data-open="${id}" role="button" tabindex="0" aria-label="打開 ${title}">${coverHTML(last)}</div>`
    + '<div class="continue-info">'
    + '<div class="continue-label">繼續閱讀</div>'
    + `<div class="continue-title">${title}${chapter}</div>`
    + `<div class="continue-author muted">${esc(textOf(last.author))}</div>`
    + `<div class="continue-progress"><div class="bar"><i style="width:${done}"></i></div><span>${done}</span></div>`
    + '</div>'
    + `<button type="button" class="btn primary" data-open="${id}">接著讀</button>`;
}

// The books the grid lists, in its order, whether or not all their cards are in yet.
let listed = [];

export function renderShelf({ startUp = false } = {}) {
  const query = $('#q').value.trim().toLowerCase();
  const wanted = view === 'reading' ? 'reading' : filter;
  const inView = books.filter((b) => inScope(b));
  const order = $('#sort').value;
  listed = sortBooks(
    inView.filter((b) => (wanted === 'all' || b.status === wanted) && matchesQuery(b, query)),
    order,
  );
  drawGrid(gridItems(listed, order), startUp);
  $('#shelfView').classList.toggle('selecting', selecting);
  renderSide();
  renderSelbar();

  const libraryEmpty = books.length === 0;
  $('#empty').hidden = !libraryEmpty;
  $('#tabs').hidden = libraryEmpty || view === 'reading';
  for (const tab of $$('#tabs [data-status]')) {
    const status = tab.dataset.status;
    const count = status === 'all' ? inView.length : inView.filter((b) => b.status === status).length;
    tab.textContent = `${TAB_NAME[status]} ${count}`;
    tab.classList.toggle('active', status === filter);
  }

  const last = continueCandidate();
  const strip = $('#continue');
  strip.hidden = !last || view !== 'shelf' || query !== '' || scope !== null;
  strip.innerHTML = strip.hidden ? '' : stripHTML(last);

  $('#greet').textContent = greeting();
  $('#shelfTitle').textContent = view === 'reading' ? '正在讀' : scope ? scopeLabel(scope) : '我的書架';
  renderStats();
}

$('#sort').value = store.get('sort', 'recent');
$('#sort').addEventListener('change', () => {
  store.set('sort', $('#sort').value);
  renderShelf();
});

// Input methods fire input events for every half-typed syllable; redraw once the
// composition ends.
$('#q').addEventListener('input', (event) => {
  if (!event.isComposing) renderShelf();
});
$('#q').addEventListener('compositionend', () => renderShelf());

replaceBrokenCovers($('#grid'));
replaceBrokenCovers($('#continue'));
replaceBrokenCovers($('#palList'));

// Edit button first; then selection (in selection mode, or a click with a modifier);
// then opening.
$('#shelfView').addEventListener('click', (event) => {
  const edit = event.target.closest('[data-edit]');
  if (edit) {
    openEdit(edit.dataset.edit);
    return;
  }
  const card = event.target.closest('.card[data-id]');
  if (card && (selecting || event.metaKey || event.ctrlKey || event.shiftKey)) {
    toggleSelected(card.dataset.id);
    return;
  }
  const opener = event.target.closest('[data-open]');
  if (opener) openReader(opener.dataset.open);
});

// Covers are focusable stand-ins for buttons: Enter and Space open them too.
$('#shelfView').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' && event.key !== ' ') return;
  if (!event.target.matches('[data-open][role="button"]')) return;
  event.preventDefault();
  openReader(event.target.dataset.open);
});

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Organising books: bookcases, the sidebar groups, dragging cards onto them, and the
// selection mode with its bar.

// Selection mode and the ids of the selected books.
let selecting = false;
const selected = new Set();

const CARD_DRAG_TYPE = 'text/x-pellori';

function saveShelves() {
  store.set('shelves', shelves);
}

function addShelf(name) {
  const shelf = { id: crypto.randomUUID(), name };
  shelves.push(shelf);
  saveShelves();
  return shelf;
}

const sameScope = (a, b) => !!a && !!b && a.type === b.type && a.value === b.value;

function sideItemHTML(type, value, label, count, droppable) {
  const active = sameScope(scope, { type, value }) ? ' active' : '';
  return `<button type="button" class="side-item${active}" data-scope="${type}" data-value="${esc(value)}"`
    + `${droppable ? ' data-droppable' : ''}><i class="mark"></i><span class="label">${esc(label)}</span>`
    + `<span class="count">${count}</span></button>`;
}

function sideGroupHTML(heading, items) {
  return `<section class="side-group"><div class="side-head">${heading}</div>${items.join('')}</section>`;
}

const increment = (map, key) => map.set(key, (map.get(key) ?? 0) + 1);

// Counts of every group in one pass over the library.
function sideCounts() {
  const counts = { shelf: new Map(), cat: new Map(), series: new Map(), src: new Map(), tag: new Map() };
  for (const b of books) {
    for (const id of new Set(shelvesOf(b))) increment(counts.shelf, id);
    const category = textOf(b.category);
    if (category) increment(counts.cat, category);
    const series = textOf(b.series);
    if (series) increment(counts.series, series);
    increment(counts.src, textOf(b.source));
    for (const tag of new Set(tagsOf(b))) if (tag) increment(counts.tag, tag);
  }
  return counts;
}

// A main class ("800") holds every category that shares its first digit.
function categoryCount(code, exact) {
  if (!code.endsWith('00')) return exact.get(code) ?? 0;
  let count = 0;
  for (const [category, n] of exact) if (category[0] === code[0]) count += n;
  return count;
}

// The bookcase group's heading and name field stay in the document, so a redraw while
// a name is being typed leaves the field, its text and its focus alone.
export function renderSide() {
  const counts = sideCounts();
  $('#sideShelves').innerHTML = shelves.length
    ? shelves.map((s) => sideItemHTML('shelf', s.id, s.name, counts.shelf.get(s.id) ?? 0, true)).join('')
    : '<div class="side-hint">按 ＋ 建一個書櫃，把書拖進來</div>';

  const groups = [];
  const cats = CATS.map(([code]) => [code, categoryCount(code, counts.cat)]).filter(([, n]) => n > 0);
  if (cats.length) groups.push(sideGroupHTML('分類', cats.map(([code, n]) => sideItemHTML('cat', code, catName(code), n, true))));
  const byZhuyin = (map) => [...map.keys()].sort(zhuyinCollator.compare);
  if (counts.series.size) {
    groups.push(sideGroupHTML('叢書', byZhuyin(counts.series).map((name) => sideItemHTML('series', name, name, counts.series.get(name)))));
  }
  const sources = [...counts.src];
  if (sources.length > 1 || (sources.length === 1 && sources[0][0] !== '')) {
    groups.push(sideGroupHTML('買在哪', sources.map(([source, n]) => sideItemHTML('src', source, source || '自己的檔案', n))));
  }
  if (counts.tag.size) {
    groups.push(sideGroupHTML('標籤', byZhuyin(counts.tag).map((tag) => sideItemHTML('tag', tag, `#${tag}`, counts.tag.get(tag)))));
  }
  $('#sideMore').innerHTML = groups.join('');
}

const CHANGE_TEXT = {
  addShelf: (id) => `放進「${shelves.find((s) => s.id === id)?.name ?? '書櫃'}」`,
  category: (code) => `分到「${catName(code)}」`,
  status: (status) => `改成「${statusLabel(status)}」`,
};

// Applies one change ({ addShelf }, { category } or { status }) to the listed books, one
// write after another. A failed write puts that book back as it was stored, so memory
// and database agree, and says how far it got.
export async function applyToBooks(ids, change) {
  const wanted = new Set(ids);
  const list = books.filter((b) => wanted.has(b.id));
  const [kind, value] = Object.entries(change)[0];
  let done = 0;
  for (const b of list) {
    const before = { shelves: b.shelves, category: b.category, status: b.status };
    if (kind === 'addShelf') b.shelves = [...new Set([...shelvesOf(b), value])];
    else b[kind] = value;
    try {
      await putBook(b);
    } catch (error) {
      console.error('Could not store a book record', error);
      Object.assign(b, before);
      renderShelf();
      toast(`沒能存好：${done} 本已經${CHANGE_TEXT[kind](value)}，其餘沒有改`);
      return;
    }
    done += 1;
  }
  toast(`${list.length} 本書${CHANGE_TEXT[kind](value)}`);
  renderShelf();
}

export function setSelecting(on) {
  selecting = on;
  if (!on) selected.clear();
  renderShelf();
}

function toggleSelected(id) {
  selecting = true;
  if (!selected.delete(id)) selected.add(id);
  renderShelf();
}

export function renderSelbar() {
  $('#selbar').hidden = !selecting;
  $('#selectBtn').classList.toggle('on', selecting);
  if (!selecting) return;
  $('#selCount').textContent = `已選 ${selected.size} 本`;
  $('#selShelf').innerHTML = '<option value="">放進書櫃…</option>'
    + shelves.map((s) => `<option value="${esc(s.id)}">${esc(s.name)}</option>`).join('')
    + '<option value="__new">＋ 新書櫃…</option>';
  $('#selCat').innerHTML = `<option value="">設定分類…</option>${categoryOptions()}`;
}

function categoryOptions() {
  return CATS.map(([code, name]) => `<option value="${code}">${code} ${name}</option>`).join('');
}

// A modal question with one text field: the trimmed-or-not answer, or null when
// cancelled. Enter answers unless an input method is still composing.
function askName(question, initial = '') {
  const dialog = $('#nameDialog');
  const field = $('#nameField');
  $('#nameAsk').textContent = question;
  field.value = initial;
  dialog.returnValue = '';
  dialog.showModal();
  field.select();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok' ? field.value : null), { once: true });
  });
}

$('#nameField').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || event.isComposing) return;
  event.preventDefault();
  $('#nameDialog').close('ok');
});

async function renameOrDeleteShelf(id) {
  const shelf = shelves.find((s) => s.id === id);
  if (!shelf) return;
  const answer = await askName(`重新命名「${shelf.name}」（清空就刪除這個書櫃，書不會被刪）`, shelf.name);
  if (answer === null) return;
  if (answer.trim()) {
    shelf.name = answer.trim();
    saveShelves();
    renderShelf();
    return;
  }
  await deleteShelf(shelf);
}

// Takes the bookcase off every book that holds it. If any write fails, the bookcase
// and every record come back as they were, in memory and as far as possible on disk.
async function deleteShelf(shelf) {
  const position = shelves.indexOf(shelf);
  const scopeBefore = scope;
  shelves.splice(position, 1);
  saveShelves();
  const holders = books.filter((b) => shelvesOf(b).includes(shelf.id));
  const before = holders.map((b) => b.shelves);
  for (const b of holders) b.shelves = b.shelves.filter((id) => id !== shelf.id);
  if (scope?.type === 'shelf' && scope.value === shelf.id) scope = null;
  renderShelf();
  const writes = await Promise.allSettled(holders.map((b) => putBook(b)));
  if (writes.every((w) => w.status === 'fulfilled')) return;

  console.error('Could not take a deleted bookcase off its books', writes.find((w) => w.status === 'rejected').reason);
  shelves.splice(position, 0, shelf);
  saveShelves();
  holders.forEach((b, i) => (b.shelves = before[i]));
  await Promise.allSettled(holders.filter((_, i) => writes[i].status === 'fulfilled').map((b) => putBook(b)));
  scope = scopeBefore;
  renderShelf();
  toast(`沒能刪除「${shelf.name}」書櫃，請再試一次`);
}

function createShelfFromField() {
  const field = $('#newShelfInput');
  const name = field.value.trim();
  if (!name) return;
  if (shelves.some((s) => s.name === name)) {
    toast('已經有這個書櫃了');
    return;
  }
  addShelf(name);
  field.value = '';
  field.hidden = true;
  toast(`建好「${name}」書櫃，可以把書拖進去`);
  renderShelf();
}

$('#newShelfBtn').addEventListener('click', () => {
  const field = $('#newShelfInput');
  field.hidden = false;
  field.focus();
});

$('#newShelfInput').addEventListener('keydown', (event) => {
  if (event.isComposing) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    event.target.value = '';
    event.target.hidden = true;
  } else if (event.key === 'Enter') {
    event.preventDefault();
    createShelfFromField();
  }
});

$('#sideGroups').addEventListener('click', (event) => {
  const item = event.target.closest('.side-item');
  if (!item) return;
  const chosen = { type: item.dataset.scope, value: item.dataset.value };
  setScope(sameScope(scope, chosen) ? null : chosen);
});

$('#sideGroups').addEventListener('contextmenu', (event) => {
  const item = event.target.closest('.side-item[data-scope="shelf"]');
  if (!item) return;
  event.preventDefault();
  renameOrDeleteShelf(item.dataset.value);
});

// Cards dragged onto bookcases and categories. The drag carries the ids; only ids of
// books on the shelf are acted on.
document.addEventListener('dragstart', (event) => {
  const card = event.target.closest?.('.card[data-id]');
  if (!card) return;
  const ids = selected.has(card.dataset.id) ? [...selected] : [card.dataset.id];
  event.dataTransfer.setData(CARD_DRAG_TYPE, ids.join(','));
  event.dataTransfer.effectAllowed = 'copy';
});

const dropTarget = (event) =>
  event.dataTransfer?.types.includes(CARD_DRAG_TYPE) ? event.target.closest?.('.side-item[data-droppable]') : null;

for (const type of ['dragenter', 'dragover']) {
  $('#sideGroups').addEventListener(type, (event) => {
    const item = dropTarget(event);
    if (!item) return;
    event.preventDefault();
    event.stopPropagation();
    event.dataTransfer.dropEffect = 'copy';
    for (const other of $$('.side-item.drop-over')) if (other !== item) other.classList.remove('drop-over');
    item.classList.add('drop-over');
  });
}

$('#sideGroups').addEventListener('dragleave', (event) => {
  const item = event.target.closest?.('.side-item');
  if (item && !item.contains(event.relatedTarget)) item.classList.remove('drop-over');
});

$('#sideGroups').addEventListener('drop', (event) => {
  const item = dropTarget(event);
  if (!item) return;
  event.preventDefault();
  event.stopPropagation();
  item.classList.remove('drop-over');
  const known = new Set(books.map((b) => b.id));
  const ids = event.dataTransfer.getData(CARD_DRAG_TYPE).split(',').filter((id) => known.has(id));
  if (!ids.length) return;
  const { scope: type, value } = item.dataset;
  applyToBooks(ids, type === 'shelf' ? { addShelf: value } : { category: value });
});

$('#selectBtn').addEventListener('click', () => setSelecting(!selecting));
$('#selDone').addEventListener('click', () => setSelecting(false));
$('#selAll').addEventListener('click', () => {
  for (const b of listed) selected.add(b.id);
  renderShelf();
});

$('#selShelf').addEventListener('change', async (event) => {
  const menu = event.target;
  let id = menu.value;
  if (!id || !selected.size) {
    menu.value = '';
    return;
  }
  if (id === '__new') {
    const name = (await askName('新書櫃的名稱'))?.trim();
    if (!name) {
      menu.value = '';
      return;
    }
    id = addShelf(name).id;
  }
  applyToBooks([...selected], { addShelf: id });
});

$('#selCat').addEventListener('change', (event) => {
  if (event.target.value && selected.size) applyToBooks([...selected], { category: event.target.value });
});

$('#selStatus').addEventListener('change', (event) => {
  if (event.target.value && selected.size) applyToBooks([...selected], { status: event.target.value });
});

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Book details dialog: edits one record, removes the book, and fills title, author and
// publisher from Google Books by ISBN.

// The record of the latest opening (the in-memory object itself).
let editing = null;
// The id whose removal waits for a second press, or ''.
let removalPending = '';
// Each lookup and each opening takes a new number; an answer for an older one is dropped.
let lookupToken = 0;

const ISBN_HINT = '輸入 ISBN 可自動補書名、作者、出版社（資料來自 Google Books，台灣書可能不齊）。';
const LOOKUP_TIMEOUT_MS = 10000;
const EDIT_TEXT_FIELDS = [
  ['#eIsbn', 'isbn'],
  ['#eTitle', 'title'],
  ['#eAuthor', 'author'],
  ['#eTranslator', 'translator'],
  ['#ePublisher', 'publisher'],
  ['#eSeries', 'series'],
  ['#eSeriesNo', 'seriesNo'],
];

// Tags typed with commas (ASCII, fullwidth, ideographic) or white space between them,
// each once, in order of first appearance.
export function splitTags(text) {
  const pieces = String(text ?? '').split(/[,，、\s]+/).map((tag) => tag.trim()).filter(Boolean);
  return [...new Set(pieces)];
}

export function openEdit(id) {
  const b = books.find((x) => x.id === id);
  if (!b) return;
  editing = b;
  lookupToken += 1;
  for (const [field, key] of EDIT_TEXT_FIELDS) $(field).value = textOf(b[key]);
  $('#eStatus').value = b.status;
  $('#eSource').value = textOf(b.source);
  $('#eCat').innerHTML = `<option value="">未分類</option>${categoryOptions()}`;
  $('#eCat').value = textOf(b.category);
  $('#eTags').value = tagsOf(b).join('、');
  const holds = new Set(shelvesOf(b));
  $('#eShelves').innerHTML = shelves.length
    ? shelves.map((s) => `<label class="tick"><input type="checkbox" value="${esc(s.id)}"${holds.has(s.id) ? ' checked' : ''}>`
      + ` ${esc(s.name)}</label>`).join('')
    : '<div class="small muted">還沒有書櫃，在左邊「書櫃」按 ＋ 新增</div>';
  $('#isbnMsg').textContent = ISBN_HINT;
  // An Escape closing leaves the previous return value in place: start from none.
  $('#editDialog').returnValue = '';
  $('#editDialog').showModal();
}

// Writes the form into the record. A book removed while the dialog was open stays
// removed; a failed write puts the record back as it was and says so.
async function saveEdit(b) {
  if (!books.includes(b)) return;
  const before = { ...b };
  const field = (selector) => $(selector).value.trim();
  b.isbn = field('#eIsbn');
  b.title = field('#eTitle') || b.title;
  for (const [selector, key] of EDIT_TEXT_FIELDS.slice(2)) b[key] = field(selector);
  b.status = $('#eStatus').value;
  b.source = $('#eSource').value;
  b.category = $('#eCat').value;
  b.tags = splitTags($('#eTags').value);
  b.shelves = $$('#eShelves input:checked').map((box) => box.value);
  try {
    await putBook(b);
  } catch (error) {
    console.error('Could not store the book details', error);
    for (const key of Object.keys(b)) if (!(key in before)) delete b[key];
    Object.assign(b, before);
    renderShelf();
    toast('沒能儲存，請再試一次');
    return;
  }
  renderShelf();
  toast('已儲存');
}

function resetRemoval() {
  removalPending = '';
  $('#delBtn').textContent = '從書架移除';
}

async function removeEdited() {
  if (!editing) return;
  if (removalPending !== editing.id) {
    removalPending = editing.id;
    $('#delBtn').textContent = '再按一次確定移除';
    return;
  }
  const { id } = editing;
  $('#editDialog').close('cancel');
  try {
    await removeBook(id);
  } catch (error) {
    console.error('Could not remove the book', error);
    toast('沒能移除這本書，請再試一次');
    return;
  }
  renderShelf();
  toast('已從書架移除');
}

// The Google Books host is fixed at build time; a page served without it (an ordinary
// browser) uses the public one.
async function booksApiHost() {
  try {
    return (await import('./hosts.js')).BOOKS_API_HOST;
  } catch {
    return 'www.googleapis.com';
  }
}

// Only the volume fields named here are used, and only through .value / textContent.
function volumeMessage(volume) {
  if (volume.title) $('#eTitle').value = volume.subtitle ? `${volume.title}：${volume.subtitle}` : String(volume.title);
  if (Array.isArray(volume.authors) && volume.authors.length) $('#eAuthor').value = volume.authors.join('、');
  if (volume.publisher) $('#ePublisher').value = String(volume.publisher);
  const date = volume.publishedDate ? `（出版：${volume.publishedDate}）` : '';
  return `找到了${date}，確認後按儲存。`;
}

export async function lookupIsbn() {
  const message = $('#isbnMsg');
  const isbn = $('#eIsbn').value.replace(/[^0-9Xx]/g, '');
  if (isbn.length !== 10 && isbn.length !== 13) {
    message.textContent = 'ISBN 應該是 10 或 13 碼。';
    return;
  }
  const token = ++lookupToken;
  const current = () => token === lookupToken && $('#editDialog').open;
  message.textContent = '查詢中…';
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), LOOKUP_TIMEOUT_MS);
  let answer;
  try {
    const url = `https://${await booksApiHost()}/books/v1/volumes?q=isbn:${isbn}`;
    const response = await fetch(url, { signal: abort.signal, cache: 'no-store' });
    if (!response.ok) throw new Error(`Google Books answered ${response.status}`);
    answer = await response.json();
  } catch (error) {
    console.warn('ISBN lookup failed', error);
    if (current()) message.textContent = '連不上書目資料庫，請稍後再試。';
    return;
  } finally {
    clearTimeout(timer);
  }
  if (!current()) return;
  const volume = answer?.items?.[0]?.volumeInfo;
  message.textContent = volume && typeof volume === 'object' ? volumeMessage(volume) : '查不到這本書，可以手動填。';
}

$('#isbnBtn').addEventListener('click', lookupIsbn);
// Enter in the ISBN field looks the book up instead of submitting (and so discarding)
// the form.
$('#eIsbn').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || event.isComposing) return;
  event.preventDefault();
  lookupIsbn();
});
$('#delBtn').addEventListener('click', removeEdited);
$('#editDialog').addEventListener('close', () => {
  resetRemoval();
  lookupToken += 1;
  if ($('#editDialog').returnValue === 'save' && editing) saveEdit(editing);
});

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Quick-find palette, page-wide shortcuts and the reading statistics.

// The books listed in the palette and the index of the highlighted one.
let palItems = [];
let palSel = 0;

const PAL_RECENT = 8;
const PAL_MOST = 12;

// 0 title begins with the query, 1 title holds it, 2 author, 3 series or a tag,
// 4 translator or publisher; -1 no match. Plain substring tests: the query is text.
// The first match in the joined fields lies in the best-ranked field holding the query.
function palRank(b, query) {
  const { fields, lower, shifted } = searched(b);
  const at = lower.indexOf(query);
  if (at < 0) return -1;
  if (at === 0) return 0;
  // Which field that is follows from their lengths, unless they were moved along.
  const field = shifted ? fields.findIndex((f) => f.toLowerCase().includes(query)) : fieldAt(fields, at);
  if (field === 0) return 1;
  if (field === 1) return 2;
  return field < fields.length - 2 ? 3 : 4;
}

// The index of the field holding position `at` of the fields joined by line breaks.
function fieldAt(fields, at) {
  let end = -1;
  return fields.findIndex((field) => (end += 1 + field.length) > at);
}

// The best results in order: by rank, then the most recent first; books of equal rank
// and time keep the order of the library. Only as many as are shown are kept while
// the library is gone through, however many books match.
function palResults(query) {
  const most = query ? PAL_MOST : PAL_RECENT;
  const kept = [];
  for (const b of books) {
    const rank = query ? palRank(b, query) : 0;
    if (rank < 0) continue;
    const time = recency(b);
    let place = kept.length;
    while (place > 0 && (rank < kept[place - 1].rank || (rank === kept[place - 1].rank && time > kept[place - 1].time))) place -= 1;
    if (place >= most) continue;
    kept.splice(place, 0, { b, rank, time });
    if (kept.length > most) kept.pop();
  }
  return kept.map(({ b }) => b);
}

// A result without its highlight, which palRender sets apart.
function palItemHTML(b, i) {
  const chapter = textOf(b.chapter) ? `・讀到 ${textOf(b.chapter)}` : '';
  const end = Number(b.progress) ? pct(b.progress) : statusLabel(b.status);
  return `<button type="button" class="pal-item" data-i="${i}" data-id="${esc(b.id)}" role="option">`
    + `<span class="pal-thumb">${coverHTML(b)}</span>`
    + `<span class="pal-text"><span class="pal-title">${esc(textOf(b.title))}</span>`
    + `<span class="pal-sub">${esc((textOf(b.author) || '作者不詳') + chapter)}</span></span>`
    + `<span class="pal-end">${esc(end)}</span></button>`;
}

// The markup each result in the list was drawn from.
let palDrawn = [];

// Results whose markup has not changed since the last drawing keep their elements:
// laying out the vertical titles of generated covers again is most of what drawing the
// list costs, and arrow keys or a narrowing query change few results, if any.
function drawPalItems(list, markup) {
  if (!list.querySelector(':scope > .pal-item')) {
    list.textContent = '';
    palDrawn = [];
  }
  const items = list.children;
  const template = document.createElement('template');
  markup.forEach((html, i) => {
    if (palDrawn[i] === html) return;
    template.innerHTML = html;
    if (items[i]) items[i].replaceWith(template.content);
    else list.append(template.content);
  });
  while (items.length > markup.length) items[markup.length].remove();
  palDrawn = markup;
}

export function palRender() {
  palItems = palResults($('#palQ').value.trim().toLowerCase());
  palSel = Math.max(0, Math.min(palSel, palItems.length - 1));
  const list = $('#palList');
  if (!palItems.length) {
    list.innerHTML = `<div class="pal-empty">${books.length ? '找不到這本書' : '書架還空著'}</div>`;
    return;
  }
  drawPalItems(list, palItems.map(palItemHTML));
  for (const item of list.children) {
    const on = Number(item.dataset.i) === palSel;
    item.classList.toggle('on', on);
    item.setAttribute('aria-selected', String(on));
  }
  revealHighlightSoon();
}

// The highlight is brought into sight just before the next frame is drawn, from the
// layout that frame needs anyway. Measuring at once would lay the page out for every
// keystroke, and each keystroke moves the caret, after which the engine checks every
// part of the shelf it skips while off screen before it lays anything out.
let revealFrame = 0;

function revealHighlightSoon() {
  if (revealFrame) return;
  revealFrame = requestAnimationFrame(() => {
    revealFrame = 0;
    const list = $('#palList');
    const item = list.querySelector(':scope > .pal-item.on');
    if (item) revealInList(list, item);
  });
}

// Scrolls the list by the least movement that shows the whole item. The element's own
// scrollIntoView would do the same, but it also walks the page behind the modal
// palette, which costs seconds with thousands of cards on the shelf.
function revealInList(list, item) {
  const top = list.getBoundingClientRect().top + list.clientTop;
  const bottom = top + list.clientHeight;
  const box = item.getBoundingClientRect();
  if (box.top < top) list.scrollTop -= top - box.top;
  else if (box.bottom > bottom) list.scrollTop += Math.min(box.bottom - bottom, box.top - top);
}

export function openPalette() {
  const palette = $('#palette');
  if (palette.open) return;
  $('#palQ').value = '';
  palSel = 0;
  palRender();
  palette.showModal();
  $('#palQ').focus();
}

// Closes the palette and opens the highlighted book, after the open one has been put
// away.
async function palChoose() {
  const chosen = palItems[palSel];
  if (!chosen) return;
  $('#palette').close();
  if (current) await closeReader();
  openReader(chosen.id);
}

$('#palQ').addEventListener('input', (event) => {
  if (event.isComposing) return;
  palSel = 0;
  palRender();
});
$('#palQ').addEventListener('compositionend', () => {
  palSel = 0;
  palRender();
});

// Keys that confirm or pick a syllable in an input method are the method's own.
$('#palQ').addEventListener('keydown', (event) => {
  if (event.isComposing) return;
  const step = { ArrowDown: 1, ArrowUp: -1 }[event.key];
  if (step) {
    event.preventDefault();
    palSel = Math.max(0, Math.min(palItems.length - 1, palSel + step));
    palRender();
  } else if (event.key === 'Enter') {
    event.preventDefault();
    palChoose();
  }
});

$('#palette').addEventListener('click', (event) => {
  const item = event.target.closest('.pal-item');
  if (item) {
    palSel = Number(item.dataset.i);
    palChoose();
    return;
  }
  // The palette's own box has no free space, so a click on the dialog itself lies on
  // the backdrop; the rectangle test keeps it so.
  const box = event.currentTarget.getBoundingClientRect();
  const outside = event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
  if (event.target === event.currentTarget && outside) event.currentTarget.close();
});

const MOD_KEY = /Mac|iPhone|iPad/.test(navigator.platform) ? 'metaKey' : 'ctrlKey';
// The engine leaves the focus in a field of a dialog that has closed; that is no typing.
const isTyping = (target) =>
  !!target?.closest?.('input, select, textarea, [contenteditable]:not([contenteditable="false"])')
  && !target.closest('dialog:not([open])');

// Page-wide shortcuts; also attached to the documents of an open book, so the palette
// opens while a page of the book has the focus.
export function handleShortcut(event) {
  const mod = event[MOD_KEY];
  const key = event.key?.length === 1 ? event.key.toLowerCase() : event.key;
  const dialogOpen = !!document.querySelector('dialog[open]');
  if (mod && key === 'k') {
    event.preventDefault();
    if (!document.querySelector('dialog[open]:not(#palette)')) openPalette();
    return;
  }
  if (!$('#reader').hidden || dialogOpen || event.isComposing) return;
  if (mod && (key === 'o' || key === 'f')) {
    event.preventDefault();
    if (key === 'o') {
      $('#fileInput').click();
    } else {
      $('#q').focus();
      $('#q').select();
    }
    return;
  }
  if (isTyping(event.target) || mod) return;
  if (key === '/') {
    event.preventDefault();
    openPalette();
  } else if (key === 'Escape') {
    if (selecting) setSelecting(false);
    else if (scope) setScope(null);
  }
}

document.addEventListener('keydown', handleShortcut);

// Seconds read per local day. Entries that are not a positive number of seconds are
// left out; anything but a plain object reads as an empty log.
export function readingLog() {
  const stored = store.get('readLog', {});
  const log = {};
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return log;
  for (const [day, seconds] of Object.entries(stored)) {
    if (typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0) log[day] = seconds;
  }
  return log;
}

const STREAK_DAY_SECONDS = 60;

// Days in a row with at least a minute of reading, counted back from today, or from
// yesterday while today has not reached the minute yet. Days are stepped at local noon
// so a daylight-saving change cannot skip or repeat a date.
export function readingStreak(log, now = new Date()) {
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12);
  const read = () => (log[localDate(day)] ?? 0) >= STREAK_DAY_SECONDS;
  if (!read()) day.setDate(day.getDate() - 1);
  let streak = 0;
  while (read()) {
    streak += 1;
    day.setDate(day.getDate() - 1);
  }
  return streak;
}

export function renderStats(now = new Date()) {
  const log = readingLog();
  const minutes = Math.round((log[localDate(now)] ?? 0) / 60);
  const streak = readingStreak(log, now);
  $('#stats').innerHTML = `<div>今天讀了 <b>${minutes}</b> 分鐘</div>`
    + `<div>${streak ? `連續閱讀第 <b>${streak}</b> 天` : '今天讀滿一分鐘，開始連續紀錄'}</div>`;
}

// ---------------------------------------------------------------------------------------

function switchView(item) {
  view = item.dataset.view;
  scope = null;
  for (const other of $$('.nav-item')) other.classList.toggle('active', other === item);
  $('#shelfView').hidden = view === 'store';
  $('#storeView').hidden = view !== 'store';
  if (view === 'shelf') filter = 'all';
  if (view !== 'store') renderShelf();
  else bookstore.show();
}

$('.nav').addEventListener('click', (event) => {
  const item = event.target.closest('.nav-item');
  if (item) switchView(item);
});

$('#tabs').addEventListener('click', (event) => {
  const tab = event.target.closest('[data-status]');
  if (!tab) return;
  filter = tab.dataset.status;
  renderShelf();
});

// ——— Reader: settings, book styling and the reading screen ———

// Colour themes of the reading screen, in the order of the swatches.
export const THEMES = {
  xuan: { name: '宣紙', bg: '#f4f3ee', fg: '#23262b', muted: '#5e6166', line: '#e0ded6', accent: '#4f6b5e', soft: '#e3e8e1' },
  kraft: { name: '牛皮紙', bg: '#e9dfc9', fg: '#2e2a22', muted: '#5f5848', line: '#d6cab0', accent: '#7a5a2f', soft: '#ddd0b3' },
  bamboo: { name: '竹青', bg: '#e1e8e1', fg: '#1f2a25', muted: '#4c5a53', line: '#c9d4cb', accent: '#3d5e50', soft: '#cfdcd2' },
  night: { name: '夜讀', bg: '#1c1f22', fg: '#d9d6cc', muted: '#9a9a94', line: '#33373b', accent: '#9ec2b0', soft: '#2a3430' },
};

export const FONTS = {
  song: '"Pellori Serif", "Songti TC", "Noto Serif TC", "Source Han Serif TC", "Noto Serif CJK TC", "PMingLiU", "MingLiU", serif',
  kai: '"Pellori Kai", "Kaiti TC", "BiauKai", "DFKai-SB", "LXGW WenKai TC", serif',
  hei: '-apple-system, "PingFang TC", "Noto Sans TC", "Microsoft JhengHei", sans-serif',
};

export const DEFAULT_SETTINGS = Object.freeze({
  mode: 'vertical', font: 'song', theme: 'xuan', size: 110, lh: 2.0, conv: 'none', typeset: 'on',
});

const SETTING_CHOICES = {
  mode: ['vertical', 'horizontal', 'original'],
  font: ['song', 'kai', 'hei', 'original'],
  theme: Object.keys(THEMES),
  conv: ['none', 'twp'],
  typeset: ['on', 'off'],
};
const SETTING_RANGES = {
  size: { min: 80, max: 170, step: 5 },
  lh: { min: 1.4, max: 2.6, step: 0.1 },
};

const snap = (value, step) => Number((Math.round(value / step) * step).toFixed(2));

// The stored record laid over the defaults field by field. A field with a value the
// reader does not know keeps its default, so one bad field cannot make books unopenable.
export function readSettings(stored) {
  const record = { ...DEFAULT_SETTINGS };
  if (!stored || typeof stored !== 'object') return record;
  for (const [field, choices] of Object.entries(SETTING_CHOICES)) {
    if (choices.includes(stored[field])) record[field] = stored[field];
  }
  for (const [field, { min, max, step }] of Object.entries(SETTING_RANGES)) {
    const value = stored[field];
    if (typeof value === 'number' && value >= min && value <= max) record[field] = snap(value, step);
  }
  return record;
}

export const settings = readSettings(store.get('readerSettings', {}));

export function saveSettings() {
  store.set('readerSettings', settings);
}

const FONTS_CSS_URL = new URL('fonts/fonts.css', import.meta.url).href;

const WRITING_MODE = {
  vertical: 'writing-mode: vertical-rl !important; -webkit-writing-mode: vertical-rl !important;',
  horizontal: 'writing-mode: horizontal-tb !important; -webkit-writing-mode: horizontal-tb !important;',
  original: '',
};

const FONT_TARGETS = 'body, body p, body div, body span, body li, body blockquote, body h1, body h2, body h3, '
  + 'body h4, body h5, body h6, body a';

// On the dark page a book's own dark text or white blocks would vanish or glare: text
// containers take the theme's colour and let the page show through. Pictures keep theirs.
const NIGHT_TEXT_CONTAINERS = 'body :is(p, div, span, section, article, aside, header, footer, main, nav, h1, h2, h3, '
  + 'h4, h5, h6, ul, ol, li, dl, dt, dd, blockquote, pre, code, table, thead, tbody, tfoot, tr, td, th, caption, '
  + 'figure, figcaption, em, strong, b, i, u, s, small, big, sub, sup, cite, q, ruby, rb, rt, font, center)';

// The style text every section document of the open book receives.
export function bookCSS() {
  const theme = THEMES[settings.theme];
  const rules = [
    `@import url("${FONTS_CSS_URL}");`,
    `html { background: transparent !important; color: ${theme.fg} !important; ${WRITING_MODE[settings.mode]} }`,
    // The chosen writing mode goes on body too: a book's own rule on body would otherwise win there.
    `body { ${WRITING_MODE[settings.mode]} background: transparent !important; color: inherit !important; font-size: ${settings.size}% !important; }`,
  ];
  if (settings.font !== 'original') rules.push(`${FONT_TARGETS} { font-family: ${FONTS[settings.font]} !important; }`);
  rules.push(
    `p, li, blockquote, dd, div { line-height: ${settings.lh} !important; }`,
    'p { text-align: justify; }',
    `a:link, a:visited { color: ${theme.accent} !important; }`,
    'img, svg { max-width: 100%; max-height: 100%; }',
    `::selection { background: ${theme.soft}; }`,
  );
  if (settings.theme === 'night') {
    rules.push(`${NIGHT_TEXT_CONTAINERS} { color: inherit !important; background-color: transparent !important; }`);
  }
  if (typesetting()) rules.push(typesetCSS({ vertical: settings.mode === 'vertical' }));
  if (typeof window.__pelloriExtraCSS === 'string') rules.push(window.__pelloriExtraCSS);
  return rules.join('\n');
}

export function applyThemeVars() {
  const theme = THEMES[settings.theme];
  const reader = $('#reader');
  reader.dataset.theme = settings.theme;
  for (const key of ['bg', 'fg', 'muted', 'line', 'accent', 'soft']) reader.style.setProperty(`--r-${key}`, theme[key]);
}

export function syncSettingsUI() {
  for (const [control, field] of [['#segMode', 'mode'], ['#segFont', 'font'], ['#segConv', 'conv'], ['#segType', 'typeset']]) {
    for (const button of $$(`${control} [data-value]`)) button.classList.toggle('on', button.dataset.value === settings[field]);
  }
  $('#swatches').innerHTML = Object.entries(THEMES).map(([key, theme]) =>
    `<button type="button" class="swatch${key === settings.theme ? ' on' : ''}" data-theme="${key}" `
    + `style="background:${theme.bg}" aria-label="${esc(theme.name)}"></button>`).join('');
  $('#themeName').textContent = THEMES[settings.theme].name;
  $('#fontSize').value = settings.size;
  $('#fontSizeVal').textContent = `${settings.size}%`;
  $('#lineHeight').value = settings.lh;
  $('#lineHeightVal').textContent = settings.lh.toFixed(1);
}

// The style text as the leading and trailing style elements of a section document take
// it: the font import alone in the leading one. A sheet is not applied while an import of
// it is still loading, and the paginator reads the writing mode as soon as the section
// has loaded, so the rules must not wait for the font sheet.
function bookStyles() {
  const css = bookCSS();
  const cut = css.indexOf('\n');
  return [css.slice(0, cut), css.slice(cut + 1)];
}

// A live restyle is one step of a dragged slider: the renderer lays out only the page in
// view, and the whole section once the steps end.
function restyle({ live = false } = {}) {
  cancelAnimationFrame(restyleFrame);
  restyleFrame = 0;
  const renderer = current?.view.renderer;
  if (typeof renderer?.setStyles === 'function') renderer.setStyles(bookStyles(), { live });
}

// A dragged slider sends many values per frame; the book is laid out again once a frame.
let restyleFrame = 0;

function restyleOncePerFrame() {
  if (restyleFrame) return;
  restyleFrame = requestAnimationFrame(() => restyle({ live: true }));
}

function changeSetting(field, value) {
  settings[field] = value;
  saveSettings();
  syncSettingsUI();
}

const SEGMENTS = [['#segMode', 'mode'], ['#segFont', 'font'], ['#segConv', 'conv'], ['#segType', 'typeset']];
const RESTYLED = new Set(['font']);

for (const [control, field] of SEGMENTS) {
  $(control).addEventListener('click', (event) => {
    const button = event.target.closest('[data-value]');
    if (!button || button.dataset.value === settings[field]) return;
    changeSetting(field, button.dataset.value);
    if (RESTYLED.has(field)) restyle();
    else if (field === 'conv' && settings.conv === 'twp') loadConverter().catch(() => toast('繁簡轉換載入失敗')).then(remount);
    else remount();
  });
}

$('#swatches').addEventListener('click', (event) => {
  const swatch = event.target.closest('[data-theme]');
  if (!swatch) return;
  changeSetting('theme', swatch.dataset.theme);
  applyThemeVars();
  restyle();
});

// Sliders restyle on every step and store once, when released.
for (const [slider, field, label] of [['#fontSize', 'size', (v) => `${v}%`], ['#lineHeight', 'lh', (v) => v.toFixed(1)]]) {
  const input = $(slider);
  const { min, max, step } = SETTING_RANGES[field];
  input.addEventListener('input', () => {
    settings[field] = snap(Math.min(max, Math.max(min, Number(input.value))), step);
    $(`${slider}Val`).textContent = label(settings[field]);
    restyleOncePerFrame();
  });
  input.addEventListener('change', () => {
    saveSettings();
    restyle();
  });
}

// ——— Simplified-to-Taiwan conversion ———
// OpenCC's converter from mainland Simplified to Taiwan Traditional Chinese with Taiwan
// phrases. Its script is large (about 1 MB of dictionary) and making the converter takes
// several tenths of a second, so both happen in a worker, started the first time
// conversion is needed and kept for the whole run. The converter takes a list of texts
// and answers with the list converted, each text as it would convert alone.

const CONVERTER_WORKER = '/converter-worker.js';
let converter = null;
let converterLoading = null;
// The contents labels of the book shown, converted once per opening so that they can be
// looked up at once wherever the interface draws them.
let convertedLabels = new Map();

function connectConverter(worker) {
  const requests = new Map();
  let nextId = 0;
  worker.addEventListener('message', ({ data }) => {
    const request = requests.get(data.id);
    if (!request) return;
    requests.delete(data.id);
    if (data.error) request.reject(new Error(data.error));
    else request.resolve(data.texts);
  });
  return (texts) => new Promise((resolve, reject) => {
    const id = nextId++;
    requests.set(id, { resolve, reject });
    worker.postMessage({ id, texts });
  });
}

// One load at a time: callers during a load share it. A worker that fails, by not
// loading the library or not making the converter, is ended and forgotten, so the next
// call tries again.
export function loadConverter() {
  if (converter) return Promise.resolve(converter);
  converterLoading ??= new Promise((resolve, reject) => {
    const worker = new Worker(CONVERTER_WORKER);
    const fail = (event) => {
      event.preventDefault();
      worker.terminate();
      reject(new Error(`The converter could not be made: ${event.message ?? CONVERTER_WORKER}`));
    };
    const ready = ({ data }) => {
      if (!data?.ready) return;
      worker.removeEventListener('error', fail);
      worker.removeEventListener('message', ready);
      converter = connectConverter(worker);
      resolve(converter);
    };
    worker.addEventListener('error', fail);
    worker.addEventListener('message', ready);
  }).finally(() => {
    converterLoading = null;
  });
  return converterLoading;
}

function converting() {
  return settings.conv === 'twp' && converter !== null;
}

// A contents label or chapter name as shown: converted when it is one of the book's
// labels converted at this opening.
export function conv(text) {
  return converting() ? convertedLabels.get(text) ?? text : text;
}

// The converter matches dictionary words from each character onwards, and none holds NUL,
// so texts joined by NUL convert as one text exactly as each would alone, without the
// converter's fixed cost per text (several times the conversion of a short text) and
// with one string to pass to the worker and back instead of thousands. Texts holding NUL
// themselves (found by the count of converted pieces), or an ideographic description
// character, after which the converter takes the next characters as one unit, are
// converted one by one.
const TEXT_SEPARATOR = '\0';
const IDEOGRAPHIC_DESCRIPTION = /[\u2FF0-\u2FFF]/;

async function convertEach(texts) {
  if (!texts.length) return [];
  const joined = texts.join(TEXT_SEPARATOR);
  if (!IDEOGRAPHIC_DESCRIPTION.test(joined)) {
    const [converted] = await converter([joined]);
    const pieces = converted.split(TEXT_SEPARATOR);
    if (pieces.length === texts.length) return pieces;
  }
  return converter(texts);
}

async function convertLabels(texts) {
  if (!converting()) return;
  const converted = await convertEach(texts);
  convertedLabels = new Map(texts.map((text, i) => [text, converted[i]]));
}

// Converts the displayed copy of a section text node by node (a phrase split by inline
// markup is converted in parts). A document declared in another language is left alone,
// Japanese included, whose kanji the converter would rewrite; only a document whose text
// changed is relabelled as Taiwan Traditional Chinese.
export async function convertDoc(doc) {
  if (!converting() || !doc.body) return;
  const root = doc.documentElement;
  const declared = root.getAttribute('lang') || root.getAttribute('xml:lang');
  if (declared && !/^(zh|zho|chi)([-_]|$)/i.test(declared)) return;
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  const nodes = [];
  const texts = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.nodeValue;
    if (!/\S/.test(text)) continue;
    nodes.push(node);
    texts.push(text);
  }
  const converted = await convertEach(texts);
  let changed = false;
  for (let i = 0; i < nodes.length; i++) {
    if (converted[i] === texts[i]) continue;
    nodes[i].nodeValue = converted[i];
    changed = true;
  }
  if (!changed) return;
  root.setAttribute('lang', 'zh-Hant-TW');
  if (root.hasAttribute('xml:lang')) root.setAttribute('xml:lang', 'zh-Hant-TW');
}

// ——— Reading time ———

const THREE_YEARS_MS = 94_608_000_000;

// A clock set back or forward can make a credit zero, negative or absurd: only whole
// positive credits count.
export function addReadingSeconds(seconds, now = new Date()) {
  if (!Number.isFinite(seconds) || seconds <= 0) return;
  const log = readingLog();
  const today = localDate(now);
  log[today] = (log[today] ?? 0) + seconds;
  const cutoff = new Date(now.getTime() - THREE_YEARS_MS).toISOString().slice(0, 10);
  for (const day of Object.keys(log)) if (day < cutoff) delete log[day];
  store.set('readLog', log);
}

const READ_TICK_MS = 30000;
const MAX_CREDIT_S = 60;
let readTimer = 0;
let lastTick = 0;

// Credits the time since the last tick, at most a minute, so a machine that slept with
// the reader open counts one minute rather than the whole night.
function creditReading() {
  const now = Date.now();
  const seconds = Math.min(MAX_CREDIT_S, Math.round((now - lastTick) / 1000));
  lastTick = now;
  if (seconds > 0) addReadingSeconds(seconds);
}

export function readingTick() {
  if (document.visibilityState === 'hidden') lastTick = Date.now();
  else creditReading();
}

function startReadingTimer() {
  clearInterval(readTimer);
  lastTick = Date.now();
  readTimer = setInterval(readingTick, READ_TICK_MS);
}

// ——— The open book ———

// The open book { rec, view, book, file }, or null while the reader is closed.
let current = null;
let saveTimer = 0;
let savingRec = null;
let idleTimer = 0;
let tocItems = [];

const SAVE_DELAY_MS = 600;
const IDLE_MS = 2800;
const FONT_SETTLE_MS = 120;

function scheduleSave(rec) {
  clearTimeout(saveTimer);
  savingRec = rec;
  saveTimer = setTimeout(() => {
    saveTimer = 0;
    putBook(rec).catch((error) => console.warn('Could not store the reading position', error));
  }, SAVE_DELAY_MS);
}

// Writes a pending position at once; resolves when it is stored (or failed, logged).
async function flushSave() {
  if (!saveTimer) return;
  clearTimeout(saveTimer);
  saveTimer = 0;
  try {
    await putBook(savingRec);
  } catch (error) {
    console.warn('Could not store the reading position', error);
  }
}

// Whatever the reader holds that is not yet stored: the position of the last move and
// the reading time since the last tick. Run when the page goes away or is hidden, since
// a window closed mid-chapter gives no later chance.
export async function flushReader() {
  if (current) creditReading();
  await flushSave();
}

// The shell calls this before it closes the window and closes it once the promise
// settles (or after a short wait).
window.pelloriBeforeClose = flushReader;

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') flushReader();
  else lastTick = Date.now();
});
window.addEventListener('pagehide', () => flushReader());

export const nextStatus = (status, progress) => {
  const advanced = status === 'want' && progress > 0.01 ? 'reading' : status;
  return progress >= 0.985 ? 'done' : advanced;
};

const CN_DIGITS = '〇一二三四五六七八九';

export function cnNum(n) {
  if (n <= 0) return '';
  if (n < 10) return CN_DIGITS[n];
  if (n < 20) return `十${n % 10 ? CN_DIGITS[n % 10] : ''}`;
  if (n < 100) return `${CN_DIGITS[Math.floor(n / 10)]}十${n % 10 ? CN_DIGITS[n % 10] : ''}`;
  return [...String(n)].map((digit) => CN_DIGITS[digit]).join('');
}

// Running heads and folios for one screen with `count` head and foot cells. A vertical
// screen is one page with one number, bottom left (the last foot); horizontal screens
// number each column.
export function marginalTexts({ count, page, vertical, title, chapter }) {
  const heads = Array.from({ length: count }, (_, i) => (count > 1 && i === 0 ? title : chapter || title));
  if (vertical) {
    const feet = Array(count).fill('');
    if (count) feet[count - 1] = cnNum(Math.max(1, page || 1));
    return { heads, feet };
  }
  const base = Math.max(0, (page || 0) - 1) * count;
  return { heads, feet: Array.from({ length: count }, (_, i) => String(base + i + 1)) };
}

function drawMarginals() {
  const renderer = current.view.renderer;
  if (!renderer?.heads) return;
  const { heads, feet } = marginalTexts({
    count: renderer.heads.length,
    page: renderer.page,
    vertical: settings.mode === 'vertical',
    title: current.rec.title ?? '',
    chapter: current.rec.chapter,
  });
  renderer.heads.forEach((cell, i) => (cell.textContent = heads[i]));
  (renderer.feet ?? []).forEach((cell, i) => (cell.textContent = feet[i] ?? ''));
}

function flattenTOC(items, depth = 0, list = []) {
  for (const item of items ?? []) {
    list.push({ item, depth });
    flattenTOC(item.subitems, depth + 1, list);
  }
  return list;
}

function renderTOC(book) {
  tocItems = flattenTOC(book.toc);
  $('#toc').innerHTML = tocItems.length
    ? tocItems.map(({ item, depth }, i) =>
      `<button type="button" class="toc-item${depth > 0 ? ' sub' : ''}" data-index="${i}">`
      + `${esc(conv(langText(item.label) || '（未命名）'))}</button>`).join('')
    : '<p class="muted">這本書沒有目錄。</p>';
}

function markTOC(chapter) {
  for (const entry of $$('#toc .toc-item')) entry.classList.toggle('cur', entry.textContent === chapter);
}

function onRelocate(event) {
  if (!current || event.currentTarget !== current.view) return;
  const location = event.detail;
  const { rec } = current;
  if (typeof location.fraction === 'number') rec.progress = location.fraction;
  if (location.cfi) rec.cfi = location.cfi;
  const chapter = langText(location.tocItem?.label);
  if (chapter) rec.chapter = conv(chapter);
  rec.lastReadAt = Date.now();
  rec.status = nextStatus(rec.status, rec.progress);

  drawMarginals();
  $('#pctLabel').textContent = pct(rec.progress);
  $('#chapLabel').textContent = rec.chapter ?? '';
  const slider = $('#progress');
  if (document.activeElement !== slider) slider.value = Math.round((rec.progress ?? 0) * 1000);
  markTOC(rec.chapter);
  scheduleSave(rec);
}

// Web fonts that arrive after a section was laid out leave its pages misaligned: lay the
// section out again once a burst of font loads is over. (Where the engine does not report
// finished loads, the paginator's own wait for the document's fonts covers this.)
const fontTimers = new WeakMap();
// The font set of the section each view shows. The web engine drops the listeners on a
// document's font set together with the set's script object once no script refers to
// that object, so a garbage collection after the section loaded would silence them.
const heldFontSets = new WeakMap();

function rerenderSoon(doc) {
  clearTimeout(fontTimers.get(doc));
  fontTimers.set(doc, setTimeout(() => {
    const renderer = current?.view.renderer;
    if (doc.defaultView && typeof renderer?.render === 'function') renderer.render();
  }, FONT_SETTLE_MS));
}

// Whether the typesetting pass and its style rules apply; never to a book shown as made.
function typesetting() {
  return settings.typeset === 'on' && settings.mode !== 'original';
}

// Unconverted Simplified text keeps its curly quotes.
const SIMPLIFIED_LANG = /^zh-(hans|cn|sg)/i;

// `conversion`: the opening's converter and contents labels on their way, null when
// conversion is off.
function onSectionLoad(event, conversion) {
  const { doc, waitUntil } = event.detail;
  // Listeners first: a section the text passes cannot handle still turns pages and re-lays out.
  doc.addEventListener('keydown', handleKey);
  doc.addEventListener('keydown', handleShortcut);
  doc.addEventListener('mousemove', wake);
  // A face that fails to load ends its wait too, and the fallback changes the metrics.
  const fonts = doc.fonts;
  if (fonts) {
    heldFontSets.set(event.currentTarget, fonts);
    fonts.addEventListener('loadingdone', () => rerenderSoon(doc));
    fonts.addEventListener('loadingerror', () => rerenderSoon(doc));
  }
  const typeset = () => {
    if (!typesetting()) return;
    const quotes = settings.conv === 'twp' || !SIMPLIFIED_LANG.test(doc.documentElement.getAttribute('lang') ?? '');
    typesetDoc(doc, { vertical: settings.mode === 'vertical', quotes });
  };
  if (!conversion) {
    typeset();
    return;
  }
  // The view lays the section out once both passes are done, and the contents labels, which
  // name its chapter, are converted; a section whose conversion fails is shown unconverted.
  const converted = conversion.converterReady
    .then(() => convertDoc(doc))
    .catch((error) => console.warn('A section could not be converted', error));
  waitUntil(Promise.all([converted, conversion.labelsReady]).then(typeset));
}

// ——— Opening, re-opening and closing ———

// Mounts, re-mounts and closes run one after another, never overlapping: a second book
// opened, a setting changed or Back pressed during an opening waits for it to finish.
let readerQueue = Promise.resolve();

function enqueue(task) {
  const run = readerQueue.then(task);
  readerQueue = run.catch(() => {});
  return run;
}

const interfaceFontsReady = document.fonts.ready;

function discardBook(view, book) {
  try {
    view?.close();
  } catch {
    // the view may never have opened
  }
  try {
    book?.destroy();
  } catch {
    // nothing more to release
  }
}

const RENDERER_ATTRIBUTES = {
  flow: 'paginated', margin: '68px', gap: '8%', animated: '', 'max-inline-size': '760px', 'max-column-count': '2',
};

// When conversion is on, starts loading the converter, to run alongside reading and parsing
// the book; a book whose converter fails to load opens unconverted.
function loadConverterForMount() {
  return settings.conv === 'twp'
    ? loadConverter().catch((error) => console.warn('The script converter could not be loaded', error))
    : null;
}

// Once the converter is there, the book's contents labels are converted in one request,
// ahead of every section, so that the chapter names are converted when the first section
// is shown. A failure leaves them unconverted.
async function convertBookLabels(converterReady, book) {
  await converterReady;
  const labels = flattenTOC(book.toc).map(({ item }) => langText(item.label)).filter(Boolean);
  await convertLabels(labels).catch((error) => console.warn('The contents could not be converted', error));
}

async function mountView(rec, file, converterReady = loadConverterForMount()) {
  // The reader's view element comes with the book engine, loaded on first use.
  const engineReady = import('./engine/view.js');
  await interfaceFontsReady;
  const book = await parseBook(file);
  // Every section waits for the converter before it is laid out, but the opening does not:
  // the converter is made while the view opens and builds the first section.
  const conversion = converterReady && { converterReady, labelsReady: convertBookLabels(converterReady, book) };
  await engineReady;
  // Fixed-layout pages are drawn to be paired the way their book declares;
  // only books that declare nothing are paired in the reading mode's direction.
  const declaresPairing = book.rendition?.layout === 'pre-paginated' && ['rtl', 'ltr'].includes(book.dir);
  if (!declaresPairing && settings.mode === 'vertical') book.dir = 'rtl';
  else if (!declaresPairing && settings.mode === 'horizontal') book.dir = 'ltr';

  // Read only now: on a re-mount the old view may have moved on while the book was parsed.
  const location = rec.cfi ?? null;
  if (current) discardBook(current.view, current.book);
  current = null;

  const view = document.createElement('pellori-view');
  $('#book').replaceChildren(view);
  view.addEventListener('load', (event) => onSectionLoad(event, conversion));
  view.addEventListener('relocate', onRelocate);
  try {
    await view.open(book);
    const { renderer } = view;
    for (const [name, value] of Object.entries(RENDERER_ATTRIBUTES)) renderer.setAttribute(name, value);
    if (typeof renderer.setStyles === 'function') renderer.setStyles(bookStyles());
    current = { rec, view, book, file };
    // The view falls back to the section start, then the text start, when a saved
    // position no longer fits; it fails only when nothing of the book can be shown.
    const shown = view.init({ lastLocation: location, showTextStart: !location });
    // The contents labels are drawn once converted, before the first section is shown.
    await Promise.all([shown, Promise.resolve(conversion?.labelsReady).then(() => renderTOC(book))]);
  } catch (error) {
    current = null;
    discardBook(view, book);
    throw error;
  }
}

// Everything but waiting its turn; used inside queued tasks.
async function closeNow() {
  if (current) {
    const { rec, view, book } = current;
    creditReading();
    clearTimeout(saveTimer);
    saveTimer = 0;
    try {
      await putBook(rec);
    } catch (error) {
      console.error('Could not store the book record when closing', error);
    }
    discardBook(view, book);
  }
  clearInterval(readTimer);
  clearTimeout(idleTimer);
  current = null;
  $('#book').replaceChildren();
  $('#reader').hidden = true;
  renderShelf();
}

async function openNow(id) {
  const rec = books.find((b) => b.id === id);
  if (!rec) return;
  if (current?.rec === rec) return;
  const converterReady = loadConverterForMount();
  if (current) await closeNow();
  let file = await getFile(id);
  if (!file) {
    toast('找不到這本書的檔案');
    return;
  }
  applyThemeVars();
  $('#readerTitle').textContent = rec.title ?? '';
  $('#reader').hidden = false;
  showPanel(null);
  syncSettingsUI();
  wake();
  if (!(file instanceof File)) file = new File([file], rec.fileName || 'book', { type: file.type });
  try {
    await mountView(rec, file, converterReady);
  } catch (error) {
    console.error('Could not open the book', error);
    toast('這本書打不開');
    await closeNow();
    return;
  }
  startReadingTimer();
}

export function openReader(id) {
  return enqueue(() => openNow(id));
}

export function closeReader() {
  return enqueue(closeNow);
}

// Quick successive setting changes ask for one re-mount, not one each.
let remountQueued = null;

export function remount() {
  remountQueued ??= enqueue(async () => {
    remountQueued = null;
    if (!current) return;
    const { rec, file } = current;
    try {
      await mountView(rec, file);
    } catch (error) {
      // A document that failed before the old view was taken down leaves it reading.
      if (current) {
        console.warn('Could not re-open the book; it stays as it was', error);
        return;
      }
      console.error('Could not re-open the book', error);
      toast('這本書打不開');
      await closeNow();
    }
  });
  return remountQueued;
}

// ——— Reader controls ———

function wake() {
  $('#reader').classList.remove('immersive');
  clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    if ($('#tocPanel').hidden && $('#setPanel').hidden) $('#reader').classList.add('immersive');
  }, IDLE_MS);
}

const PANELS = [['#tocBtn', '#tocPanel'], ['#setBtn', '#setPanel']];

function showPanel(panelToShow) {
  for (const [button, panel] of PANELS) {
    $(button).classList.toggle('on', panel === panelToShow);
    $(panel).hidden = panel !== panelToShow;
  }
}

for (const [button, panel] of PANELS) {
  $(button).addEventListener('click', () => showPanel($(panel).hidden ? panel : null));
}

// Page keys, from the interface document and from every section document.
export function handleKey(event) {
  if (!current || $('#reader').hidden) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  const target = event.target;
  if (target?.closest?.('input, select, textarea, [contenteditable="true"]')) return;
  if (document.querySelector('dialog[open]')) return;
  // A focused button takes Space and Enter as its own activation.
  if ((event.key === ' ' || event.key === 'Enter') && target?.closest?.('button')) return;
  const { view } = current;
  const actions = {
    ArrowLeft: () => view.goLeft(),
    h: () => view.goLeft(),
    ArrowRight: () => view.goRight(),
    l: () => view.goRight(),
    ' ': () => view.next(),
    PageDown: () => view.next(),
    PageUp: () => view.prev(),
    Escape: () => closeReader(),
  };
  const action = actions[event.key];
  if (!action) return;
  event.preventDefault();
  action();
}

document.addEventListener('keydown', handleKey);
$('#reader').addEventListener('mousemove', wake);
$('#backBtn').addEventListener('click', () => closeReader());
$('#turnLeft').addEventListener('click', () => current?.view.goLeft());
$('#turnRight').addEventListener('click', () => current?.view.goRight());
$('#progress').addEventListener('change', (event) => current?.view.goToFraction(event.target.value / 1000));
$('#toc').addEventListener('click', (event) => {
  const entry = event.target.closest('[data-index]');
  const href = tocItems[entry?.dataset.index]?.item.href;
  if (href && current) current.view.goTo(href);
});

// ——— Import: files, folders, archives and drops onto the shelf ———

export const SUPPORTED = /\.(epub|txt|mobi|azw3|azw|prc|fb2|fbz|cbz|docx|odt|md|markdown|html?|xhtml|rtf)$/i;
const PDF_RE = /\.pdf$/i;
const IN_ARCHIVES = new RegExp(`${SUPPORTED.source}|\\.pdf$`, 'i');

/** The one format dispatch, at import and at every opening. */
export async function parseBook(file) {
  if (!file.size) throw new Error('The file is empty');
  if (isTxt(file)) return makeTxtBook(file);
  if (isOtherFormat(file)) return makeOtherBook(file, makeTxtBookFromText);
  // The book engine (and with it the reader's view element) loads with the first book
  // opened or imported, not before the shelf is drawn.
  const { makeBook } = await import('./engine/view.js');
  return makeBook(file);
}

export function pdfNotice(name) {
  $('#pdfName').textContent = name;
  const dialog = $('#pdfDialog');
  if (!dialog.open) dialog.showModal();
}

// Archives opened into their books; one that cannot be opened counts as one failure.
async function expandArchives(input, counts) {
  const files = [];
  for (const file of input) {
    if (!ARCHIVE_RE.test(file.name)) {
      files.push(file);
      continue;
    }
    try {
      files.push(...await expandZip(file, IN_ARCHIVES));
    } catch (error) {
      console.warn(`Could not open the archive ${file.name}`, error);
      counts.failed++;
    }
  }
  return files;
}

// The record values of the scope in force: new books land where the user is looking.
function scopeFields() {
  return {
    shelves: scope?.type === 'shelf' ? [scope.value] : [],
    category: scope?.type === 'cat' ? scope.value : '',
  };
}

const isOnShelf = (title, author) => books.some((b) => b.title === title && (b.author ?? '') === author);

// What the shelf keeps of a book: its details and cover, read from a book object that
// is released again at once. Gives { dup: title } when the shelf already holds it.
async function describeBook(file, allowDup) {
  const book = await parseBook(file);
  try {
    const metadata = book.metadata ?? {};
    const title = langText(metadata.title) || file.name.replace(/\.[^.]*$/, '');
    const author = langText(metadata.author);
    if (!allowDup && isOnShelf(title, author)) return { dup: title };
    let cover = null;
    try {
      const image = await book.getCover?.();
      if (image instanceof Blob) cover = image;
    } catch (error) {
      console.warn(`No cover for ${file.name}`, error);
    }
    return {
      title,
      author,
      translator: langText(metadata.translator),
      publisher: langText(metadata.publisher),
      language: langText(metadata.language),
      cover,
    };
  } finally {
    book.destroy?.();
  }
}

// Stores the file and its record together, so that nothing is left half stored.
async function storeBook(file, details, extra) {
  const id = crypto.randomUUID();
  const record = {
    ...details,
    fileName: file.name,
    format: file.name.slice(file.name.lastIndexOf('.') + 1).toLowerCase(),
    status: 'want',
    progress: 0,
    cfi: null,
    source: '',
    ...scopeFields(),
    addedAt: Date.now(),
    lastReadAt: 0,
    ...extra,
    id,
  };
  await putBookWithFile(record, file);
  books.push(record);
}

async function importNow(input, options) {
  const { quiet = false, extra = null, allowDup = false } = options ?? {};
  const counts = { added: 0, dup: 0, failed: 0, skipped: 0 };
  const files = await expandArchives(input, counts);
  const many = files.length > 3;
  const pdfs = files.filter((file) => PDF_RE.test(file.name));
  for (const [i, file] of files.entries()) {
    if (PDF_RE.test(file.name)) continue;
    if (!SUPPORTED.test(file.name)) {
      counts.skipped++;
      if (!many && !quiet) toast(`不支援這種檔案：${file.name}`);
      continue;
    }
    if (many) toast(`正在放上書架…（${i + 1}／${files.length}）`, 60000);
    try {
      const details = await describeBook(file, allowDup);
      if (details.dup !== undefined) {
        counts.dup++;
        if (!many) toast(`《${details.dup}》已經在書架上了`);
        continue;
      }
      await storeBook(file, details, extra);
      counts.added++;
    } catch (error) {
      console.error(`Could not import ${file.name}`, error);
      counts.failed++;
      if (!many) toast(`《${file.name}》打不開，檔案可能損壞或有 DRM 加密`);
    }
  }

  const summary = [
    counts.added > 0 && `放上書架 ${counts.added} 本`,
    counts.dup > 0 && `${counts.dup} 本已經在書架上`,
    counts.failed > 0 && `${counts.failed} 個打不開`,
    counts.skipped > 0 && many && `略過 ${counts.skipped} 個不是書的檔案`,
  ].filter(Boolean).join('，');
  if (summary && !(quiet && extra)) toast(summary, 4000);
  else if (many) hideToast();
  if (pdfs.length) pdfNotice(pdfs.length === 1 ? pdfs[0].name : `${pdfs[0].name} 等 ${pdfs.length} 個 PDF`);
  renderShelf();
  return counts;
}

// Imports run one after another, so that each one's duplicate test sees the books the
// one before it added.
let importQueue = Promise.resolve();

/** Puts files on the shelf; gives the counts added, dup, failed and skipped. */
export function importFiles(input, options) {
  const run = importQueue.then(() => importNow([...input], options));
  importQueue = run.catch(() => {});
  return run;
}

async function importSample() {
  const response = await fetch('sample/fusheng-liuji.txt');
  const bytes = await response.blob();
  return importFiles([new File([bytes], '浮生六記（節選）.txt', { type: 'text/plain' })]);
}

function takePicked(input, options) {
  const files = input === $('#dirInput') ? filesFromFolderPicker(input.files) : [...input.files];
  input.value = '';
  if (files.length) importFiles(files, options);
}

$('#importBtn').addEventListener('click', () => $('#fileInput').click());
$('#importDirBtn').addEventListener('click', () => $('#dirInput').click());
$('#fileInput').addEventListener('change', (event) => takePicked(event.target));
$('#dirInput').addEventListener('change', (event) => takePicked(event.target, { quiet: true }));
$('#sampleBtn').addEventListener('click', () => {
  importSample().catch((error) => console.error('Could not import the sample book', error));
});

// Drags entering and leaving nested elements: the overlay stays until the drag has
// left the window.
let dragDepth = 0;
const readerShowing = () => !$('#reader').hidden;

document.addEventListener('dragenter', (event) => {
  if (!event.dataTransfer?.types.includes('Files')) return;
  dragDepth++;
  if (!readerShowing()) $('#drop').hidden = false;
});
document.addEventListener('dragleave', () => {
  dragDepth--;
  if (dragDepth <= 0) {
    dragDepth = 0;
    $('#drop').hidden = true;
  }
});
// Without this the web view would navigate to a file dropped outside a drop target.
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
  event.preventDefault();
  dragDepth = 0;
  $('#drop').hidden = true;
  if (readerShowing()) return;
  filesFromDataTransfer(event.dataTransfer).then((files) => {
    if (files.length) importFiles(files);
  }, (error) => console.error('Could not read the dropped files', error));
});

appVersion().then((version) => {
  $('#appVer').textContent = `Pellori ${version}`;
});

persist();

// Without the records the shelf stays as the document first shows it. Two animation
// frames after the shelf is drawn it is on the screen: the mark shows when, in the web
// inspector's timeline and to bench/startup.mjs.
loadBooks({ startUp: true })
  .catch((error) => console.warn('Could not read the book records', error))
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('first-shelf-frame'))));

const bookstore = initStore({
  $, toast, store, importFiles,
  removeBook: async (id) => {
    await removeBook(id);
    renderShelf();
  },
  getBooks: () => books,
  goShelf: (id) => openReader(id),
  origin: STORE_ORIGIN,
});

// Debugging hook; nothing in the program reads it.
window.__pellori = {
  importFiles,
  openReader,
  closeReader,
  get current() {
    return current;
  },
  settings,
};
