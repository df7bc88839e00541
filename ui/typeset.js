// Typesetting pass: makes Chinese books made for horizontal reading look typeset for the
// page they are shown on. It rewrites the displayed copy of a section document (full-width
// punctuation next to Chinese text, corner-bracket quotes, two-cell ellipses and dashes,
// years in Chinese numerals, short numbers set across one character cell) and supplies the
// style rules that go with it (indents, headings, emphasis marks beside the characters).
//
// The text rules work on plain strings (`typesetText`); `typesetDoc` only walks the
// document, writes node values and builds the tate-chu-yoko spans with DOM calls. It runs
// the rules over stretches of texts joined by NUL, not once per node: a chapter holds
// thousands of short text nodes, and each call into the pattern engine has a fixed cost.
// No rule matches NUL or reads across it, so every text comes out as it would alone;
// parsed documents hold no NUL, and a stretch with a text that does is done node by node.

const XHTML_NS = 'http://www.w3.org/1999/xhtml';

// One character of the CJK class: radicals, CJK symbols and punctuation, kana, unified
// and compatibility ideographs, half- and full-width forms. Curly quotes, … and — are not
// in it, so they never count as Chinese text by themselves.
const C = '[\\u2E80-\\u2FFF\\u3000-\\u303F\\u3040-\\u30FF\\u3400-\\u4DBF\\u4E00-\\u9FFF\\uF900-\\uFAFF\\uFF00-\\uFFEF]';
const CJK_CHAR = new RegExp(C);
const CJK_CHARS = new RegExp(C, 'g');

// Text inside these elements is code, formulas, annotations or form input: never touched.
const SKIP_SELECTOR = 'script, style, code, pre, kbd, samp, tt, var, math, svg, ruby, rt, rp, textarea';

const HALF2FULL = { ',': '，', '.': '。', ':': '：', ';': '；', '!': '！', '?': '？', '(': '（', ')': '）' };
const FULL2HALF = { '！': '!', '？': '?' };
const CN_DIGITS = '〇一二三四五六七八九';

const MARKER = 'data-pellori-typeset';
const PICTURE_MARK = 'data-pellori-picture';
const SAMPLE_LENGTH = 3000;
const SEPARATOR = '\0';
const NON_SPACE = /\S/;
// The white space String.prototype.trimStart takes, the ideographic space included.
const LEADING_SPACE = /^\s/;

const QUOTES = /[“”‘’"]/;
// Every character some rule starts from; a text without any of them comes back as it is.
const ANY_RULE = /[“”‘’",.:;!?()…—－\-0-9！？]|。。。/;
const LATIN = /[A-Za-z]/;
const LINE_OR_TEXT_END = /[\n\0]/;
const LATIN_OR_DIGIT = /[A-Za-z0-9]/;
const CLOSING_BEFORE_NON_LATIN = /’(?![A-Za-z0-9])/g;
const WHITE_SPACE = /\s/;
const IDEOGRAPHIC_SPACE = '\u3000';
// A half-width mark that rule 3 may make full-width; the Chinese character before it, past
// any white space, is checked by hand.
const HALF_MARK = /[,:;!?](?![0-9])/g;
const HALF_MARK_ANYWHERE = /[,:;!?]/;
// Rules 4 to 9 of the punctuation pass, in order. Each runs only on a text holding what
// it starts from (`when`): most text nodes of a Chinese book hold little of it, and every
// call into the pattern engine has a fixed cost that matters on short texts. No pattern
// starts with a look-behind: the web view's pattern compiler leaves those to its slow
// interpreter.
const PUNCT_RULES = [
  // a full stop after Chinese text, before white space, the end or more Chinese text
  [/\./, new RegExp(`(${C})\\.(?=\\s|$|\\0|${C})`, 'g'), '$1。'],
  [/\(/, new RegExp(`\\((?=${C})`, 'g'), '（'],
  [/\)/, new RegExp(`(${C})\\)`, 'g'), '$1）'],
  // a full-width opening parenthesis closed by a half-width one
  [/\)/, /（([^()（）\0]{0,40})\)/g, '（$1）'],
  [/\.\.\.|。。。|…/, /\.{3,}|。{3,}|…+/g, '……'],
  [/[—－-]/, /(?:——|—|－－|--)+/g, twoCellDash],
];
// Three or four digits before 年 (after optional white space); the digit before them, a
// Latin letter or a full stop (version numbers, longer numbers) is checked by hand.
const YEAR = /[0-9]{3,4}(?=\s*年)/g;
const NOT_BEFORE_YEAR = /[0-9A-Za-z.]/;
// Candidates for tate-chu-yoko: whole digit runs and runs of two or more of ! ? ！ ？.
const TCY_RUN = /[0-9]+|[!?！？]{2,}/g;
const NOT_BESIDE_TCY = /[0-9A-Za-z.,％%]/;
// Chinese text among the three characters before or after a stretch, within its own text.
const CJK_BEFORE = new RegExp(`${C}[^\\0]{0,2}$`);
const CJK_AFTER = new RegExp(`^[^\\0]{0,2}${C}`);

