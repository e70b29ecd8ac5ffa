// Clients that try to make the hub hold things for them: one that floods
// pings and never reads the pongs, and connections that never register.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { Client, sanitizedHub, sleep, startHub, withTimeout } from './harness.mjs';

const MiB = 1024 * 1024;

function rss(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// A raw WebSocket opening on /ws; resolves with the socket once the 101 is in.
function openRaw(port) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let head = '';
    sock.on('error', reject);
    sock.on('connect', () => {
      sock.write('GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'
        + `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n\r\n`);
    });
    const onData = (d) => {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      sock.off('data', onData);
      if (!head.startsWith('HTTP/1.1 101')) reject(new Error(`no upgrade: ${head}`));
      else resolve(sock);
    };
    sock.on('data', onData);
  }), 5000, 'raw upgrade');
}

describe('what a client can make the hub hold', () => {
  let hub;
  // The flood must meet the byte bound, not the registration deadline
  // (after which the hub reads and drops pings until the write deadline).
  before(async () => { hub = await startHub(['--no-wallet-auth', '--stun=', '--register-timeout=60s']); });
  after(async () => { await hub?.stop(); });

  it('closes a client that floods pings without reading, and the hub stays small', async () => {
    const sock = await openRaw(hub.port);
    sock.pause(); // never read a pong
    let ended = false;
    sock.on('close', () => { ended = true; });
    sock.on('error', () => { ended = true; });
    // Pings with the largest payload, masked with a zero key.
    const frame = Buffer.concat([Buffer.from([0x89, 0x80 | 125, 0, 0, 0, 0]), Buffer.alloc(125, 0x70)]);
    const burst = Buffer.concat(Array.from({ length: 4096 }, () => frame));
    const before = rss(hub.proc.pid);
    let peak = before;
    let sent = 0;
    const cap = 512 * MiB;
    while (!ended && sent < cap) {
      if (!sock.write(burst)) await Promise.race([new Promise((r) => sock.once('drain', r)), sleep(200)]);
      sent += burst.length;
      peak = Math.max(peak, rss(hub.proc.pid));
    }
    // A paused socket that stopped writing hears of the hub's end only by
    // reading.
    sock.resume();
    const deadline = Date.now() + 5000;
    while (!ended && Date.now() < deadline) await sleep(20);
    assert.ok(ended, `still connected after ${sent} bytes of pings`);
    assert.ok(sent < cap);
    // The budget is 2 MiB; the rest is slack for the allocator.
    if (!sanitizedHub) assert.ok(peak - before < 8 * MiB, `hub grew by ${(peak - before) / MiB} MiB`);
    sock.destroy();
  });

  it('closes a connection that never registers with 1008 after --register-timeout', async () => {
    await hub.stop();
    hub = await startHub(['--no-wallet-auth', '--stun=', '--register-timeout=1s']);
    const opened = Date.now();
    const idle = await Client.open(hub.url());
    const registered = await Client.open(hub.url());
    registered.send({ type: 'register', id: 'stays' });
    await registered.next('registered');
    const { code } = await idle.waitClosed(5000);
    assert.equal(code, 1008);
    assert.ok(Date.now() - opened >= 950, `closed after ${Date.now() - opened} ms`);
    await sleep(500);
    assert.equal(registered.closeInfo, undefined, 'a registered client stays');
    registered.ws.close(1000);
    await registered.waitClosed();
  });
});
