// The hub under a crowd: well-behaved clients in many wallets authenticate,
// enroll and relay to each other while others misbehave in every way the
// front door has to survive. Afterwards: /healthz answered throughout, every
// well-behaved client got every message addressed to it (bar logged
// full-queue drops), the registry empties, and descriptors and RSS are back
// within 10 % of their level before the churn.
//
// SOAK_SECONDS (default 30) and SOAK_WALLETS (default 20, ten devices each)
// size it; make bench runs a longer one. SOAK_ONLY=<attack>[,<attack>] runs
// only those misbehaviours, to find which one a failure comes from.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, it } from 'node:test';
import {
  Client, makeCertificate, makeWallet, registerWithWallet, sanitizedHub as sanitized, sleep,
  startHub, withTimeout,
} from '../ws/harness.mjs';

const churnSeconds = Number(process.env.SOAK_SECONDS ?? 30);
const walletCount = Number(process.env.SOAK_WALLETS ?? 20);
const devicesPerWallet = 10;
const token = 'soak';

function procStatus(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    rss: Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
  };
}

// Polls `check` (which returns a failure text or null) until it passes or
// `ms` have gone by; returns the last failure.
async function settle(ms, check) {
  const deadline = Date.now() + ms;
  let failure = check();
  while (failure && Date.now() < deadline) {
    await sleep(200);
    failure = check();
  }
  return failure;
}

// A TLS connection whose TCP socket can be reset.
function tlsSocket(port, ca, alpn = ['http/1.1']) {
  const raw = net.connect(port, '127.0.0.1');
  raw.on('error', () => {});
  const sock = tls.connect({ socket: raw, ca, host: '127.0.0.1', ALPNProtocols: alpn });
  sock.on('error', () => {});
  const ready = withTimeout(new Promise((resolve) => sock.once('secureConnect', resolve)), 10000, 'TLS connect');
  return { raw, sock, ready };
}

function closedWithin(sock, ms) {
  return withTimeout(new Promise((resolve) => {
    if (sock.destroyed) resolve();
    sock.once('close', resolve);
  }), ms, 'close').catch(() => {});
}

