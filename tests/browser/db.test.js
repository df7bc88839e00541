import { test, assert } from './lib/harness.js';
import { allBooks, deleteBook, getBook, getFile, putBook, putBookWithFile, putFile } from '/db.js';

const newId = () => `db-test-${crypto.randomUUID()}`;

// A record as an import makes it: no optional field set yet.
const importedRecord = (id) => ({
  id,
  title: '浮生六記',
  author: '',
  translator: '',
  publisher: '',
  language: 'zh-Hant',
  fileName: '浮生六記.txt',
  format: 'txt',
  cover: null,
  status: 'want',
  progress: 0,
  cfi: null,
  source: '',
  shelves: [],
  category: '',
  addedAt: 1700000000000,
  lastReadAt: 0,
});

test('a book record comes back whole, optional fields still absent, list in id order', async () => {
  const base = newId();
  const later = importedRecord(`${base}-b`);
  const earlier = { ...importedRecord(`${base}-a`), tags: ['試讀'], sample: true, seriesNo: '2.5' };
  assert.equal(await putBook(later), later.id);
  await putBook(earlier);
  try {
    const read = await getBook(later.id);
    assert.deepEqual(read, later);
    for (const field of ['chapter', 'isbn', 'tags', 'series', 'seriesNo', 'storeId', 'sample']) {
      assert.ok(!(field in read), `${field} appeared`);
    }
    assert.deepEqual(await getBook(earlier.id), earlier);
    const ours = (await allBooks()).filter((b) => b.id.startsWith(base)).map((b) => b.id);
    assert.deepEqual(ours, [earlier.id, later.id]);
  } finally {
    await deleteBook(earlier.id);
    await deleteBook(later.id);
  }
});

test('a stored file keeps its bytes, name and type; an unknown id has no file', async () => {
  const id = newId();
  await putFile(id, new File(['卷一　閨房記樂'], '浮生六記.txt', { type: 'text/plain' }));
  try {
    const file = await getFile(id);
    assert.ok(file instanceof File, 'not a File');
    assert.equal(file.name, '浮生六記.txt');
    assert.equal(file.type, 'text/plain');
    assert.equal(await file.text(), '卷一　閨房記樂');
    assert.equal(await getFile(newId()), undefined);
  } finally {
    await deleteBook(id);
  }
});

test('deleteBook removes the book record and the file record', async () => {
  const id = newId();
  await putBook(importedRecord(id));
  await putFile(id, new Blob(['x']));
  await deleteBook(id);
  assert.equal(await getBook(id), undefined);
  assert.equal(await getFile(id), undefined);
});

test('putBookWithFile stores a file with its record, or neither when the record cannot be stored', async () => {
  const id = newId();
  await putBookWithFile(importedRecord(id), new Blob(['卷一']));
  try {
    assert.equal((await getBook(id)).title, '浮生六記');
    assert.equal(await (await getFile(id)).text(), '卷一');
  } finally {
    await deleteBook(id);
  }
  const failing = newId();
  const error = await assert.rejects(putBookWithFile({ ...importedRecord(failing), unstorable: () => 0 }, new Blob(['卷二'])));
  assert.equal(error.name, 'DataCloneError');
  assert.equal(await getBook(failing), undefined);
  assert.equal(await getFile(failing), undefined);
});

test('a record without an id is refused', async () => {
  const error = await assert.rejects(putBook({ title: '無名' }));
  assert.equal(error.name, 'DataError');
});

// A second copy of the module, so that its opening is not the one shared above. Its
// open request is pointed at a database that already has a higher version, which the
// engine refuses.
test('a failed opening is remembered: later operations get the same error, no retry', async () => {
  const blocker = 'db-test-newer-version';
  await new Promise((resolve, reject) => {
    const request = indexedDB.open(blocker, 2);
    request.onsuccess = () => {
      request.result.close();
      resolve();
    };
    request.onerror = () => reject(request.error);
  });
  const realOpen = indexedDB.open;
  const calls = [];
  indexedDB.open = function (name, version) {
    calls.push([name, version]);
    return realOpen.call(this, blocker, version);
  };
  try {
    const db = await import('/db.js?open-failure');
    const first = await assert.rejects(db.allBooks());
    assert.equal(first.name, 'VersionError');
    const second = await assert.rejects(db.putBook(importedRecord(newId())));
    const third = await assert.rejects(db.getFile('any'));
    assert.equal(second, first);
    assert.equal(third, first);
    assert.deepEqual(calls, [['pellori', 1]]);
  } finally {
    delete indexedDB.open;
    indexedDB.deleteDatabase(blocker);
  }
});
