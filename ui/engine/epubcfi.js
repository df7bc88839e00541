// EPUB Canonical Fragment Identifiers: the text form of every stored reading
// position, in every book format.
//
// A parsed CFI is either a path, a list of indirection parts (each a list of
// steps), or a range { parent, start, end } of three paths. A step is
// { index, id?, offset?, temporal?, spatial?, text?, side? }.
//
// Child indexing: among a node's children only elements and character data
// count. Elements take the even indexes 2, 4, 6…; each run of character data
// (runs separated only by comments or processing instructions are one run)
// takes the odd index before the next element, with an empty run assumed
// where there is no character data. 0 and the index after the last run are
// the virtual positions just before and just after the node itself.

export const isCFI = /^epubcfi\((.*)\)$/;

const ELEMENT = 1;
const TEXT = 3;
const CDATA = 4;

const isCharacterData = node => node.nodeType === TEXT || node.nodeType === CDATA;

// ---------------------------------------------------------------------------
// Reading CFI text

// Splits the text into tokens: ['/', n], [':', n], ['~', n], ['@', [n…]],
// ['[', { values, params }], ['!'], [','].
function tokenize(body) {
  const chars = Array.from(body);
  const tokens = [];
  let at = 0;
  const collect = allowed => {
    let text = '';
    while (at < chars.length && allowed.test(chars[at])) text += chars[at++];
    return text;
  };
  const integer = () => parseInt(collect(/[0-9]/), 10);
  const decimal = () => parseFloat(collect(/[0-9.]/));

  while (at < chars.length) {
    const char = chars[at++];
    if (char === '^') at++;
    else if (char === '/' || char === ':') tokens.push([char, integer()]);
    else if (char === '~') tokens.push([char, decimal()]);
    else if (char === '@') {
      const coordinates = [decimal()];
      while (chars[at] === ':') {
        at++;
        coordinates.push(decimal());
      }
      tokens.push([char, coordinates]);
    } else if (char === '!' || char === ',') tokens.push([char]);
    else if (char === '[') {
      const values = [''];
      const params = [];
      let inParams = false;
      while (at < chars.length && chars[at] !== ']') {
        let c = chars[at++];
        let literal = false;
        if (c === '^' && at < chars.length) {
          c = chars[at++];
          literal = true;
        }
        if (!literal && c === ',' && !inParams) values.push('');
        else if (!literal && c === ';') {
          inParams = true;
          params.push('');
        } else if (inParams) params[params.length - 1] += c;
        else values[values.length - 1] += c;
      }
      at++;
      tokens.push(['[', { values, params }]);
    }
  }
  return tokens;
}

function paramValue(params, name) {
  for (const param of params) {
    const eq = param.indexOf('=');
    if (eq > 0 && param.slice(0, eq).trim() === name) return param.slice(eq + 1);
  }
  return undefined;
}

function toSteps(tokens) {
  const steps = [];
  let step;
  let previous;
  for (const [kind, value] of tokens) {
    if (kind === '/') steps.push(step = { index: value });
    else if (step) {
      if (kind === ':') step.offset = value;
      else if (kind === '~') step.temporal = value;
      else if (kind === '@') step.spatial = [...(step.spatial ?? []), ...value];
      else if (kind === '[') {
        const side = paramValue(value.params, 's');
        if (side !== undefined) step.side = side;
        if (previous === '/' && value.values[0]) step.id = value.values[0];
        else step.text = [...(step.text ?? []), ...value.values];
      }
    }
    previous = kind;
  }
  return steps;
}

function toPath(tokens) {
  const parts = [[]];
  for (const token of tokens) {
    if (token[0] === '!') parts.push([]);
    else parts[parts.length - 1].push(token);
  }
  return parts.map(toSteps);
}

const unwrap = text => (text.match(isCFI)?.[1] ?? text).trim();

/** Reads CFI text, with or without its wrapper, into a path or a range. Never fails. */
export function parse(cfi) {
  const tokens = tokenize(unwrap(cfi));
  const commas = tokens.flatMap(([kind], i) => kind === ',' ? [i] : []);
  if (!commas.length) return toPath(tokens);
  const [first, second = tokens.length] = commas;
  return {
    parent: toPath(tokens.slice(0, first)),
    start: toPath(tokens.slice(first + 1, second)),
    end: toPath(tokens.slice(second + 1).filter(([kind]) => kind !== ',')),
  };
}

// ---------------------------------------------------------------------------
// Writing CFI text

const escapeCFI = text => String(text).replace(/[\^[\](),;=]/g, '^$&');

