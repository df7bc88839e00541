// A renderer's `load` event, sent when a section's document is there and before it is laid
// out. Listeners may hand work that finishes later (a text pass done on another thread) to
// `waitUntil`; the renderer lays the section out once all of it has settled, and a part
// that fails is reported and leaves the document as it stands. The document may not be
// laid out while listeners work: they change its nodes, they do not measure them.
export async function announceLoad(target, doc, index) {
  const pending = [];
  target.dispatchEvent(new CustomEvent('load', { detail: { doc, index, waitUntil: (work) => pending.push(work) } }));
  if (!pending.length) return;
  for (const result of await Promise.allSettled(pending)) {
    if (result.status === 'rejected') console.warn('A section load listener failed', result.reason);
  }
}
