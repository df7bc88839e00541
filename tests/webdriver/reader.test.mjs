import assert from 'node:assert/strict';

// A plain-text novel of three chapters, long enough for several pages each.
const SENTENCE = '山中無甲子，寒盡不知年。他沿著溪水走了很久，直到看見一座沒有名字的橋。';
const chapter = (n, title) => `${title}\n\n${Array.from({ length: 30 }, (_, i) => `${n}-${i}　${SENTENCE.repeat(3)}`).join('\n\n')}`;
const NOVEL = [chapter(1, '第一章　入山'), chapter(2, '第二章　過橋'), chapter(3, '第三章　歸來')].join('\n\n');

// Puts one book file and its record into the database and reloads the book list.
async function addBook(app, { id, title, text = NOVEL, withFile = true, ...extra }) {
  await app.execute(async (book, text, withFile) => {
    const db = await import('/db.js');
    if (withFile) await db.putFile(book.id, new File([text], `${book.title}.txt`, { type: 'text/plain' }));
    await db.putBook(book);
    await (await import('/app.js')).loadBooks();
  }, { id, title, author: '無名氏', fileName: `${title}.txt`, status: 'want', progress: 0, cfi: null, lastReadAt: 0, addedAt: Date.now(), ...extra }, text, withFile);
}

const readerState = (app) => app.execute(() => {
  const current = window.__pellori.current;
  const renderer = current?.view.renderer;
  return current && {
    cfi: current.rec.cfi,
    progress: current.rec.progress,
    status: current.rec.status,
    chapter: current.rec.chapter,
    page: renderer.page,
    heads: renderer.heads?.map((h) => h.textContent),
    feet: renderer.feet?.map((f) => f.textContent),
    pct: document.querySelector('#pctLabel').textContent,
    chap: document.querySelector('#chapLabel').textContent,
  };
});

// Late fonts lay the section out again: wait until the document's fonts are in and the
// re-layout they cause has been reported, then read the reader.
async function settled(app) {
  await app.execute(async () => {
    const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    for (let round = 0; round < 3; round++) {
      await window.__pellori.current?.view.lastLocation?.range?.startContainer.ownerDocument.fonts.ready;
      await frames();
    }
  });
  return readerState(app);
}

async function showBook(app, id) {
  await app.execute((id) => window.__pellori.openReader(id), id);
  await app.waitFor(async () => (await readerState(app))?.cfi, { what: 'the first position of the opened book' });
}

async function openBook(app, id) {
  await showBook(app, id);
  return settled(app);
}

// Opens a book and, before anything in the test touches the shown section, allocates until
// the garbage collector has taken an object that nothing held, made just before the section
// was handed to the reader: what the reader made for the section and let go of is gone too.
async function showBookThenCollectGarbage(app, id) {
  await app.execute(() => {
    window.__collected = false;
    window.__collector = new FinalizationRegistry(() => {
      window.__collected = true;
    });
    document.addEventListener('load', () => window.__collector.register({}, null), { capture: true, once: true });
  });
  await showBook(app, id);
  const collected = await app.execute(async () => {
    // Each round is a task of its own, so that the registry can report in between.
    const nextTask = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = resolve;
      channel.port2.postMessage(null);
    });
    for (let round = 0; round < 200 && !window.__collected; round++) {
      Array.from({ length: 100000 }, (_, i) => ({ i }));
      await nextTask();
    }
    delete window.__collector;
    return window.__collected;
  });
  assert.ok(collected, 'no garbage collection ran');
}

// Waits until the reader reports a position other than `cfi`.
async function movedFrom(app, cfi) {
  await app.waitFor(async () => {
    const state = await readerState(app);
    return state?.cfi && state.cfi !== cfi;
  }, { what: 'a move' });
  return settled(app);
}

