import { test, assert } from './lib/harness.js';
import { scanPlainXML } from '/engine/plain-xml.js';
import { plainSectionParts, safeSectionText, sectionPolicy } from '/engine/safe-section.js';
import { randomBytes } from '/tests/fixtures/random.js';

const NS = 'xmlns="http://www.w3.org/1999/xhtml"';
const encode = text => typeof text === 'string' ? new TextEncoder().encode(text) : text;
const parse = bytes => new DOMParser().parseFromString(new TextDecoder().decode(bytes), 'application/xhtml+xml');
const textOf = async parts => new TextDecoder().decode(await new Blob(parts).arrayBuffer());
// Parts are cut only between ASCII bytes, so each decodes alone.
const joined = parts => parts.map(part => (typeof part === 'string' ? part : new TextDecoder().decode(part))).join('');
// The document plain section text makes of a source, and the one the parser and the sanitiser make.
const fromBytes = parts => parse(encode(joined(parts)));
const fromParser = source => parse(encode(safeSectionText(parse(encode(source)), undefined, 'application/xhtml+xml')));
const parsesCleanly = doc => doc.getElementsByTagName('parsererror').length === 0;

// The elements as a scan reports them and as a parser builds them. A parser
// puts namespace declarations first, so attributes are compared by name.
const byName = attributes => attributes.sort(([a], [b]) => (a < b ? -1 : 1));
function scanned(bytes) {
  const elements = [];
  const proof = scanPlainXML(bytes, ({ name, namespace, attributes }) => {
    elements.push([name, namespace, byName(attributes.map(({ name, value }) => [name, value]))]);
  });
  return proof && elements;
}
const parsed = doc => [...doc.getElementsByTagName('*')]
  .map(e => [e.tagName, e.namespaceURI, byName(e.getAttributeNames().map(name => [name, e.getAttribute(name)]))]);

// Whatever a scan accepts, the parser reads without error into the same elements and attributes.
function assertAgreesWithParser(bytes, label) {
  const elements = scanned(bytes);
  if (!elements) return false;
  const doc = parse(bytes);
  assert.ok(parsesCleanly(doc), `accepted but not well-formed: ${label}\n${doc.getElementsByTagName('parsererror')[0]?.textContent}`);
  assert.deepEqual(elements, parsed(doc), label);
  return true;
}

const BASE = `<?xml version="1.0" encoding="utf-8"?><!DOCTYPE html><html ${NS} xmlns:epub="http://www.idpf.org/2007/ops"><head><title>雨巷</title></head>`
  + `<body><section epub:type="chapter" xml:lang="zh"><p class="a" id='b' title="x&#10;y&amp;z">雨&amp;巷&#x4E00;&#20013;<br/>書店</p><!-- a - b --></section></body></html>\n`;

test('a scan proves plain documents well-formed and turns down everything else', () => {
  const cases = [
    [BASE, true],
    [`<html ${NS}><head/><body title="a\tb\nc\r\nd\re&#13;&#10;"/></html>`, true],
    [`<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd"><html ${NS}><p xmlns="">x</p></html>`, true],
    // Well-formed, but more than a scan vouches for.
    [`<html ${NS}><p><![CDATA[x]]></p></html>`, false],
    [`<?xml-stylesheet href="a.xsl"?><html ${NS}/>`, false],
    [`<html ${NS}><p>&nbsp;</p></html>`, false],
    [`<!DOCTYPE html [<!ENTITY a "b">]><html ${NS}/>`, false],
    [`<html ${NS}><書>x</書></html>`, false],
    [`<html ${NS}>${'<div>'.repeat(200)}${'</div>'.repeat(200)}</html>`, false],
    [`<?xml version="1.0" encoding="gbk"?><html ${NS}/>`, false],
    // Not well-formed.
    [`<html ${NS}><p></b></html>`, false],
    [`<html ${NS}><p a="1"b="2"/></html>`, false],
    [`<html ${NS}><p a="1" a="2"/></html>`, false],
    [`<html ${NS}><p a=1/></html>`, false],
    [`<html ${NS}><p a="<"/></html>`, false],
    [`<html ${NS}><x:p/></html>`, false],
    [`<html ${NS} xmlns:a="urn:u" xmlns:b="urn:u"><p a:x="1" b:x="2"/></html>`, false],
    [`<html xmlns="http://www.w3.org/1999/x>html"/>`, false],
    [`<html xmlns="http://www.w3.orx:/1999/xhtml"/>`, false],
    [`<html ${NS} xmlns:a=""/>`, false],
    [`<html ${NS}><!-- a -- b --></html>`, false],
    [`<html ${NS}><!-- a ---></html>`, false],
    [`<html ${NS}>a]]>b</html>`, false],
    [`<html ${NS}>&#0;&#xD800;</html>`, false],
    [`<html ${NS}>&amp</html>`, false],
    [`<html ${NS}>\u0001</html>`, false],
    [`<html ${NS}>\uFFFE</html>`, false],
    [Uint8Array.from([...encode(`<html ${NS}>`), 0xc0, 0x80, ...encode('</html>')]), false],
    [Uint8Array.from([...encode(`<html ${NS}>`), 0xe9, 0x9b, ...encode('</html>')]), false],
    // A surrogate and an overlong form, written as UTF-8 bytes.
    [Uint8Array.from([...encode(`<html ${NS}>`), 0xed, 0xa0, 0x80, ...encode('</html>')]), false],
    [Uint8Array.from([...encode(`<html ${NS}>`), 0xe0, 0x80, 0xbc, ...encode('</html>')]), false],
    [`<html ${NS}/>text`, false],
    [`<html ${NS}/><html ${NS}/>`, false],
    [` <?xml version="1.0"?><html ${NS}/>`, false],
    [`<?xml version="1.1"?><html ${NS}/>`, false],
    [`<html ${NS}><p>`, false],
    ['', false],
  ];
  for (const [text, accepted] of cases) {
    const bytes = encode(text);
    assert.equal(assertAgreesWithParser(bytes, text), accepted, String(text));
  }
});