function upgradeText(target) {
  return `GET ${target} HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
    'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n';
}

describe('soak', () => {
  let dir;
  let ca;
  let hub;
  let turnPort;
  const good = []; // { id, client, got: Set }
  const expected = new Map(); // id -> Set of "from:seq"

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-soak-'));
    const { cert, key, ca: pem } = makeCertificate(dir);
    ca = pem;
    hub = await startHub(['--stun=', `--token=${token}`, `--tls-cert=${cert}`, `--tls-key=${key}`,
      '--turn', '--turn-public-ip=127.0.0.1', '--turn-port=0'], { ca });
    turnPort = hub.turnPort;
  });
  after(async () => {
    for (const g of good) g.client.ws.terminate();
    await hub?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const open = () => Client.open(hub.url(`?token=${token}`), { ca });

  // Each misbehaviour is one bounded round; the churn repeats them.
  const attacks = {
    async resetTcp() {
      const { raw, sock, ready } = tlsSocket(hub.port, ca);
      await ready;
      sock.write(upgradeText(`/ws?token=${token}`));
      await sleep(50);
      raw.resetAndDestroy();
    },
    async stallReading() {
      const c = await open();
      c.send({ type: 'register', wallet: makeWallet().address });
      await c.next('challenge');
      c.ws._socket.pause();
      // Every invalid message earns an error reply the client never reads.
      for (let i = 0; i < 5000; i++) c.send('{"type":');
      await sleep(2000);
      c.ws.terminate();
    },
    async oversizedFrame() {
      const c = await open();
      c.send('x'.repeat(2 * 1024 * 1024));
      await c.waitClosed(10000).catch(() => {});
      c.ws.terminate();
    },
    async malformedFrame() {
      const c = await open();
      c.ws._socket.write(Buffer.from([0x8f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2, 3]));
      await c.waitClosed(10000).catch(() => {});
      c.ws.terminate();
    },
    async invalidJson() {
      const c = await open();
      c.send('not json at all');
      c.send('{"type":"signal","to":');
      await c.next('error');
      c.ws.terminate();
    },
    async slowHeaders() {
      const { sock, ready } = tlsSocket(hub.port, ca);
      await ready;
      sock.write('GET /healthz HTTP/1.1\r\n');
      for (let i = 0; i < 6; i++) {
        await sleep(400);
        sock.write(`X-Slow-${i}: y\r\n`);
      }
      sock.destroy();
    },
    async slowBody() {
      const { sock, ready } = tlsSocket(hub.port, ca);
      await ready;
      sock.write(`POST /ai?token=${token} HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n`);
      for (let i = 0; i < 6; i++) {
        await sleep(400);
        sock.write('{"messages":');
      }
      sock.destroy();
    },
    async h2Flood() {
      const s = http2.connect(`https://127.0.0.1:${hub.port}`, { ca }).on('error', () => {});
      await withTimeout(new Promise((r) => s.once('connect', r)), 10000, 'h2 connect');
      for (let i = 0; i < 200; i++) {
        const req = s.request({ ':path': '/healthz' });
        req.on('error', () => {});
        req.close(http2.constants.NGHTTP2_CANCEL);
      }
      for (let i = 0; i < 50; i++) s.ping(() => {});
      for (let i = 0; i < 5; i++) s.settings({ initialWindowSize: 1 + i });
      await sleep(200);
      s.destroy();
    },
    async turnGarbage() {
      const udp = dgram.createSocket('udp4');
      udp.on('error', () => {});
      for (let i = 0; i < 50; i++) udp.send(crypto.randomBytes(1 + (i * 29) % 1400), turnPort, '127.0.0.1');
      const tcp = net.connect(turnPort, '127.0.0.1');
      tcp.on('error', () => {});
      await withTimeout(new Promise((r) => tcp.once('connect', r)), 5000, 'TURN TCP connect').catch(() => {});
      tcp.write(crypto.randomBytes(4096));
      await sleep(200);
      tcp.destroy();
      udp.close();
    },
  };

  // Runs every attack in a loop, `copies` at a time, until `stop` resolves.
  async function churn(ms, copies) {
    const until = Date.now() + ms;
    const errors = [];
    const only = process.env.SOAK_ONLY?.split(',');
    const loops = Object.entries(attacks).filter(([name]) => !only || only.includes(name)).flatMap(([name, attack]) => Array.from({ length: copies }, async () => {
      while (Date.now() < until) {
        await withTimeout(attack(), 20000, name).catch((e) => errors.push(`${name}: ${e.message}`));
      }
    }));
    // Well-behaved traffic: every second each device sends one numbered
    // message to another device of its wallet.
    let seq = 0;
    const traffic = (async () => {
      while (Date.now() < until) {
        seq += 1;
        for (const g of good) {
          const peer = good[g.wallet * devicesPerWallet + ((g.device + 1 + seq % (devicesPerWallet - 1)) % devicesPerWallet)];
          const tag = `${g.id}:${seq}`;
          expected.get(peer.id).add(tag);
          g.client.send({ type: 'data', to: peer.id, data: { tag } });
        }
        await sleep(1000);
      }
    })();
    // /healthz from a fresh connection every 250 ms.
    const probes = { sent: 0, failed: [] };
    const prober = (async () => {
      while (Date.now() < until) {
        probes.sent += 1;
        const started = Date.now();
        await withTimeout(new Promise((resolve, reject) => {
          https.get(`https://127.0.0.1:${hub.port}/healthz`, { ca, agent: false }, (res) => {
            res.resume();
            res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`status ${res.statusCode}`))));
          }).on('error', reject);
        }), 10000, '/healthz').catch((e) => probes.failed.push(`${new Date(started).toISOString()} ${e.message}`));
        await sleep(250);
      }
    })();
    await Promise.all([...loops, traffic, prober]);
    return { errors, probes };
  }

  it('keeps serving, delivering and giving back what the churn took', async (t) => {
    // The well-behaved crowd.
    const wallets = Array.from({ length: walletCount }, makeWallet);
    for (let w = 0; w < walletCount; w++) {
      await Promise.all(Array.from({ length: devicesPerWallet }, async (_, d) => {
        const id = `w${w}d${d}`;
        const client = await open();
        const entry = { id, client, wallet: w, device: d, got: new Set() };
        good[w * devicesPerWallet + d] = entry;
        expected.set(id, new Set());
        await withTimeout(registerWithWallet(client, wallets[w], { id, name: id }), 10000, `register ${id}`);
      }));
      const first = good[w * devicesPerWallet].client;
      first.send({ type: 'enroll', publicKey: crypto.randomBytes(32).toString('base64') });
      await first.next('enrolled', 10000);
    }
    // From here on only relayed data is kept; lists and rosters pass by.
    for (const g of good) {
      g.client.inbox.length = 0;
      g.client.ws.on('message', (data) => {
        const msg = JSON.parse(data.toString());
        if (msg.type === 'data') g.got.add(msg.data.tag);
      });
    }

    // A first short round at the same pressure sizes the allocator's arenas
    // and caches to its peak, so the level measured next is the one a leak
    // would grow from (without it, malloc's high-water mark alone is ~15 %).
    await churn(10000, 3);
    await sleep(2000);
    const before = procStatus(hub.proc.pid);
    for (const e of expected.values()) e.clear();
    for (const g of good) g.got.clear();
    const logFrom = hub.lines.length;

    const { errors, probes } = await churn(churnSeconds * 1000, 3);
    t.diagnostic(`${probes.sent} health probes, ${errors.length} attack rounds that did not finish cleanly`);
    for (const e of new Set(errors)) t.diagnostic(`  ${e}`);

    assert.deepEqual(probes.failed, [], '/healthz went unanswered');
    assert.equal(hub.exited, false, 'hub exited');

    // Every message to a well-behaved client arrived, unless its queue was
    // full and the drop logged.
    const missingText = await settle(10000, () => {
      const missing = [];
      for (const g of good) {
        const lost = [...expected.get(g.id)].filter((tag) => !g.got.has(tag));
        const dropped = hub.linesWith(`send buffer full for "${g.id}"`, logFrom).length;
        if (lost.length > dropped) missing.push(`${g.id}: ${lost.length} missing, ${dropped} drops logged`);
      }
      return missing.length ? missing.join('; ') : null;
    });
    assert.equal(missingText, null);
    const delivered = good.reduce((n, g) => n + g.got.size, 0);
    t.diagnostic(`${delivered} relayed messages delivered`);
    assert.ok(delivered > 0);

    // Same crowd as before the churn: descriptors and memory back to that level.
    let after;
    const leakText = await settle(20000, () => {
      after = procStatus(hub.proc.pid);
      if (after.fds > Math.ceil(before.fds * 1.1)) return `descriptors ${before.fds} -> ${after.fds}`;
      if (!sanitized && after.rss > before.rss * 1.1) return `RSS ${(before.rss / 1048576).toFixed(1)} -> ${(after.rss / 1048576).toFixed(1)} MiB`;
      return null;
    });
    t.diagnostic(`descriptors ${before.fds} -> ${after.fds}, RSS ${(before.rss / 1048576).toFixed(1)} -> ` +
      `${(after.rss / 1048576).toFixed(1)} MiB${sanitized ? ' (sanitizer build: RSS not compared)' : ''}`);
    assert.equal(leakText, null);

    // Everyone leaves: the registry empties. The log holds back most of 200
    // leave lines (10 a second per line format), so the count is read off
    // the join line of one newcomer, once the join format's rate is whole.
    for (const g of good) g.client.close();
    await sleep(10500);
    const newcomer = await open();
    try {
      await withTimeout(registerWithWallet(newcomer, makeWallet(), { id: 'newcomer' }), 10000, 'register newcomer');
      const joined = await hub.waitForLine('signaling: + newcomer ', 5000);
      assert.match(joined, /\(1 online\)$/, joined);
    } finally {
      newcomer.ws.terminate();
    }
  });
});
