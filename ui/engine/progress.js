// Reading progress measured in bytes of section size, and the contents entry
// that covers a position. Sizes do not depend on the window or the type
// settings, so the same place in a book always has the same fraction.

const countedSize = section => (section.linear !== 'no' && section.size > 0 ? section.size : 0);

export class SectionProgress {
  constructor(sections, sizePerLoc, sizePerTimeUnit) {
    this.sizes = sections.map(countedSize);
    this.sizePerLoc = sizePerLoc;
    this.sizePerTimeUnit = sizePerTimeUnit;
    this.sizeTotal = this.sizes.reduce((a, b) => a + b, 0);
    this.sectionFractions = [0];
    let sum = 0;
    for (const size of this.sizes) {
      sum += size;
      this.sectionFractions.push(this.sizeTotal ? sum / this.sizeTotal : 0);
    }
  }

  // `fractionInSection` is where the visible page starts in the section,
  // `pageFraction` the share of the section the page covers.
  getProgress(index, fractionInSection, pageFraction = 0) {
    const { sizes, sizePerLoc, sizePerTimeUnit, sizeTotal } = this;
    const size = sizes[index] ?? 0;
    const before = sizes.slice(0, Math.max(0, index)).reduce((a, b) => a + b, 0);
    const start = before + fractionInSection * size;
    const end = start + (pageFraction || 0) * size;
    // A book whose counted sizes are all 0 has no byte measure; its position
    // is then told by the section index alone.
    const fraction = sizeTotal ? end / sizeTotal
      : sizes.length ? Math.min(1, (index + fractionInSection + (pageFraction || 0)) / sizes.length) : 0;
    return {
      fraction,
      section: { current: index, total: sizes.length },
      location: {
        current: Math.floor(start / sizePerLoc),
        next: Math.floor(end / sizePerLoc),
        total: Math.ceil(sizeTotal / sizePerLoc),
      },
      time: {
        section: (1 - fractionInSection) * size / sizePerTimeUnit,
        total: (sizeTotal - start) / sizePerTimeUnit,
      },
    };
  }

  // A fraction of the book → [section index, fraction inside the section].
  getSection(fraction) {
    const { sizes, sectionFractions, sizeTotal } = this;
    if (!(fraction > 0)) return [0, 0];
    if (fraction >= 1) return [Math.max(0, sizes.length - 1), 1];
    if (!sizeTotal) {
      const at = fraction * sizes.length;
      const index = Math.floor(at);
      return [index, at - index];
    }
    // Nudged so that a fraction on a boundary lands in the later section.
    const nudged = fraction + Number.EPSILON;
    let index = sectionFractions.findIndex(f => f > nudged) - 1;
    if (index < 0) return [0, 0];
    while (index < sizes.length - 1 && sizes[index] === 0) index++;
    if (!sizes[index]) return [index, 0];
    const inSection = (fraction - sectionFractions[index]) / (sizes[index] / sizeTotal);
    return [index, Math.min(1, Math.max(0, inSection))];
  }
}

function flatten(items, flat = []) {
  for (const item of items) {
    flat.push(item);
    if (item.subitems) flatten(item.subitems, flat);
  }
  return flat;
}

const isPending = value => typeof value?.then === 'function';

export class TOCProgress {
  async init({ toc, ids, splitHref, getFragment }) {
    const flat = flatten(toc ?? []);
    let splits = flat.map((item, i) => {
      item.id = i;
      return item.href ? splitHref(item.href) : null;
    });
    // Contents of thousands of entries are grouped in one plain loop; only
    // a book that splits its links asynchronously is waited for first.
    if (splits.some(isPending)) splits = await Promise.all(splits);
    this.#group(flat, splits, ids);
    this.getFragment = getFragment;
  }

  // Indexing rather than destructuring, and one pass per list: a comic book
  // has an entry for each of its thousands of pages, grouped as it opens.
  #group(flat, splits, ids) {
    // Without entries no section has one: nothing to lay out per section.
    if (!flat.length) {
      this.groups = [];
      this.inherited = [];
      return;
    }
    const groups = new Map();
    for (let i = 0; i < flat.length; i++) {
      const split = splits[i];
      const id = split?.[0];
      if (id == null) continue;
      const entry = { item: flat[i], key: split[1] };
      const group = groups.get(id);
      if (group) group.items.push(entry);
      else groups.set(id, { prev: flat[i - 1], items: [entry] });
    }
    this.groups = new Array(ids.length);
    this.inherited = new Array(ids.length);
    let last = null;
    for (let i = 0; i < ids.length; i++) {
      const own = groups.get(ids[i]);
      if (own) last = own;
      this.groups[i] = last;
      this.inherited[i] = !own;
    }
  }

  getProgress(index, range) {
    if (!this.groups) return undefined;
    const group = this.groups[index];
    if (!group) return null;
    const [first] = group.items;
    if (!range || (group.items.length === 1 && first.key == null)) return first.item;
    // A section no entry points into belongs to the last entry before it.
    if (this.inherited[index]) return group.items.at(-1).item;
    const doc = range.startContainer.ownerDocument ?? range.startContainer;
    const end = doc.createRange();
    end.setStart(range.endContainer, range.endOffset);
    // An entry without a fragment leads to the start of its section; one whose
    // element is missing is passed over.
    let current = null;
    for (const { item, key } of group.items) {
      let element;
      try {
        element = key == null ? doc.body ?? doc.documentElement : this.getFragment(doc, key);
      } catch {
        element = null;
      }
      if (!element) continue;
      const here = doc.createRange();
      here.selectNode(element);
      // An entry starting exactly at the end of the half-open range is on the next page.
      if (here.compareBoundaryPoints(Range.START_TO_START, end) >= 0) return current?.item ?? group.prev ?? null;
      current = { item };
    }
    return (current ?? group.items.at(-1)).item;
  }
}
