import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { buildSpreads, parseViewport, spreadScale } from '../../ui/engine/fixed-layout.js';

const pages = (...hints) => hints.map(pageSpread => (pageSpread ? { pageSpread } : {}));

describe('spreads', () => {
  const cases = [
    ['five unhinted pages, left to right', pages(0, 0, 0, 0, 0), {},
      [{ right: 0 }, { left: 1, right: 2 }, { left: 3, right: 4 }]],
    ['five unhinted pages, right to left', pages(0, 0, 0, 0, 0), { rtl: true },
      [{ left: 0 }, { right: 1, left: 2 }, { right: 3, left: 4 }]],
    ['no spreads wanted', pages(0, 'left', 'right'), { spread: 'none' },
      [{ center: 0 }, { center: 1 }, { center: 2 }]],
    ['hints pair pages and two centre pages stay apart', pages('right', 'left', 'right', 'center', 'center', 'left'), {},
      [{ right: 0 }, { left: 1, right: 2 }, { center: 3 }, { center: 4 }, { left: 5 }]],
    ['a left page after a left page starts a spread', pages('left', 'left', 'right'), {},
      [{ left: 0 }, { left: 1, right: 2 }]],
    ['right-to-left hints', pages('left', 'right', 'left', 'right'), { rtl: true },
      [{ left: 0 }, { right: 1, left: 2 }, { right: 3 }]],
    ['an unhinted page after a centre page', pages('center', 0, 0), {},
      [{ center: 0 }, { left: 1, right: 2 }]],
    ['a book without sections has no spread', [], {}, []],
  ];
  for (const [name, sections, options, expected] of cases) {
    test(name, () => assert.deepEqual(buildSpreads(sections, options), expected));
  }
});

test('viewport texts are read leniently', () => {
  assert.deepEqual(parseViewport('width=1200, height=1600'), { width: '1200', height: '1600' });
  assert.deepEqual(parseViewport(' Width = 1200 ;height= 1600px '), { width: '1200', height: '1600px' });
  assert.deepEqual(parseViewport('width=device-width,initial-scale=1'), { width: 'device-width', 'initial-scale': '1' });
  assert.deepEqual(parseViewport('nonsense'), {});
});

test('spreads are scaled to fit the element', () => {
  const page = { width: 1200, height: 1600 };
  const element = { width: 1000, height: 800 };
  const spread = { left: page, right: page, target: page, single: false };
  const cases = [
    ['a centre page fits the height', undefined, { ...spread, single: true }, 0.5],
    ['two pages fit the width', undefined, spread, 1000 / 2400],
    ['fit-width of a single page', 'fit-width', { ...spread, single: true }, 1000 / 1200],
    ['fit-width of two pages', 'fit-width', spread, 1000 / 2400],
    ['a taller right page decides the height', 'fit-page', { ...spread, right: { width: 100, height: 3200 } }, 0.25],
    ['a fixed factor', 1.5, spread, 1.5],
    ['pages of no size', undefined, { left: { width: 0, height: 0 }, right: { width: 0, height: 0 }, single: false }, 1],
    ['a zero factor', 0, spread, 1],
  ];
  for (const [name, zoom, pagesOf, expected] of cases) {
    assert.ok(Math.abs(spreadScale(element, zoom, pagesOf) - expected) < 1e-9, name);
  }
});
