import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { resolveObjectURL } from 'node:buffer';
import { makeBook } from '../../ui/engine/view.js';
import { comparePaths, makeComicBook } from '../../ui/engine/comic-book.js';
import { makeZipLoader } from '../../ui/engine/zip.js';
import { writeZip } from '../fixtures/zip-writer.js';

const file = (bytes, name, type = '') => new File([bytes], name, { type });
const urlText = url => resolveObjectURL(url)?.text();
const pictureURL = html => /<img src="([^"]+)">/.exec(html)[1];

describe('comic-book archives', () => {
  test('the real archive opens in numeric page order, titled by its file name, the first page its cover', async () => {
    const name = 'imagemagick-6pages-numeric-names-shuffled.cbz';
    const bytes = await readFile(new URL(`../../../shared/books/cbz/${name}`, import.meta.url));
    const book = await makeBook(file(bytes, name));
    assert.deepEqual(book.sections.map(section => section.id), ['p1.png', 'p2.jpg', 'p3.png', 'p9.png', 'p10.jpg', 'p11.png']);
    assert.deepEqual(book.toc.map(item => [item.label, item.href]), book.sections.map(({ id }) => [id, id]));
    assert.equal(book.sections[0].size, 56213);
    assert.deepEqual(book.metadata, { title: name });
    assert.equal(book.rendition.layout, 'pre-paginated');
    const cover = await book.getCover();
    assert.equal(cover.type, 'image/png');
    assert.equal(cover.size, 56213);
    assert.deepEqual(book.resolveHref('p10.jpg'), { index: 4 });
    assert.equal(book.resolveHref('p4.png'), undefined);
    assert.deepEqual(book.splitTOCHref('p3.png'), ['p3.png', null]);
  });

  test('skips resource forks, hidden files, folders, empty and unknown entries; names match in any case', async () => {
    const png = Uint8Array.of(0x89, 0x50, 0x4e, 0x47);
    const archive = writeZip([
      { name: 'vol 2/', data: '' },
      { name: 'vol 2/Page 1.PNG', data: png },
      { name: '__MACOSX/vol 1/._Page 1.JPG', data: png },
      { name: 'vol 1/._Page 1.JPG', data: png },
      { name: 'vol 1/.thumbs/Page 1.jpg', data: png },
      { name: '.cover.png', data: png },
      { name: 'scans/__MACOSX/Page 1.png', data: png },
      { name: 'vol.png/Page 12', data: png },
      { name: 'vol 1/Page 12.', data: png },
      { name: 'vol 1/Page 10.JPG', data: png },
      { name: 'vol 1/Page 9.Jpeg', data: png },
      { name: 'vol 1/empty.png', data: '' },
      { name: 'vol 1/notes.txt', data: 'hello' },
      { name: 'vol 1/Page 11.svg', data: '<svg xmlns="http://www.w3.org/2000/svg"/>' },
      { name: 'vol 10/Page 1.webp', data: png },
      { name: 'vol 1/Page 9.Jpeg', data: png },
    ]);
    const book = await makeBook(file(archive, 'SERIES.CBZ'));
    assert.deepEqual(book.sections.map(section => section.id),
      ['vol 1/Page 9.Jpeg', 'vol 1/Page 10.JPG', 'vol 1/Page 11.svg', 'vol 2/Page 1.PNG', 'vol 10/Page 1.webp']);
    const svg = await urlText(pictureURL(await urlText(await book.sections[2].load())));
    assert.match(svg, /^<svg/);
    assert.equal(resolveObjectURL(pictureURL(await urlText(await book.sections[2].load()))).type, 'image/svg+xml');
    book.destroy();
  });

  test('the quick path comparison orders every pair as the collator does', () => {
    const collator = new Intl.Collator('en', { numeric: true });
    const names = ['page 9.jpg', 'page 10.jpg', 'page 010.jpg', 'Page 10.jpg', 'page 1.jpg', 'page 1a.jpg', 'page 1.5.jpg',
      'page 12.jpg', 'page 2.jpg', 'page .jpg', 'vol 2/p 1.png', 'vol 10/p 1.png', 'vol 1/p 99.png', 'vol 1/p 100.png',
      'page 1٣.jpg', 'page ١٢.jpg', 'page 3\u0301.jpg', 'page é1.jpg', 'page e1.jpg', 'page 00.jpg', 'page 0.jpg',
      '99999999999999999999999.png', '100000000000000000000000.png', 'page 7 (2).jpg', 'page 7 (10).jpg', '第2頁.png', '第10頁.png'];
    for (const a of names) {
      for (const b of names) assert.equal(Math.sign(comparePaths(a, b)), Math.sign(collator.compare(a, b)), `${a} / ${b}`);
    }
  });

  test('a page loads once until unloaded, then afresh, as an address or as text; destroy releases every address', async () => {
    const archive = writeZip([{ name: '1.gif', data: 'GIF89a' }, { name: '2.gif', data: 'GIF89a' }]);
    const reads = [];
    const loader = await makeZipLoader(file(archive, 'a.cbz'));
    const counting = { ...loader, loadBlob: (name, type) => { reads.push(name); return loader.loadBlob(name, type); } };
    const book = makeComicBook(counting, { name: 'a.cbz' });
    const [first, second] = book.sections;
    const page = await first.load();
    assert.equal(await first.load(), page);
    const html = await urlText(page);
    assert.match(html, /^<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'none'/);
    assert.equal(resolveObjectURL(page).type, 'text/html');
    const picture = pictureURL(html);
    assert.equal(await urlText(picture), 'GIF89a');
    assert.equal(await first.loadMarkup(), html, 'the same document, around the same picture');
    first.unload();
    assert.equal(resolveObjectURL(page), undefined);
    assert.equal(resolveObjectURL(picture), undefined);
    const markup = await first.loadMarkup();
    assert.notEqual(pictureURL(markup), picture);
    const again = await first.load();
    assert.notEqual(again, page);
    assert.equal(pictureURL(await urlText(again)), pictureURL(markup));
    const other = await second.load();
    assert.deepEqual(reads, ['1.gif', '1.gif', '2.gif']);
    book.destroy();
    for (const url of [again, other, pictureURL(markup)]) assert.equal(resolveObjectURL(url), undefined);
  });

  test('destroy releases every picture whose reading ends afterwards: the one read ahead, and a page being loaded', async () => {
    const loader = await makeZipLoader(file(writeZip([{ name: '1.gif', data: 'GIF89a' }]), 'a.cbz'));
    const { createObjectURL } = URL;
    const made = [];
    URL.createObjectURL = blob => {
      const url = createObjectURL(blob);
      made.push(url);
      return url;
    };
    try {
      for (const when of ['read ahead, ending before destroy', 'read ahead, ending after destroy', 'a page loading at destroy']) {
        made.length = 0;
        let endRead;
        const reading = new Promise(resolve => (endRead = resolve));
        const book = makeComicBook({ ...loader, loadBlob: (...args) => reading.then(() => loader.loadBlob(...args)) }, { name: 'a.cbz' });
        const pageLoad = when === 'a page loading at destroy' ? book.sections[0].load() : null;
        if (when === 'read ahead, ending before destroy') endRead();
        await new Promise(resolve => setImmediate(resolve));
        book.destroy();
        endRead();
        if (pageLoad) await assert.rejects(pageLoad, /closed/);
        await new Promise(resolve => setImmediate(resolve));
        assert.equal(made.length, 1, when);
        assert.equal(resolveObjectURL(made[0]), undefined, when);
      }
    } finally {
      URL.createObjectURL = createObjectURL;
    }
  });

  test('an archive without pictures fails, as does a RAR renamed to .cbz', async () => {
    const noPictures = writeZip([{ name: 'readme.txt', data: 'x' }, { name: '__MACOSX/._a.png', data: 'x' }]);
    await assert.rejects(makeBook(file(noPictures, 'a.cbz')), /^Error: No supported image files in archive$/);
    const rar = new TextEncoder().encode('Rar!\x1a\x07\x01\x00 plus some more bytes');
    await assert.rejects(makeBook(file(rar, 'a.cbz')), /File type not supported/);
  });
});