// “ ” ‘ ’ become corner brackets, except a ’ between Latin letters or digits, which is an
// apostrophe (It’s, rock’n’roll) and stays. Patterns that start from the mark itself: the
// pattern engine finds those quickly, while one that starts from a class matching most
// characters tries a match at every character.
function curlyToCorner(text) {
  const value = text.replaceAll('“', '「').replaceAll('”', '」').replaceAll('‘', '『');
  if (!value.includes('’')) return value;
  const rest = value.replace(CLOSING_BEFORE_NON_LATIN, '』');
  return rest.includes('’') ? rest.replace(/’/g, (mark, at) => (LATIN_OR_DIGIT.test(rest[at - 1] ?? '') ? mark : '』')) : rest;
}

// Straight double quotes pair up in order, within one line of one text: the first with the
// second, the third with the fourth. A pair becomes 「…」 only when it encloses Chinese text; an
// unpaired last mark stays as it is.
function straightToCorner(text) {
  let out = '';
  let copied = 0;
  let open = -1;
  for (let at = text.indexOf('"'); at !== -1; at = text.indexOf('"', at + 1)) {
    const inner = open === -1 ? '' : text.slice(open + 1, at);
    if (open === -1 || LINE_OR_TEXT_END.test(inner)) {
      open = at;
      continue;
    }
    if (CJK_CHAR.test(inner)) {
      out += `${text.slice(copied, open)}「${inner}」`;
      copied = at + 1;
    }
    open = -1;
  }
  return copied ? out + text.slice(copied) : text;
}

// Runs of hyphen pairs are a dash only beside Chinese text and not glued to a Latin word
// (--verbose stays, even after Chinese text); runs holding em dashes or full-width hyphens
// are a dash anywhere.
function twoCellDash(run, at, text) {
  if (run[0] !== '-') return '——';
  const before = text[at - 1] ?? '';
  const after = text[at + run.length] ?? '';
  if (LATIN.test(before) || LATIN.test(after)) return run;
  return CJK_CHAR.test(before) || CJK_CHAR.test(after) ? '——' : run;
}

// A Chinese character, optional white space, then , : ; ! ? not followed by a digit: the
// character and the full-width mark. Found from the mark, as a pattern starting from the
// Chinese character would try a match at almost every character. The character is the
// leftmost one the white space may follow: the one before it, or else an ideographic
// space within it (which is both); marks already rewritten are not read again.
function fullWidthMarks(text) {
  let out = '';
  let copied = 0;
  HALF_MARK.lastIndex = 0;
  for (let mark; (mark = HALF_MARK.exec(text)); ) {
    const at = mark.index;
    let space = at;
    while (space > copied && WHITE_SPACE.test(text[space - 1])) space--;
    let han = space > copied && CJK_CHAR.test(text[space - 1]) ? space - 1 : -1;
    if (han === -1) {
      const inSpace = text.slice(space, at).indexOf(IDEOGRAPHIC_SPACE);
      if (inSpace === -1) continue;
      han = space + inSpace;
    }
    out += text.slice(copied, han + 1) + HALF2FULL[mark[0]];
    copied = at + 1;
  }
  return copied ? out + text.slice(copied) : text;
}

