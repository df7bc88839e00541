// What every benchmark that measures inside the web view shares: its command line and
// the program running on an X display of its own.

import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { launchApp, startDisplay } from '../../tests/lib/app.mjs';

// --binary (a test build, which also serves the test fixtures under /tests/) plus the
// benchmark's own options. Without `binaryOptional` a missing --binary is an error.
export function benchOptions(own = {}, { binaryOptional = false } = {}) {
  const { values } = parseArgs({ options: { binary: { type: 'string' }, ...own } });
  if (!values.binary && !binaryOptional) throw new Error('--binary is required (the test build: build-test/shell/pellori)');
  return values;
}

// Starts the program on a display of its own, runs `measure(app, display)` and closes
// both, also when the measuring fails.
export async function withApp(binary, measure) {
  const display = await startDisplay();
  try {
    const app = await launchApp({ binary: resolve(binary), display: display.display });
    try {
      return await measure(app, display.display);
    } finally {
      await app.close();
    }
  } finally {
    display.stop();
  }
}

export const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
