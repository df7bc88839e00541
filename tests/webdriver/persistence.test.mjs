import assert from 'node:assert/strict';

export default [
  ['the first start creates the database with both stores and no books', async (ctx) => {
    const app = await ctx.app();
    const database = await app.execute(async () => {
      // Let the program's own opening finish before looking at the database directly.
      const books = await (await import('/db.js')).allBooks();
      const db = await new Promise((resolve, reject) => {
        const request = indexedDB.open('pellori');
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      const stores = [...db.objectStoreNames].map((name) => {
        const store = db.transaction(name).objectStore(name);
        return [name, store.keyPath, store.indexNames.length];
      });
      db.close();
      return { version: db.version, stores, books };
    });
    assert.deepEqual(database, { version: 1, stores: [['books', 'id', 0], ['files', 'id', 0]], books: [] });
  }],

  ['books, files and preferences survive a restart of the program', async (ctx) => {
    const app = await ctx.app();
    const record = { id: 'persist-test-book', title: '浮生六記', author: '沈復', status: 'want', progress: 0, cfi: null };
    await app.execute(async (book) => {
      const db = await import('/db.js');
      const { store } = await import('/helpers.js');
      await db.putFile(book.id, new File(['卷一　閨房記樂'], '浮生六記.txt', { type: 'text/plain' }));
      await db.putBook(book);
      store.set('sort', 'stroke');
    }, record);

    await app.restart();

    await app.waitFor(() => app.execute(() => !document.querySelector('#tabs').hidden), {
      what: 'the shelf drawn with the stored book',
    });
    const after = await app.execute(async (id) => {
      const db = await import('/db.js');
      const { store } = await import('/helpers.js');
      const file = await db.getFile(id);
      return {
        book: await db.getBook(id),
        file: [file.name, file.type, await file.text()],
        sort: store.get('sort', 'recent'),
        emptyShown: !document.querySelector('#empty').hidden,
      };
    }, record.id);
    assert.deepEqual(after, {
      book: record,
      file: ['浮生六記.txt', 'text/plain', '卷一　閨房記樂'],
      sort: 'stroke',
      emptyShown: false,
    });
  }],
];
