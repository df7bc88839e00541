// Books built from documents that have no book structure of their own: the chapter-book
// builder shared by the plain-text reader and the document converters, and the
// unpacking of ZIP archives and dropped folders into single files.

import { esc } from './helpers.js';
import { entryBlob, unzip } from './engine/zip.js';

const XHTML_TYPE = 'application/xhtml+xml';

// Characters XML 1.0 forbids: a single one makes the parser give up on the document.
const XML_FORBIDDEN = /[\0-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

/** Text escaped for XHTML, without the characters XML cannot carry. */
export function escXML(text) {
  return esc(String(text ?? '').replace(XML_FORBIDDEN, ''));
}

const SIMPLIFIED_MARKS = /[们这个说来为会时经对]/;

/** "zh-Hans" when the opening of the text uses common Simplified characters. */
export function guessLang(text) {
  return SIMPLIFIED_MARKS.test(text.slice(0, 5000)) ? 'zh-Hans' : 'zh-Hant';
}

/** The lines of a chapter document up to and including the end of its head. */
export function documentHead(title, lang, style) {
  return [
    '<?xml version="1.0" encoding="utf-8"?>',
    '<!DOCTYPE html>',
    `<html xmlns="http://www.w3.org/1999/xhtml" lang="${lang}" xml:lang="${lang}">`,
    `<head><meta charset="utf-8"/><title>${escXML(title) || ' '}</title>`,
    `<style>${style}</style></head>`,
  ].join('\n');
}

/**
 * Gathers pieces of text into parts: a part closes as soon as its length passes
 * `limit`; the last one is kept only if it holds more than white space.
 */
export function gatherParts(pieces, limit) {
  const parts = [];
  let open = [];
  let length = 0;
  for (const piece of pieces) {
    open.push(piece);
    length += piece.length;
    if (length > limit) {
      parts.push(open);
      open = [];
      length = 0;
    }
  }
  if (open.some((piece) => /\S/.test(piece))) parts.push(open);
  return parts;
}

// Chapters at least this long are cut into parts of just over PART_LENGTH, so that
// no section takes long to lay out.
export const LONG_CHAPTER = 60000;
const PART_LENGTH = 40000;

/** Title of the n-th part (from 1) of a chapter cut into parts: 第一章, 第一章 （2）, … */
export function partTitle(title, n) {
  return n === 1 ? title : `${title} （${n}）`.trim();
}

/** Cuts a chapter given as pieces of text into parts of a readable length. */
export function cutLongChapter(title, pieces) {
  const length = pieces.reduce((sum, piece) => sum + piece.length, 0);
  if (length < LONG_CHAPTER) return [{ title, pieces }];
  return gatherParts(pieces, PART_LENGTH).map((part, i) => ({ title: partTitle(title, i + 1), pieces: part }));
}

const utf8Length = (text) => new TextEncoder().encode(text).length;

/**
 * A book object over finished chapter documents ({ title, xhtml }). Untitled chapters
 * have no contents entry. `imageURLs` are released with the book.
 */
export function bookOfDocuments(documents, metadata, { imageURLs = [], cover = null } = {}) {
  const urls = new Map();
  const sections = documents.map(({ xhtml }, index) => ({
    id: index,
    size: utf8Length(xhtml),
    linear: 'yes',
    load() {
      if (!urls.has(index)) urls.set(index, URL.createObjectURL(new Blob([xhtml], { type: XHTML_TYPE })));
      return urls.get(index);
    },
    unload() {
      if (!urls.has(index)) return;
      URL.revokeObjectURL(urls.get(index));
      urls.delete(index);
    },
    createDocument: () => new DOMParser().parseFromString(xhtml, XHTML_TYPE),
  }));
  const indexOf = (href) => {
    const index = Number.parseInt(href, 10);
    return index >= 0 && index < sections.length ? index : undefined;
  };
  const body = (doc) => doc.body;
  return {
    sections,
    dir: 'ltr',
    toc: documents.flatMap(({ title }, index) => (title ? [{ label: title, href: String(index) }] : [])),
    metadata,
    rendition: {},
    resolveHref(href) {
      const index = indexOf(href);
      return index === undefined ? undefined : { index, anchor: body };
    },
    splitTOCHref: (href) => [indexOf(href), undefined],
    getTOCFragment: body,
    isExternal: () => false,
    getCover: async () => cover,
    destroy() {
      for (const index of [...urls.keys()]) sections[index].unload();
      for (const url of imageURLs.splice(0)) URL.revokeObjectURL(url);
    },
  };
}

const visibleText = (html) => html.replace(/<[^>]*>/g, '').trim();

/**
 * Cuts a block list into chapters at its headings. A single top-level heading above
 * headings of the next level is taken for the book's title, and the cut is made at
 * that next level. Over-long chapters are cut between blocks, so that no part breaks
 * a list or a quotation apart.
 */
export function splitByHeadings(blocks) {
  const levels = blocks.filter((block) => block.level).map((block) => block.level);
  const top = levels.length ? Math.min(...levels) : Infinity;
  const single = levels.filter((level) => level === top).length === 1;
  const cut = single && levels.includes(top + 1) ? top + 1 : top;

  const chapters = [];
  let current = { title: '', pieces: [] };
  for (const block of blocks) {
    const cuts = block.level && block.level <= cut;
    if (cuts && (current.title || visibleText(current.pieces.join('')))) {
      chapters.push(current);
      current = { title: '', pieces: [] };
    }
    if (cuts && !current.title) current.title = block.text ?? '';
    current.pieces.push(block.html);
  }
  if (current.pieces.join('').trim()) chapters.push(current);

  const result = chapters
    .flatMap(({ title, pieces }) => cutLongChapter(title, pieces))
    .map(({ title, pieces }) => ({ title, html: pieces.join('') }));
  return result.length ? result : [{ title: '', html: '<p></p>' }];
}

const CHAPTER_STYLE = 'p{text-indent:2em;margin:0}h1,h2{font-size:1.3em;margin:0 0 1em}img{max-width:100%}'
  + 'table{border-collapse:collapse}td,th{border:1px solid #9994;padding:.2em .5em}';

const IMAGE_KEY = /data-pelloriimg="([^"]*)"/g;