export function normalizePunct(text, { quotes = true } = {}) {
  let value = text;
  if (quotes && QUOTES.test(value)) value = straightToCorner(curlyToCorner(value));
  if (HALF_MARK_ANYWHERE.test(value)) value = fullWidthMarks(value);
  for (const [when, pattern, replacement] of PUNCT_RULES) if (when.test(value)) value = value.replace(pattern, replacement);
  return value;
}

// 1998年 → 一九九八年; runs of five or more digits are not years.
export function yearsToCN(text) {
  if (!text.includes('年')) return text;
  return text.replace(YEAR, (digits, at) =>
    NOT_BEFORE_YEAR.test(text[at - 1] ?? '') ? digits : [...digits].map((d) => CN_DIGITS[d]).join(''));
}

// The stretches of a text to be set across one cell, as start and end offsets one after
// the other. A stretch is one or two digits, or two marks of ! ? ！ ？ (runs of marks are
// taken two by two from the left), with neither neighbour a digit, a Latin letter, a full
// stop, a comma or a percent sign, and with Chinese text among the three characters on
// either side of it.
function tcyRanges(text) {
  const ranges = [];
  const take = (start, end) => {
    if (NOT_BESIDE_TCY.test(text[start - 1] ?? '') || NOT_BESIDE_TCY.test(text[end] ?? '')) return false;
    if (CJK_BEFORE.test(text.slice(Math.max(0, start - 3), start)) || CJK_AFTER.test(text.slice(end, end + 3))) ranges.push(start, end);
    return true;
  };
  TCY_RUN.lastIndex = 0;
  for (let run; (run = TCY_RUN.exec(text)); ) {
    const end = TCY_RUN.lastIndex;
    if (run[0][0] >= '0' && run[0][0] <= '9') {
      if (end - run.index <= 2) take(run.index, end);
      continue;
    }
    for (let start = run.index; start + 2 <= end; ) start += take(start, start + 2) ? 2 : 1;
  }
  return ranges;
}

// The part of `text` from `start` to `end` cut at the stretches of `ranges` from index
// `next` on that begin before `end`: pieces at even indices are plain text, at odd indices
// the text of a tate-chu-yoko span.
function piecesBetween(text, start, end, ranges, next) {
  const pieces = [];
  let copied = start;
  for (let at = next; at < ranges.length && ranges[at] < end; at += 2) {
    pieces.push(text.slice(copied, ranges[at]), text.slice(ranges[at], ranges[at + 1]).replace(/[！？]/g, (mark) => FULL2HALF[mark]));
    copied = ranges[at + 1];
  }
  pieces.push(text.slice(copied, end));
  return pieces;
}

// The punctuation rules, then in vertical layout the years.
function rewrite(text, { vertical, quotes }) {
  if (!ANY_RULE.test(text)) return text;
  const value = normalizePunct(text, { quotes });
  return vertical ? yearsToCN(value) : value;
}

// Everything the pass does to the text of one node, as pieces in the form of `piecesBetween`.
export function typesetText(text, { vertical = true, quotes = true } = {}) {
  const value = rewrite(text, { vertical, quotes });
  return vertical ? piecesBetween(value, 0, value.length, tcyRanges(value), 0) : [value];
}

function rootLang(root) {
  return (root.getAttribute('lang') || root.getAttribute('xml:lang') || '').toLowerCase();
}

// The first `length` characters of the body's text, read node by node.
function textSample(body, length) {
  const walker = body.ownerDocument.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  let sample = '';
  while (sample.length < length && walker.nextNode()) sample += walker.currentNode.nodeValue.slice(0, length - sample.length);
  return sample;
}

