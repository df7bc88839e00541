import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { writeZip } from '../fixtures/zip-writer.js';

const BOOKS = new URL('../../../shared/books/', import.meta.url);
const realBook = (path) => readFileSync(new URL(path, BOOKS));

// A file for the page: name, media type and content (text, or bytes sent as base64).
const file = (name, content = name, type = '') => ({
  name,
  type,
  base64: Buffer.from(content).toString('base64'),
});
// A text that splits into chapters, so that every book differs by its title alone.
const txt = (name) => file(name, `第一章　${name}\n甲。\n第二章\n乙。`);
const zip = (name, entries) => file(name, writeZip(entries));

// Empties the shelf (unless `keep`), imports the files in the page and reports the counts, every
// message the toast was given (in order, including those replaced at once), the PDF
// dialog and the stored records.
async function runImport(app, files, options, { unstorable = false, keep = false } = {}) {
  return app.execute(async (specs, importOptions, unstorableRecord, keepShelf) => {
    const { importFiles, removeBook } = await import('/app.js');
    const db = await import('/db.js');
    if (!keepShelf) for (const book of await db.allBooks()) await removeBook(book.id);
    const dialog = document.querySelector('#pdfDialog');
    if (dialog.open) dialog.close();
    document.querySelector('#pdfName').textContent = '';

    const toasts = [];
    const take = (records) => {
      for (const record of records) for (const node of record.addedNodes) toasts.push(node.textContent);
    };
    const observer = new MutationObserver(take);
    observer.observe(document.querySelector('#toast'), { childList: true });
    const bytes = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const input = specs.map((spec) => new File([bytes(spec.base64)], spec.name, { type: spec.type }));
    // A function cannot be stored: the record write fails after the file write.
    const options = unstorableRecord ? { extra: { unstorable: () => 0 } } : importOptions;
    const counts = await importFiles(input, options);
    take(observer.takeRecords());
    observer.disconnect();

    const books = await db.allBooks();
    const files = await Promise.all(books.map((book) => db.getFile(book.id)));
    return {
      counts,
      toasts,
      toastHidden: document.querySelector('#toast').hidden,
      pdf: dialog.open ? document.querySelector('#pdfName').textContent : null,
      books: books.sort((a, b) => a.addedAt - b.addedAt || a.fileName.localeCompare(b.fileName)).map((book) => ({
        title: book.title, author: book.author, fileName: book.fileName, format: book.format,
      })),
      storedFiles: files.map((stored) => stored?.name ?? null),
      records: books,
    };
  }, files, options ?? null, unstorable, keep);
}

const counts = (added, dup, failed, skipped) => ({ added, dup, failed, skipped });
const FAILED = (name) => `《${name}》打不開，檔案可能損壞或有 DRM 加密`;