/**
 * A book object of one XHTML document per chapter. Pictures are referred to in the
 * markup as <img data-pelloriimg="key">, the key naming an entry of `images`.
 */
export function makeChapterBook({ chapters, title, author, lang, images = new Map() }) {
  const language = lang ?? guessLang(visibleText(chapters.map((chapter) => chapter.html).join('')));
  const imageURL = new Map([...images].map(([key, blob]) => [key, URL.createObjectURL(blob)]));
  const documents = chapters.map((chapter) => {
    const body = imageURL.size
      ? chapter.html.replace(IMAGE_KEY, (_, key) => (imageURL.has(key) ? `src="${imageURL.get(key)}"` : ''))
      : chapter.html;
    const xhtml = `${documentHead(chapter.title, language, CHAPTER_STYLE)}\n<body>${body}</body></html>`;
    return { title: chapter.title, xhtml };
  });
  return bookOfDocuments(documents, { title, author, language }, {
    imageURLs: [...imageURL.values()],
    cover: images.values().next().value ?? null,
  });
}

export const ARCHIVE_RE = /\.zip$/i;

// What an archive's books may add up to, as their entries declare it: everything is
// read into memory before the first book is imported.
export const MAX_ARCHIVE_BOOKS_SIZE = 1 << 30;

const strictUTF8 = new TextDecoder('utf-8', { fatal: true });
const big5 = new TextDecoder('big5');

// Names not marked as UTF-8: many archivers write UTF-8 anyway; those that do not, on
// Taiwanese systems, write Big5.
function decodeEntryName(bytes) {
  try {
    return strictUTF8.decode(bytes);
  } catch {
    return big5.decode(bytes);
  }
}

const lastComponent = (path) => path.split(/[\\/]/).pop();
const isHiddenName = (name) => name.startsWith('.');

/**
 * The files inside a ZIP archive whose names match `supported`, named without their
 * folders, in archive order. Fails as a whole if any of them cannot be read.
 */
export async function expandZip(file, supported) {
  const archive = await unzip(file, decodeEntryName);
  try {
    const wanted = archive.entries.filter(({ filename, directory }) => {
      const name = lastComponent(filename);
      return !directory && !isHiddenName(name) && !filename.includes('__MACOSX') && supported.test(name);
    });
    const declared = wanted.reduce((sum, entry) => sum + entry.uncompressedSize, 0);
    if (declared > MAX_ARCHIVE_BOOKS_SIZE) {
      throw new Error(`The books in ${file.name} add up to ${declared} bytes, more than ${MAX_ARCHIVE_BOOKS_SIZE} can be read at once`);
    }
    const files = [];
    for (const entry of wanted) files.push(new File([await entryBlob(entry)], lastComponent(entry.filename)));
    return files;
  } finally {
    archive.close();
  }
}

// Deeper folders are left out: a link that leads back up would otherwise never end.
export const MAX_FOLDER_DEPTH = 24;

const fileOfEntry = (entry) => new Promise((resolve) => entry.file(resolve, () => resolve(null)));

// Folders are listed in batches until one comes back empty; a failing listing ends
// with what it had.
async function listFolder(folder) {
  const reader = folder.createReader();
  const children = [];
  for (;;) {
    let batch;
    try {
      batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    } catch {
      return children;
    }
    if (!batch.length) return children;
    children.push(...batch);
  }
}

async function walkEntry(entry, depth, files) {
  if (entry.isFile) {
    const file = await fileOfEntry(entry);
    if (file) files.push(file);
  } else if (entry.isDirectory && depth < MAX_FOLDER_DEPTH) {
    for (const child of await listFolder(entry)) {
      if (!isHiddenName(child.name)) await walkEntry(child, depth + 1, files);
    }
  }
}

/**
 * The files of a drop, with dropped folders walked (hidden files and folders left
 * out). The drop's items are taken at once: they cannot be reached once the drop
 * event has been handled.
 */
export async function filesFromDataTransfer(dataTransfer) {
  const entries = [...(dataTransfer.items ?? [])].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
  const files = [...(dataTransfer.files ?? [])];
  if (!entries.some((entry) => entry.isDirectory)) return files;
  const walked = [];
  for (const entry of entries) await walkEntry(entry, 0, walked);
  return walked;
}

/** Files picked as a whole folder, without those inside hidden folders or hidden themselves. */
export function filesFromFolderPicker(files) {
  return [...files].filter((file) => !(file.webkitRelativePath || file.name).split(/[\\/]/).some(isHiddenName));
}
