// Puts book records straight into the program's database and redraws the shelf, the way
// a finished import leaves them. Covers travel as base64 and become Blobs in the page.

import { readFileSync } from 'node:fs';
import { makeZipLoader } from '../../ui/engine/zip.js';

let serial = 0;

// A record as an import makes it, with the given fields laid over it.
export function book(fields = {}) {
  serial += 1;
  return {
    id: `lib-${String(serial).padStart(5, '0')}`,
    title: `書${serial}`,
    author: '',
    translator: '',
    publisher: '',
    language: 'zh-Hant',
    fileName: 'book.txt',
    format: 'txt',
    cover: null,
    status: 'want',
    progress: 0,
    cfi: null,
    source: '',
    shelves: [],
    category: '',
    addedAt: 1700000000000 + serial * 1000,
    lastReadAt: 0,
    ...fields,
  };
}

// Replaces every book record by `records` and redraws through the program's own loading,
// on the whole library with no search.
// A record may carry `coverBytes` (base64) and `coverType` instead of a `cover`.
export function fillLibrary(app, records) {
  return app.execute(async (list) => {
    const db = await import('/db.js');
    for (const old of await db.allBooks()) await db.deleteBook(old.id);
    for (const { coverBytes, coverType, ...record } of list) {
      if (coverBytes !== undefined) {
        const bytes = Uint8Array.from(atob(coverBytes), (c) => c.charCodeAt(0));
        record.cover = new Blob([bytes], { type: coverType });
      }
      await db.putBook(record);
    }
    const app = await import('/app.js');
    document.querySelector('#q').value = '';
    app.setScope(null);
    await app.loadBooks();
  }, records);
}

// The cover pictures of the real EPUB books, as { coverBytes, coverType }.
export async function realCovers() {
  const books = [
    ['epub/pandoc-epub3-yuxiang-zh-Hant.epub', 'EPUB/media/cover-yuxiang-hant.jpg', 'image/jpeg'],
    ['epub/pandoc-epub3-vertical-rtl-mengzi-zh-Hant.epub', 'EPUB/media/cover-mengzi.jpg', 'image/jpeg'],
    ['epub/pandoc-epub3-nested-toc-guwenguanzhi-zh-Hant.epub', 'EPUB/media/cover-guwen.png', 'image/png'],
  ];
  const covers = [];
  for (const [file, entry, type] of books) {
    const loader = await makeZipLoader(new Blob([readFileSync(new URL(`../../../shared/books/${file}`, import.meta.url))]));
    const blob = await loader.loadBlob(entry);
    covers.push({ coverBytes: Buffer.from(await blob.arrayBuffer()).toString('base64'), coverType: type });
  }
  return covers;
}
