import { test, assert } from './lib/harness.js';
import { fromElements, fromRange, parse, toElement, toRange } from '/engine/epubcfi.js';

const xhtml = body => new DOMParser().parseFromString(
  `<html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head><body>${body}</body></html>`,
  'application/xhtml+xml');

const CHAPTER = '<h1 id="c1">第一章</h1>'
  + '<p>天地玄黃，<em>宇宙</em>洪荒。</p>'
  + '<p id="p2"><!-- note -->日月盈昃<br/><img src="a.png"/></p>'
  + '<section><p>辰宿列張</p></section>';

// Finds a node by a path of child-node positions under body.
const at = (doc, ...path) => path.reduce((node, i) => node.childNodes[i], doc.body);

function rangeOf(doc, [startNode, startOffset], [endNode, endOffset] = [startNode, startOffset]) {
  const range = doc.createRange();
  range.setStart(startNode, startOffset);
  range.setEnd(endNode, endOffset);
  return range;
}

const samePoint = (a, b) => a[0] === b[0] && a[1] === b[1];

test('ranges round-trip through CFIs: text, element and character offsets', () => {
  const doc = xhtml(CHAPTER);
  const p1 = at(doc, 1), p2 = at(doc, 2);
  const cases = [
    // name, start, end, expected CFI, expected start and end after the round trip
    ['collapsed in text', [p1.firstChild, 3], undefined, 'epubcfi(/4/4/1:3)'],
    ['within one text node', [p1.firstChild, 1], [p1.firstChild, 4], 'epubcfi(/4/4,/1:1,/1:4)'],
    ['offset 0 is written', [p1.firstChild, 0], [p1.lastChild, 2], 'epubcfi(/4/4,/1:0,/3:2)'],
    ['across paragraphs', [p1.lastChild, 1], [at(doc, 3, 0).firstChild, 2], 'epubcfi(/4,/4/3:1,/8/2/1:2)'],
    ['text after a comment', [p2.childNodes[1], 2], undefined, 'epubcfi(/4/6[p2]/1:2)'],
    ['inside an element', [p1.childNodes[1].firstChild, 1], undefined, 'epubcfi(/4/4/2/1:1)'],
    ['element container at 0: the element', [p1, 0], [p2, 0], 'epubcfi(/4,/4,/6[p2])'],
    ['element container at k: child k', [p1, 1], [p1, 2], 'epubcfi(/4/4,/2,/3:0)',
      [p1.childNodes[1], 0], [p1.lastChild, 0]],
    ['element container at its end', [p2, 4], undefined, 'epubcfi(/4/6[p2]/5)'],
  ];
  for (const [name, start, end, cfi, startBack = start, endBack = end ?? start] of cases) {
    const written = fromRange(rangeOf(doc, start, end));
    assert.equal(written, cfi, name);
    const range = toRange(doc, parse(written));
    assert.ok(samePoint([range.startContainer, range.startOffset], startBack), `${name}: start`);
    assert.ok(samePoint([range.endContainer, range.endOffset], endBack), `${name}: end`);
  }
});

test('text split into several nodes gives the same CFI as one node and comes back to the right node', () => {
  const joined = xhtml('<p>天地玄黃宇宙洪荒</p>');
  const split = xhtml('<p>天地</p>');
  const p = split.body.firstChild;
  p.append(split.createTextNode('玄黃'), split.createComment('c'), split.createCDATASection('宇宙洪荒'));
  const cfi = fromRange(rangeOf(joined, [joined.body.firstChild.firstChild, 5]));
  assert.equal(cfi, 'epubcfi(/4/2/1:5)');
  assert.equal(fromRange(rangeOf(split, [p.lastChild, 1])), cfi);
  const range = toRange(split, parse(cfi));
  assert.equal(range.startContainer, p.lastChild);
  assert.equal(range.startOffset, 1);
  const boundary = toRange(split, parse('epubcfi(/4/2/1:4)'));
  assert.equal(boundary.startContainer, p.childNodes[1], 'an offset at a node boundary stays in the earlier node');
  assert.equal(boundary.startOffset, 2);
});