export default [
  ['the pipeline: counts, messages, duplicates, archives and PDFs', async (ctx) => {
    const app = await ctx.app();
    const cases = [
      ['three unsupported files: a message for each, no summary',
        [file('a.doc'), file('b.jpg'), file('c')], null,
        { counts: counts(0, 0, 0, 3), toasts: ['不支援這種檔案：a.doc', '不支援這種檔案：b.jpg', '不支援這種檔案：c'], books: [] }],
      ['four files with one unsupported: numbered progress, then the summary',
        [txt('一.txt'), file('圖.png'), txt('二.TXT'), txt('三.txt')], null,
        {
          counts: counts(3, 0, 0, 1),
          toasts: ['正在放上書架…（1／4）', '正在放上書架…（3／4）', '正在放上書架…（4／4）', '放上書架 3 本，略過 1 個不是書的檔案'],
          books: ['一', '二', '三'],
        }],
      ['the same book twice in one call',
        [txt('重.txt'), txt('重.txt')], null,
        { counts: counts(1, 1, 0, 0), toasts: ['《重》已經在書架上了', '放上書架 1 本，1 本已經在書架上'], books: ['重'] }],
      ['a ZIP with two books and a PDF; an archive that cannot be opened fails silently',
        [zip('合集.zip', [{ name: '集/甲.txt', data: '甲。' }, { name: '乙.txt', data: '乙。' }, { name: '說明.pdf', data: '%PDF-1.4' }]), file('壞.zip', 'PK')], null,
        { counts: counts(2, 0, 1, 0), toasts: ['放上書架 2 本，1 個打不開'], books: ['甲', '乙'], pdf: '說明.pdf' }],
      ['only PDFs: no summary, the dialog names the first and counts them',
        [file('a.pdf'), file('b.PDF'), file('c.pdf')], null,
        { counts: counts(0, 0, 0, 0), toasts: [], books: [], pdf: 'a.pdf 等 3 個 PDF' }],
      ['a book without a title is named after its file; a broken one by its whole name; an empty file fails',
        [file('___.txt', '內文。'), file('壞.epub', 'not a book'), file('空.txt', '')], null,
        { counts: counts(1, 0, 2, 0), toasts: [FAILED('壞.epub'), FAILED('空.txt'), '放上書架 1 本，2 個打不開'], books: ['___'] }],
      ['a Markdown file sent as plain text is read as plain text',
        [file('筆記.md', '# 標題\n內文', 'text/plain')], null,
        { counts: counts(1, 0, 0, 0), toasts: ['放上書架 1 本'], books: ['筆記.md'] }],
    ];
    for (const [label, files, options, expected] of cases) {
      const result = await runImport(app, files, options);
      assert.deepEqual(result.counts, expected.counts, label);
      assert.deepEqual(result.toasts, expected.toasts, label);
      assert.deepEqual(result.books.map((b) => b.title), expected.books, label);
      assert.equal(result.pdf, expected.pdf ?? null, label);
    }
  }],

  ['records: values at import, extra fields, quiet downloads and nothing half stored', async (ctx) => {
    const app = await ctx.app();
    const before = Date.now();
    const plain = await runImport(app, [txt('雨巷_書店.txt')]);
    const [record] = plain.records;
    assert.match(record.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const { id, addedAt, ...rest } = record;
    assert.ok(addedAt >= before && addedAt <= Date.now());
    assert.deepEqual(rest, {
      title: '雨巷 書店', author: '', translator: '', publisher: '', language: 'zh-Hant', fileName: '雨巷_書店.txt',
      format: 'txt', cover: null, status: 'want', progress: 0, cfi: null, source: '', shelves: [], category: '', lastReadAt: 0,
    });
    assert.deepEqual(plain.storedFiles, ['雨巷_書店.txt']);

    // A bookstore download: no summary, but a duplicate is still reported; extra cannot replace the id.
    const extra = { id: 'mine', storeId: 's1', sample: true, source: '小書店', tags: ['試讀'] };
    const quiet = await runImport(app, [txt('試讀.txt')], { quiet: true, extra });
    assert.deepEqual(quiet.toasts, []);
    assert.notEqual(quiet.records[0].id, 'mine');
    assert.deepEqual([quiet.records[0].storeId, quiet.records[0].sample, quiet.records[0].source, quiet.records[0].tags], ['s1', true, '小書店', ['試讀']]);
    const again = await runImport(app, [txt('試讀.txt')], { quiet: true, extra: { source: '小書店' } }, { keep: true });
    assert.deepEqual([again.counts, again.toasts], [counts(0, 1, 0, 0), ['《試讀》已經在書架上了']]);

    // The scope in force decides the bookcase or the category; other scopes set nothing.
    const scoped = [];
    for (const scope of [{ type: 'shelf', value: 'case-1' }, { type: 'cat', value: '850' }, { type: 'tag', value: '詩' }]) {
      await app.execute(async (sc) => (await import('/app.js')).setScope(sc), scope);
      const { records } = await runImport(app, [txt(`${scope.type}.txt`)]);
      scoped.push([records[0].shelves, records[0].category]);
    }
    await app.execute(async () => (await import('/app.js')).setScope(null));
    assert.deepEqual(scoped, [[['case-1'], ''], [[], '850'], [[], '']]);

    // A record that cannot be stored takes its file with it.
    const failing = await runImport(app, [txt('存不下.txt')], null, { unstorable: true });
    assert.deepEqual(failing.counts, counts(0, 0, 1, 0));
    assert.deepEqual(failing.toasts, [FAILED('存不下.txt'), '1 個打不開']);
    const leftovers = await app.execute(async () => {
      const request = indexedDB.open('pellori');
      const db = await new Promise((resolve) => (request.onsuccess = () => resolve(request.result)));
      const keys = await new Promise((resolve) => {
        const all = db.transaction('files').objectStore('files').getAllKeys();
        all.onsuccess = () => resolve(all.result);
      });
      db.close();
      return keys;
    });
    assert.deepEqual(leftovers, []);
  }],

  ['overlapping imports run one after the other; the sample button twice gives one book', async (ctx) => {
    const app = await ctx.app();
    await runImport(app, []);
    const shown = await app.execute(() => {
      const toasts = [];
      window.sampleToasts = toasts;
      const observer = new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => toasts.push(n.textContent))));
      observer.observe(document.querySelector('#toast'), { childList: true });
      const button = document.querySelector('#sampleBtn');
      button.click();
      button.click();
      return !document.querySelector('#empty').hidden;
    });
    const toasts = await app.waitFor(() => app.execute(() => window.sampleToasts.length >= 3 && window.sampleToasts), {
      what: 'both presses of the sample button handled',
    });
    const books = await app.execute(async () => (await (await import('/db.js')).allBooks()).map((b) => [b.title, b.author, b.language, b.fileName]));
    const result = { shown, toasts, books };
    assert.ok(result.shown, 'the sample button is offered on the empty shelf');
    assert.deepEqual(result.books, [['浮生六記（節選）', '', 'zh-Hant', '浮生六記（節選）.txt']]);
    assert.deepEqual(result.toasts, ['放上書架 1 本', '《浮生六記（節選）》已經在書架上了', '1 本已經在書架上']);
  }],

  ['real books: four text encodings and a ZIP with Big5 names', async (ctx) => {
    const app = await ctx.app();
    const utf8 = realBook('txt/yuxiang-zh-Hant.utf8-bom.txt');
    const utf16 = Buffer.concat([Buffer.of(0xff, 0xfe), Buffer.from(utf8.subarray(3).toString('utf8'), 'utf16le')]);
    const inputs = [
      file('yuxiang-zh-Hant.utf8-bom.txt', utf8),
      file('yuxiang-zh-Hant.big5-crlf.txt', realBook('txt/yuxiang-zh-Hant.big5-crlf.txt')),
      file('yuxiang-zh-Hans.gb18030.txt', realBook('txt/yuxiang-zh-Hans.gb18030.txt')),
      file('yuxiang-zh-Hant.utf16le.txt', utf16),
      file('sanguo.zip', realBook('zip/infozip-big5-entry-names-no-utf8-flag-sanguo.zip')),
    ];
    const decoded = await app.execute(async (specs) => {
      const { decodeText, makeTxtBook } = await import('/txt.js');
      const bytes = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const out = [];
      for (const spec of specs.slice(0, 4)) {
        const input = new File([bytes(spec.base64)], spec.name);
        const book = await makeTxtBook(input);
        out.push({ text: (await decodeText(input)).replace(/\r\n/g, '\n'), toc: book.toc.length, language: book.metadata.language });
        book.destroy();
      }
      return out;
    }, inputs);
    const [fromUTF8, fromBig5, fromGB18030, fromUTF16] = decoded;
    assert.match(fromUTF8.text, /^雨巷書店\n/);
    assert.equal(fromBig5.text, fromUTF8.text);
    assert.equal(fromUTF16.text, fromUTF8.text);
    assert.match(fromGB18030.text, /^雨巷书店\n/);
    assert.match(fromGB18030.text, /𠮷（U\+20BB7）、𠀀（U\+20000）、😀（U\+1F600）/);
    assert.deepEqual(decoded.map((d) => [d.toc, d.language]), [[12, 'zh-Hant'], [12, 'zh-Hant'], [12, 'zh-Hans'], [12, 'zh-Hant']]);

    const result = await runImport(app, inputs);
    assert.deepEqual(result.counts, counts(6, 0, 0, 0));
    assert.deepEqual(result.books.map((b) => b.title).sort(), [
      'yuxiang-zh-Hans.gb18030', 'yuxiang-zh-Hant.big5-crlf', 'yuxiang-zh-Hant.utf16le', 'yuxiang-zh-Hant.utf8-bom', '三國演義', '說明',
    ]);
    assert.equal(result.toasts.at(-1), '放上書架 6 本');
    assert.ok(result.toasts.slice(0, -1).every((t) => t.startsWith('正在放上書架…')));
  }],

  ['real documents: Word, OpenDocument, Markdown, a saved web page and RTF become books', async (ctx) => {
    const app = await ctx.app();
    const paths = [
      'docx/pandoc-docx-yuxiang-parts-zh-Hant.docx', 'docx/libreoffice-docx-yuxiang-parts-zh-Hant.docx',
      'odt/pandoc-odt-yuxiang-parts-zh-Hant.odt', 'md/pandoc-gfm-frontmatter-yuxiang-zh-Hant.md',
      'html/pandoc-html5-saved-page-og-meta-yuxiang-zh-Hant.html', 'rtf/abiword-rtf-ansicpg950-big5-yuxiang-parts-zh-Hant.rtf',
    ];
    const inputs = paths.map((path) => file(path.split('/')[1], realBook(path)));
    const books = await app.execute(async (specs) => {
      const { parseBook } = await import('/app.js');
      const out = [];
      for (const spec of specs) {
        const book = await parseBook(new File([Uint8Array.from(atob(spec.base64), (c) => c.charCodeAt(0))], spec.name));
        const docs = book.sections.map((section) => section.createDocument());
        out.push({
          title: book.metadata.title,
          author: book.metadata.author ?? '',
          toc: book.toc.map((entry) => entry.label),
          wellFormed: docs.every((doc) => !doc.querySelector('parsererror')),
          blank: docs.filter((doc) => !doc.body.textContent.trim() && !doc.querySelector('img')).length,
          pictures: docs.reduce((n, doc) => n + doc.querySelectorAll('img[src^="blob:"]').length, 0),
          cover: (await book.getCover())?.type ?? null,
          text: docs.map((doc) => doc.body.textContent).join(''),
        });
        book.destroy();
      }
      return out;
    }, inputs);
    const chapters = Array.from('一二三四五六七八九', (n) => `第${n}章`).concat(['第十章', '第十一章', '第十二章']);
    const expected = [
      // Word: the title paragraph and the two parts are the top-level headings.
      ['雨巷書店', '周以安', ['雨巷書店', '上篇　尋書', '下篇　歸途'], 1, 'image/png'],
      ['雨巷書店', '周以安', ['雨巷書店', '上篇　尋書', '下篇　歸途'], 1, 'image/png'],
      ['雨巷書店', '周以安', ['上篇　尋書', '下篇　歸途'], 0, null],
      ['雨巷書店', '', ['雨巷書店', ...chapters], 0, null],
      ['雨巷書店', '周以安', ['雨巷書店', ...chapters], 0, null],
      ['abiword-rtf-ansicpg950-big5-yuxiang-parts-zh-Hant', '', chapters, 0, null],
    ];
    books.forEach((book, i) => {
      const [title, author, toc, pictures, cover] = expected[i];
      const label = paths[i];
      assert.deepEqual([book.title, book.author], [title, author], label);
      assert.deepEqual(book.toc.map((entry) => entry.replace(/　.*/, '')), toc.map((entry) => entry.replace(/　.*/, '')), label);
      assert.deepEqual([book.wellFormed, book.blank, book.pictures, book.cover], [true, 0, pictures, cover], label);
      assert.match(book.text, /一直營業。/, label);
      assert.ok(!/語料測試書城|廣告|網站導覽|analytics/.test(book.text), `${label}: no site furniture`);
    });
  }],

  ['EPUB books: real ones added with covers; a damaged and a DRM-protected one fail, the others go on', async (ctx) => {
    const app = await ctx.app();
    const names = ['pandoc-epub3-yuxiang-zh-Hant.epub', 'pandoc-epub3-vertical-rtl-mengzi-zh-Hant.epub', 'pandoc-epub3-nested-toc-guwenguanzhi-zh-Hant.epub'];
    const real = names.map((name) => realBook(`epub/${name}`));
    const inputs = [
      file(names[0], real[0]),
      file('damaged.epub', real[1].subarray(0, real[1].length >> 1)),
      file(names[1], real[1]),
      file('drm.epub'),
      file(names[2], real[2]),
    ];
    const result = await app.execute(async (specs) => {
      const { epubFile } = await import('/tests/fixtures/epub-writer.js');
      const { importFiles, removeBook } = await import('/app.js');
      const db = await import('/db.js');
      for (const book of await db.allBooks()) await removeBook(book.id);
      const encryption = '<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/2001/04/xmlenc#">'
        + '<enc:EncryptedData><enc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>'
        + '<enc:CipherData><enc:CipherReference URI="OEBPS/c1.xhtml"/></enc:CipherData></enc:EncryptedData></encryption>';
      const input = specs.map((spec) => (spec.name === 'drm.epub'
        ? epubFile({ 'META-INF/encryption.xml': encryption, 'OEBPS/c1.xhtml': 'secret' }, 'drm.epub')
        : new File([Uint8Array.from(atob(spec.base64), (c) => c.charCodeAt(0))], spec.name)));
      const toasts = [];
      const observer = new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => toasts.push(n.textContent))));
      observer.observe(document.querySelector('#toast'), { childList: true });
      const counts = await importFiles(input);
      observer.disconnect();
      const books = await db.allBooks();
      return {
        counts,
        summary: toasts.at(-1),
        books: books.map((b) => [b.fileName, b.format, b.title.length > 0, b.cover?.type ?? null]).sort(),
      };
    }, inputs);
    assert.deepEqual(result.counts, counts(3, 0, 2, 0));
    assert.equal(result.summary, '放上書架 3 本，2 個打不開');
    assert.deepEqual(result.books.map(([name, format, titled]) => [name, format, titled]), names.map((name) => [name, 'epub', true]).sort());
    assert.ok(result.books.every(([, , , cover]) => /^image\//.test(cover)), JSON.stringify(result.books));
  }],

  ['drops: the overlay follows file drags only, dropped files are imported, nothing while reading', async (ctx) => {
    const app = await ctx.app();
    await runImport(app, []);
    const result = await app.execute(async () => {
      const overlay = document.querySelector('#drop');
      const target = document.querySelector('#grid');
      const fire = (type, dataTransfer) => {
        const event = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      const withFile = (name) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([`第一章　${name}\n甲。\n第二章\n乙。`], name));
        return transfer;
      };
      const text = new DataTransfer();
      text.setData('text/plain', 'a card');
      const steps = {};
      fire('dragenter', text);
      steps.textDrag = overlay.hidden;
      fire('dragenter', withFile('x.txt'));
      fire('dragenter', withFile('x.txt'));
      fire('dragleave', withFile('x.txt'));
      steps.stillInside = overlay.hidden;
      steps.overPrevented = fire('dragover', text);
      fire('dragleave', withFile('x.txt'));
      steps.left = overlay.hidden;

      document.querySelector('#reader').hidden = false;
      fire('dragenter', withFile('讀.txt'));
      steps.whileReading = overlay.hidden;
      fire('drop', withFile('讀.txt'));
      document.querySelector('#reader').hidden = true;

      fire('dragenter', withFile('放.txt'));
      steps.dropPrevented = fire('drop', withFile('放.txt'));
      steps.afterDrop = overlay.hidden;
      const { importFiles } = await import('/app.js');
      const db = await import('/db.js');
      // The drop's import is queued before this one.
      for (let i = 0; i < 50 && !(await db.allBooks()).length; i++) await importFiles([]);
      steps.books = (await db.allBooks()).map((b) => b.title);
      return steps;
    });
    assert.deepEqual(result, {
      textDrag: true, stillInside: false, overPrevented: true, left: true, whileReading: true,
      dropPrevented: true, afterDrop: true, books: ['放'],
    });
  }],
];
