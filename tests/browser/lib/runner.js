import { runModules } from './harness.js';

// The driver reads window.__testResults; `done` turns true when every module has run.
const state = { done: false, results: [] };
window.__testResults = state;

const only = new URLSearchParams(location.search).get('only');
const manifest = await (await fetch('/tests/browser/manifest.json')).json();
const modules = only ? manifest.filter((m) => m.includes(only)) : manifest;
const log = document.getElementById('log');
await runModules(modules, (result) => {
  state.results.push(result);
  log.textContent += `${result.ok ? 'ok  ' : 'FAIL'} ${result.module} › ${result.name}\n`;
});
state.done = true;