test('ids with reserved characters are escaped and read back; an ID assertion outweighs a stale path', () => {
  const id = 'a[b]c,d;e=f(g)h^i';
  const doc = xhtml(`<p>x</p><div><p id="${id}">y</p></div>`);
  const target = doc.getElementById(id);
  const [cfi] = fromElements([target]);
  assert.equal(cfi, 'epubcfi(/4/4/2[a^[b^]c^,d^;e^=f^(g^)h^^i])');
  assert.equal(parse(cfi)[0][2].id, id);
  assert.equal(toElement(doc, parse('epubcfi(/4/2/8/6[a^[b^]c^,d^;e^=f^(g^)h^^i])')[0]), target);
  assert.equal(toRange(doc, parse('epubcfi(/4/9/9/9[a^[b^]c^,d^;e^=f^(g^)h^^i])')).startContainer, target);
});

test('virtual positions and the runs assumed at either end', () => {
  const doc = xhtml('<p><b>x</b><i>y</i></p>');
  const p = doc.body.firstChild;
  const cases = [
    ['/4/2/0', doc.body, 0],
    ['/4/2/6', doc.body, 1],
    ['/4/2/1', p, 0],
    ['/4/2/5', p, 2],
    ['/4/2/0/4/4', doc.body, 0],
  ];
  for (const [path, container, offset] of cases) {
    const range = toRange(doc, parse(path));
    assert.ok(range.startContainer === container && range.startOffset === offset, path);
  }
  assert.equal(fromRange(rangeOf(doc, [p, 2])), 'epubcfi(/4/2/5)', 'the end of an element ending in an element');
});

test('CFIs that do not fit the document fail', () => {
  const doc = xhtml('<p>ab<!-- c -->cd</p><p><b>x</b><i>y</i></p><p></p>');
  const cases = [
    ['epubcfi(/4/20)', /beyond/],
    ['epubcfi(/4/4/3)', /between two elements/],
    ['epubcfi(/4/2/1/2)', /below character data/],
    ['epubcfi(/4/6/1)', /without content/],
    ['epubcfi(/4/2/1)', /Missing offset/],
    ['epubcfi(/4/2/1:5)', /beyond the text/],
    ['epubcfi(/4/4/2/1:2)', /beyond the text/],
    ['epubcfi()', /Empty path/],
    ['epubcfi(/4/2,/1:1,/9)', /beyond/],
  ];
  for (const [cfi, message] of cases) assert.throws(() => toRange(doc, parse(cfi)), message, cfi);
  assert.equal(toElement(doc, parse('epubcfi(/4/20)')[0]), undefined);
});

test('the writer refuses positions it cannot address', () => {
  const doc = xhtml('<p>a<!--c-->b</p>');
  const comment = doc.body.firstChild.childNodes[1];
  assert.throws(() => fromRange(rangeOf(doc, [comment, 1])), /node of type 8/);
  const detached = doc.createElement('p');
  detached.append('x');
  assert.throws(() => fromRange(rangeOf(doc, [detached.firstChild, 0])), /outside/);
});

test('spine items of a package document', () => {
  const opf = new DOMParser().parseFromString(`<package xmlns="http://www.idpf.org/2007/opf">
    <metadata/><manifest/><spine><itemref idref="a"/><!-- x --><itemref idref="b" id="r.1"/>text<itemref idref="c"/></spine>
  </package>`, 'application/xml');
  const itemrefs = [...opf.getElementsByTagName('itemref')];
  const cfis = fromElements(itemrefs);
  assert.deepEqual(cfis, ['epubcfi(/6/2)', 'epubcfi(/6/4[r.1])', 'epubcfi(/6/6)']);
  cfis.forEach((cfi, i) => assert.equal(toElement(opf, parse(cfi)[0]), itemrefs[i], cfi));
});
