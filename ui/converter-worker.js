// OpenCC's converter from mainland Simplified to Taiwan Traditional Chinese with Taiwan
// phrases, on a thread of its own: building its dictionaries takes several tenths of a
// second, which the interface would otherwise stand still for. Once the converter is made
// the worker says so, with how long the making took; then it answers each request
// { id, texts } with { id, texts } converted one by one, or { id, error }. A library that
// cannot be loaded or cannot make the converter fails the worker as a whole.

importScripts('/opencc/cn2t.js');

const started = performance.now();
const converter = OpenCC.Converter({ from: 'cn', to: 'twp' });
postMessage({ ready: true, creation: performance.now() - started });

addEventListener('message', ({ data: { id, texts } }) => {
  try {
    postMessage({ id, texts: texts.map((text) => converter(text)) });
  } catch (error) {
    postMessage({ id, error: String(error) });
  }
});
