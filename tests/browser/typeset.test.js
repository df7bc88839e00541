import { test, assert } from './lib/harness.js';
import { typesetCSS, typesetDoc } from '/typeset.js';

const XHTML_NS = 'http://www.w3.org/1999/xhtml';

const xhtml = (body, rootAttributes = 'lang="zh-Hant"') =>
  new DOMParser().parseFromString(
    `<?xml version="1.0" encoding="utf-8"?><html xmlns="${XHTML_NS}" ${rootAttributes}><head><title>t</title></head><body>${body}</body></html>`,
    'application/xhtml+xml',
  );
const html = (body, lang = '') => new DOMParser().parseFromString(`<!doctype html><html${lang && ` lang="${lang}"`}><body>${body}</body></html>`, 'text/html');

// The body as text, with tate-chu-yoko spans in square brackets.
function shown(doc) {
  let text = '';
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) text += child.nodeValue;
      else if (child.classList?.contains('pellori-tcy')) text += `[${child.textContent}]`;
      else walk(child);
    }
  };
  walk(doc.body);
  return text;
}

test('rewrites a Chinese chapter node by node, leaving code, ruby and preformatted text alone', () => {
  const doc = xhtml(
    '<p>　　他說:"你好"，第<b>12</b>章</p>' +
    '<p> 見<code>a,b 12</code>與<ruby>漢<rt>han,12</rt></ruby>.</p>' +
    '<pre>  中文,好 12</pre>' +
    '<p>他說?！真的！？1998年</p>' +
    '<p><em>“重點”</em>在第3頁</p>',
  );
  typesetDoc(doc, { vertical: true, quotes: true });
  const paragraphs = [...doc.querySelectorAll('p, pre')].map((p) => p.innerHTML.replaceAll(` xmlns="${XHTML_NS}"`, ''));
  assert.equal(paragraphs[0], '他說：「你好」，第<b>12</b>章', 'a number alone in its element has no Chinese context');
  assert.equal(paragraphs[1], '見<code>a,b 12</code>與<ruby>漢<rt>han,12</rt></ruby>.');
  assert.equal(paragraphs[2], '  中文,好 12');
  assert.ok(shown(doc).endsWith('他說[?!]真的[!?]一九九八年「重點」在第[3]頁'), shown(doc));
  const span = doc.querySelector('.pellori-tcy');
  assert.equal(span.namespaceURI, XHTML_NS);
  assert.equal(span.localName, 'span');
  assert.equal(doc.documentElement.getAttribute('data-pellori-typeset'), '1');
  assert.ok(!new XMLSerializer().serializeToString(doc.body).includes('xmlns=""'), 'spans belong to the document namespace');
});

test('no rule reads from one text node into the next', () => {
  const cases = [
    ['<p>他說"好</p><p>的"</p>', ['他說"好', '的"']],
    ['<p>（注意</p><p>abc)</p>', ['（注意', 'abc)']],
    ['<p>他走了.</p><p>然後</p>', ['他走了。', '然後']],
    ['<p>他</p><p>, 好</p>', ['他', ', 好']],
    ['<p>那是2024</p><p>年</p>', ['那是2024', '年']],
    ['<p>第</p><p>12</p><p>章</p>', ['第', '12', '章']],
    ['<p>中<i>...</i>文</p>', ['中……文']],
  ];
  for (const [markup, expected] of cases) {
    const doc = xhtml(markup);
    typesetDoc(doc, { vertical: true, quotes: true });
    assert.deepEqual([...doc.querySelectorAll('p')].map((p) => p.textContent), expected, markup);
    assert.equal(doc.querySelector('.pellori-tcy'), null, markup);
  }
});

test('a text holding NUL, which no parser makes, is still typeset, and so are its neighbours', () => {
  const doc = xhtml('<p>第12章</p><p/><p>他說"好"</p>');
  doc.querySelectorAll('p')[1].textContent = '他說:\0"你好"...';
  typesetDoc(doc, { vertical: true, quotes: true });
  assert.deepEqual([...doc.querySelectorAll('p')].map((p) => p.textContent), ['第12章', '他說：\0「你好」……', '他說「好」']);
  assert.equal(doc.querySelector('.pellori-tcy')?.textContent, '12');
});

test('horizontal layout normalises punctuation only', () => {
  const doc = xhtml('<p>他!!第12章，1998年</p>');
  typesetDoc(doc, { vertical: false, quotes: true });
  assert.equal(shown(doc), '他！!第12章，1998年');
  assert.equal(doc.querySelector('.pellori-tcy'), null);
});