function writeStep({ index, id, offset, temporal, spatial, text, side }) {
  const sideParam = side != null ? `;s=${side}` : '';
  let written = `/${index}`;
  if (id) written += `[${escapeCFI(id)}${sideParam}]`;
  if (offset != null && index % 2 === 1) written += `:${offset}`;
  if (temporal) written += `~${temporal}`;
  if (spatial?.length) written += `@${spatial.join(':')}`;
  if (text?.length || (side != null && !id)) written += `[${(text ?? []).map(escapeCFI).join(',')}${id ? '' : sideParam}]`;
  return written;
}

const writePath = path => path.map(part => part.map(writeStep).join('')).join('!');

function write(parsed) {
  const body = parsed.parent
    ? [parsed.parent, parsed.start, parsed.end].map(writePath).join(',')
    : writePath(parsed);
  return `epubcfi(${body})`;
}

// ---------------------------------------------------------------------------
// Child indexing

// The indexed children of a node as a list whose positions are the CFI
// indexes: 'before', then runs (lists of character-data nodes, possibly
// empty) alternating with elements, then 'after'.
function indexChildren(node) {
  const indexed = ['before'];
  let run = [];
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === ELEMENT) {
      indexed.push(run, child);
      run = [];
    } else if (isCharacterData(child)) run.push(child);
  }
  indexed.push(run, 'after');
  return indexed;
}

// No element and no character data among the children.
const isEmpty = indexed => indexed.length === 3 && !indexed[1].length;

// The step that leads from a node's parent to the node, with a DOM offset
// inside the node turned into an offset inside its run.
function elementStep(element, index) {
  const id = element.getAttribute('id');
  return id ? { index, id } : { index };
}

function stepTo(node, offset) {
  const indexed = indexChildren(node.parentNode);
  if (node.nodeType === ELEMENT) {
    const index = indexed.indexOf(node);
    if (index < 0) throw new Error('Cannot write a CFI step to a node outside its parent');
    return elementStep(node, index);
  }
  if (isCharacterData(node)) {
    for (let index = 1; index < indexed.length - 1; index += 2) {
      const position = indexed[index].indexOf(node);
      if (position < 0) continue;
      const before = indexed[index].slice(0, position).reduce((sum, text) => sum + text.length, 0);
      return { index, offset: before + (offset ?? 0) };
    }
  }
  throw new Error(`Cannot write a CFI step to a node of type ${node.nodeType}`);
}

// Steps from the document's root element down to the node.
function stepsTo(node, offset) {
  const root = node.ownerDocument?.documentElement;
  const steps = [];
  for (let current = node; current !== root; current = current.parentNode) {
    if (!current?.parentNode || current.parentNode.nodeType !== ELEMENT) {
      throw new Error('Cannot write a CFI for a node outside the document\'s root element');
    }
    steps.unshift(stepTo(current, current === node ? offset : undefined));
  }
  return steps;
}

// The path of a DOM position (container and offset) as one indirection part.
// A position inside an element is written as a step to the child it comes
// before: to the element itself at offset 0 (it reads back as the start of
// its content), else to child `offset`; past every child, to the end of the
// last run, which may be the empty run assumed after a last element.
function pathOf(container, offset) {
  if (container.nodeType !== ELEMENT) return stepsTo(container, offset);
  const isRoot = container === container.ownerDocument?.documentElement;
  if (offset === 0 && !isRoot) return stepsTo(container, 0);
  const children = container.childNodes;
  for (let i = offset; i < children.length; i++) {
    if (children[i].nodeType === ELEMENT || isCharacterData(children[i])) return stepsTo(children[i], 0);
  }
  const indexed = indexChildren(container);
  if (isEmpty(indexed)) return stepsTo(container, 0);
  const lastRun = indexed[indexed.length - 2];
  if (lastRun.length) return stepsTo(lastRun[lastRun.length - 1], lastRun[lastRun.length - 1].length);
  return [...(isRoot ? [] : stepsTo(container)), { index: indexed.length - 2 }];
}

/** The CFI of a DOM range, relative to its document's root element. */
export function fromRange(range) {
  const start = pathOf(range.startContainer, range.startOffset);
  if (range.collapsed) return write([start]);
  const end = pathOf(range.endContainer, range.endOffset);
  let common = 0;
  while (common < start.length && common < end.length
    && start[common].index === end[common].index && !start[common].offset && !end[common].offset) common++;
  return write({
    parent: [start.slice(0, common)],
    start: [start.slice(common)],
    end: [end.slice(common)],
  });
}

