// The drain before a deploy, as clients and a load balancer see it: from the
// signal on nobody is admitted, every WebSocket is told 1001, and /healthz
// says "draining" on the connections still open.
import assert from 'node:assert/strict';
import bs58 from 'bs58';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import {
  Client, makeWallet, registerWithWallet, sleep, startHub, upgradeRequest, withTimeout,
} from '../ws/harness.mjs';
import { startNats } from '../cluster/nats.mjs';

// One kept-alive HTTP/1.1 connection; ask() sends a request and resolves
// with the next whole reply.
function keptAlive(port) {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', () => {});
  let buffered = '';
  let waiting = null;
  sock.on('data', (d) => {
    buffered += d.toString('latin1');
    const end = buffered.indexOf('\r\n\r\n');
    if (end < 0 || !waiting) return;
    const length = Number(/content-length: (\d+)/i.exec(buffered.slice(0, end))?.[1] ?? 0);
    if (buffered.length < end + 4 + length) return;
    const reply = buffered.slice(0, end + 4 + length);
    buffered = buffered.slice(end + 4 + length);
    const w = waiting;
    waiting = null;
    w(reply);
  });
  return {
    sock,
    ask: (text) => withTimeout(new Promise((resolve) => { waiting = resolve; sock.write(text); }), 5000, 'reply'),
  };
}

describe('the drain', () => {
  let nats;
  before(async () => { nats = await startNats(); });
  after(async () => { await nats?.stop(); });

  it('admits nobody, sends 1001 to every WebSocket, and answers /healthz 503 draining', async () => {
    const hub = await startHub([`--nats=${nats.url}`, '--node-id=hub-drain', '--stun=', '--drain-timeout=5s']);
    try {
      const owner = makeWallet();
      const registered = await Client.open(hub.url());
      await registerWithWallet(registered, owner, { id: 'in' });
      const idle = await Client.open(hub.url()); // connected, never registered
      // Upgraded, then deaf: it never answers the Close, so the drain runs
      // to its deadline and the load balancer has time to ask.
      const deaf = net.connect(hub.port, '127.0.0.1');
      let deafGot = Buffer.alloc(0);
      deaf.on('error', () => {});
      deaf.on('data', (d) => { deafGot = Buffer.concat([deafGot, d]); });
      deaf.write(upgradeRequest('/ws'));
      await sleep(200);
      const pending = await Client.open(hub.url()); // registered, not yet authenticated
      const late = makeWallet();
      pending.send({ type: 'register', id: 'late', wallet: late.address });
      const { nonce } = await pending.next('challenge');
      const lb = keptAlive(hub.port);
      const health = 'GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n';
      assert.match(await lb.ask(health), /^HTTP\/1\.1 200 /);

      const exited = new Promise((resolve) => hub.proc.once('exit', (code) => resolve(code)));
      hub.proc.kill('SIGTERM');
      await hub.waitForLine('draining');
      // The auth that completes after the signal is not let in.
      pending.send({ type: 'auth', signature: late.sign(bs58.decode(nonce)) });
      const reply = await lb.ask(health);
      assert.match(reply, /^HTTP\/1\.1 503 /);
      assert.match(reply, /\r\n\r\ndraining$/);
      for (const [name, c] of [['registered', registered], ['idle', idle], ['pending', pending]]) {
        const { code } = await c.waitClosed(5000);
        assert.equal(code, 1001, name);
      }
      // A Close frame with status 1001 (0x03e9) reached the deaf one too.
      assert.ok(deafGot.includes(Buffer.from([0x88, 0x02, 0x03, 0xe9])), 'no 1001 for the deaf client');
      const seen = pending.inbox.map((e) => e.msg.type);
      assert.ok(!seen.includes('registered'), `pending saw ${seen}`);
      assert.deepEqual(hub.linesWith('signaling: + late'), []);
      assert.equal(await withTimeout(exited, 8000, 'hub exit'), 0);
      lb.sock.destroy();
      deaf.destroy();
    } finally {
      await hub.stop();
    }
  });
});