test('decides from the language tag, or else from how much of the text is Chinese', () => {
  const latinWithSomeChinese = '<p>Chapter 2: the word 你好 means hello... see page 12 年</p>';
  const cases = [
    ['xml:lang only', xhtml(latinWithSomeChinese, 'xml:lang="zh-TW"'), true],
    ['lang="ja"', xhtml(latinWithSomeChinese, 'lang="ja"'), true],
    ['lang="en"', xhtml(latinWithSomeChinese, 'lang="en"'), false],
    ['untagged, mostly English', html(latinWithSomeChinese), false],
    ['untagged, mostly Chinese', html('<p>這是一本中文書，第2章。</p>'), true],
    ['tagged English, mostly Chinese', html('<p>這是一本中文書，第2章。</p>', 'en'), true],
  ];
  for (const [name, doc, processed] of cases) {
    const before = doc.body.innerHTML;
    typesetDoc(doc, { vertical: true, quotes: true });
    assert.equal(doc.documentElement.hasAttribute('data-pellori-typeset'), processed, name);
    assert.equal(doc.body.innerHTML !== before, processed, name);
  }
});

test('an empty or blank Chinese body is left as it is', () => {
  for (const body of ['', ' ', '<p></p>']) {
    const doc = xhtml(body);
    const before = doc.body.innerHTML;
    typesetDoc(doc);
    assert.equal(doc.body.innerHTML, before, JSON.stringify(body));
    assert.equal(doc.documentElement.getAttribute('data-pellori-typeset'), '1');
  }
});

test('a second run changes nothing, with or without the marker', () => {
  const doc = xhtml('<p>　他說:"好"...第12章--2024年，真的?!</p><p>(注意)</p>');
  typesetDoc(doc);
  const once = doc.body.innerHTML;
  typesetDoc(doc);
  assert.equal(doc.body.innerHTML, once);
  doc.documentElement.removeAttribute('data-pellori-typeset');
  typesetDoc(doc);
  assert.equal(doc.body.innerHTML, once);
  assert.equal(shown(doc), '他說：「好」……第[12]章——二〇二四年，真的[?!]（注意）');
});

test('marks paragraphs that hold only pictures, in every document', () => {
  const cases = [
    ['<p><img src="cover.jpg"/></p>', true],
    ['<p> <a href="#x"><img src="a.png"/></a> <img src="b.png"/> </p>', true],
    ['<p>罕<img src="glyph.png"/>字</p>', false],
    ['<p><img src="glyph.png"/>字</p>', false],
    ['<p> </p>', false],
  ];
  for (const [markup, marked] of cases) {
    for (const doc of [xhtml(markup), xhtml(markup, 'lang="en"')]) {
      typesetDoc(doc);
      assert.equal(doc.querySelector('p').hasAttribute('data-pellori-picture'), marked, markup);
    }
  }
});

// The real engine lays out a vertical chapter with the vertical rules.
async function showVertical(body) {
  const markup = `<?xml version="1.0" encoding="utf-8"?><html xmlns="${XHTML_NS}" lang="zh-Hant"><head><style>
${typesetCSS({ vertical: true })}
html { writing-mode: vertical-rl; font-size: 40px; line-height: 1; } body { margin: 0; } div { text-indent: 0; }
</style></head><body>${body}</body></html>`;
  const url = URL.createObjectURL(new Blob([markup], { type: 'application/xhtml+xml' }));
  const frame = document.createElement('iframe');
  frame.style.cssText = 'width: 800px; height: 600px; border: 0';
  const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  frame.src = url;
  document.body.append(frame);
  await loaded;
  URL.revokeObjectURL(url);
  const doc = frame.contentDocument;
  typesetDoc(doc);
  return { doc, rect: (selector) => doc.querySelector(selector).getBoundingClientRect(), remove: () => frame.remove() };
}

test('numbers and doubled marks are set upright in one character cell', async () => {
  const page = await showVertical('<div id="upright">第12章他說?!</div><div>第<span id="sideways">12</span>章</div>');
  try {
    const spans = [...page.doc.querySelectorAll('#upright .pellori-tcy')];
    assert.deepEqual(spans.map((s) => s.textContent), ['12', '?!']);
    for (const span of spans) {
      const { width, height } = span.getBoundingClientRect();
      assert.ok(Math.abs(height - 40) <= 1, `${span.textContent} takes ${height}px down the column`);
      assert.ok(Math.abs(width - 40) <= 8, `${span.textContent} is ${width}px across`);
    }
    assert.ok(page.rect('#sideways').height > 44, 'without the span the digits run sideways down the column');
  } finally {
    page.remove();
  }
});

test('emphasis marks sit at the right of vertical text', async () => {
  const page = await showVertical('<div id="marked">字字<em>重點</em>字</div><div id="plain">字字<span>重點</span>字</div>');
  try {
    const marked = page.rect('#marked');
    const plain = page.rect('#plain');
    const emphasis = page.rect('#marked em');
    const text = page.rect('#plain span');
    assert.equal(getComputedStyle(page.doc.querySelector('em')).fontStyle, 'normal');
    assert.ok(marked.width > plain.width + 8, `the marks take room beside the column (${marked.width} against ${plain.width})`);
    assert.ok(marked.right - emphasis.right > plain.right - text.right + 8, 'the room is on the right');
    assert.ok(Math.abs((emphasis.left - marked.left) - (text.left - plain.left)) <= 6, 'nothing is added on the left');
  } finally {
    page.remove();
  }
});
