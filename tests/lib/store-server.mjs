// A stand-in for the bookstore: a node server on loopback at the origin the test build
// was made with. Each path gets an answer that a test can replace; every request is
// recorded with the headers that tell its cache behaviour.
//
// An answer: { status = 200, body (text, bytes or a value sent as JSON), type, headers,
//              hang (never answers), once (answers once, then 410), cors = server.cors }
// where cors is true (allow the origin and expose Content-Disposition), 'allow-only'
// (allow the origin, expose nothing) or false (no cross-origin headers at all).

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { makeZipLoader } from '../../ui/engine/zip.js';

const BOOKS = new URL('../../../shared/books/', import.meta.url);
export const realBook = (path) => readFileSync(new URL(path, BOOKS));

const YUXIANG = 'epub/pandoc-epub3-yuxiang-zh-Hant.epub';
const MENGZI = 'epub/pandoc-epub3-vertical-rtl-mengzi-zh-Hant.epub';

export async function coverOf(path, entry) {
  const loader = await makeZipLoader(new Blob([realBook(path)]));
  return Buffer.from(await (await loader.loadBlob(entry)).arrayBuffer());
}

// Content-Disposition with a UTF-8 name, as a store sends it.
export const utf8Name = (name) => `attachment; filename*=UTF-8''${encodeURIComponent(name)}`;

// Two books: one with a cover, series, subtitle and a relative sample address; one
// without a cover, with its own purchase page.
export function catalogue(origin) {
  return {
    books: [
      {
        id: 'yuxiang',
        title: '雨巷書店',
        subtitle: '一間只在下雨天開門的書店',
        series: '雨巷三部曲之一',
        author: '周以安',
        words: 123456,
        chapters: 12,
        blurb: '雨下起來的時候，巷子底的書店才會亮燈。店主只賣一種書：客人自己還沒寫完的那一本。',
        cover: 'covers/yuxiang.jpg',
        price: 180,
        sample: 'samples/yuxiang.epub',
      },
      {
        id: 'mengzi',
        title: '孟子選讀',
        author: '孟軻',
        words: 120000,
        chapters: 7,
        blurb: '直排的孟子，從梁惠王到盡心，挑最常被引用的章節，附白話註解。',
        price: '120',
        buy: `${origin}/pellori/store/mengzi/buy?from=app`,
        sample: '/pellori/store/samples/mengzi.epub',
      },
    ],
  };
}

export async function defaultAnswers(origin) {
  const epub = { type: 'application/epub+zip' };
  return {
    '/pellori/store/books.json': { body: catalogue(origin) },
    '/pellori/store/covers/yuxiang.jpg': { type: 'image/jpeg', body: await coverOf(YUXIANG, 'EPUB/media/cover-yuxiang-hant.jpg') },
    '/pellori/store/samples/yuxiang.epub': { ...epub, body: realBook(YUXIANG), headers: { 'Content-Disposition': utf8Name('雨巷書店-試讀版.epub') } },
    '/pellori/store/samples/mengzi.epub': { ...epub, body: realBook(MENGZI), headers: { 'Content-Disposition': 'attachment; filename="mengzi.epub"' } },
    '/pellori/dl/t-yuxiang': { ...epub, once: true, body: realBook(YUXIANG), headers: { 'Content-Disposition': utf8Name('雨巷書店.epub') } },
    '/pellori/dl/t-missing': { status: 404, body: 'not found' },
    '/pellori/dl/t-forbidden': { status: 403, body: 'forbidden' },
  };
}

export async function startStore(origin) {
  const { hostname, port } = new URL(origin);
  const hanging = new Set();
  const store = {
    origin,
    requests: [],
    answers: await defaultAnswers(origin),
    // Whether answers carry the cross-origin headers a real store must send.
    cors: true,
    set(path, answer) {
      store.answers[path] = answer;
    },
    // The requests made since the last call.
    take() {
      return store.requests.splice(0);
    },
    close() {
      for (const response of hanging) response.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };

  const server = createServer((request, response) => {
    const url = new URL(request.url, origin);
    store.requests.push({
      method: request.method,
      path: url.pathname + url.search,
      origin: request.headers.origin ?? null,
      cacheControl: request.headers['cache-control'] ?? null,
      pragma: request.headers.pragma ?? null,
    });
    const answer = store.answers[url.pathname] ?? { status: 404, body: 'no such page' };
    const headers = {};
    const cors = answer.cors ?? store.cors;
    if (cors) {
      headers['Access-Control-Allow-Origin'] = request.headers.origin ?? '*';
      headers.Vary = 'Origin';
    }
    if (cors === true) headers['Access-Control-Expose-Headers'] = 'Content-Disposition';
    if (request.method === 'OPTIONS') {
      response.writeHead(204, { ...headers, 'Access-Control-Allow-Headers': 'Cache-Control, Pragma' });
      response.end();
      return;
    }
    if (answer.hang) {
      hanging.add(response);
      return;
    }
    if (answer.once) {
      if (answer.used) {
        response.writeHead(410, headers);
        response.end('gone');
        return;
      }
      answer.used = true;
    }
    const { body = '' } = answer;
    const json = typeof body !== 'string' && !(body instanceof Uint8Array);
    const type = answer.type ?? (json ? 'application/json' : 'text/plain; charset=utf-8');
    response.writeHead(answer.status ?? 200, { ...headers, 'Content-Type': type, ...answer.headers });
    response.end(json ? JSON.stringify(body) : body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), hostname, resolve);
  });
  return store;
}
