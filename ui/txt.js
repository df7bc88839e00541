// Plain-text books: the bytes decoded whatever their encoding, hard-wrapped lines
// joined back into paragraphs, chapters found by their headings (or cut by length),
// one XHTML document per chapter.

import { bookOfDocuments, cutLongChapter, documentHead, escXML, gatherParts, guessLang } from './formats.js';

// A chapter heading: 第十二回 …, 卷三 …, 序, 楔子, 後記, 番外 … (the whole line).
export const CHAPTER_RE = /^\s*(第[0-9０-９一二三四五六七八九十百千零〇两兩]+[章回節节卷集部篇].{0,30}|卷[0-9一二三四五六七八九十百]+.{0,30}|序[章言]?|楔子|尾聲|尾声|後記|后记|番外.{0,20})\s*$/;

// The last character of a line that ends a sentence.
export const END_RE = /[。！？」』”’…）)：:；;!?．.—～~】》]$/;

const INDENTED = /^(?:\u3000|\s\s)/;
const MAX_HEADING_LENGTH = 40;
// Text without headings is cut into parts of just over this many characters.
const PART_LENGTH = 6000;

const isBlank = (line) => line.trim() === '';

export function isTxt(file) {
  return /\.txt$/i.test(file.name ?? '') || file.type === 'text/plain';
}

function decoderFor(label, options) {
  try {
    return new TextDecoder(label, options);
  } catch {
    return null;
  }
}

const TRADITIONAL_MARKS = '們這個說來為會時經對學從與過還';
const SIMPLIFIED_MARKS = '们这个说来为会时经对学从与过还';

// Lower is likelier: replacement characters weigh ten times what a common character
// of the script gives back.
function legacyScore(text, marks) {
  const isMark = new Set(Array.from(marks, (c) => c.charCodeAt(0)));
  let score = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code === 0xfffd) score += 10;
    else if (isMark.has(code)) score -= 1;
  }
  return score;
}

/** The text of a file in UTF-8 (with or without BOM), UTF-16 with BOM, Big5 or GB18030. */
export async function decodeText(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const starts = (...signature) => signature.every((byte, i) => bytes[i] === byte);
  if (starts(0xef, 0xbb, 0xbf)) return new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes.subarray(3));
  if (starts(0xff, 0xfe)) return new TextDecoder('utf-16le', { ignoreBOM: true }).decode(bytes.subarray(2));
  if (starts(0xfe, 0xff)) return new TextDecoder('utf-16be', { ignoreBOM: true }).decode(bytes.subarray(2));
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    // Not UTF-8: one of the two legacy Chinese encodings.
  }
  let best = null;
  for (const [label, marks] of [['big5', TRADITIONAL_MARKS], ['gb18030', SIMPLIFIED_MARKS]]) {
    const decoder = decoderFor(label);
    if (!decoder) continue;
    const text = decoder.decode(bytes);
    const score = legacyScore(text, marks);
    if (!best || score < best.score) best = { text, score };
  }
  return best ? best.text : new TextDecoder().decode(bytes);
}