/** The CFIs of elements that share one parent, in the order given. */
export function fromElements(elements) {
  if (!elements.length) return [];
  const parent = elements[0].parentNode;
  const parentPath = parent === parent.ownerDocument.documentElement ? '' : writePath([stepsTo(parent)]);
  const indexed = indexChildren(parent);
  // Elements come in document order, so each is looked for after the one before.
  let from = 0;
  return elements.map(element => {
    from = indexed.indexOf(element, from);
    if (from < 0) throw new Error('Cannot write CFIs for elements of different parents or out of order');
    return `epubcfi(${parentPath}${writeStep(elementStep(element, from))})`;
  });
}

// ---------------------------------------------------------------------------
// Resolving

/**
 * The start (or, with toEnd, the end) of a range CFI as a single path, given
 * back in the form it came: text or parsed. A path comes back unchanged.
 */
export function collapse(cfi, toEnd = false) {
  const isText = typeof cfi === 'string';
  const parsed = isText ? parse(cfi) : cfi;
  if (!parsed.parent) return cfi;
  const { parent } = parsed;
  const [first = [], ...rest] = toEnd ? parsed.end : parsed.start;
  const path = [...parent.slice(0, -1), [...(parent[parent.length - 1] ?? []), ...first], ...rest];
  return isText ? write(path) : path;
}

const indexOfChild = node => Array.prototype.indexOf.call(node.parentNode.childNodes, node);

const cfiError = (message, part) => new Error(`${message} in CFI ${writePath([part])}`);

// Follows one indirection part from the root element to a DOM position:
// { node, offset } when the part leads to a node, { container, offset } when
// it ends at a boundary between nodes.
function follow(doc, part) {
  if (!part.length) throw cfiError('Empty path', part);
  const last = part[part.length - 1];
  if (last.id) {
    const element = doc.getElementById(last.id);
    if (element) return { node: element, offset: 0 };
  }
  let node = doc.documentElement;
  for (const [i, step] of part.entries()) {
    const indexed = indexChildren(node);
    const { index } = step;
    if (isEmpty(indexed)) throw cfiError('Step into an element without content', part);
    if (!(index >= 0 && index < indexed.length)) throw cfiError(`Step ${index} beyond the children`, part);
    if (index === 0) return { container: node.parentNode, offset: indexOfChild(node) };
    if (index === indexed.length - 1) return { container: node.parentNode, offset: indexOfChild(node) + 1 };
    const child = indexed[index];
    if (Array.isArray(child) && !child.length) {
      // An empty run assumed at either end is the boundary at that end.
      if (index === 1) return { container: node, offset: 0 };
      if (index === indexed.length - 2) return { container: node, offset: node.childNodes.length };
      throw cfiError(`Step ${index} lands between two elements`, part);
    }
    if (Array.isArray(child)) {
      if (i < part.length - 1) throw cfiError('Step below character data', part);
      return positionInRun(child, step.offset, part);
    }
    node = child;
  }
  return { node, offset: last.offset ?? 0 };
}

function positionInRun(run, offset, part) {
  if (run.length === 1) {
    if ((offset ?? 0) > run[0].length) throw cfiError(`Offset ${offset} beyond the text`, part);
    return { node: run[0], offset: offset ?? 0 };
  }
  if (offset == null) throw cfiError('Missing offset in text of several nodes', part);
  let before = 0;
  for (const text of run) {
    if (before + text.length >= offset) return { node: text, offset: offset - before };
    before += text.length;
  }
  throw cfiError(`Offset ${offset} beyond the text`, part);
}

function setBoundary(range, setter, position) {
  range[setter](position.node ?? position.container, position.offset);
}

/**
 * A DOM range for a parsed CFI whose first indirection part is relative to
 * the document's root element. Fails when the CFI does not fit the document.
 */
export function toRange(doc, parsed) {
  if (typeof parsed === 'string') parsed = parse(parsed);
  const start = follow(doc, collapse(parsed)[0]);
  const end = parsed.parent ? follow(doc, collapse(parsed, true)[0]) : start;
  const range = doc.createRange();
  setBoundary(range, 'setStart', start);
  setBoundary(range, 'setEnd', end);
  return range;
}

/** The node that one indirection part leads to, or undefined. */
export function toElement(doc, part) {
  try {
    return follow(doc, part).node;
  } catch {
    return undefined;
  }
}

/** Joins CFIs into one whose body is their bodies joined by indirections. */
export function joinIndir(...cfis) {
  return `epubcfi(${cfis.map(unwrap).join('!')})`;
}

// Index CFIs stand for a section number where a book has no package
// document: section i is epubcfi(/6/N) with N = (i + 1) × 2, like a spine step.
export const fake = {
  fromIndex: index => `epubcfi(/6/${(index + 1) * 2})`,
  toIndex: part => part[part.length - 1]?.index / 2 - 1,
};
