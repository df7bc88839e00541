// Books built from documents that have no book structure of their own: the chapter-book
// builder shared by the plain-text reader and the document converters, and the
// unpacking of ZIP archives and dropped folders into single files.

import { esc } from './helpers.js';
import { entryBlob, entryText, unzip } from './engine/zip.js';
import { decodeText } from './txt.js';

const XHTML_TYPE = 'application/xhtml+xml';

// Characters XML 1.0 forbids: a single one makes the parser give up on the document.
const XML_FORBIDDEN = /[\0-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// Most text needs neither: tested first, as the replacements cost far more.
const NEEDS_ESCAPE = /[&<>"\0-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]/;

/** Text escaped for XHTML, without the characters XML cannot carry. */
export function escXML(text) {
  const value = String(text ?? '');
  return NEEDS_ESCAPE.test(value) ? esc(value.replace(XML_FORBIDDEN, '')) : value;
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

// ——— Word, OpenDocument, Markdown, web pages and RTF ———

export const FORMAT_RE = /\.(docx|odt|md|markdown|html?|xhtml|rtf)$/i;

export const isOtherFormat = (file) => FORMAT_RE.test(file.name ?? '');

const extensionOf = (name) => name.slice(name.lastIndexOf('.') + 1).toLowerCase();
const baseNameOf = (name) => name.replace(/\.[^.]*$/, '');

/** A book object of a Word, OpenDocument, Markdown, HTML or RTF file. */
export async function makeOtherBook(file, makeTxtBookFromText) {
  const extension = extensionOf(file.name);
  const baseName = baseNameOf(file.name);
  if (extension === 'docx') return docxToBook(file);
  if (extension === 'odt') return odtToBook(file);
  if (extension === 'rtf') return makeTxtBookFromText(rtfToText(new Uint8Array(await file.arrayBuffer())), baseName);
  const text = await decodeText(file);
  if (extension === 'md' || extension === 'markdown') {
    const blocks = mdToBlocks(text);
    const titles = blocks.filter((block) => block.level === 1);
    const title = titles.length === 1 && titles[0].text.trim() ? titles[0].text.trim() : baseName;
    return makeChapterBook({ chapters: splitByHeadings(blocks), title });
  }
  const doc = parseWebPage(text, extension === 'xhtml');
  const { title, author } = webPageDetails(doc, baseName);
  return makeChapterBook({ chapters: splitByHeadings(htmlToBlocks(doc)), title, author });
}

// Parts of a document package read into memory are capped, as are its pictures.
const MAX_XML_ENTRY = 128 << 20;
const MAX_PICTURE = 32 << 20;
const MAX_PICTURES_TOTAL = 256 << 20;

// A document type declaration could define entities that expand without end; the
// formats read here never need one.
const DOCTYPE = /<!DOCTYPE[^[>]*(?:\[[\s\S]*?\]\s*)?>/i;

/** An XML document, or null when the text is not well-formed XML. */
export function parseXML(text, type = 'application/xml') {
  const doc = new DOMParser().parseFromString(text.replace(DOCTYPE, ''), type);
  return doc.getElementsByTagName('parsererror').length ? null : doc;
}

// A document package: entries by name (the first of two with one name wins), read
// with size checks.
async function openPackage(file) {
  const archive = await unzip(file);
  const byName = new Map();
  for (const entry of archive.entries) if (!byName.has(entry.filename)) byName.set(entry.filename, entry);
  const checked = (name, limit) => {
    const entry = byName.get(name);
    if (entry && entry.uncompressedSize > limit) throw new Error(`${name} is too large: ${entry.uncompressedSize} bytes`);
    return entry;
  };
  return {
    async xml(name) {
      const entry = checked(name, MAX_XML_ENTRY);
      return entry ? parseXML(await entryText(entry)) : null;
    },
    has: (name) => byName.has(name),
    picture: (name, type) => entryBlob(checked(name, MAX_PICTURE), type),
    size: (name) => byName.get(name)?.uncompressedSize ?? 0,
    close: () => archive.close(),
  };
}

const firstText = (doc, qualifiedName) => doc?.getElementsByTagName(qualifiedName)[0]?.textContent.trim() ?? '';

const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const A = 'http://schemas.openxmlformats.org/drawingml/2006/main';
const R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const MC = 'http://schemas.openxmlformats.org/markup-compatibility/2006';

export const IMG_TYPES = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp', svg: 'image/svg+xml',
};

const wChild = (element, name) => {
  for (let child = element?.firstElementChild; child; child = child.nextElementSibling) {
    if (child.namespaceURI === W && child.localName === name) return child;
  }
  return null;
};
const wVal = (element) => element?.getAttributeNS(W, 'val') ?? null;

// Heading levels run from 1 to 9, as outline levels 0 to 8; 9 is body text.
function outlineLevel(element) {
  const stated = wVal(element);
  const value = stated === null ? NaN : Number(stated);
  return Number.isInteger(value) && value >= 0 && value < 9 ? value + 1 : 0;
}

// Heading level by style id: by the style's name (Chinese Word writes ids like "1"
// or "a3"), by its id, or by its outline level.
function headingStyles(styles) {
  const levels = new Map();
  for (const style of styles?.getElementsByTagNameNS(W, 'style') ?? []) {
    const id = style.getAttributeNS(W, 'styleId') ?? '';
    const name = wVal(style.getElementsByTagNameNS(W, 'name')[0]) ?? '';
    const numbered = /^(?:heading|標題)\s*(\d)$/i.exec(name) ?? /^(?:Heading|標題)(\d)$/i.exec(id);
    let level = numbered ? Number(numbered[1]) : 0;
    if (!numbered) {
      const outline = outlineLevel(style.getElementsByTagNameNS(W, 'outlineLvl')[0]);
      if (outline && outline <= 6) level = outline;
    }
    if (/^title$|^標題$/i.test(name)) level = 1;
    if (level) levels.set(id, level);
  }
  return levels;
}

const isOff = (element) => ['0', 'false', 'off', 'none'].includes(wVal(element));
const isOn = (element) => element != null && !isOff(element);

// Content that is not read: the second branch of an alternate-content pair repeats
// the first, deleted and moved-away text is gone, nested paragraphs (text boxes) are
// paragraphs of their own.
// Content that is not read: the second branch of an alternate-content pair repeats
// the first, and deleted or moved-away text is gone.
const isLeftOut = (element) => (element.namespaceURI === W && (element.localName === 'del' || element.localName === 'moveFrom'))
  || (element.namespaceURI === MC && element.localName === 'Fallback');
const NO_STOPS = new Set();
// A paragraph's own runs and pictures are not those of a paragraph nested in it (a
// text box) or of its phonetic guides.
const RUN_STOPS = new Set(['p', 'ruby']);
const PICTURE_STOPS = new Set(['p']);

// Whether an element found below `owner` is its own, with nothing left out or
// stopping in between.
function belongsTo(element, owner, stops) {
  for (let node = element.parentElement; node && node !== owner; node = node.parentElement) {
    if (isLeftOut(node) || (node.namespaceURI === W && stops.has(node.localName))) return false;
  }
  return true;
}

const ownElements = (owner, namespace, name, stops) =>
  [...owner.getElementsByTagNameNS(namespace, name)].filter((element) => belongsTo(element, owner, stops));

const markupOfText = (text) => escXML(text).replace(/\n/g, '<br/>');

function docxRun(run, context) {
  let text = '';
  let ruby = { text: '', html: '' };
  let drawing = false;
  for (let child = run.firstElementChild; child; child = child.nextElementSibling) {
    const name = child.namespaceURI === W ? child.localName : '';
    if (name === 't') text += child.textContent;
    else if (name === 'tab') text += '\u3000';
    else if (name === 'br') text += '\n';
    else if (name === 'ruby') ruby = docxRuby(child, context);
    else if (name !== 'rPr') drawing = true;
  }
  const properties = wChild(run, 'rPr');
  let html = markupOfText(text);
  if (html) {
    if (isOn(wChild(properties, 'i')) || isOn(wChild(properties, 'em'))) html = `<em>${html}</em>`;
    if (isOn(wChild(properties, 'b'))) html = `<strong>${html}</strong>`;
  }
  return { text: text + ruby.text, html: html + ruby.html + (drawing ? docxPicture(run, context) : '') };
}

function docxRunsOf(element, context) {
  let text = '';
  let html = '';
  for (const run of ownElements(element, W, 'r', RUN_STOPS)) {
    const part = docxRun(run, context);
    text += part.text;
    html += part.html;
  }
  return { text, html };
}

// A phonetic guide: the base text with the guide above it.
function docxRuby(ruby, context) {
  const base = docxRunsOf(wChild(ruby, 'rubyBase') ?? ruby, context);
  const guide = wChild(ruby, 'rt');
  return { text: base.text, html: `<ruby>${base.html}<rt>${guide ? docxRunsOf(guide, context).html : ''}</rt></ruby>` };
}

// The run's first picture, noted in `context.pictures` to be read once the text is done.
function docxPicture(run, context) {
  const blip = ownElements(run, A, 'blip', PICTURE_STOPS)[0];
  const target = context.relationships.get(blip?.getAttributeNS(R, 'embed'));
  if (!target) return '';
  const path = `word/${target.replace(/^\/?word\//, '')}`;
  const type = IMG_TYPES[extensionOf(path)];
  if (!type || !context.pkg.has(path)) return '';
  if (!context.pictures.has(path)) {
    context.pictureBytes += context.pkg.size(path);
    if (context.pictureBytes > MAX_PICTURES_TOTAL) return '';
    context.pictures.set(path, type);
  }
  return `<img data-pelloriimg="${escXML(path)}" alt=""/>`;
}

/** A book of a Word document: headings by style or outline level, runs, pictures. */
export async function docxToBook(file) {
  const pkg = await openPackage(file);
  try {
    if (!pkg.has('word/document.xml')) throw new Error('不是 Word 檔');
    const doc = await pkg.xml('word/document.xml');
    const body = doc?.getElementsByTagNameNS(W, 'body')[0];
    if (!body) throw new Error('word/document.xml has no body');
    const styles = headingStyles(await pkg.xml('word/styles.xml'));
    const relationships = new Map();
    const rels = await pkg.xml('word/_rels/document.xml.rels');
    for (const rel of rels?.getElementsByTagName('Relationship') ?? []) {
      // Pictures linked from outside the package are never fetched.
      if (rel.getAttribute('TargetMode') !== 'External') relationships.set(rel.getAttribute('Id'), rel.getAttribute('Target') ?? '');
    }
    const context = { pkg, relationships, pictures: new Map(), pictureBytes: 0 };
    const blocks = [];
    for (const paragraph of ownElements(body, W, 'p', NO_STOPS)) {
      const properties = wChild(paragraph, 'pPr');
      const level = styles.get(wVal(wChild(properties, 'pStyle'))) ?? outlineLevel(wChild(properties, 'outlineLvl'));
      const { text, html } = docxRunsOf(paragraph, context);
      if (!html.replace(/<br\/>/g, '').trim()) continue;
      blocks.push(level
        ? { level, text: text.trim(), html: `<h${Math.min(level, 6)}>${html}</h${Math.min(level, 6)}>` }
        : { html: `<p>${html}</p>` });
    }
    const images = new Map();
    for (const [path, type] of context.pictures) images.set(path, await pkg.picture(path, type));
    const core = await pkg.xml('docProps/core.xml');
    return makeChapterBook({
      chapters: splitByHeadings(blocks),
      title: firstText(core, 'dc:title') || baseNameOf(file.name),
      author: firstText(core, 'dc:creator'),
      images,
    });
  } finally {
    pkg.close();
  }
}

const TEXT_NS = 'urn:oasis:names:tc:opendocument:xmlns:text:1.0';
// No more spaces than this from one text:s.
const MAX_SPACES = 100;
// Notes, comments and the record of tracked changes hold no text of the body.
const ODT_SKIPPED = new Set(['note', 'annotation', 'tracked-changes']);

// Markup of an OpenDocument element's text: spaces, tabs and line breaks kept, spans,
// links and frames flattened, ruby as ruby.
function odtMarkup(element) {
  let text = '';
  let html = '';
  const add = (part) => {
    text += part;
    html += markupOfText(part);
  };
  for (const node of element.childNodes) {
    if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
      add(node.data);
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE || ODT_SKIPPED.has(node.localName)) continue;
    if (node.localName === 's') {
      const count = Number.parseInt(node.getAttributeNS(TEXT_NS, 'c') ?? '1', 10);
      add(' '.repeat(Math.min(Math.max(Number.isNaN(count) ? 1 : count, 0), MAX_SPACES)));
    } else if (node.localName === 'tab') {
      add('\u3000');
    } else if (node.localName === 'line-break') {
      add('\n');
    } else if (node.localName === 'ruby') {
      const base = [...node.children].find((child) => child.localName === 'ruby-base');
      const guide = [...node.children].find((child) => child.localName === 'ruby-text');
      const baseMarkup = base ? odtMarkup(base) : { text: '', html: '' };
      text += baseMarkup.text;
      html += `<ruby>${baseMarkup.html}<rt>${guide ? odtMarkup(guide).html : ''}</rt></ruby>`;
    } else {
      const inner = odtMarkup(node);
      text += inner.text;
      html += inner.html;
    }
  }
  return { text, html };
}

// Heading levels are clamped: the cut into chapters only compares them.
const MAX_LEVEL = 10;

function odtBlocks(element, blocks) {
  for (const child of element.children) {
    if (ODT_SKIPPED.has(child.localName)) continue;
    const inText = child.namespaceURI === TEXT_NS;
    if (inText && child.localName === 'h') {
      const { text, html } = odtMarkup(child);
      const stated = Number.parseInt(child.getAttributeNS(TEXT_NS, 'outline-level') ?? '1', 10);
      const level = Math.min(Math.max(Number.isNaN(stated) ? 1 : stated, 1), MAX_LEVEL);
      if (text.trim()) blocks.push({ level, text: text.trim(), html: `<h${Math.min(level, 6)}>${html.trim()}</h${Math.min(level, 6)}>` });
    } else if (inText && child.localName === 'p') {
      const { text, html } = odtMarkup(child);
      if (text.trim()) blocks.push({ html: `<p>${html}</p>` });
    } else {
      odtBlocks(child, blocks);
    }
  }
  return blocks;
}

/** A book of an OpenDocument text: headings and paragraphs, title and author from its meta data. */
export async function odtToBook(file) {
  const pkg = await openPackage(file);
  try {
    if (!pkg.has('content.xml')) throw new Error('不是 OpenDocument 檔');
    const content = await pkg.xml('content.xml');
    if (!content) throw new Error('content.xml is not well-formed');
    const blocks = odtBlocks(content.documentElement, []);
    const meta = await pkg.xml('meta.xml');
    return makeChapterBook({
      chapters: splitByHeadings(blocks),
      title: firstText(meta, 'dc:title') || baseNameOf(file.name),
      author: firstText(meta, 'meta:initial-creator') || firstText(meta, 'dc:creator'),
    });
  } finally {
    pkg.close();
  }
}

// English words broken over two lines are joined with a space, Chinese text directly.
const joinsWithSpace = (before, after) => /[A-Za-z0-9]$/.test(before) && /^[A-Za-z0-9]/.test(after);

const FRONT_MATTER = /^---\n[\s\S]*?\n---\n/;
const MD_HEADING = /^(#{1,6})\s+/;
const MD_QUOTE = /^\s*>\s?/;
const MD_LIST_ITEM = /^\s*(?:[-*+]|\d+[.)])\s+/;

// Scanned by hand: a pattern for the closing marks costs quadratic time on a long line.
function headingText(rest) {
  let end = rest.length;
  while (end > 0 && rest[end - 1] === '#') end--;
  while (end > 0 && /\s/.test(rest[end - 1])) end--;
  return rest.slice(0, end);
}

const isThematicBreak = (line) => /^([-*_])\1{2,}$/.test(line.replace(/\s+/g, ''));

/** The blocks of a Markdown text: headings, paragraphs, quotations, list items, code, breaks. */
export function mdToBlocks(text) {
  const lines = text.replace(/\r\n?/g, '\n').replace(FRONT_MATTER, '').split('\n');
  const blocks = [];
  let paragraph = '';
  let code = null;
  const endParagraph = () => {
    if (paragraph) blocks.push({ html: `<p>${mdInline(paragraph)}</p>` });
    paragraph = '';
  };
  const endCode = () => {
    blocks.push({ html: `<pre>${escXML(code.join('\n'))}</pre>` });
    code = null;
  };
  for (const line of lines) {
    if (line.startsWith('```')) {
      if (code) {
        endCode();
      } else {
        endParagraph();
        code = [];
      }
      continue;
    }
    if (code) {
      code.push(line);
      continue;
    }
    const heading = MD_HEADING.exec(line);
    if (heading) {
      endParagraph();
      const level = heading[1].length;
      const title = headingText(line.slice(heading[0].length));
      const tag = `h${Math.min(level + 1, 6)}`;
      blocks.push({ level, text: title, html: `<${tag}>${mdInline(title)}</${tag}>` });
    } else if (isThematicBreak(line)) {
      endParagraph();
      blocks.push({ html: '<hr/>' });
    } else if (MD_QUOTE.test(line)) {
      endParagraph();
      blocks.push({ html: `<blockquote><p>${mdInline(line.replace(MD_QUOTE, ''))}</p></blockquote>` });
    } else if (MD_LIST_ITEM.test(line)) {
      endParagraph();
      blocks.push({ html: `<p class="li">・${mdInline(line.replace(MD_LIST_ITEM, ''))}</p>` });
    } else if (!line.trim()) {
      endParagraph();
    } else {
      const trimmed = line.trim();
      paragraph += (joinsWithSpace(paragraph, trimmed) ? ' ' : '') + trimmed;
    }
  }
  endParagraph();
  if (code) endCode();
  return blocks;
}

// Code spans are set aside while emphasis is marked, under characters escaping has
// removed from the text, so that emphasis never reaches into them.
const CODE_MARK = /\u0001(\d+)\u0002/g;

// Emphasis marks can overlap (**a *b** c*); such text keeps its marks as they are.
function tagsNest(html) {
  const open = [];
  for (const [, closing, name] of html.matchAll(/<(\/?)(strong|em)>/g)) {
    if (!closing) open.push(name);
    else if (open.pop() !== name) return false;
  }
  return open.length === 0;
}

/** Markup of a line of Markdown text: pictures dropped, links as their text, code, strong, em. */
export function mdInline(text) {
  const codes = [];
  const plain = escXML(text)
    .replace(/!\[[^[\]]*\]\([^()]*\)/g, '')
    .replace(/\[([^[\]]+)\]\([^()]*\)/g, '$1')
    .replace(/`([^`]+)`/g, (_, code) => `\u0001${codes.push(code) - 1}\u0002`);
  const emphasised = plain
    .replace(/\*\*([^*]+)\*\*|__([^_]+)__/g, (_, a, b) => `<strong>${a ?? b}</strong>`)
    .replace(/(?<![*\w])\*([^*\n]+)\*(?!\*)|(?<![_\w])_([^_\n]+)_(?!_)/g, (_, a, b) => `<em>${a ?? b}</em>`);
  return (tagsNest(emphasised) ? emphasised : plain).replace(CODE_MARK, (_, i) => `<code>${codes[i]}</code>`);
}

/** A saved web page: XHTML is read as XML first, as HTML when it is not well-formed. */
function parseWebPage(text, xhtml) {
  return (xhtml && parseXML(text, 'application/xhtml+xml')) || new DOMParser().parseFromString(text, 'text/html');
}

function webPageDetails(doc, baseName) {
  const ogTitle = doc.querySelector('meta[property="og:title"]')?.getAttribute('content')?.trim();
  const pageTitle = doc.querySelector('title')?.textContent.replace(/\s+/g, ' ').trim();
  return {
    title: (ogTitle || pageTitle || baseName).trim(),
    author: doc.querySelector('meta[name="author"]')?.getAttribute('content') ?? undefined,
  };
}

// Site furniture, scripts and controls. Forms are unwrapped instead (some sites wrap the
// whole page in one), and headers go unless they belong to the article itself.
const PAGE_FURNITURE = 'script, style, noscript, iframe, nav, footer, aside, button, svg, link, meta, select, textarea';
// Advertisement slots, named so by their class or id ("ad", "ads", "ad-slot", "top_ad", "advert…").
const AD_NAME = /^(?:ads?|advert\w*|ads?[-_]\w+|\w+[-_]ads?)$/i;
const isAdvert = (element) => [...element.classList, element.id].some((name) => AD_NAME.test(name));
const TEXT_BLOCKS = new Set(['p', 'blockquote', 'pre', 'li', 'dd', 'dt']);
const INLINE = new Set(['a', 'abbr', 'b', 'bdi', 'bdo', 'big', 'br', 'cite', 'code', 'data', 'del', 'dfn', 'em', 'font', 'i',
  'img', 'ins', 'kbd', 'label', 'mark', 'q', 'rp', 'rt', 'ruby', 's', 'samp', 'small', 'span', 'strike', 'strong', 'sub',
  'sup', 'time', 'tt', 'u', 'var', 'wbr']);
const KEPT_INLINE = new Set(['em', 'i', 'strong', 'b', 'sup', 'sub', 'ruby', 'rt', 'rp', 'small', 'cite']);
const BLOCK_INSIDE = 'address, article, blockquote, dd, div, dl, dt, figure, h1, h2, h3, h4, h5, h6, hr, li, main, ol, p, pre, section, table, ul';

// Line breaks in the source are no text: English words on two lines keep a space.
function cleanText(text) {
  if (!text.includes('\n')) return text;
  const lines = text.split('\n');
  let joined = lines[0].trimEnd();
  for (let i = 1; i < lines.length; i++) {
    const line = i === lines.length - 1 ? lines[i].trimStart() : lines[i].trim();
    if (line) joined += (joinsWithSpace(joined, line) ? ' ' : '') + line;
  }
  return joined;
}

function inlineMarkup(node) {
  if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) return escXML(cleanText(node.data));
  if (node.nodeType !== Node.ELEMENT_NODE) return '';
  const name = node.localName;
  if (name === 'br') return '<br/>';
  const inner = cleanInline(node);
  return KEPT_INLINE.has(name) ? `<${name}>${inner}</${name}>` : inner;
}

/** An element's content as markup of the kept inline elements, without attributes. */
export function cleanInline(element) {
  let html = '';
  for (const node of element.childNodes) html += inlineMarkup(node);
  return html;
}

const hasVisibleText = (html) => visibleText(html) !== '';
const isInline = (node) => node.nodeType !== Node.ELEMENT_NODE
  || (INLINE.has(node.localName) && !node.querySelector(BLOCK_INSIDE));

// Text and inline elements standing between blocks, split into paragraphs at <br>.
function inlineParagraphs(nodes, blocks) {
  let html = '';
  const close = () => {
    html = html.trim();
    if (hasVisibleText(html)) blocks.push({ html: `<p>${html}</p>` });
    html = '';
  };
  for (const node of nodes) {
    if (node.nodeType === Node.ELEMENT_NODE && node.localName === 'br') close();
    else html += inlineMarkup(node);
  }
  close();
}

function pageBlocks(container, blocks) {
  let run = [];
  for (const node of container.childNodes) {
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.TEXT_NODE) continue;
    if (isInline(node)) {
      run.push(node);
      continue;
    }
    inlineParagraphs(run, blocks);
    run = [];
    const name = node.localName;
    if (/^h[1-6]$/.test(name)) {
      const text = node.textContent.trim();
      if (text) blocks.push({ level: Number(name[1]), text, html: `<${name}>${escXML(text)}</${name}>` });
    } else if (TEXT_BLOCKS.has(name)) {
      const html = cleanInline(node);
      if (!hasVisibleText(html)) continue;
      if (name === 'pre') blocks.push({ html: `<pre>${escXML(node.textContent)}</pre>` });
      else if (name === 'blockquote') blocks.push({ html: `<blockquote><p>${html}</p></blockquote>` });
      else blocks.push({ html: `<p>${html}</p>` });
    } else if (name === 'hr') {
      blocks.push({ html: '<hr/>' });
    } else {
      pageBlocks(node, blocks);
    }
  }
  inlineParagraphs(run, blocks);
}

/** The blocks of a web page's article (or main part, or body), without the site around it. */
export function htmlToBlocks(doc) {
  for (const element of doc.querySelectorAll(PAGE_FURNITURE)) element.remove();
  for (const element of doc.querySelectorAll('[class], [id]')) if (isAdvert(element)) element.remove();
  for (const form of doc.querySelectorAll('form')) form.replaceWith(...form.childNodes);
  const root = doc.querySelector('article') ?? doc.querySelector('main') ?? doc.body ?? doc.documentElement;
  const ownHeaders = root.localName === 'article' || root.localName === 'main';
  for (const header of doc.querySelectorAll('header')) if (!(ownHeaders && root.contains(header))) header.remove();
  const blocks = [];
  // Text alone, as a text file saved as a page would be, gives a paragraph per line.
  if (root.firstElementChild) pageBlocks(root, blocks);
  if (blocks.length) return blocks;
  return root.textContent.split('\n').map((line) => line.trim()).filter(Boolean).map((line) => ({ html: `<p>${escXML(line)}</p>` }));
}

const RTF_DESTINATIONS = new Set(['fonttbl', 'colortbl', 'stylesheet', 'info', 'pict', 'object', 'header', 'footer',
  'headerl', 'headerr', 'footerl', 'footerr', 'listtable', 'listoverridetable', 'rsidtbl', 'generator', 'xmlnstbl',
  'themedata', 'colorschememapping', 'latentstyles', 'datastore', 'fldinst', 'footnote']);
const RTF_CODE_PAGES = {
  874: 'windows-874', 932: 'shift_jis', 936: 'gbk', 949: 'euc-kr', 950: 'big5', 10000: 'macintosh', 65001: 'utf-8',
  ...Object.fromEntries(Array.from({ length: 9 }, (_, i) => [1250 + i, `windows-${1250 + i}`])),
};
// Paragraph, line, table cell and row, section and page ends all start a new line.
const RTF_BREAKS = new Set(['par', 'line', 'cell', 'row', 'sect', 'page']);
const RTF_CHARACTERS = {
  tab: '\u3000', emdash: '\u2014', endash: '\u2013', lquote: '\u2018', rquote: '\u2019', ldblquote: '\u201c',
  rdblquote: '\u201d', bullet: '\u2022',
};
const RTF_SYMBOLS = { '~': '\u00a0', _: '\u2011', '\n': '\n', '\r': '\n' };

const MAX_CONTROL_WORD = 32;
const [OPEN, CLOSE, BACKSLASH, QUOTE, STAR, CR, LF] = [0x7b, 0x7d, 0x5c, 0x27, 0x2a, 0x0d, 0x0a];
const isLetter = (byte) => (byte >= 0x61 && byte <= 0x7a) || (byte >= 0x41 && byte <= 0x5a);
const isDigit = (byte) => byte >= 0x30 && byte <= 0x39;
const isPlainText = (byte) => byte < 0x80 && byte !== OPEN && byte !== CLOSE && byte !== BACKSLASH && byte !== CR && byte !== LF;
const ascii = new TextDecoder('windows-1252');
const hexValue = (byte) => (isDigit(byte) ? byte - 0x30 : (byte | 0x20) >= 0x61 && (byte | 0x20) <= 0x66 ? (byte | 0x20) - 0x57 : -1);

function rtfDecoder(bytes) {
  const head = new TextDecoder('windows-1252').decode(bytes.subarray(0, 65536));
  const codePage = Number(/\\ansicpg(\d+)/.exec(head)?.[1] ?? 950);
  try {
    return new TextDecoder(RTF_CODE_PAGES[codePage] ?? 'big5');
  } catch {
    return new TextDecoder('big5');
  }
}

/** The text of an RTF document (its bytes), a line per paragraph. */
export function rtfToText(bytes) {
  const decoder = rtfDecoder(bytes);
  let text = '';
  let pending = [];
  const flush = () => {
    if (!pending.length) return;
    text += decoder.decode(Uint8Array.from(pending));
    pending = [];
  };
  let depth = 0;
  let skipDepth = -1;
  let uc = 1;
  const ucStack = [];
  let fallback = 0;
  // Where the next brace and backslash stand, for passing over skipped groups quickly.
  const next = { [OPEN]: -1, [CLOSE]: -1, [BACKSLASH]: -1 };
  const nextOf = (byte, from) => {
    if (next[byte] < from) {
      const at = bytes.indexOf(byte, from);
      next[byte] = at < 0 ? Infinity : at;
    }
    return next[byte];
  };

  let i = 0;
  while (i < bytes.length) {
    if (skipDepth >= 0) i = Math.min(nextOf(OPEN, i), nextOf(CLOSE, i), nextOf(BACKSLASH, i), bytes.length);
    if (i >= bytes.length) break;
    const byte = bytes[i];
    if (byte === OPEN) {
      flush();
      depth++;
      ucStack.push(uc);
      fallback = 0;
      i++;
    } else if (byte === CLOSE) {
      flush();
      if (depth === skipDepth) skipDepth = -1;
      depth--;
      uc = ucStack.pop() ?? 1;
      fallback = 0;
      i++;
    } else if (byte === BACKSLASH) {
      const after = bytes[i + 1];
      if (after === QUOTE) {
        const value = (hexValue(bytes[i + 2]) << 4) | hexValue(bytes[i + 3]);
        i += 4;
        if (skipDepth >= 0 || value < 0) continue;
        if (fallback > 0) fallback--;
        else pending.push(value);
      } else if (after === BACKSLASH || after === OPEN || after === CLOSE) {
        flush();
        i += 2;
        if (skipDepth >= 0) continue;
        if (fallback > 0) fallback--;
        else text += String.fromCharCode(after);
      } else if (after === STAR) {
        i += 2;
        if (skipDepth < 0) skipDepth = depth;
      } else if (isLetter(after)) {
        let end = i + 1;
        while (end < bytes.length && isLetter(bytes[end]) && end - i <= MAX_CONTROL_WORD) end++;
        const word = String.fromCharCode(...bytes.subarray(i + 1, end));
        let numberEnd = end + (bytes[end] === 0x2d ? 1 : 0);
        while (numberEnd < bytes.length && isDigit(bytes[numberEnd]) && numberEnd - end < 11) numberEnd++;
        const hasNumber = numberEnd > end + (bytes[end] === 0x2d ? 1 : 0);
        const number = hasNumber ? Number(String.fromCharCode(...bytes.subarray(end, numberEnd))) : null;
        i = hasNumber ? numberEnd : end;
        if (bytes[i] === 0x20) i++;
        fallback = 0;
        if (word === 'bin') {
          // Binary data, possibly holding braces: passed over whatever the state.
          i += Math.min(Math.max(number ?? 0, 0), bytes.length - i);
          continue;
        }
        if (skipDepth >= 0) continue;
        if (RTF_DESTINATIONS.has(word)) {
          skipDepth = depth;
          continue;
        }
        flush();
        if (RTF_BREAKS.has(word)) text += '\n';
        else if (word in RTF_CHARACTERS) text += RTF_CHARACTERS[word];
        else if (word === 'uc') uc = Math.max(number ?? 1, 0);
        else if (word === 'u' && number !== null) {
          text += String.fromCharCode(number < 0 ? number + 65536 : number);
          fallback = uc;
        }
      } else {
        // A control symbol; a backslash before a line break (TextEdit ends paragraphs
        // so) is a paragraph end.
        i += 2;
        if (skipDepth >= 0 || after === undefined) continue;
        flush();
        text += RTF_SYMBOLS[String.fromCharCode(after)] ?? '';
      }
    } else if (byte === CR || byte === LF) {
      i++;
    } else {
      i++;
      if (skipDepth >= 0) continue;
      if (fallback > 0) {
        fallback--;
        continue;
      }
      if (byte >= 0x80) {
        pending.push(byte);
        continue;
      }
      // A run of plain ASCII text at once.
      flush();
      let end = i;
      while (end < bytes.length && isPlainText(bytes[end])) end++;
      text += end === i ? String.fromCharCode(byte) : ascii.decode(bytes.subarray(i - 1, end));
      i = end;
    }
  }
  flush();
  return text;
}
