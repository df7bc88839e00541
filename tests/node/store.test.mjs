import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  cleanCatalog, fileNameFrom, isDownloadLink, metaLine, purchaseURL, storeAddresses, storeURL, wanText,
} from '../../ui/store.js';

const shop = storeAddresses('https://store.example.com');

test('word counts in 萬: the nearest thousand, halves up, one decimal at most', () => {
  const cases = [[123456, '12.3'], [120000, '12'], [123500, '12.4'], [123499, '12.3'], [1500, '0.2'], [499, '0'],
    [99950, '10'], [1234567, '123.5'], [0, '0']];
  for (const [words, shown] of cases) assert.equal(wanText(words), shown, String(words));
});

test('the meta line leaves out what the catalogue does not give, and ignores what is not a count', () => {
  assert.equal(metaLine({ author: '周以安', words: 123456, chapters: 12 }), '周以安・約 12.3 萬字・12 章');
  assert.equal(metaLine({ author: '周以安', chapters: 3 }), '周以安・3 章');
  assert.equal(metaLine({ author: '周以安', words: '很多', chapters: -1 }), '周以安');
  assert.equal(metaLine({ author: { name: 'x' }, words: Infinity }), '');
});

test('download names: only a UTF-8 name counts, reduced to a safe base name ending in .epub', () => {
  const fallback = '小書店的書.epub';
  const cases = [
    [`attachment; filename*=UTF-8''${encodeURIComponent('雨巷書店.epub')}`, '雨巷書店.epub'],
    [`attachment; FILENAME*=utf-8''${encodeURIComponent('雨巷書店')}; size=3`, '雨巷書店.epub'],
    ['attachment; filename="plain.epub"', fallback],
    ["attachment; filename*=UTF-8''%E9%9B%A8%ZZ.epub", fallback],
    ["attachment; filename*=UTF-8''..%2F..%2Fx", 'x.epub'],
    ["attachment; filename*=UTF-8''a%5Cb.EPUB", 'b.EPUB.epub'],
    ["attachment; filename*=UTF-8''%2E%2E", fallback],
    ["attachment; filename*=UTF-8''", fallback],
    ["attachment; filename*=UTF-8''%0Aevil%00.epub", 'evil.epub'],
    [null, fallback],
  ];
  for (const [header, name] of cases) assert.equal(fileNameFrom(header, fallback), name, String(header));
  assert.equal(fileNameFrom(null, 'a/b（試讀）.epub'), 'b（試讀）.epub', 'the fallback is reduced too');
});

test('pasted download links: the shop origin, its two folders, plain path characters, no climbing', () => {
  const accepted = [
    'https://store.example.com/pellori/dl/abc123?book=yuxiang',
    'https://store.example.com/pellori/store/yuxiang/full-copy.epub#x',
    'https://store.example.com/pellori/dl/a_b-c.d/e?any thing%20goes',
  ];
  const refused = [
    'http://store.example.com/pellori/dl/abc',
    'https://store.example.com.evil.net/pellori/dl/abc',
    'https://store.example.com@evil.net/pellori/dl/abc',
    'https://evil.net/pellori/dl/abc?https://store.example.com/pellori/dl/abc',
    'https://store.example.com:8443/pellori/dl/abc',
    'https://STORE.example.com/pellori/dl/abc',
    'https://store.example.com/pellori/other/abc',
    'https://store.example.com/pellori/dl/',
    'https://store.example.com/pellori/dl/a b',
    'https://store.example.com/pellori/dl/a%2Fb',
    'https://store.example.com/pellori/dl/../../admin',
    'https://store.example.com/pellori/store/x/../../../admin',
    'https://storeXexample.com/pellori/dl/abc',
    ' https://store.example.com/pellori/dl/abc',
    '',
  ];
  for (const url of accepted) assert.equal(isDownloadLink(url, shop), true, url);
  for (const url of refused) assert.equal(isDownloadLink(url, shop), false, url);
  const local = storeAddresses('http://127.0.0.1:20001');
  assert.equal(isDownloadLink('http://127.0.0.1:20001/pellori/dl/t?book=1', local), true);
  assert.equal(isDownloadLink('http://127.0.0.1:20002/pellori/dl/t', local), false);
});

test('catalogue addresses resolve against the catalogue and stay on the shop', () => {
  const cases = [
    ['covers/a.jpg', 'https://store.example.com/pellori/store/covers/a.jpg'],
    ['/pellori/dl/x', 'https://store.example.com/pellori/dl/x'],
    ['https://store.example.com/a?b=1', 'https://store.example.com/a?b=1'],
    ['//store.example.com/x', 'https://store.example.com/x'],
    ['http://store.example.com/x', ''],
    ['https://evil.net/x.jpg', ''],
    ['//evil.net/x.jpg', ''],
    ['javascript:alert(1)', ''],
    ['data:image/png;base64,AAAA', ''],
    ['', ''],
    [42, ''],
  ];
  for (const [value, url] of cases) assert.equal(storeURL(value, shop), url, String(value));
  assert.equal(purchaseURL({ id: 'a/b c', buy: 'https://evil.net/' }, shop), 'https://store.example.com/pellori/store/a%2Fb%20c/');
  assert.equal(purchaseURL({ id: 'x', buy: 'x/pay' }, shop), 'https://store.example.com/pellori/store/x/pay');
});

test('a catalogue needs a list of books; unusable books are dropped, everything else kept', () => {
  for (const value of [null, 'x', [], { books: {} }, { books: 'a' }, { Books: [] }]) assert.equal(cleanCatalog(value), null);
  const good = { id: 'a', title: '甲', price: 1, extra: { kept: true } };
  const cleaned = cleanCatalog({
    version: 2,
    books: [null, 7, [], good, { id: '', title: 'x' }, { id: 'b' }, { id: 3, title: 'y' }, { id: '..', title: 'z' }],
  });
  assert.deepEqual(cleaned, { version: 2, books: [good] });
});
