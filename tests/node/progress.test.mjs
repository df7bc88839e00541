import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SectionProgress } from '../../ui/engine/progress.js';

const sections = (...specs) => specs.map(([size, linear]) => ({ size, linear }));

describe('SectionProgress', () => {
  test('a non-linear or empty section counts nothing; boundaries land in the later section', () => {
    const progress = new SectionProgress(sections([1000], [0, 'no'], [3000]), 1500, 1600);
    assert.deepEqual(progress.sectionFractions, [0, 0.25, 0.25, 1]);
    assert.deepEqual(progress.getSection(0.25), [2, 0]);
    assert.deepEqual(progress.getSection(1), [2, 1]);
    assert.deepEqual(progress.getSection(0), [0, 0]);
    assert.deepEqual(progress.getSection(-3), [0, 0]);
    const [index, fraction] = progress.getSection(0.625);
    assert.equal(index, 2);
    assert.ok(Math.abs(fraction - 0.5) < 1e-9);
    // A non-linear section reports the figures of the next counted section's start.
    assert.equal(progress.getProgress(1, 0.5, 0.5).fraction, 0.25);
  });

  test('book-wide figures of a page', () => {
    const one = new SectionProgress(sections([10000]), 1500, 1600);
    assert.equal(one.getProgress(0, 0, 0.1).fraction, 0.1, 'first of 10 text pages');
    const book = new SectionProgress(sections([1000], [2000], [3000, 'no'], [1000]), 1500, 1600);
    const last = book.getProgress(3, 0.5, 0.5);
    assert.equal(last.fraction, 1, 'exactly 1 on the last page');
    assert.deepEqual(last.section, { current: 3, total: 4 });
    assert.deepEqual(last.location, { current: 2, next: 2, total: 3 });
    assert.deepEqual(last.time, { section: 500 / 1600, total: 500 / 1600 });
    const middle = book.getProgress(1, 0.25, 0.25);
    assert.equal(middle.fraction, 2000 / 4000);
    assert.deepEqual(middle.location, { current: 1, next: 1, total: 3 });
    assert.deepEqual(middle.time, { section: 1500 / 1600, total: 2500 / 1600 });
    assert.equal(new SectionProgress(sections([1000], [501]), 1500, 1600).getProgress(0, 0).location.total, 2, '1501 bytes');
  });

  test('a book whose sizes are all 0 still gives finite fractions', () => {
    const progress = new SectionProgress(sections([0], [0], [0, 'no'], [0]), 1500, 1600);
    const figures = [0, 1, 3].map(i => progress.getProgress(i, 0.5, 0.5).fraction);
    assert.ok(figures.every(Number.isFinite), String(figures));
    assert.deepEqual(figures, [0.25, 0.5, 1]);
    const [index, fraction] = progress.getSection(0.6);
    assert.equal(index, 2);
    assert.ok(Math.abs(fraction - 0.4) < 1e-9);
  });
});