// Tagged Chinese or Japanese, or more than 30% CJK characters at the start of the body.
export function isCJKDoc(doc) {
  if (/^(zh|ja)/.test(rootLang(doc.documentElement))) return true;
  if (!doc.body) return false;
  const sample = textSample(doc.body, SAMPLE_LENGTH);
  return (sample.match(CJK_CHARS)?.length ?? 0) > 0.3 * sample.length;
}

// Text nodes under `root` in document order. The tree walker passes over elements inside
// the engine, without handing each to script, which on a long chapter is much cheaper
// than a walk by hand over every node.
function textNodesUnder(root) {
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  return nodes;
}

// Text nodes under the body outside the skipped elements, in document order.
function textNodes(body) {
  const skipped = new Set([...body.querySelectorAll(SKIP_SELECTOR)].flatMap((element) => textNodesUnder(element)));
  const nodes = textNodesUnder(body);
  return skipped.size ? nodes.filter((node) => !skipped.has(node)) : nodes;
}

// A text that opens a paragraph with white space: a hand-made indent, which would add to
// the style rules' own two-character indent.
function handIndented(node, text) {
  return LEADING_SPACE.test(text) && node.parentNode.localName === 'p' && !node.previousSibling;
}

// Paragraphs that hold pictures and no text (a cover, a plate) are not indented. A text
// paragraph with one inline picture (often a rare character drawn as an image) is.
function markPictureParagraphs(body) {
  for (const picture of body.querySelectorAll('img, svg, picture')) {
    const p = picture.closest('p');
    if (p && !NON_SPACE.test(p.textContent)) p.setAttribute(PICTURE_MARK, '');
  }
}

// Puts the pieces of `node` in its place: spans for the odd pieces, cloned from `spanModel`,
// and text for the others, the last of them the node itself. One insertion for all the
// pieces before the node (the engine makes text nodes of the strings).
function replaceWithPieces(node, pieces, spanModel) {
  const last = pieces.length - 1;
  const before = [];
  for (let i = 0; i < last; i++) {
    if (i % 2) {
      const span = spanModel.cloneNode(false);
      span.textContent = pieces[i];
      before.push(span);
    } else if (pieces[i]) {
      before.push(pieces[i]);
    }
  }
  node.before(...before);
  if (pieces[last]) node.nodeValue = pieces[last];
  else node.remove();
}

// Texts are joined a stretch of about this many characters at a time: enough for a call
// into the pattern engine to cover dozens of text nodes, few enough that a rewritten
// stretch stays a small string.
const STRETCH_LENGTH = 4096;

// The texts after the pass, as pieces in the form of `piecesBetween`, or null for a text
// that stays as `originals` holds it.
function typesetStretch(texts, originals, options) {
  const value = rewrite(texts.join(SEPARATOR), options);
  const values = value.split(SEPARATOR);
  if (values.length !== texts.length) return texts.map((text, i) => unlessSame(typesetText(text, options), originals[i]));

  const ranges = options.vertical ? tcyRanges(value) : [];
  const results = [];
  let next = 0;
  let start = 0;
  for (let i = 0; i < values.length; i++) {
    const end = start + values[i].length;
    if (ranges[next] < end) {
      results.push(piecesBetween(value, start, end, ranges, next));
      while (ranges[next] < end) next += 2;
    } else {
      results.push(unlessSame([values[i]], originals[i]));
    }
    start = end + 1;
  }
  return results;
}

const unlessSame = (pieces, original) => (pieces.length === 1 && pieces[0] === original ? null : pieces);

function writeResults(nodes, results, spanModel) {
  for (let i = 0; i < results.length; i++) {
    const pieces = results[i];
    if (pieces?.length > 1) replaceWithPieces(nodes[i], pieces, spanModel);
    else if (pieces) nodes[i].nodeValue = pieces[0];
  }
}