/** Joins the lines of text hard-wrapped every few dozen characters back into paragraphs. */
export function unwrapLines(lines) {
  const body = lines.filter((line) => !isBlank(line));
  if (body.length < 8) return lines;
  const endsSentence = (line) => END_RE.test(line.trim());
  if (body.filter(endsSentence).length > 0.75 * body.length) return lines;

  const out = [];
  let paragraph = '';
  const close = () => {
    if (paragraph) out.push(paragraph);
    paragraph = '';
  };

  if (body.filter((line) => INDENTED.test(line)).length > 0.25 * body.length) {
    // Every paragraph starts indented.
    for (const line of lines) {
      if (isBlank(line)) {
        close();
        out.push('');
      } else if (INDENTED.test(line) || CHAPTER_RE.test(line)) {
        close();
        paragraph = line.trim();
      } else {
        paragraph += line.trim();
      }
    }
  } else if (lines.length - body.length > 0.2 * lines.length) {
    // Paragraphs are separated by blank lines.
    for (const line of lines) {
      if (isBlank(line) || CHAPTER_RE.test(line)) {
        close();
        out.push(line.trim());
      } else {
        paragraph += line.trim();
      }
    }
  } else {
    // Lines cut at a fixed width: a clearly shorter line ends its paragraph.
    const mode = commonestLength(body.map((line) => line.trim().length).filter((length) => length >= 12));
    if (mode === undefined) return lines;
    for (const line of lines) {
      const text = line.trim();
      if (!text || CHAPTER_RE.test(line)) {
        close();
        out.push(text);
      } else {
        paragraph += text;
        if (text.length < mode - 2 || (endsSentence(text) && text.length < mode)) close();
      }
    }
  }
  close();
  return out;
}

// The most frequent value; the smallest of those equally frequent.
function commonestLength(lengths) {
  const counts = new Map();
  for (const length of lengths) counts.set(length, (counts.get(length) ?? 0) + 1);
  let best;
  for (const [length, count] of counts) {
    const bestCount = counts.get(best) ?? 0;
    if (count > bestCount || (count === bestCount && length < best)) best = length;
  }
  return best;
}

/**
 * Chapters ({ title, lines }) of a text: at its headings, or, with no more than one
 * heading, parts of about PART_LENGTH characters titled 第 1 段, 第 2 段, …
 */
export function splitChapters(text) {
  const lines = unwrapLines(text.replace(/\r\n?/g, '\n').split('\n'));
  const chapters = [];
  let current = { title: '', lines: [] };
  const keep = (chapter) => {
    if (chapter.title || chapter.lines.some((line) => !isBlank(line))) chapters.push(chapter);
  };
  for (const line of lines) {
    const trimmed = line.trim();
    if (trimmed.length <= MAX_HEADING_LENGTH && CHAPTER_RE.test(line)) {
      keep(current);
      current = { title: trimmed, lines: [] };
    } else {
      current.lines.push(line);
    }
  }
  keep(current);

  if (chapters.length > 1) {
    return chapters.flatMap((chapter) => cutLongChapter(chapter.title, chapter.lines))
      .map(({ title, pieces }) => ({ title, lines: pieces }));
  }
  // A lone heading is no table of contents; its line stays in the text.
  const parts = gatherParts(lines, PART_LENGTH);
  if (!parts.length) return [{ title: '', lines: [''] }];
  const length = lines.reduce((sum, line) => sum + line.length, 0);
  if (length <= PART_LENGTH) return [{ title: '', lines: parts[0] }];
  return parts.map((part, i) => ({ title: `第 ${i + 1} 段`, lines: part }));
}

const TEXT_STYLE = 'p{text-indent:2em;margin:0}h2{font-size:1.3em;margin:0 0 1em}';

export function toXHTML(chapter, lang) {
  const heading = chapter.title ? `<h2>${escXML(chapter.title)}</h2>` : '';
  const paragraphs = chapter.lines.map((line) => line.trim()).filter(Boolean).map((line) => `<p>${escXML(line)}</p>`);
  return [documentHead(chapter.title, lang, TEXT_STYLE), `<body>${heading}`, ...paragraphs, '</body></html>'].join('\n');
}

/** A book object of a text; its title is the base name with underscores as spaces. */
export function makeTxtBookFromText(text, baseName) {
  const language = guessLang(text);
  const documents = splitChapters(text).map((chapter) => ({ title: chapter.title, xhtml: toXHTML(chapter, language) }));
  return bookOfDocuments(documents, { title: baseName.replace(/_+/g, ' ').trim(), language });
}

export async function makeTxtBook(file) {
  return makeTxtBookFromText(await decodeText(file), (file.name ?? '').replace(/\.txt$/i, ''));
}
