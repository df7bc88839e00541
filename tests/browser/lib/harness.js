// In-engine test harness: test modules register cases with `test`; the runner page
// imports every module listed in the manifest and runs the cases one after another.

const cases = [];
let currentModule = '';

export function test(name, fn) {
  cases.push({ module: currentModule, name, fn });
}

class AssertionError extends Error {
  name = 'AssertionError';
}

const show = (value) => {
  try {
    return typeof value === 'string' ? JSON.stringify(value) : JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
};

function fail(message, detail) {
  throw new AssertionError(message ? `${message}: ${detail}` : detail);
}

function sameStructure(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  if (ArrayBuffer.isView(a)) return a.length === b.length && a.every((x, i) => Object.is(x, b[i]));
  const keysA = Object.keys(a), keysB = Object.keys(b);
  return keysA.length === keysB.length && keysA.every((k) => Object.hasOwn(b, k) && sameStructure(a[k], b[k]));
}

function matches(error, expected) {
  if (!expected) return true;
  if (expected instanceof RegExp) return expected.test(String(error?.message ?? error));
  return error instanceof expected;
}

export const assert = {
  ok(value, message) {
    if (!value) fail(message, `expected a true value, got ${show(value)}`);
  },
  equal(actual, expected, message) {
    if (!Object.is(actual, expected)) fail(message, `expected ${show(expected)}, got ${show(actual)}`);
  },
  notEqual(actual, unexpected, message) {
    if (Object.is(actual, unexpected)) fail(message, `did not expect ${show(actual)}`);
  },
  deepEqual(actual, expected, message) {
    if (!sameStructure(actual, expected)) fail(message, `expected ${show(expected)}, got ${show(actual)}`);
  },
  match(text, pattern, message) {
    if (!pattern.test(String(text))) fail(message, `${show(text)} does not match ${pattern}`);
  },
  throws(fn, expected, message) {
    try {
      fn();
    } catch (error) {
      if (!matches(error, expected)) fail(message, `unexpected error ${error}`);
      return error;
    }
    fail(message, 'expected an error, none was thrown');
  },
  async rejects(promiseOrFn, expected, message) {
    try {
      await (typeof promiseOrFn === 'function' ? promiseOrFn() : promiseOrFn);
    } catch (error) {
      if (!matches(error, expected)) fail(message, `unexpected error ${error}`);
      return error;
    }
    fail(message, 'expected a rejection, the promise resolved');
  },
};

const CASE_TIMEOUT_MS = 20000;

function withTimeout(promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${CASE_TIMEOUT_MS} ms`)), CASE_TIMEOUT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Imports and runs every module; results are the list of { module, name, ok, error }.
export async function runModules(modules, onResult) {
  const results = [];
  const record = (result) => {
    results.push(result);
    onResult?.(result);
  };
  for (const module of modules) {
    currentModule = module;
    const first = cases.length;
    try {
      await import(module);
    } catch (error) {
      record({ module, name: '(loading the module)', ok: false, error: String(error?.stack ?? error) });
      continue;
    }
    for (const { name, fn } of cases.slice(first)) {
      try {
        await withTimeout(Promise.resolve().then(fn));
        record({ module, name, ok: true });
      } catch (error) {
        record({ module, name, ok: false, error: `${error}\n${error?.stack ?? ''}` });
      }
    }
  }
  return results;
}