test('a scan never accepts a damaged document the parser refuses, nor reads its elements differently; nor disarms differently', () => {
  const snippets = ['<', '>', '&', '"', "'", '/', '=', ' ', '--', ']]>', '&amp;', '&#1;', '<b>', '</b>', '<b/>', 'x:', ':',
    ' onclick="x"', ' href="javascript:x"', ' http-equiv="refresh"', ' charset="x"', '<set attributeName="onload"/>', 'xmlns:q="urn:q" ', 'xmlns="urn:a>b" ', 'xmlns:z="http://a:/b" ', 'xml:id="1" ', 'a="1" ', '<!--', '-->', '<?', '書', '\u0001', '\t', '&#x10FFFF;', '&lt', '<![CDATA['];
  const base = encode(BASE);
  const random = randomBytes(4 * 2000, 7);
  let accepted = 0;
  for (let i = 0; i < 2000; i++) {
    const at = (random[i * 4] << 8 | random[i * 4 + 1]) % base.length;
    const snippet = encode(snippets[random[i * 4 + 2] % snippets.length]);
    const cut = random[i * 4 + 3] % 3;
    const mutant = Uint8Array.from([...base.subarray(0, at), ...snippet, ...base.subarray(at + cut)]);
    const label = new TextDecoder().decode(mutant);
    if (!assertAgreesWithParser(mutant, label)) continue;
    accepted++;
    const parts = plainSectionParts(mutant);
    if (parts) assert.deepEqual(parsed(fromBytes(parts)), parsed(fromParser(label)), label);
  }
  // Some mutants stay plain, so the comparison is not empty.
  assert.ok(accepted > 20, String(accepted));
});

test('plain section text keeps its bytes and gets the policy first in its head', async () => {
  for (const [source, head] of [[BASE, '<head>'], [`<html ${NS}><head /><body><p class='x'>雨巷</p></body></html>`, '<head >']]) {
    const parts = plainSectionParts(encode(source));
    assert.ok(parts, source);
    const result = await textOf(parts);
    assert.match(result, /^<\?xml version="1.0" encoding="UTF-8"\?>\n/);
    const doc = parse(encode(result));
    assert.ok(parsesCleanly(doc), result);
    assert.equal(doc.head.firstElementChild.getAttribute('content'), sectionPolicy());
    // Apart from the declaration and the policy, the bytes are the book's own.
    const own = source.replace(/^<\?xml[^>]*\?>/, '');
    assert.equal(result.slice(result.indexOf('\n') + 1).replace(/<meta http-equiv="Content-Security-Policy"[^>]*\/>(<\/head>)?/, ''),
      head === '<head >' ? own.replace('<head />', '<head >') : own);
  }
});

test('plain section text is disarmed in its bytes as a parsed section is; scripts and heads not first are left to the parser', async () => {
  const disarmed = [
    `<html ${NS}><head/><body onload="run()"/></html>`,
    `<html ${NS} onclick="run()"><head ONfocus='x' id="h"/></html>`,
    `<html ${NS} xmlns:x="urn:x"><head/><body><p x:onClick="run()" title="t"/></body></html>`,
    `<html ${NS}><head/><body><a href=" &#106;ava&#x9;script:run()">x</a><a href="javascript&#58;run()">y</a></body></html>`,
    `<html ${NS}><head/><body><a href="data:text/html,x">x</a><a href="https://a/b">z</a></body></html>`,
    `<html ${NS}><head/><body><iframe srcdoc="x" src="a.html"/><object data="a.swf" type="t"/></body></html>`,
    `<html ${NS}><head><meta http-equiv=" Refresh " content="0;url=x"/></head></html>`,
    `<html ${NS}><head><meta http-equiv="Content-Type" content="text/html; charset=utf-8" /><meta name="g" content="c"/></head></html>`,
    `<html ${NS}><head><meta charset="gbk"/></head></html>`,
    `<html ${NS}><head/><body><svg xmlns="http://www.w3.org/2000/svg"><set attributeName="onclick" to="x"/><animate attributeName="x"/></svg></body></html>`,
  ];
  for (const source of disarmed) {
    const parts = plainSectionParts(encode(source));
    assert.ok(parts, source);
    const result = await textOf(parts);
    assert.equal(/run\(|srcdoc|data:text|Refresh|charset|a\.swf|a\.html/.test(result.replace(/<meta http-equiv="Content-Security-Policy"[^>]*\/>/, '')), false, result);
    assert.ok(parsesCleanly(fromBytes(parts)), result);
    assert.deepEqual(parsed(fromBytes(parts)), parsed(fromParser(source)), source);
  }
  const parsedOnly = [
    `<html ${NS}><head/><body><script>run()</script></body></html>`,
    `<html ${NS}><head/><body><svg:script xmlns:svg="http://www.w3.org/2000/svg"/></body></html>`,
    // The policy must go first into a real XHTML head.
    `<html ${NS}><body/></html>`,
    `<html ${NS}><head xmlns="urn:x"/></html>`,
    '<html><head/></html>',
    `<html ${NS}><p/><head/></html>`,
  ];
  for (const source of parsedOnly) assert.equal(plainSectionParts(encode(source)), undefined, source);
});
