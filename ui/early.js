// Loaded by index.html on its own, ahead of the interface modules: reading a thousand book
// records takes a while, and it goes on while the rest of the page loads. A failure is
// the start-up drawing's to handle.

import { startupBooks } from './db.js';

startupBooks().catch(() => {});
