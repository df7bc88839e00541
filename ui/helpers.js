// Small helpers shared by every part of the interface: element lookup, the toast, text
// for markup and display, the greeting, the version line and the preference store.

export const BUILT_IN_VERSION = '0.2.1';

export const $ = (selector) => document.querySelector(selector);
export const $$ = (selector) => [...document.querySelectorAll(selector)];

// One hide timer for the whole page: a new message cancels the previous one's timer.
let toastTimer = 0;
// The clock the toast's timer runs on; tests give their own.
let toastClock = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };

export function setToastClock(clock) {
  toastClock = clock;
}

export function toast(message, ms = 2600) {
  const box = $('#toast');
  box.textContent = message;
  box.hidden = false;
  toastClock.clear(toastTimer);
  toastTimer = toastClock.set(() => {
    box.hidden = true;
  }, ms);
}

export function hideToast() {
  toastClock.clear(toastTimer);
  $('#toast').hidden = true;
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

export function esc(value) {
  return String(value ?? '').replace(/[&<>"]/g, (c) => ESCAPES[c]);
}

// One display string out of book metadata, which may be a text, a list of values, a
// contributor record with a name, or a map from language tags to texts.
export function langText(value) {
  if (value == null || value === '') return '';
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.map(langText).filter(Boolean).join('、');
  if (typeof value !== 'object') return String(value);
  if (value.name) return langText(value.name);
  const tags = Object.keys(value);
  const tag = tags.find((t) => /^zh/i.test(t)) ?? tags[0];
  return tag === undefined ? '' : langText(value[tag]);
}

export function pct(fraction) {
  return `${Math.round((fraction ?? 0) * 100)}%`;
}

export function greeting(now = new Date()) {
  const hour = now.getHours();
  if (hour < 5) return '夜深了，讀幾頁就睡吧';
  if (hour < 11) return '早安，配杯咖啡讀一點';
  if (hour < 18) return '午後，適合讀幾頁';
  return '晚上好，讀點什麼吧';
}

// The product version as the shell reports it; without the shell (an ordinary browser)
// or when it does not answer, the version this interface was built with.
export async function appVersion(shell = window.pelloriShell) {
  if (!shell) return BUILT_IN_VERSION;
  try {
    return await shell.version();
  } catch {
    return BUILT_IN_VERSION;
  }
}

// Preferences as JSON under the bare keys "sort", "shelves", "readLog", "readerSettings"
// and "storeCatalog". Storage that is missing, unreadable or full never raises: reading
// gives the fallback, and a failed write leaves the old value in place.
export const store = {
  get(key, fallback) {
    try {
      const text = localStorage.getItem(key);
      return text === null ? fallback : JSON.parse(text);
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // Not saved; the value the page holds stays in force for this run.
    }
  },
};

// A local calendar date written YYYY-MM-DD: the key of a day in the reading log.
export function localDate(date = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}