export function typesetDoc(doc, { vertical = true, quotes = true } = {}) {
  const { body } = doc;
  const root = doc.documentElement;
  if (!body || root.hasAttribute(MARKER)) return;
  markPictureParagraphs(body);
  if (!isCJKDoc(doc)) return;
  root.setAttribute(MARKER, '1');

  // A document has a body only under an XHTML root, so the spans are XHTML elements too.
  const spanModel = doc.createElementNS(XHTML_NS, 'span');
  spanModel.setAttribute('class', 'pellori-tcy');
  // Texts no rule starts from (white space between elements, most of them) stay out of
  // the stretches.
  const nodes = textNodes(body);
  let length = 0;
  let stretch = [];
  let originals = [];
  let texts = [];
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    const original = node.nodeValue;
    const text = handIndented(node, original) ? original.trimStart() : original;
    if (ANY_RULE.test(text)) {
      stretch.push(node);
      originals.push(original);
      texts.push(text);
      length += text.length + 1;
    } else if (text !== original) {
      node.nodeValue = text;
    }
    if (length < STRETCH_LENGTH && (i < nodes.length - 1 || !stretch.length)) continue;
    writeResults(stretch, typesetStretch(texts, originals, { vertical, quotes }), spanModel);
    length = 0;
    stretch = [];
    originals = [];
    texts = [];
  }
}

const rules = (list) => list.map(([selector, declarations]) => `${selector} { ${declarations.join('; ')}; }`).join('\n');

const VERTICAL_CSS = rules([
  ['html', ['text-orientation: mixed', 'line-break: strict', '-webkit-line-break: strict', 'word-break: normal', 'overflow-wrap: anywhere',
    'hanging-punctuation: allow-end last', 'text-spacing-trim: space-first', 'font-kerning: normal']],
  ['body', ['letter-spacing: 0.03em']],
  ['p', ['text-indent: 2em', 'margin-block: 0 !important', 'margin-inline: 0', 'text-align: justify', 'text-justify: inter-character']],
  [`p[${PICTURE_MARK}], p[style*="center"], p.center, p.centered, .center p`, ['text-indent: 0']],
  ['h1, h2, h3, h4', ['margin-inline-start: 3em !important', 'margin-block: 0 1.6em !important', 'text-indent: 0', 'letter-spacing: 0.12em',
    'line-height: 1.5 !important', 'font-weight: 600', 'text-align: start']],
  ['h1', ['font-size: 1.45em']],
  ['h2', ['font-size: 1.3em']],
  ['h3', ['font-size: 1.15em']],
  ['h1 + p, h2 + p, h3 + p, h1 + h2, h2 + h3', ['margin-block-start: 0 !important']],
  ['em, i, cite, dfn', ['font-style: normal !important', '-webkit-text-emphasis: filled sesame', 'text-emphasis: filled sesame',
    '-webkit-text-emphasis-position: over right', 'text-emphasis-position: over right']],
  ['b, strong', ['font-weight: 700']],
  ['.pellori-tcy', ['-webkit-text-combine: horizontal', 'text-combine-upright: all', 'font-variant-numeric: normal', 'letter-spacing: 0']],
  ['hr', ['border: 0', 'inline-size: auto', 'block-size: auto', 'margin-block: 1em', 'text-align: center']],
  ['hr::after', ['content: "◇"']],
  ['blockquote', ['margin-inline: 2em 0', 'margin-block: 0.5em']],
  ['img', ['text-indent: 0']],
  ['ruby rt', ['font-size: 0.5em']],
]);

const HORIZONTAL_CSS = rules([
  ['html', ['line-break: strict', '-webkit-line-break: strict', 'hanging-punctuation: allow-end last', 'text-spacing-trim: space-first']],
  ['p', ['text-indent: 2em', 'margin-block: 0 0.35em !important', 'text-align: justify']],
  ['p[style*="center"], p.center, p.centered', ['text-indent: 0']],
  ['h1, h2, h3, h4', ['margin-block: 0.6em 1.2em !important', 'letter-spacing: 0.06em', 'line-height: 1.5 !important']],
  ['em, i', ['font-style: normal !important', '-webkit-text-emphasis: filled dot', 'text-emphasis: filled dot',
    '-webkit-text-emphasis-position: under', 'text-emphasis-position: under right']],
]);

export function typesetCSS({ vertical = true } = {}) {
  return vertical ? VERTICAL_CSS : HORIZONTAL_CSS;
}
