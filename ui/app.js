// Start-up module: owns the in-memory book list and the interface state, wires the
// document up and switches between the views.

import { allBooks, deleteBook, persist } from './db.js';
import { $, $$, appVersion, greeting } from './helpers.js';

// All book records: as the database returned them at start-up, then those added since.
let books = [];
// The navigation item in force: "shelf", "reading" or "store".
let view = 'shelf';
// The status tab ("all", "reading", "done" or "want") and the sidebar scope of the shelf.
let filter = 'all';
let scope = null;

export async function loadBooks() {
  books = await allBooks();
  renderShelf();
}

// Deletes both records and drops the book from the list; the caller redraws.
export async function removeBook(id) {
  await deleteBook(id);
  books = books.filter((b) => b.id !== id);
}

function renderShelf() {
  const libraryEmpty = books.length === 0;
  $('#empty').hidden = !libraryEmpty;
  $('#tabs').hidden = libraryEmpty || view === 'reading';
  for (const tab of $$('#tabs [data-status]')) tab.classList.toggle('active', tab.dataset.status === filter);
  $('#greet').textContent = greeting();
  $('#shelfTitle').textContent = view === 'reading' ? '正在讀' : '我的書架';
}

function switchView(item) {
  view = item.dataset.view;
  scope = null;
  for (const other of $$('.nav-item')) other.classList.toggle('active', other === item);
  $('#shelfView').hidden = view === 'store';
  $('#storeView').hidden = view !== 'store';
  if (view === 'shelf') filter = 'all';
  if (view !== 'store') renderShelf();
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

appVersion().then((version) => {
  $('#appVer').textContent = `Pellori ${version}`;
});

persist();

// Without the records the shelf stays as the document first shows it.
loadBooks().catch((error) => console.warn('Could not read the book records', error));

// Debugging hook; nothing in the program reads it.
window.__pellori = {};
