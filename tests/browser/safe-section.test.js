import { test, assert } from './lib/harness.js';
import { makeSectionSafe, safeSectionText, sectionPolicy } from '/engine/safe-section.js';

const XHTML = 'application/xhtml+xml';
const NS = 'xmlns="http://www.w3.org/1999/xhtml"';
const BODY = "<body><p class='x'>雨巷<br></br>書店</p></body>";

const parse = text => new DOMParser().parseFromString(text, XHTML);

test('safe section text: the policy goes first in the real head, whatever surrounds it', () => {
  const cases = [
    // Plain enough to keep its own text: the quoting and the empty element
    // stay as written.
    [`<?xml version="1.0" encoding="windows-1252"?><!DOCTYPE html SYSTEM "a>b.dtd"><!-- <head/> --><?pi <head/>?><html ${NS} title="a>'b'/>"><!-- <head> -->\n<head id="h"><title>t</title></head>${BODY}</html>`, true],
    [`<html ${NS}><head/>${BODY}</html>`, true],
    [`<html ${NS}><head >${BODY.replace('<body>', '</head><body>')}</html>`, true],
    // Anything less plain is serialised.
    [`<!DOCTYPE html [<!ENTITY h "<head/>">]><html ${NS}><head>&h;</head>${BODY}</html>`, false],
    [`<html ${NS}>text<head/>${BODY}</html>`, false],
    [`<h:html xmlns:h="http://www.w3.org/1999/xhtml"><h:head/><h:body><h:p>雨巷書店</h:p></h:body></h:html>`, false],
    [`<html ${NS}>${BODY}</html>`, false],
  ];
  for (const [source, kept] of cases) {
    const text = safeSectionText(parse(source), source, XHTML);
    assert.match(text, /^<\?xml version="1.0" encoding="UTF-8"\?>\n/, source);
    const doc = parse(text);
    assert.equal(doc.getElementsByTagName('parsererror').length, 0, text);
    const meta = doc.documentElement.firstElementChild.firstElementChild;
    assert.equal(meta.localName, 'meta', text);
    assert.equal(meta.namespaceURI, 'http://www.w3.org/1999/xhtml', text);
    assert.equal(meta.getAttribute('http-equiv'), 'Content-Security-Policy', text);
    assert.equal(meta.getAttribute('content'), sectionPolicy(), text);
    assert.equal(doc.getElementsByTagNameNS('*', 'meta').length, 1, text);
    assert.equal(doc.documentElement.lastElementChild.textContent, '雨巷書店', text);
    assert.equal(text.includes("class='x'"), kept, text);
  }
});

test('safe section text: a document that needed disarming is written from its disarmed form', () => {
  const source = `<html ${NS}><head><meta http-equiv="refresh" content="0;url=x"/></head><body onload="run()"><script>run()</script><a href=" javascript:run()">x</a><iframe srcdoc="&lt;b&gt;"/></body></html>`;
  const text = safeSectionText(parse(source), source, XHTML);
  assert.equal(/onload|run\(\)|srcdoc|refresh/.test(text), false, text);
  assert.equal(parse(text).querySelector('head > meta').getAttribute('content'), sectionPolicy());
  // A text given as changed since parsing is never reused.
  const changed = parse(`<html ${NS}><head/>${BODY}</html>`);
  assert.equal(safeSectionText(changed, undefined, XHTML).includes("class='x'"), false);
});

test('an HTML section disarms attributes with capitals that came from an XML document', () => {
  const xml = parse(`<div ${NS}><p onClick="run()" title="x"><iframe srcDoc="&lt;b&gt;" src="javascript:run()"/></p></div>`);
  const doc = new DOMParser().parseFromString('<!DOCTYPE html><html><head></head><body></body></html>', 'text/html');
  doc.body.append(doc.importNode(xml.documentElement, true));
  makeSectionSafe(doc);
  assert.deepEqual(doc.querySelector('p').getAttributeNames(), ['title']);
  assert.deepEqual(doc.querySelector('iframe').getAttributeNames(), []);
});
