// The page side of the shell bridge. The shell runs this script twice in each document
// of the application origin (top frame only), before the page's own scripts:
//
// - in a script world of its own, the only place where the message channel to the shell
//   exists, so no frame and no page of another origin can ever post to it. There it
//   turns presses on elements carrying data-pellori-drag into window moves and zooms,
//   and passes the page's requests on to the shell;
// - in the page's world, where it defines window.pelloriShell with version() and
//   openUrl(url), both giving promises, as requests to the bridge world.
//
// The two worlds share the document but no objects: requests and replies travel as DOM
// events carrying JSON text. The build puts the channel name in.
(() => {
  const REQUEST = 'pellori-shell-request';
  const REPLY = 'pellori-shell-reply';
  const channel = window.webkit?.messageHandlers?.['@PELLORI_BRIDGE_CHANNEL@'];

  if (!channel) {
    const pending = new Map();
    let lastId = 0;
    addEventListener(REPLY, (event) => {
      const { id, ok, value } = JSON.parse(event.detail);
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(new Error(value));
    });
    const request = (op, url) => new Promise((resolve, reject) => {
      const id = ++lastId;
      pending.set(id, { resolve, reject });
      dispatchEvent(new CustomEvent(REQUEST, { detail: JSON.stringify({ id, op, url }) }));
    });
    Object.defineProperty(window, 'pelloriShell', {
      value: Object.freeze({
        version: () => request('version'),
        openUrl: (url) => request('openUrl', String(url)),
      }),
    });
    return;
  }

  const post = (message) => channel.postMessage(message);
  addEventListener(REQUEST, async (event) => {
    const { id, op, url } = JSON.parse(event.detail);
    if (op !== 'version' && op !== 'openUrl') return;
    let reply;
    try {
      reply = { id, ok: true, value: await post(op === 'openUrl' ? { op, url: String(url) } : { op }) };
    } catch (error) {
      reply = { id, ok: false, value: String(error?.message ?? error) };
    }
    dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(reply) }));
  });

  // A press that wanders less than this many pixels is still a click: a slightly shaky
  // double click zooms instead of moving the window.
  const DRAG_THRESHOLD = 4;
  // The press on a drag region (on the region itself, not on a control inside it) that
  // may become a move, or a zoom on release when it is the second press of a double click
  // (only the second: a triple click must not zoom and at once zoom back).
  let press = null;
  addEventListener('mousedown', (event) => {
    press = null;
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-pellori-drag')) return;
    press = { x: event.screenX, y: event.screenY, double: event.detail === 2, moved: false };
  }, true);
  addEventListener('mousemove', (event) => {
    if (!press || press.moved) return;
    if (!(event.buttons & 1)) {
      press = null;
      return;
    }
    if (Math.hypot(event.screenX - press.x, event.screenY - press.y) < DRAG_THRESHOLD) return;
    press.moved = true;
    if (!press.double) post({ op: 'startDrag' });
  }, true);
  addEventListener('mouseup', (event) => {
    if (press && event.button === 0 && press.double && !press.moved) post({ op: 'toggleZoom' });
    press = null;
  }, true);
})();
