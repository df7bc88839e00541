// The bookstore view: the shop's catalogue, free samples and purchased downloads.
//
// Everything the shop sends is hostile input: catalogue texts are escaped before they
// reach markup, catalogue addresses are used only when they resolve to the shop's own
// origin, and downloads must be ZIP files of a bounded size.

import { esc } from './helpers.js';

// A catalogue request that takes this long, or a download that sends nothing for this
// long, has failed; either way the next attempt starts afresh.
const TIMEOUTS = { catalog: 20000, download: 30000 };
// Larger than any book the shop sells; a bigger answer is refused while it arrives.
export const MAX_EPUB_BYTES = 256 * 1024 * 1024;
// Smaller answers are error pages or truncated files, never books.
const MIN_EPUB_BYTES = 200;
const ZIP_SIGNATURE = [0x50, 0x4b, 0x03, 0x04];

export function setStoreTimeouts(timeouts) {
  Object.assign(TIMEOUTS, timeouts);
}

const escText = (value) => esc(value).replace(/'/g, '&#39;');

// ---------------------------------------------------------------------------------------
// Addresses, all derived from the shop's origin (scheme://host[:port]).

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

export function storeAddresses(origin) {
  const base = `${origin}/pellori/store/`;
  const shown = origin.replace(/^[a-z]+:\/\//, '');
  return {
    origin,
    base,
    catalog: `${base}books.json`,
    // Accepted download links: the part before any query or fragment.
    dlRe: new RegExp(`^${escapeRegExp(origin)}/pellori/(?:dl|store)/[A-Za-z0-9_\\-./]+$`),
    dlExample: `${origin}/pellori/dl/…`,
    lookupShown: `${shown}/pellori/store/lookup/`,
  };
}

// Whether a pasted address is one of the shop's download links. The path may not climb
// out of its folder with ".." segments, which the address parser would fold away.
export function isDownloadLink(address, addresses) {
  const head = address.split(/[?#]/, 1)[0];
  if (!addresses.dlRe.test(head)) return false;
  const path = head.slice(addresses.origin.length);
  if (path.split('/').includes('..')) return false;
  try {
    return new URL(address).origin === addresses.origin;
  } catch {
    return false;
  }
}

// A catalogue address made absolute against the catalogue's own address, or '' when it
// is missing, malformed or points anywhere but the shop.
export function storeURL(value, addresses) {
  if (typeof value !== 'string' || !value.trim()) return '';
  try {
    const url = new URL(value.trim(), addresses.catalog);
    return url.origin === addresses.origin ? url.href : '';
  } catch {
    return '';
  }
}

export function purchaseURL(book, addresses) {
  return storeURL(book.buy, addresses) || `${addresses.base}${encodeURIComponent(book.id)}/`;
}

// ---------------------------------------------------------------------------------------
// The catalogue.

const isText = (value) => typeof value === 'string' && value.trim() !== '';

// The catalogue with every unusable element dropped, or null when it has no list of
// books at all. A book needs an id (never "." or "..", which would climb out of the
// purchase address) and a title; other fields are checked where they are used.
export function cleanCatalog(value) {
  if (!value || typeof value !== 'object' || !Array.isArray(value.books)) return null;
  const books = value.books.filter((b) => b && typeof b === 'object' && !Array.isArray(b)
    && isText(b.id) && b.id !== '.' && b.id !== '..' && isText(b.title));
  return { ...value, books };
}

// A word count in units of 萬 (ten thousand): the nearest thousand, halves up, with at
// most one decimal and no trailing zero.
export function wanText(words) {
  return String(Math.floor(words / 1000 + 0.5) / 10);
}

const count = (value) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null);
const optionalText = (value) => (typeof value === 'string' || typeof value === 'number' ? String(value) : '');

export function metaLine(book) {
  const words = count(book.words);
  const chapters = count(book.chapters);
  return [
    optionalText(book.author),
    words !== null && `約 ${wanText(words)} 萬字`,
    chapters !== null && `${Math.round(chapters)} 章`,
  ].filter((part) => part !== false).join('・');
}

// ---------------------------------------------------------------------------------------
// Downloads.

export class StoreError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

// A name that can only name a file: the last path segment, without control characters,
// and ending in ".epub". Nothing usable left gives the fallback.
export function safeFileName(name, fallback) {
  // eslint-disable-next-line no-control-regex
  const base = String(name).split(/[/\\]/).pop().replace(/[\u0000-\u001f\u007f]/g, '').trim();
  if (!base || base === '.' || base === '..') return fallback === undefined ? '' : safeFileName(fallback);
  return base.endsWith('.epub') ? base : `${base}.epub`;
}

// The downloaded file's name: the UTF-8 name of a Content-Disposition header
// (filename*=UTF-8''…), else the fallback.
export function fileNameFrom(disposition, fallback) {
  const match = /filename\*\s*=\s*UTF-8''([^;]*)/i.exec(disposition ?? '');
  let name = '';
  if (match) {
    try {
      name = decodeURIComponent(match[1].trim());
    } catch {
      name = '';
    }
  }
  return safeFileName(name, fallback);
}

// Runs `work(signal)`, aborting it when `idle` milliseconds pass without a call to the
// `alive` function it is given.
async function withIdleTimeout(idle, work) {
  const abort = new AbortController();
  let timer = 0;
  const alive = () => {
    clearTimeout(timer);
    timer = setTimeout(() => abort.abort(new StoreError('timeout', 'the store stopped answering')), idle);
  };
  alive();
  try {
    return await work(abort.signal, alive);
  } catch (error) {
    throw abort.signal.aborted ? abort.signal.reason : error;
  } finally {
    clearTimeout(timer);
  }
}

async function readBody(response, alive) {
  const declared = Number(response.headers.get('content-length'));
  if (declared > MAX_EPUB_BYTES) throw new StoreError('too-large', `the download declares ${declared} bytes`);
  const chunks = [];
  let size = 0;
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    alive();
    size += value.length;
    if (size > MAX_EPUB_BYTES) {
      reader.cancel().catch(() => {});
      throw new StoreError('too-large', `the download passed ${MAX_EPUB_BYTES} bytes`);
    }
    chunks.push(value);
  }
  return { chunks, size };
}

function startsWithZip(chunks) {
  const head = [];
  for (const chunk of chunks) {
    for (const byte of chunk.subarray(0, ZIP_SIGNATURE.length - head.length)) head.push(byte);
    if (head.length === ZIP_SIGNATURE.length) break;
  }
  return ZIP_SIGNATURE.every((byte, i) => head[i] === byte);
}

/** Downloads an EPUB from the shop; fails with a StoreError whose kind is "expired" for a used-up link. */
export function fetchEpub(url, fallbackName) {
  return withIdleTimeout(TIMEOUTS.download, async (signal, alive) => {
    const response = await fetch(url, { cache: 'no-store', signal });
    if (!response.ok) {
      const kind = response.status === 404 || response.status === 410 ? 'expired' : 'status';
      throw new StoreError(kind, `the store answered ${response.status}`);
    }
    const { chunks, size } = await readBody(response, alive);
    if (size < MIN_EPUB_BYTES) throw new StoreError('empty', `the download has only ${size} bytes`);
    if (!startsWithZip(chunks)) throw new StoreError('not-epub', 'the download is not a ZIP file');
    const name = fileNameFrom(response.headers.get('content-disposition'), fallbackName);
    return new File(chunks, name, { type: 'application/epub+zip' });
  });
}

/** Opens an address in the user's browser; rejects when the shell refuses it. */
export async function openExternal(url) {
  if (window.pelloriShell) {
    await window.pelloriShell.openUrl(url);
    return;
  }
  window.open(url, '_blank', 'noopener');
}

// ---------------------------------------------------------------------------------------
// The view.

const EMPTY_TEXT = {
  error: '連不上書店。請確認網路，等一下再按「重新整理」。',
  loading: '正在打開書店…',
  '': '書店還在整理書架，很快就開張。',
};

function coverHTML(book, addresses) {
  const cover = storeURL(book.cover, addresses);
  const inside = cover ? `<img loading="lazy" alt="" src="${escText(cover)}">`
    : `<span class="store-cover-title">${escText(book.title)}</span>`;
  return `<div class="store-cover">${inside}</div>`;
}

function actionsHTML(book, { owned, sampled, downloading, sampleURL }) {
  if (owned) return `<button type="button" class="btn primary" data-act="read">已在書架，打開來讀</button>`;
  const buy = `<button type="button" class="btn primary" data-act="buy">購買 NT$${escText(optionalText(book.price))}</button>`;
  if (sampled) return `${buy}<button type="button" class="btn" data-act="read">打開試讀本</button>`;
  if (!sampleURL) return buy;
  return `${buy}<button type="button" class="btn" data-act="sample"${downloading ? ' disabled' : ''}>`
    + `${downloading ? '正在下載試讀本…' : '試讀前兩章'}</button>`;
}

function itemHTML(book, index, addresses, state) {
  const series = optionalText(book.series);
  const subtitle = optionalText(book.subtitle);
  return `<article class="store-item" data-id="${escText(book.id)}" data-index="${index}">`
    + coverHTML(book, addresses)
    + '<div class="store-text">'
    + (series ? `<div class="store-series">${escText(series)}</div>` : '')
    + `<h2 class="store-title">${escText(book.title)}</h2>`
    + (subtitle ? `<div class="store-subtitle">${escText(subtitle)}</div>` : '')
    + `<div class="store-meta">${escText(metaLine(book))}</div>`
    + `<p class="store-blurb">${escText(optionalText(book.blurb))}</p>`
    + `<div class="store-actions">${actionsHTML(book, state)}</div>`
    + '</div></article>';
}

export function initStore({ $, toast, store, getBooks, importFiles, removeBook, goShelf, origin }) {
  const addresses = storeAddresses(origin);
  let catalog = cleanCatalog(store.get('storeCatalog', null));
  let running = null;
  // Ids of the books whose samples are being downloaded, so that a redraw meanwhile
  // keeps their buttons waiting.
  const downloading = new Set();

  const shelfCopy = (id, sample) => getBooks().find((b) => b.storeId === id && !!b.sample === sample);

  function render(state = '') {
    const list = $('#storeList');
    const books = catalog?.books ?? [];
    if (!books.length) {
      list.innerHTML = `<p class="store-empty">${EMPTY_TEXT[state] ?? EMPTY_TEXT['']}</p>`;
      return;
    }
    list.innerHTML = books.map((book, index) => itemHTML(book, index, addresses, {
      owned: !!shelfCopy(book.id, false),
      sampled: !!shelfCopy(book.id, true),
      downloading: downloading.has(book.id),
      sampleURL: storeURL(book.sample, addresses),
    })).join('');
  }

  async function request(force) {
    const url = force ? `${addresses.catalog}?t=${Date.now()}` : addresses.catalog;
    return withIdleTimeout(TIMEOUTS.catalog, async (signal) => {
      const response = await fetch(url, { cache: force ? 'no-store' : 'default', signal });
      if (!response.ok) throw new StoreError('status', `the catalogue answered ${response.status}`);
      const cleaned = cleanCatalog(await response.json());
      if (!cleaned) throw new StoreError('malformed', 'the catalogue has no list of books');
      return cleaned;
    });
  }

  function load(force = false) {
    if (running) return running;
    if (!catalog) render('loading');
    running = (async () => {
      try {
        catalog = await request(force);
        store.set('storeCatalog', catalog);
        render();
      } catch (error) {
        console.warn('Could not load the bookstore catalogue', error);
        render(catalog ? '' : 'error');
        if (catalog && force) toast('連不上書店，先顯示上次的書目');
      } finally {
        running = null;
      }
    })();
    return running;
  }

  function show() {
    render();
    return load(false);
  }

  function buy(book) {
    openExternal(purchaseURL(book, addresses)).then(
      () => toast('已在瀏覽器打開購買頁。付款完成頁會給你下載連結，貼到下面就能放進書架', 6000),
      (error) => console.warn('The purchase page was not opened', error));
  }

  async function takeSample(book) {
    const sample = storeURL(book.sample, addresses);
    downloading.add(book.id);
    render();
    try {
      const file = await fetchEpub(sample, `${book.title}（試讀）.epub`);
      const counts = await importFiles([file], {
        quiet: true,
        extra: { storeId: book.id, sample: true, source: '小書店', tags: ['試讀'] },
      });
      if (counts.added) toast(`《${book.title}》試讀本放上書架了`);
    } catch (error) {
      console.warn('Could not download the sample', error);
      toast('試讀本下載失敗，請稍後再試');
    } finally {
      downloading.delete(book.id);
      render();
    }
  }

  $('#storeList').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-act]');
    const item = button?.closest('.store-item');
    const book = catalog?.books[Number(item?.dataset.index)];
    if (!book || button.disabled) return;
    const act = button.dataset.act;
    if (act === 'buy') buy(book);
    else if (act === 'read') {
      const copy = shelfCopy(book.id, false) ?? shelfCopy(book.id, true);
      if (copy) goShelf(copy.id);
    } else if (act === 'sample' && storeURL(book.sample, addresses)) {
      takeSample(book);
    }
  });
  // A cover that does not load gives way to the title block.
  $('#storeList').addEventListener('error', (event) => {
    const img = event.target;
    if (!(img instanceof HTMLImageElement)) return;
    const title = img.closest('.store-item')?.querySelector('.store-title')?.textContent ?? '';
    const block = document.createElement('span');
    block.className = 'store-cover-title';
    block.textContent = title;
    img.replaceWith(block);
  }, true);

  // What the sample's reader gave it carries over to the purchased copy that replaces it.
  const carriedOver = (sample) => ({
    status: sample.status ?? 'want',
    shelves: Array.isArray(sample.shelves) ? sample.shelves : [],
    tags: Array.isArray(sample.tags) ? sample.tags.filter((tag) => tag !== '試讀') : [],
  });

  let redeeming = false;
  async function redeem() {
    const field = $('#redeemURL');
    const button = $('#redeemBtn');
    const address = field.value.trim();
    if (redeeming) return;
    if (!isDownloadLink(address, addresses)) {
      toast(`請貼上付款完成頁的下載連結（${addresses.dlExample}）`, 5000);
      return;
    }
    const bookId = new URL(address).searchParams.get('book') ?? '';
    // A link is good for one download: do not spend it on a second copy.
    const owned = bookId && shelfCopy(bookId, false);
    if (owned) {
      toast(`《${owned.title}》已經在書架上了`);
      return;
    }
    redeeming = true;
    button.disabled = true;
    button.textContent = '下載中…';
    try {
      const file = await fetchEpub(address, '小書店的書.epub');
      const sample = bookId && shelfCopy(bookId, true);
      const counts = await importFiles([file], {
        quiet: true,
        allowDup: true,
        extra: { storeId: bookId, sample: false, source: '小書店', status: 'want', ...(sample && carriedOver(sample)) },
      });
      if (counts.added) {
        const stillThere = sample && shelfCopy(bookId, true);
        if (stillThere) await removeBook(stillThere.id).catch((error) => console.error('Could not remove the sample', error));
        field.value = '';
        toast('買到的書放上書架了，謝謝你的支持', 4000);
      }
    } catch (error) {
      console.warn('Could not redeem the download link', error);
      toast(error?.kind === 'expired' ? '這個連結已經用完了。請到小書店網站的「找回下載」，或來信請我們重開'
        : '下載失敗，請確認網路後再試', 6000);
    } finally {
      redeeming = false;
      button.disabled = false;
      button.textContent = '放進書架';
      render();
    }
  }

  $('#redeemURL').placeholder = addresses.dlExample;
  $('#redeemLookup').textContent = addresses.lookupShown;
  $('#redeemForm').addEventListener('submit', (event) => {
    event.preventDefault();
    redeem();
  });
  $('#storeRefresh').addEventListener('click', () => load(true));

  return { show, render, load };
}
