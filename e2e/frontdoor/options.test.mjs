// Who may open /ws: --ws-per-ip and --allowed-origin, as clients see them.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import WebSocket from 'ws';
import { startHub, withTimeout } from '../ws/harness.mjs';

// Opens /ws with `headers`; resolves with the socket, or the refusal's status.
function open(hub, headers = {}) {
  return withTimeout(new Promise((resolve) => {
    const ws = new WebSocket(hub.url(), { perMessageDeflate: false, headers });
    ws.on('open', () => resolve({ ws }));
    ws.on('error', () => {});
    ws.on('unexpected-response', (_req, res) => resolve({ status: res.statusCode }));
  }), 5000, 'open /ws');
}

describe('who may open /ws', () => {
  let hub;
  before(async () => {
    hub = await startHub(['--no-wallet-auth', '--stun=', '--ws-per-ip=2',
      '--allowed-origin=https://dash.example', '--allowed-origin=http://127.0.0.1:3000']);
  });
  after(async () => { await hub?.stop(); });

  it('holds one address to --ws-per-ip, and gives a place back when a socket ends', async () => {
    const a = await open(hub);
    const b = await open(hub);
    assert.ok(a.ws && b.ws);
    const c = await open(hub);
    assert.equal(c.status, 429);
    await hub.waitForLine('hub: upgrade refused: 127.0.0.1 holds 2 WebSocket connections');
    a.ws.close();
    await withTimeout(new Promise((r) => a.ws.once('close', r)), 5000, 'close');
    let d;
    for (let i = 0; i < 50 && !d?.ws; i++) d = await open(hub); // the hub notices the close a moment later
    assert.ok(d.ws, `after a close: ${d.status}`);
    b.ws.terminate();
    d.ws.terminate();
  });

  it('lets in only the allowed origins, and clients that send none', async () => {
    const cases = [
      { headers: { Origin: 'https://evil.example' }, status: 403 },
      { headers: { Origin: 'https://DASH.example' }, status: 101 },
      { headers: { Origin: 'http://127.0.0.1:3000' }, status: 101 },
      { headers: { Origin: 'null' }, status: 403 },
      { headers: {}, status: 101 },
    ];
    for (const c of cases) {
      const r = await open(hub, c.headers);
      assert.equal(r.ws ? 101 : r.status, c.status, JSON.stringify(c.headers));
      r.ws?.terminate();
      await new Promise((res) => setTimeout(res, 100));
    }
    await hub.waitForLine('hub: upgrade refused: origin "https://evil.example" not allowed');
  });
});
