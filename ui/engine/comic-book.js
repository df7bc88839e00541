// Comic-book archives (CBZ): a ZIP of page pictures, read as a fixed-layout
// book with one picture page per section.

import { sectionPolicy } from './safe-section.js';

const PICTURE_TYPES = new Map([
  ['jpg', 'image/jpeg'], ['jpeg', 'image/jpeg'], ['png', 'image/png'], ['gif', 'image/gif'],
  ['bmp', 'image/bmp'], ['webp', 'image/webp'], ['svg', 'image/svg+xml'], ['jxl', 'image/jxl'],
  ['avif', 'image/avif'],
]);

// A fixed locale keeps the page order, and so every saved position, the same
// on every machine whatever its language.
const pageOrder = new Intl.Collator('en', { numeric: true });

const pictureType = name => PICTURE_TYPES.get(/\.([^./]+)$/.exec(name)?.[1].toLowerCase());

// Resource forks and hidden files that archivers add beside the real pages.
const isHidden = name => name.split('/').some(part => part.startsWith('.') || part === '__MACOSX');

/** The page names of an archive's entries, in reading order, each name once. */
export function pageNames(entries) {
  const names = new Set(entries
    .filter(entry => !entry.directory && entry.uncompressedSize > 0)
    .map(entry => entry.filename)
    .filter(name => !isHidden(name) && pictureType(name)));
  return [...names].sort(pageOrder.compare);
}

const escapeAttribute = text => text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

const pageDocument = src => '<!DOCTYPE html><html><head><meta charset="utf-8">'
  + `<meta http-equiv="Content-Security-Policy" content="${escapeAttribute(sectionPolicy())}">`
  + `</head><body style="margin: 0"><img src="${escapeAttribute(src)}"></body></html>`;

/** A book object over a ZIP loader of page pictures; `file` gives the title. */
export function makeComicBook({ entries, loadBlob, getSize }, file) {
  const names = pageNames(entries);
  if (!names.length) throw new Error('No supported image files in archive');
  const loaded = new Map();

  const release = name => {
    for (const url of loaded.get(name) ?? []) URL.revokeObjectURL(url);
    loaded.delete(name);
  };

  const load = async name => {
    if (loaded.has(name)) return loaded.get(name)[1];
    const picture = await loadBlob(name, pictureType(name));
    // A concurrent load of the same page may have finished meanwhile.
    if (loaded.has(name)) return loaded.get(name)[1];
    const src = URL.createObjectURL(picture);
    const page = URL.createObjectURL(new Blob([pageDocument(src)], { type: 'text/html' }));
    loaded.set(name, [src, page]);
    return page;
  };

  return {
    metadata: { title: file.name },
    rendition: { layout: 'pre-paginated' },
    sections: names.map(name => ({
      id: name,
      size: getSize(name),
      load: () => load(name),
      unload: () => release(name),
    })),
    toc: names.map(name => ({ label: name, href: name })),
    getCover: () => loadBlob(names[0], pictureType(names[0])),
    resolveHref: href => {
      const index = names.indexOf(href);
      return index < 0 ? undefined : { index };
    },
    splitTOCHref: href => [href, null],
    getTOCFragment: doc => doc.documentElement,
    isExternal: () => false,
    destroy: () => [...loaded.keys()].forEach(release),
  };
}
