import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { makeBook, NotFoundError, UnsupportedTypeError } from '../../ui/engine/view.js';
import { MOBIError } from '../../ui/engine/mobi.js';
import { writeZip } from '../fixtures/zip-writer.js';

const zip = writeZip([{ name: 'mimetype', data: 'application/epub+zip' }]);
const pdf = new TextEncoder().encode('%PDF-1.7\n%âãÏÓ\n1 0 obj\n');
// A Palm database header: its type and creator sit at bytes 60 to 67.
const palm = kind => {
  const bytes = new Uint8Array(78);
  bytes.set(new TextEncoder().encode(kind), 60);
  return bytes;
};
const file = (bytes, name, type = '') => new File([bytes], name, { type });

describe('makeBook', () => {
  test('recognises formats by content first, then by media type and name', async () => {
    const cases = [
      ['empty, named as EPUB', file([], 'a.epub'), NotFoundError, /^File not found$/],
      ['empty, named as text', file([], 'a.txt'), NotFoundError, /^File not found$/],
      // The EPUB reader's own failures: this archive has no container file.
      ['ZIP named .epub', file(zip, 'a.epub'), Error, /^Failed to load container file$/],
      ['ZIP with any other name', file(zip, 'archive.zip'), Error, /^Failed to load container file$/],
      ['ZIP named .fb2', file(zip, 'a.fb2'), Error, /^Failed to load container file$/],
      // The comic-book reader's own failure: an EPUB holds no pictures.
      ['ZIP named .cbz', file(zip, 'a.cbz'), Error, /^No supported image files in archive$/],
      ['ZIP named .CBZ', file(zip, 'A.CBZ'), Error, /^No supported image files/],
      ['ZIP typed as a comic book', file(zip, 'a', 'application/vnd.comicbook+zip'), Error, /^No supported image files/],
      ['ZIP named .fbz, typed as a comic book', file(zip, 'a.fbz', 'application/vnd.comicbook+zip'), Error, /^No supported image files/],
      ['PDF named .epub', file(pdf, 'a.epub'), UnsupportedTypeError, /^PDF files are not supported$/],
      ['PDF named .fb2', file(pdf, 'a.fb2'), UnsupportedTypeError, /^PDF files/],
      // A Palm header without records reaches the MOBI reader, which finds no record 0.
      ['MOBI', file(palm('BOOKMOBI'), 'a.azw3'), MOBIError, /^Record index out of bounds$/],
      ['MOBI named .fb2', file(palm('BOOKMOBI'), 'a.fb2'), MOBIError, /^Record index out of bounds$/],
      ['Palm text document', file(palm('TEXtREAd'), 'a.pdb'), UnsupportedTypeError, /^File type not supported$/],
      ['text', file('hello', 'a.txt'), UnsupportedTypeError, /^File type not supported$/],
    ];
    for (const [label, input, kind, message] of cases) {
      const error = await makeBook(input).then(() => assert.fail(`${label}: opened`), e => e);
      assert.ok(error instanceof kind && error instanceof Error, `${label}: ${error}`);
      assert.equal(error.name, kind.name, label);
      assert.match(error.message, message, label);
    }
  });

  test('a damaged ZIP fails as a damaged archive, whatever its name', async () => {
    const damaged = Uint8Array.of(0x50, 0x4b, 0x03, 0x04, ...new Uint8Array(100));
    for (const name of ['a.epub', 'a.cbz']) {
      await assert.rejects(makeBook(file(damaged, name)), error =>
        !(error instanceof UnsupportedTypeError) && /no end of central directory record/.test(error.message));
    }
  });

  test('reads no more than the first 68 bytes of a file it does not open', async () => {
    const blob = new Blob([new Uint8Array(1 << 20)]);
    const slices = [];
    const counting = {
      size: blob.size,
      name: 'big.txt',
      type: '',
      slice(start, end) {
        slices.push([start, end]);
        return blob.slice(start, end);
      },
    };
    await assert.rejects(makeBook(counting), /File type not supported/);
    assert.deepEqual(slices, [[0, 68]]);
  });
});
