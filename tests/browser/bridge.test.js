import { test, assert } from './lib/harness.js';

// Runs the shell's page script in a fresh frame. With `channel`, the frame plays the
// bridge's own script world, where the message channel to the shell exists; without
// it, the page's world.
async function frameWithBridge(channel) {
  const frame = document.createElement('iframe');
  frame.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px';
  document.body.append(frame);
  const win = frame.contentWindow;
  if (channel) Object.defineProperty(win, 'webkit', { value: { messageHandlers: { pellori: channel } }, configurable: true });
  const script = win.document.createElement('script');
  const loaded = new Promise((resolve, reject) => {
    script.onload = resolve;
    script.onerror = () => reject(new Error('the bridge script did not load'));
  });
  script.src = '/tests/shell/bridge.js';
  win.document.head.append(script);
  await loaded;
  const region = win.document.createElement('div');
  region.setAttribute('data-pellori-drag', '');
  region.style.cssText = 'width:200px;height:28px';
  const button = win.document.createElement('button');
  region.append(button);
  win.document.body.append(region);
  return { frame, win, region, button };
}

function recorder() {
  const posted = [];
  return { posted, channel: { postMessage: async (message) => { posted.push(message.op); return 'ok'; } } };
}

// One gesture: a press at (0, 0) on `target`, moves by the given offsets, a release.
function gesture(win, target, moves, { detail = 1 } = {}) {
  const fire = (type, x, y, buttons) => target.dispatchEvent(new win.MouseEvent(type, {
    bubbles: true, button: 0, buttons, detail, screenX: 100 + x, screenY: 100 + y,
  }));
  fire('mousedown', 0, 0, 1);
  for (const [x, y] of moves) fire('mousemove', x, y, 1);
  const last = moves.at(-1) ?? [0, 0];
  fire('mouseup', last[0], last[1], 0);
}

test('the drag region moves the window only after the pointer has gone a few pixels', async () => {
  const { posted, channel } = recorder();
  const { frame, win, region, button } = await frameWithBridge(channel);
  try {
    const cases = [
      ['a shaky click', [[1, 0], [2, 1], [1, 2]], { detail: 1 }, []],
      ['a drag', [[1, 1], [3, 3], [10, 4]], { detail: 1 }, ['startDrag']],
      ['a shaky double click', [[2, 1]], { detail: 2 }, ['toggleZoom']],
      ['a double click that drags', [[8, 0]], { detail: 2 }, []],
      ['a drag on a control inside the region', [[10, 4]], { detail: 1 }, []],
    ];
    for (const [name, moves, options, expected] of cases) {
      posted.length = 0;
      gesture(win, name.includes('control') ? button : region, moves, options);
      assert.deepEqual(posted, expected, name);
    }
  } finally {
    frame.remove();
  }
});

test('the page world reaches the shell only through requests to the bridge world', async () => {
  const { frame, win } = await frameWithBridge(null);
  const requests = [];
  // The bridge world's side, played here: answer each request by its id.
  win.addEventListener('pellori-shell-request', (event) => {
    const request = JSON.parse(event.detail);
    requests.push(request);
    const reply = request.op === 'version' ? { id: request.id, ok: true, value: '9.9.9' } : { id: request.id, ok: false, value: 'refused' };
    win.dispatchEvent(new win.CustomEvent('pellori-shell-reply', { detail: JSON.stringify(reply) }));
  });
  try {
    assert.equal(typeof win.pelloriShell, 'object');
    assert.equal(await win.pelloriShell.version(), '9.9.9');
    const refused = await win.pelloriShell.openUrl('file:///etc/passwd').then(() => 'opened', (error) => error.message);
    assert.equal(refused, 'refused');
    assert.deepEqual(requests.map(({ op, url }) => [op, url ?? null]), [['version', null], ['openUrl', 'file:///etc/passwd']]);
    assert.ok(Object.isFrozen(win.pelloriShell), 'the page can replace the bridge operations');
  } finally {
    frame.remove();
  }
});
