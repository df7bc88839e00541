// The library's local database: one book record and one file record per book, both
// stored under the book's id. Every operation runs in a transaction of its own.

const DB_NAME = 'pellori';
const DB_VERSION = 1;

// Opened by the first operation and shared by every later one. A failed opening stays
// failed: later operations reject with the same error instead of trying again.
let opening = null;

function openDatabase() {
  opening ??= new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, DB_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      for (const name of ['books', 'files']) {
        if (!db.objectStoreNames.contains(name)) db.createObjectStore(name, { keyPath: 'id' });
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  return opening;
}

// Settles when the transaction has committed, or fails with the reason it did not.
function committed(transaction) {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = (event) => reject(event.target.error);
    transaction.onabort = () => reject(transaction.error ?? new DOMException('The transaction was aborted', 'AbortError'));
  });
}

// Issues one request on one store and settles with the transaction, so a write has been
// committed by the time its operation resolves.
async function run(storeName, mode, makeRequest) {
  const db = await openDatabase();
  const transaction = db.transaction(storeName, mode);
  const done = committed(transaction);
  const request = makeRequest(transaction.objectStore(storeName));
  await done;
  return request.result;
}

export function allBooks() {
  return run('books', 'readonly', (books) => books.getAll());
}

// The book records as start-up reads them, asked for once: the page asks as soon as it
// can (early.js runs while the interface modules are still loading), and start-up's
// first drawing takes the same answer.
let startupRead = null;

export function startupBooks() {
  startupRead ??= allBooks();
  return startupRead;
}

export function getBook(id) {
  return run('books', 'readonly', (books) => books.get(id));
}

export function putBook(book) {
  return run('books', 'readwrite', (books) => books.put(book));
}

export async function getFile(id) {
  const record = await run('files', 'readonly', (files) => files.get(id));
  return record?.blob;
}

export async function putFile(id, blob) {
  await run('files', 'readwrite', (files) => files.put({ id, blob }));
}

// A new book's file and record in one transaction: both are stored, or neither is.
export async function putBookWithFile(book, blob) {
  const db = await openDatabase();
  const transaction = db.transaction(['files', 'books'], 'readwrite');
  const done = committed(transaction);
  try {
    transaction.objectStore('files').put({ id: book.id, blob });
    transaction.objectStore('books').put(book);
  } catch (error) {
    // A record that cannot be stored at all (one holding a function, say) throws here;
    // the file request already made goes with the aborted transaction.
    done.catch(() => {});
    transaction.abort();
    throw error;
  }
  await done;
}

// The book record goes first; if removing the file then fails, the file stays behind.
export async function deleteBook(id) {
  await run('books', 'readwrite', (books) => books.delete(id));
  await run('files', 'readwrite', (files) => files.delete(id));
}

// Asks that the origin's storage not be evicted when space runs short. The answer is
// not needed, so neither a refusal nor a missing request is an error.
export async function persist() {
  try {
    await navigator.storage?.persist?.();
  } catch (error) {
    console.warn('Persistent storage was not granted', error);
  }
}
