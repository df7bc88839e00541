import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { collapse, fake, isCFI, joinIndir, parse } from '../../ui/engine/epubcfi.js';

describe('parse', () => {
  test('paths, indirections, ID assertions and offsets', () => {
    assert.deepEqual(parse('epubcfi(/6/4[chap01ref]!/4/2/1:12)'), [
      [{ index: 6 }, { index: 4, id: 'chap01ref' }],
      [{ index: 4 }, { index: 2 }, { index: 1, offset: 12 }],
    ]);
    assert.deepEqual(parse(' /6/2 '), [[{ index: 6 }, { index: 2 }]], 'without the wrapper');
  });

  test('a range splits into parent, start and end', () => {
    assert.deepEqual(parse('epubcfi(/6/4!/4/2,/1:0,/3:15)'), {
      parent: [[{ index: 6 }, { index: 4 }], [{ index: 4 }, { index: 2 }]],
      start: [[{ index: 1, offset: 0 }]],
      end: [[{ index: 3, offset: 15 }]],
    });
  });

  test('escapes, text assertions, side bias, temporal and spatial offsets', () => {
    assert.deepEqual(parse('epubcfi(/4/2[a^]^,b^^c;s=a]/1:3[yy^,y,zzz;s=b]~1.5@20:30.5)'), [[
      { index: 4 },
      { index: 2, id: 'a],b^c', side: 'a' },
      { index: 1, offset: 3, text: ['yy,y', 'zzz'], side: 'b', temporal: 1.5, spatial: [20, 30.5] },
    ]]);
  });

  test('is lenient: stray characters are skipped and nothing throws', () => {
    assert.deepEqual(parse('epubcfi(x/4 y/2q:5)'), [[{ index: 4 }, { index: 2, offset: 5 }]]);
    for (const text of ['', 'epubcfi()', '[', '^', '/', ',,,', 'epubcfi(/4[unclosed']) {
      assert.doesNotThrow(() => parse(text), text);
    }
  });
});

describe('collapse and joining', () => {
  test('a range collapses to its start or end in the form it was given', () => {
    const range = 'epubcfi(/6/4!/4/2,/1:0,/3:15)';
    assert.equal(collapse(range), 'epubcfi(/6/4!/4/2/1:0)');
    assert.equal(collapse(range, true), 'epubcfi(/6/4!/4/2/3:15)');
    assert.deepEqual(collapse(parse(range), true), [[{ index: 6 }, { index: 4 }], [{ index: 4 }, { index: 2 }, { index: 3, offset: 15 }]]);
    assert.equal(collapse('epubcfi(/6/2!/4)'), 'epubcfi(/6/2!/4)', 'a path is given back unchanged');
    assert.equal(collapse('epubcfi(/6/2!/4/2,/4!/2,/6)'), 'epubcfi(/6/2!/4/2/4!/2)', 'further parts of the start follow');
  });

  test('a section CFI joined with a range CFI reads back as a range', () => {
    const joined = joinIndir('epubcfi(/6/8)', 'epubcfi(/4/2,/1:0,/3:12)');
    assert.equal(joined, 'epubcfi(/6/8!/4/2,/1:0,/3:12)');
    assert.deepEqual(parse(joined).parent, [[{ index: 6 }, { index: 8 }], [{ index: 4 }, { index: 2 }]]);
    assert.equal(joinIndir('/6/2', 'epubcfi(/4)'), 'epubcfi(/6/2!/4)');
  });

  test('index CFIs stand for section numbers', () => {
    assert.equal(fake.fromIndex(0), 'epubcfi(/6/2)');
    assert.equal(fake.fromIndex(3), 'epubcfi(/6/8)');
    for (const index of [0, 1, 41]) assert.equal(fake.toIndex(parse(fake.fromIndex(index))[0]), index);
    assert.equal(isCFI.exec('epubcfi(/6/2)')[1], '/6/2');
    assert.equal(isCFI.test('chapter.xhtml#epubcfi(/6/2)'), false);
  });
});
