import { test, assert } from './lib/harness.js';
import { BUILT_IN_VERSION, appVersion, esc, greeting, langText, pct, setToastClock, store, toast } from '/helpers.js';

test('langText picks one display string', () => {
  const cases = [
    [undefined, ''],
    ['', ''],
    [[], ''],
    ['浮生六記', '浮生六記'],
    [[{ name: '沈復' }, { name: '林語堂' }], '沈復、林語堂'],
    [['沈復', '', null], '沈復'],
    [{ en: 'Six Records', 'zh-Hant': '浮生六記' }, '浮生六記'],
    [{ en: 'Six Records', ZH: '浮生六记' }, '浮生六记'],
    [{ en: 'Six Records', fr: 'Six récits' }, 'Six Records'],
    [{ name: { en: 'Shen Fu', zh: '沈復' } }, '沈復'],
    [{ en: null }, ''],
    [{}, ''],
  ];
  for (const [value, expected] of cases) assert.equal(langText(value), expected, JSON.stringify(value));
});

test('esc escapes markup characters only', () => {
  assert.equal(esc(`<a href="x">Tom & Jerry's</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry\'s&lt;/a&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
  assert.equal(esc(0), '0');
});

test('pct rounds to a whole percent, halves upward', () => {
  const cases = [[0.985, '99%'], [undefined, '0%'], [null, '0%'], [0.004, '0%'], [0.005, '1%'], [1, '100%']];
  for (const [fraction, expected] of cases) assert.equal(pct(fraction), expected, String(fraction));
});

test('greeting changes at 05:00, 11:00 and 18:00', () => {
  const cases = [
    ['00:00', '夜深了，讀幾頁就睡吧'],
    ['04:59', '夜深了，讀幾頁就睡吧'],
    ['05:00', '早安，配杯咖啡讀一點'],
    ['10:59', '早安，配杯咖啡讀一點'],
    ['11:00', '午後，適合讀幾頁'],
    ['17:59', '午後，適合讀幾頁'],
    ['18:00', '晚上好，讀點什麼吧'],
    ['23:59', '晚上好，讀點什麼吧'],
  ];
  for (const [time, expected] of cases) {
    const [hour, minute] = time.split(':').map(Number);
    assert.equal(greeting(new Date(2024, 0, 1, hour, minute)), expected, time);
  }
});

// A clock that moves only when told to.
function manualClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    set(fn, ms) {
      timers.set(nextId, { at: now + ms, fn });
      return nextId++;
    },
    clear(id) {
      timers.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.at > now) continue;
        timers.delete(id);
        timer.fn();
      }
    },
  };
}

test('a second toast replaces the first and stays its full time', () => {
  const box = document.createElement('div');
  box.id = 'toast';
  box.hidden = true;
  document.body.append(box);
  const clock = manualClock();
  setToastClock(clock);
  try {
    toast('第一則', 300);
    assert.equal(box.hidden, false);
    clock.advance(150);
    toast('第二則', 400);
    assert.equal(box.textContent, '第二則');
    clock.advance(300); // past the first toast's time, inside the second's
    assert.equal(box.hidden, false, 'hidden by the first timer');
    clock.advance(99);
    assert.equal(box.hidden, false, 'hidden before its time');
    clock.advance(1);
    assert.equal(box.hidden, true, 'still shown after its time');
    toast('預設時間');
    clock.advance(2599);
    assert.equal(box.hidden, false);
    clock.advance(1);
    assert.equal(box.hidden, true, 'the default time is 2600 ms');
  } finally {
    setToastClock({ set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) });
    box.remove();
  }
});

test('the shell and the page were built with the same version', async () => {
  assert.equal(typeof window.pelloriShell, 'object', 'the test page has the bridge');
  assert.equal(await window.pelloriShell.version(), BUILT_IN_VERSION);
});

test('the version comes from the shell, or is the built-in one', async () => {
  assert.equal(await appVersion({ version: async () => '9.9.9' }), '9.9.9');
  assert.equal(await appVersion(null), '0.2.1');
  assert.equal(await appVersion({ version: () => Promise.reject(new Error('refused')) }), '0.2.1');
  assert.equal(await appVersion({ version: () => { throw new Error('no bridge'); } }), '0.2.1');
});

const KEY = 'helpers-test-pref';

test('store reads back JSON values and falls back on missing or broken ones', () => {
  try {
    assert.deepEqual(store.get(KEY, []), []);
    store.set(KEY, [{ id: 'a', name: '小說' }]);
    assert.deepEqual(store.get(KEY, []), [{ id: 'a', name: '小說' }]);
    localStorage.setItem(KEY, '{not json');
    assert.deepEqual(store.get(KEY, { fallback: true }), { fallback: true });
  } finally {
    localStorage.removeItem(KEY);
  }
});

test('store neither fails nor changes the stored value when storage is full', () => {
  const huge = 'x'.repeat(6 * 1024 * 1024);
  try {
    store.set(KEY, 'old');
    assert.throws(() => localStorage.setItem(KEY, huge), undefined, 'the engine accepted the huge value');
    store.set(KEY, huge);
    assert.equal(store.get(KEY, null), 'old');
  } finally {
    localStorage.removeItem(KEY);
  }
});

test('store without local storage gives fallbacks and ignores writes', () => {
  const own = Object.getOwnPropertyDescriptor(window, 'localStorage');
  Object.defineProperty(window, 'localStorage', {
    configurable: true,
    get() {
      throw new DOMException('storage is disabled', 'SecurityError');
    },
  });
  try {
    assert.throws(() => window.localStorage, DOMException);
    assert.equal(store.get('sort', 'recent'), 'recent');
    store.set(KEY, 'written');
  } finally {
    if (own) Object.defineProperty(window, 'localStorage', own);
    else delete window.localStorage;
  }
  assert.equal(localStorage.getItem(KEY), null, 'written despite the storage being unavailable');
});
