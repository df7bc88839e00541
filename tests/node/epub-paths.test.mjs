import { test } from 'node:test';
import assert from 'node:assert/strict';
import { resolvePath } from '../../ui/engine/epub.js';

test('references resolve against the path of the document they occur in', () => {
  const cases = [
    ['c1.xhtml', 'OEBPS/content.opf', 'OEBPS/c1.xhtml'],
    ['Text/c1.xhtml', 'OEBPS/content.opf', 'OEBPS/Text/c1.xhtml'],
    ['c1.xhtml', 'content.opf', 'c1.xhtml'],
    ['../Images/a.png', 'OEBPS/Text/c1.xhtml', 'OEBPS/Images/a.png'],
    ['./a.css', 'OEBPS/Text/c1.xhtml', 'OEBPS/Text/a.css'],
    ['../../../a.css', 'OEBPS/c1.xhtml', 'a.css'],
    ['/OEBPS/a.css', 'OEBPS/Text/c1.xhtml', 'OEBPS/a.css'],
    ['c2.xhtml?x=1#part', 'OEBPS/c1.xhtml', 'OEBPS/c2.xhtml#part'],
    ['#note', 'OEBPS/c1.xhtml', 'OEBPS/c1.xhtml#note'],
    ['%E7%AB%A0%20%E4%B8%80.xhtml', 'OEBPS/content.opf', 'OEBPS/章 一.xhtml'],
    ['章一.xhtml', 'OEBPS/目錄/nav.xhtml', 'OEBPS/目錄/章一.xhtml'],
    ['a%2Fb%23c.xhtml', 'OEBPS/content.opf', 'OEBPS/a%2Fb%23c.xhtml'],
    ['100%.xhtml', 'OEBPS/content.opf', 'OEBPS/100%.xhtml'],
    ['x.xhtml', 'OEBPS/100% done/c.xhtml', 'OEBPS/100% done/x.xhtml'],
    ['https://example.com/a?b=c#d', 'OEBPS/c1.xhtml', 'https://example.com/a#d'],
    ['mailto:a@example.com', 'OEBPS/c1.xhtml', 'mailto:a@example.com'],
  ];
  for (const [href, relativeTo, expected] of cases) assert.equal(resolvePath(href, relativeTo), expected, `${href} in ${relativeTo}`);
});
