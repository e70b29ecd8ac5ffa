// The connection's limits and endings as a client sees them: the message size
// limit, which peer Close frames the hub logs, and a client that stops
// reading, which must not slow anyone else down.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Client, sleep, startHub } from './harness.mjs';

const maxMessageSize = 1048576;

describe('connection limits', () => {
  let hub;
  const clients = [];
  const open = async () => {
    const c = await Client.open(hub.url(), { maxPayload: 4 * maxMessageSize });
    clients.push(c);
    return c;
  };
  const register = async (c, id) => {
    c.send({ type: 'register', id });
    return c.next('registered');
  };

  before(async () => { hub = await startHub(['--no-wallet-auth', '--stun=']); });
  after(async () => {
    for (const c of clients) c.ws.terminate();
    await hub?.stop();
  });

  // A list request padded with an ignored key to exactly `size` bytes.
  const padded = (size) => {
    const head = '{"type":"list","pad":"';
    const tail = '"}';
    return head + 'x'.repeat(size - head.length - tail.length) + tail;
  };

  it('accepts a message of exactly 1 MiB and closes with 1009 on one byte more', async () => {
    const c = await open();
    c.send(padded(maxMessageSize));
    assert.deepEqual(await c.next(), { type: 'devices', devices: [] });
    c.send(padded(maxMessageSize + 1));
    const { code } = await c.waitClosed();
    assert.equal(code, 1009);
  });

  it('handles a binary message like a text one', async () => {
    const c = await open();
    c.ws.send(Buffer.from('{"type":"list"}'), { binary: true });
    assert.equal((await c.next()).type, 'devices');
    c.ws.send(Buffer.from('{"type":'), { binary: true });
    assert.deepEqual(await c.next(), { type: 'error', message: 'invalid json' });
    c.close(1000);
    await c.waitClosed();
  });

  it('logs one read-error line for a peer Close 4000 and none for 1000 or 1001', async () => {
    const from = hub.lines.length;
    for (const [code, reason] of [[1000, ''], [1001, 'bye'], [4000, 'bye']]) {
      const c = await open();
      await register(c, `closer-${code}`);
      c.close(code, reason);
      const echoed = await c.waitClosed();
      assert.equal(echoed.code, code, 'the hub echoes the status');
    }
    await hub.waitForLine('signaling: - closer-4000', 5000, from);
    assert.deepEqual(hub.linesWith('read error', from),
      ['signaling: read error from "closer-4000": websocket: close 4000: bye']);
  });

  it('never lets a client that stops reading delay the others', async () => {
    const from = hub.lines.length;
    const slow = await open();
    await register(slow, 'slow');
    const sender = await open();
    await register(sender, 'sender');
    const echo = await open();
    await register(echo, 'echo');
    // The slow client stops reading: its socket buffers fill and the hub's
    // writes to it stall.
    slow.ws._socket.pause();

    // Flood the slow client with 64 KiB payloads, far more than fits in its
    // queue and the socket buffers together.
    const blob = 'b'.repeat(64 * 1024);
    let flooding = true;
    const flood = (async () => {
      for (let i = 0; i < 400 && flooding; i++) {
        sender.send({ type: 'data', to: 'slow', data: blob });
        if (i % 16 === 15) await sleep(1);
      }
    })();

    // Meanwhile the other two keep a conversation going through the hub.
    const rounds = [];
    for (let i = 0; i < 40; i++) {
      const started = process.hrtime.bigint();
      echo.send({ type: 'data', to: 'sender', data: { i } });
      const got = await sender.next('data', 3000);
      assert.deepEqual(got, { type: 'data', from: 'echo', data: { i } });
      rounds.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
    flooding = false;
    await flood;

    await hub.waitForLine('signaling: send buffer full for "slow", dropping message', 5000, from);
    rounds.sort((a, b) => a - b);
    const worst = rounds[rounds.length - 1];
    const median = rounds[rounds.length >> 1];
    // The hub's own writes are bounded by 10 s; a round trip anywhere near
    // that would mean the slow client held the others up.
    assert.ok(worst < 1000, `slowest round trip ${worst.toFixed(1)} ms (median ${median.toFixed(1)} ms)`);
    console.log(`round trips beside a stalled client: median ${median.toFixed(2)} ms, worst ${worst.toFixed(2)} ms`);

    // The sender is still served normally.
    sender.send({ type: 'list' });
    assert.deepEqual((await sender.next('devices')).devices.map((d) => d.id).sort(), ['echo', 'sender', 'slow']);
  });
});