// A move asked for while the paginator is busy (a turn or a re-layout) is dropped, as a
// reader's would be: ask again until the position changes.
async function goToFraction(app, fraction, fromCfi) {
  await app.waitFor(async () => {
    const state = await readerState(app);
    if (state?.cfi && state.cfi !== fromCfi) return true;
    await app.execute((f) => window.__pellori.current.view.goToFraction(f), fraction);
    return false;
  }, { interval: 300, what: `the move to ${fraction}` });
  return settled(app);
}

const ARROW_LEFT = '\uE012';
const ARROW_RIGHT = '\uE014';

// A real key press, delivered to whatever has the keyboard focus.
async function pressKey(app, key) {
  await app.session.performActions([{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }]);
  await app.session.releaseActions();
}

const storedBook = (app, id) => app.execute(async (id) => (await import('/db.js')).getBook(id), id);

export default [
  ['a book opens at its text start in vertical pages with numeral folios, and turns with the keys', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r1', title: '山中記' });
    // The writing mode the paginator finds when the section has just loaded.
    await app.execute(() => document.addEventListener('load', (event) => {
      if (event.detail?.doc) window.__loadedMode = getComputedStyle(event.detail.doc.body).writingMode;
    }, { capture: true, once: true }));
    const first = await openBook(app, 'r1');
    assert.equal(await app.execute(() => window.__loadedMode), 'vertical-rl');
    const setup = await app.execute(() => {
      const renderer = window.__pellori.current.view.renderer;
      return {
        attrs: ['flow', 'margin', 'gap', 'animated', 'max-inline-size', 'max-column-count'].map((a) => renderer.getAttribute(a)),
        dir: window.__pellori.current.book.dir,
        title: document.querySelector('#readerTitle').textContent,
        toc: [...document.querySelectorAll('#toc .toc-item')].map((b) => [b.textContent, b.classList.contains('cur')]),
      };
    });
    assert.deepEqual(setup.attrs, ['paginated', '68px', '8%', '', '760px', '2']);
    assert.equal(setup.dir, 'rtl');
    assert.equal(setup.title, '山中記');
    assert.deepEqual(setup.toc, [['第一章　入山', true], ['第二章　過橋', false], ['第三章　歸來', false]]);
    assert.equal(first.chapter, '第一章　入山');
    assert.equal(first.feet.at(-1), '一');
    assert.ok(first.feet.slice(0, -1).every((f) => f === ''));

    // In vertical reading the left arrow goes forward.
    await pressKey(app, ARROW_LEFT);
    const second = await movedFrom(app, first.cfi);
    assert.equal(second.feet.at(-1), '二');
    assert.deepEqual(second.heads, second.heads.length > 1 ? ['山中記', ...second.heads.slice(1).fill('第一章　入山')] : ['第一章　入山']);
    assert.ok(second.progress > first.progress);
    await app.screenshot('reader-vertical-xuan');

    // Keys typed into a field do nothing to the page; on the size slider they move the slider.
    await app.execute(() => document.querySelector('#q').focus());
    await pressKey(app, ARROW_LEFT);
    assert.equal((await settled(app)).cfi, second.cfi);
    await app.execute(() => document.querySelector('#setBtn').click());
    await app.execute(() => document.querySelector('#fontSize').focus());
    await pressKey(app, ARROW_LEFT);
    const onSlider = await settled(app);
    assert.equal(await app.execute(() => window.__pellori.settings.size), 105);
    assert.ok(onSlider.page <= second.page, 'no page turned');
    await pressKey(app, ARROW_RIGHT);
    await app.execute(() => document.querySelector('#setBtn').click());
    await app.execute(() => window.__pellori.closeReader());
  }],

  ['status moves forward with the reading and one write follows a burst of moves', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r2', title: '橋邊記' });
    const first = await openBook(app, 'r2');
    // The first page of a short book is already more than a hundredth of it.
    assert.ok(first.progress > 0.01);
    assert.equal(first.status, 'reading');
    // Late fonts may still lay the page out again and report the same place as a real
    // move; each write records the latest move the view had sent when it was made.
    await app.execute(() => {
      const { view } = window.__pellori.current;
      window.__moves = [];
      view.addEventListener('relocate', (event) => window.__moves.push({ cfi: event.detail.cfi, fraction: event.detail.fraction }));
      window.__bookWrites = [];
      const put = IDBObjectStore.prototype.put;
      IDBObjectStore.prototype.put = function (...args) {
        if (this.name === 'books') window.__bookWrites.push({ cfi: args[0].cfi, latest: window.__moves.at(-1) });
        return put.apply(this, args);
      };
    });
    // Five moves within one turn of the event loop, as a held key would give.
    const last = await app.execute(() => {
      const { view } = window.__pellori.current;
      const base = view.lastLocation;
      for (let i = 1; i <= 5; i++) {
        view.dispatchEvent(new CustomEvent('relocate', { detail: { ...base, fraction: 0.1 * i, cfi: `${base.cfi.slice(0, -1)}-${i})` } }));
      }
      return window.__pellori.current.rec.cfi;
    });
    assert.match(last, /-5\)$/);
    await app.waitFor(() => app.execute(() => window.__bookWrites.length === 1), { what: 'the delayed write' });
    const { writes, moves } = await app.execute(() => ({ writes: window.__bookWrites, moves: window.__moves.length }));
    assert.equal(writes[0].cfi, writes[0].latest.cfi);
    if (moves === 5) assert.equal(writes[0].cfi, last);
    assert.equal((await storedBook(app, 'r2')).cfi, writes[0].cfi);
    let state = await readerState(app);
    const latest = await app.execute(() => window.__moves.at(-1).fraction);
    assert.equal(state.pct, `${Math.round(latest * 100)}%`);
    state = await goToFraction(app, 1, state.cfi);
    assert.equal(state.status, 'done');
    assert.equal(state.pct, '100%');
    state = await goToFraction(app, 0.2, state.cfi);
    assert.equal(state.status, 'done');
    await app.execute(() => window.__pellori.closeReader());
  }],

  ['closing flushes the position at once and credits at most a minute', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r3', title: '歸來記' });
    const first = await openBook(app, 'r3');
    await app.execute(() => localStorage.removeItem('readLog'));
    const moved = await goToFraction(app, 0.6, first.cfi);
    // An hour passes (the machine slept) before the reader closes.
    const { log, stored, hidden } = await app.execute(async (id) => {
      const realNow = Date.now;
      const later = realNow() + 3600_000;
      Date.now = () => later;
      try {
        await window.__pellori.closeReader();
      } finally {
        Date.now = realNow;
      }
      return {
        log: JSON.parse(localStorage.getItem('readLog')),
        stored: await (await import('/db.js')).getBook(id),
        hidden: document.querySelector('#reader').hidden,
      };
    }, 'r3');
    assert.equal(hidden, true);
    assert.deepEqual(Object.values(log), [60]);
    assert.equal(stored.cfi, moved.cfi);
    assert.equal(stored.progress, moved.progress);
  }],

  ['the page stores the position when it goes away, and counts only visible reading time', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r7', title: '夜行記' });
    const first = await openBook(app, 'r7');
    const moved = await goToFraction(app, 0.4, first.cfi);
    const out = await app.execute(async (id) => {
      const { readingTick } = await import('/app.js');
      // What the shell runs before it closes the window: the pending write happens now.
      await window.pelloriBeforeClose();
      const stored = await (await import('/db.js')).getBook(id);
      localStorage.removeItem('readLog');
      const realNow = Date.now;
      const at = (seconds) => {
        const t = realNow() + seconds * 1000;
        Date.now = () => t;
      };
      const log = () => Object.values(JSON.parse(localStorage.getItem('readLog') ?? '{}'));
      try {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        at(30);
        readingTick();
        const whileHidden = log();
        delete document.visibilityState;
        at(60);
        readingTick();
        const visible = log();
        at(7200);
        readingTick();
        return { cfi: stored.cfi, whileHidden, visible, afterSleep: log() };
      } finally {
        Date.now = realNow;
        delete document.visibilityState;
      }
    }, 'r7');
    assert.equal(out.cfi, moved.cfi);
    assert.deepEqual(out.whileHidden, [], 'a hidden page credits nothing');
    assert.deepEqual(out.visible, [30]);
    assert.deepEqual(out.afterSleep, [90], 'one tick credits at most a minute');
    await app.execute(() => window.__pellori.closeReader());
  }],

  ['reopening returns to the saved position, and a broken one falls back to its section start', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r4', title: '再讀記' });
    await openBook(app, 'r4');
    await app.execute(() => window.__pellori.current.view.goTo(1));
    await app.waitFor(async () => (await readerState(app))?.chapter === '第二章　過橋', { what: 'the second chapter' });
    const inSecond = await settled(app);
    await pressKey(app, ARROW_LEFT);
    const saved = await movedFrom(app, inSecond.cfi);
    await app.execute(() => window.__pellori.closeReader());

    const reopened = await openBook(app, 'r4');
    assert.equal(reopened.cfi, saved.cfi);
    await app.execute(() => window.__pellori.closeReader());

    // A path that the section's document does not have.
    const broken = saved.cfi.replace(/!.*\)$/, '!/4/900/3:2)');
    await app.execute(async (id, cfi) => {
      const db = await import('/db.js');
      await db.putBook({ ...(await db.getBook(id)), cfi });
      await (await import('/app.js')).loadBooks();
    }, 'r4', broken);
    const fallback = await openBook(app, 'r4');
    assert.equal(fallback.chapter, '第二章　過橋');
    assert.notEqual(fallback.cfi, broken);
    assert.equal(fallback.feet.at(-1), '一');
    await app.execute(() => window.__pellori.closeReader());
  }],

  ['a book without its file shows a message and the reader stays closed', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r5', title: '無檔記', withFile: false });
    const result = await app.execute(async () => {
      await window.__pellori.openReader('r5');
      return { hidden: document.querySelector('#reader').hidden, toast: document.querySelector('#toast').textContent, current: window.__pellori.current };
    });
    assert.deepEqual(result, { hidden: true, toast: '找不到這本書的檔案', current: null });
  }],

  ['fonts that finish loading or fail to load lay the section out again', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r7', title: '字型記' });
    // In the book's own typeface no face of the reader's is loading when the section is laid
    // out, so the paginator does not wait on the document's fonts: the reader's listeners
    // on them must outlast a garbage collection on their own.
    const font = await app.execute(() => {
      const { settings } = window.__pellori;
      const saved = settings.font;
      settings.font = 'original';
      return saved;
    });
    try {
      await showBookThenCollectGarbage(app, 'r7');
    } finally {
      await app.execute((saved) => {
        window.__pellori.settings.font = saved;
      }, font);
    }
    await settled(app);
    for (const type of ['loadingdone', 'loadingerror']) {
      await app.execute(() => {
        const { renderer } = window.__pellori.current.view;
        window.__renders = 0;
        renderer.render = function countedRender() {
          window.__renders++;
          return Object.getPrototypeOf(this).render.call(this);
        };
      });
      // The event goes once to each document shown: a section document that a late
      // re-layout has just replaced cannot swallow it, and a signal repeated before the
      // reader's wait for fonts to settle has run out would only restart that wait.
      await app.waitFor(() => app.execute((eventType) => {
        if (window.__renders > 0) return true;
        const doc = window.__pellori.current.view.lastLocation.range.startContainer.ownerDocument;
        if (doc.defaultView && window.__signalled !== doc) {
          window.__signalled = doc;
          doc.fonts.dispatchEvent(new Event(eventType));
        }
        return false;
      }, type), { what: `a re-layout after ${type}` }).catch(async (error) => {
        // What the page held when the wait ran out, to tell a lost signal from a lost re-layout.
        const state = await app.execute(() => {
          const doc = window.__pellori.current?.view.lastLocation?.range?.startContainer.ownerDocument;
          return { renders: window.__renders, docShown: !!doc?.defaultView, signalled: window.__signalled === doc, fonts: doc?.fonts.status };
        });
        throw new Error(`${error.message}: ${JSON.stringify(state)}`);
      });
      await app.execute(() => {
        delete window.__pellori.current.view.renderer.render;
        delete window.__signalled;
      });
    }
    await app.execute(() => window.__pellori.closeReader());
  }],

  ['a theme change recolours the page without moving, and each theme and typeface looks right', async (ctx) => {
    const app = await ctx.app();
    await addBook(app, { id: 'r6', title: '四色記' });
    const sizeBefore = await app.execute(() => window.__pellori.settings.size);
    const first = await openBook(app, 'r6');
    await pressKey(app, ARROW_LEFT);
    await movedFrom(app, first.cfi);
    await app.execute(() => {
      window.__pageStart = window.__pellori.current.view.lastLocation.range.cloneRange();
    });
    const colours = [];
    for (const theme of ['xuan', 'kraft', 'bamboo', 'night']) {
      await app.execute(() => document.querySelector('#setBtn').click());
      await app.execute((t) => document.querySelector(`#swatches [data-theme="${t}"]`).click(), theme);
      await app.execute(() => document.querySelector('#setBtn').click());
      colours.push(await app.waitFor(() => app.execute(() => {
        const doc = window.__pellori.current.view.lastLocation?.range?.startContainer.ownerDocument;
        const p = doc?.querySelector('p');
        return p && [getComputedStyle(p).color, getComputedStyle(document.querySelector('#reader')).backgroundColor];
      }), { what: 'the styled page' }));
      await app.screenshot(`reader-theme-${theme}`);
    }
    assert.deepEqual(colours.map(([text]) => text), ['rgb(35, 38, 43)', 'rgb(46, 42, 34)', 'rgb(31, 42, 37)', 'rgb(217, 214, 204)']);
    assert.deepEqual(colours.map(([, bg]) => bg), ['rgb(244, 243, 238)', 'rgb(233, 223, 201)', 'rgb(225, 232, 225)', 'rgb(28, 31, 34)']);
    assert.equal(await app.execute(() => window.__pellori.settings.size), sizeBefore);
    // Restyling may move page edges a little; the text that began the page is still shown.
    assert.equal(await app.execute(() => {
      const start = window.__pageStart;
      return window.__pellori.current.view.lastLocation.range.comparePoint(start.startContainer, start.startOffset);
    }), 0);

    await app.execute(() => document.querySelector('#swatches [data-theme="xuan"]').click());
    await app.execute(() => document.querySelector('#segFont [data-value="kai"]').click());
    // The page is drawn in the built-in Kai face once its slices for the page are in.
    const kai = await app.waitFor(() => app.execute(async () => {
      const doc = window.__pellori.current.view.lastLocation.range.startContainer.ownerDocument;
      await doc.fonts.ready;
      const family = getComputedStyle(doc.querySelector('p')).fontFamily;
      const loaded = [...doc.fonts].filter((face) => face.family.replace(/"/g, '') === 'Pellori Kai' && face.status === 'loaded');
      return family.startsWith('"Pellori Kai"') && loaded.length > 0 && { family, loaded: loaded.length };
    }), { what: 'the Kai face loaded in the section' });
    assert.ok(kai.loaded > 0, JSON.stringify(kai));
    await app.screenshot('reader-font-kai');
    await app.execute(() => document.querySelector('#segFont [data-value="song"]').click());
    await app.execute(() => window.__pellori.closeReader());
  }],
];
