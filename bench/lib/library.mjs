// A large library of made-up but plausible records for the shelf, sidebar and palette
// benchmarks, and the page side that stores them all at once.

import { book } from '../../tests/lib/library.mjs';

// Same seed, same library: runs stay comparable.
function randomFrom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

const TITLE_CHARACTERS = '雨巷書店春秋夜話山海經城南舊事紅樓夢西遊記水滸傳三國演義人間詞話儒林外史浮生六記花月痕鏡花緣老殘遊'
  + '記官場現形世說新語聊齋志異閱微草堂筆記東京夢華錄長安十二時辰故都風物詩歌散文小說集燈下漫筆江湖行旅家國天下';
const SURNAMES = '王李張劉陳楊黃趙吳周徐孫馬朱胡郭何高林羅鄭梁謝宋唐許韓馮鄧曹彭曾蕭田董袁潘蔡蔣余杜葉程蘇魏呂丁任沈';
const GIVEN = '以安子文思遠明月清風雲山水靜宜嘉恩慧雅書婷志偉建國家豪俊傑美玲淑芬秀英';
const PUBLISHERS = ['遠流', '聯經', '時報文化', '麥田', '皇冠', '三民書局', '商務印書館', '中華書局', '印刻', '九歌'];
const STORES = ['博客來', '讀墨', 'Kobo', '誠品', 'Google Play'];
const TAGS = ['小說', '散文', '詩', '歷史', '武俠', '推理', '科幻', '奇幻', '傳記', '旅行', '飲食', '哲學', '心理',
  '經典', '試讀', '重讀', '借來的', '待整理', '得獎', '翻譯', '繪本', '漫畫', '藝術', '建築', '電影', '音樂'];
const CATEGORIES = ['000', '100', '200', '300', '400', '500', '600', '700', '800', '820', '850', '860', '870', '900'];
const STATUSES = ['want', 'want', 'reading', 'done'];

// `count` records; titles, authors, series, tags and sources repeat the way a real
// collection's do, so that groups, counts and searches have work to do.
export function generatedBooks(count, seed = 1) {
  const random = randomFrom(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const word = (pool, min, max) =>
    Array.from({ length: min + Math.floor(random() * (max - min + 1)) }, () => pick(pool)).join('');
  const authors = Array.from({ length: 400 }, () => pick(SURNAMES) + word(GIVEN, 1, 2));
  const series = Array.from({ length: 250 }, () => word(TITLE_CHARACTERS, 2, 4) + pick(['系列', '叢書', '全集', '']));
  const now = 1.75e12;
  return Array.from({ length: count }, (_, i) => {
    const status = pick(STATUSES);
    const inSeries = random() < 0.3;
    return book({
      title: word(TITLE_CHARACTERS, 2, 7),
      author: random() < 0.05 ? '' : pick(authors),
      translator: random() < 0.1 ? pick(authors) : '',
      publisher: pick(PUBLISHERS),
      series: inSeries ? pick(series) : '',
      seriesNo: inSeries ? (random() < 0.05 ? '上' : String(1 + Math.floor(random() * 20))) : '',
      tags: Array.from(new Set(Array.from({ length: Math.floor(random() * 4) }, () => pick(TAGS)))),
      source: random() < 0.7 ? '' : pick(STORES),
      category: random() < 0.6 ? pick(CATEGORIES) : '',
      status,
      progress: status === 'reading' ? Math.round(random() * 100) / 100 : status === 'done' ? 1 : 0,
      chapter: status === 'reading' ? `第${1 + Math.floor(random() * 30)}章` : '',
      addedAt: now - (count - i) * 3600000,
      lastReadAt: status === 'want' ? 0 : now - Math.floor(random() * 1e10),
    });
  });
}

// Replaces the library by `records` in the page, all writes at once. A record with a
// `coverIndex` gets its own Blob of that entry of `covers` ({ coverBytes (base64),
// coverType }, sent once). Does not redraw: the caller loads the books when it wants.
export function storeLibrary(app, records, covers = []) {
  return app.execute(async (list, pictures) => {
    const db = await import('/db.js');
    const { removeBook } = await import('/app.js');
    await Promise.all((await db.allBooks()).map((old) => removeBook(old.id)));
    const bytes = pictures.map(({ coverBytes }) => Uint8Array.from(atob(coverBytes), (c) => c.charCodeAt(0)));
    await Promise.all(list.map(({ coverIndex, ...record }) => db.putBook(coverIndex === undefined
      ? record
      : { ...record, cover: new Blob([bytes[coverIndex]], { type: pictures[coverIndex].coverType }) })));
  }, records, covers);
}
