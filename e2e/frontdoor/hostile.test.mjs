// One hostile client against the front door: requests no parser should
// choke on, headers meant to pin memory, traffic meant to flood the log.
// After each, /healthz must still answer at once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeCertificate, sanitizedHub, sleep, startHub, withTimeout } from '../ws/harness.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;

function rss(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// Writes `bytes` and collects the reply until the hub closes or `ms` pass.
function exchange(port, bytes, ms = 5000) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let reply = '';
    const done = () => {
      clearTimeout(timer);
      sock.destroy();
      resolve(reply);
    };
    const timer = setTimeout(done, ms);
    sock.on('data', (d) => { reply += d.toString('latin1'); });
    sock.on('error', done);
    sock.on('close', done);
    sock.on('connect', () => sock.end(bytes));
  });
}

// /healthz on a fresh connection: its status and how long it took.
async function health(port, ms = 5000) {
  const start = Date.now();
  const reply = await exchange(port, 'GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n', ms);
  return { ok: /^HTTP\/1\.1 200 /.test(reply) && reply.endsWith('ok'), ms: Date.now() - start, reply };
}

const big = (n, ch = 'a') => ch.repeat(n);

// Requests each of which once threw from inside the parser, or is otherwise
// malformed or oversized. `status`: the reply expected (null: any or none).
const probes = [
  { name: 'field value over 64 KiB', status: 431,
    text: `GET /healthz HTTP/1.1\r\nHost: h\r\nX-Big: ${big(70000)}\r\n\r\n` },
  { name: 'field name over 64 KiB', status: 431,
    text: `GET /healthz HTTP/1.1\r\nHost: h\r\n${big(70000, 'n')}: v\r\n\r\n` },
  { name: 'folded value over 64 KiB', status: null,
    text: `GET /healthz HTTP/1.1\r\nHost: h\r\nX-Fold: ${big(40000)}\r\n ${big(40000)}\r\n\r\n` },
  { name: 'trailer field over 64 KiB', status: null,
    text: `POST /healthz HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: ${big(70000)}\r\n\r\n` },
  { name: 'upgrade with a field over 64 KiB', status: 431,
    text: `GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Big: ${big(70000)}\r\n\r\n` },
  { name: 'target over 64 KiB', status: null,
    text: `GET /${big(70000)} HTTP/1.1\r\nHost: h\r\n\r\n` },
  { name: 'header over 1 MiB', status: 431,
    text: `GET /healthz HTTP/1.1\r\nHost: h\r\n${Array.from({ length: 20 }, (_, i) => `X-${i}: ${big(60000)}\r\n`).join('')}\r\n` },
  { name: 'chunk line without end', status: null,
    text: `POST /healthz HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;${big(1200 * KiB)}` },
  { name: 'garbage', status: 400, text: 'GARBAGE\r\n\r\n' },
  { name: 'bad chunk size', status: null,
    text: 'POST /healthz HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n' },
];

describe('requests past the connection cap', () => {
  let hub;
  let cap;

  before(async () => {
    hub = await startHub(['--no-wallet-auth', '--stun='], { nofile: 96 });
    const line = await hub.waitForLine('connections at once');
    cap = Number(/at most (\d+) connections/.exec(line)[1]);
  });
  after(async () => { await hub?.stop(); });

  it('gives every connection back, whatever its request; /healthz answers throughout', async (t) => {
    // More of each than the cap: a connection the hub failed to give back
    // would have left it refusing everyone long before the end.
    const rounds = cap + 16;
    for (const p of probes) {
      for (let i = 0; i < rounds; i += 16) {
        const replies = await Promise.all(Array.from({ length: Math.min(16, rounds - i) },
          () => exchange(hub.port, p.text, 5000)));
        if (p.status !== null)
          for (const r of replies) assert.match(r, new RegExp(`^HTTP/1\\.1 ${p.status} `), p.name);
      }
      const h = await health(hub.port);
      t.diagnostic(`${p.name}: /healthz in ${h.ms} ms`);
      assert.ok(h.ok, `${p.name}: /healthz: ${JSON.stringify(h.reply.slice(0, 80))}`);
      assert.ok(h.ms < 1000, `${p.name}: /healthz took ${h.ms} ms`);
    }
    assert.equal(hub.exited, false);
    assert.deepEqual(hub.linesWith('too large'), [], 'an exception reached the I/O loop');
  });
});

// Whatever one client makes the hub hold, in all. The header budget is a
// quarter of it; the rest is what the allocator keeps of buffers that grew
// and were freed, and TLS state.
const allowedGrowth = 64 * MiB;

describe('header bytes held for unfinished requests', () => {
  let dir;
  let ca;
  let hub;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-headers-'));
    const { cert, key, ca: pem } = makeCertificate(dir);
    ca = pem;
    hub = await startHub(['--no-wallet-auth', '--stun=', `--tls-cert=${cert}`, `--tls-key=${key}`], { ca });
  });
  after(async () => {
    await hub?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const healthH2 = async () => {
    const start = Date.now();
    const s = http2.connect(`https://127.0.0.1:${hub.port}`, { ca }).on('error', () => {});
    try {
      const status = await withTimeout(new Promise((resolve, reject) => {
        const req = s.request({ ':path': '/healthz' });
        req.on('response', (h) => resolve(h[':status']));
        req.on('error', reject);
        req.end();
      }), 5000, 'h2 /healthz');
      return { status, ms: Date.now() - start };
    } finally {
      s.destroy();
    }
  };

  it('bounds headers that never end, over HTTP/1.1 over TLS', async (t) => {
    const tls = await import('node:tls');
    const before = rss(hub.proc.pid);
    const socks = [];
    const answers = [];
    try {
      // 100 connections, each with almost 1 MiB of a header that never ends.
      for (let i = 0; i < 100; i++) {
        const sock = tls.connect({ port: hub.port, host: '127.0.0.1', ca, servername: '127.0.0.1',
          ALPNProtocols: ['http/1.1'] });
        sock.on('error', () => {});
        socks.push(sock);
        answers.push(new Promise((resolve) => {
          let got = '';
          sock.on('data', (d) => { got += d.toString('latin1'); });
          sock.on('close', () => resolve(got));
          setTimeout(() => resolve(got), 8000);
        }));
        sock.write(`GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: ${big(1000 * KiB)}`);
      }
      await sleep(2000);
      const grown = rss(hub.proc.pid) - before;
      const h = await healthH2();
      t.diagnostic(`RSS grew by ${(grown / MiB).toFixed(1)} MiB; /healthz in ${h.ms} ms`);
      assert.equal(h.status, 200);
      assert.ok(h.ms < 1000, `/healthz took ${h.ms} ms`);
      if (!sanitizedHub) assert.ok(grown < allowedGrowth, `RSS grew by ${(grown / MiB).toFixed(1)} MiB`);
      for (const s of socks) s.end();
      const refused = (await Promise.all(answers)).filter((a) => /^HTTP\/1\.1 431 /.test(a)).length;
      t.diagnostic(`${refused} of 100 answered 431`);
      assert.ok(refused >= 50, `${refused} answered 431`);
    } finally {
      for (const s of socks) s.destroy();
    }
  });

  it('bounds decoded HTTP/2 headers, and closes answered streams the client keeps open', async (t) => {
    const before = rss(hub.proc.pid);
    const sessions = [];
    let statuses = [];
    try {
      // HPACK sends each repeat of the field as a one-byte reference: about
      // 870 KB decoded per stream, 100 streams on each of 10 connections.
      const value = big(2900, 'v');
      const headers = { ':method': 'POST', ':path': '/healthz', 'x-big': Array(300).fill(value) };
      const waits = [];
      for (let i = 0; i < 10; i++) {
        const s = http2.connect(`https://127.0.0.1:${hub.port}`,
          { ca, maxSendHeaderBlockLength: 4 * MiB, maxHeaderListPairs: 1000, peerMaxConcurrentStreams: 100 })
          .on('error', () => {});
        sessions.push(s);
        for (let j = 0; j < 100; j++) {
          const req = s.request(headers, { endStream: false });
          req.on('error', () => {});
          req.resume();
          waits.push(withTimeout(new Promise((resolve) => {
            let status = 0;
            req.on('response', (h) => { status = h[':status']; });
            req.on('close', () => resolve({ status, rst: req.rstCode }));
          }), 10000, 'h2 stream').catch(() => ({ status: 0, rst: -1 })));
        }
      }
      statuses = await Promise.all(waits);
      const grown = rss(hub.proc.pid) - before;
      const h = await healthH2();
      t.diagnostic(`RSS grew by ${(grown / MiB).toFixed(1)} MiB; /healthz in ${h.ms} ms`);
      assert.equal(h.status, 200);
      assert.ok(h.ms < 1000, `/healthz took ${h.ms} ms`);
      if (!sanitizedHub) assert.ok(grown < allowedGrowth, `RSS grew by ${(grown / MiB).toFixed(1)} MiB`);
      // No stream was left open, although the client never ended one: each
      // was answered (200, or 431 when its header did not fit) and then
      // reset by the hub, or ended with its connection, which the hub closes
      // once it has decoded more than it lets one connection have.
      const by = {};
      for (const s of statuses) by[`${s.status}/${s.rst}`] = (by[`${s.status}/${s.rst}`] ?? 0) + 1;
      t.diagnostic(`status/RST code: ${JSON.stringify(by)}`);
      assert.ok(statuses.every((s) => s.rst !== -1), JSON.stringify(by));
      for (const s of statuses.filter((x) => x.status !== 0))
        assert.ok(s.status === 200 || s.status === 431, JSON.stringify(s));

      // Streams of an ordinary size, answered while the client keeps its
      // side open, are reset with NO_ERROR rather than kept.
      const plain = http2.connect(`https://127.0.0.1:${hub.port}`, { ca }).on('error', () => {});
      sessions.push(plain);
      const small = await Promise.all(Array.from({ length: 5 }, () => withTimeout(new Promise((resolve) => {
        const req = plain.request({ ':method': 'POST', ':path': '/healthz' }, { endStream: false });
        let status = 0;
        req.on('error', () => {});
        req.on('response', (h) => { status = h[':status']; });
        req.resume();
        req.on('close', () => resolve({ status, rst: req.rstCode }));
      }), 5000, 'small h2 stream')));
      for (const s of small) assert.deepEqual(s, { status: 200, rst: http2.constants.NGHTTP2_NO_ERROR });
    } finally {
      for (const s of sessions) s.destroy();
    }
  });
});

describe('small amplifications', () => {
  let dir;
  let hub;
  let metricsPort;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-small-'));
    fs.mkdirSync(path.join(dir, 'web'));
    fs.writeFileSync(path.join(dir, 'web', 'file.bin'), Buffer.alloc(64 * KiB, 0x61));
    const probe = net.createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    metricsPort = probe.address().port;
    await new Promise((r) => probe.close(r));
    hub = await startHub(['--no-wallet-auth', '--stun=', `--web=${path.join(dir, 'web')}`,
      `--metrics-addr=127.0.0.1:${metricsPort}`]);
  });
  after(async () => {
    await hub?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('answers many byte ranges with the file once, and merges neighbours', async () => {
    const apart = (n) => Array.from({ length: n }, (_, i) => `${2 * i}-${2 * i}`).join(',');
    const cases = [
      // 5,000 single bytes (as many as one field holds) once made a
      // multipart reply 35 times the request.
      { range: apart(5000), status: 200, maxLength: 64 * KiB },
      { range: apart(100), status: 206, maxLength: 100 * 200 },
      { range: Array.from({ length: 1000 }, (_, i) => `${i}-${i + 1}`).join(','), status: 206, maxLength: 1001 },
    ];
    for (const c of cases) {
      const request = `GET /file.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=${c.range}\r\nConnection: close\r\n\r\n`;
      const reply = await exchange(hub.port, request, 10000);
      const head = reply.slice(0, reply.indexOf('\r\n\r\n'));
      const length = Number(/content-length: (\d+)/i.exec(head)?.[1]);
      assert.match(head, new RegExp(`^HTTP/1\\.1 ${c.status} `), c.range.slice(0, 40));
      assert.ok(length <= c.maxLength, `${c.range.slice(0, 40)}: ${length} bytes`);
    }
  });

  it('lets a scrape in although unfinished requests fill the metrics listener', async (t) => {
    const socks = [];
    try {
      for (let i = 0; i < 40; i++) {
        const s = net.connect(metricsPort, '127.0.0.1');
        s.on('error', () => {});
        s.on('connect', () => s.write('GET /metrics HTTP/1.1\r\nHost: h\r\n'));
        socks.push(s);
      }
      await sleep(300);
      const start = Date.now();
      const reply = await exchange(metricsPort, 'GET /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n', 20000);
      t.diagnostic(`scrape answered in ${Date.now() - start} ms`);
      assert.match(reply, /^HTTP\/1\.1 200 /);
      // The header timeout of the public listener is a minute; the
      // scraper's is short enough for any scrape timeout.
      assert.ok(Date.now() - start < 10000, `scrape took ${Date.now() - start} ms`);
    } finally {
      for (const s of socks) s.destroy();
    }
  });
});

describe('the log against one client', () => {
  let hub;

  before(async () => {
    hub = await startHub(['--stun=']);
  });
  after(async () => { await hub?.stop(); });

  it('writes at most 100 lines and 64 KiB a second, whatever the client does', async (t) => {
    const { default: WebSocket } = await import('ws');
    const openWs = () => withTimeout(new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${hub.port}/ws`, { perMessageDeflate: false });
      ws.on('open', () => resolve(ws));
      ws.on('error', reject);
    }), 5000, 'open ws');
    const seconds = 4;
    const startLine = hub.lines.length;
    const startBytes = hub.lines.reduce((n, l) => n + l.length + 21, 0);
    const end = Date.now() + seconds * 1000;
    const bigName = big(64 * KiB, 'n');
    const bigWallet = big(512 * KiB, 'w');
    const floods = [
      // Pipelined GET /ws without Upgrade on one kept-alive connection.
      (async () => {
        const request = 'GET /ws HTTP/1.1\r\nHost: h\r\n\r\n'.repeat(200);
        while (Date.now() < end) await exchange(hub.port, request, 300);
      })(),
      // Register, then fail auth with a huge wallet, again and again.
      (async () => {
        while (Date.now() < end) {
          const ws = await openWs();
          ws.on('error', () => {});
          for (let i = 0; i < 20; i++) {
            ws.send(JSON.stringify({ type: 'register', wallet: bigWallet, name: bigName }));
            ws.send(JSON.stringify({ type: 'auth', signature: 'x' }));
          }
          await sleep(50);
          ws.terminate();
        }
      })(),
      // A peer Close with a status the hub logs, from many connections.
      (async () => {
        while (Date.now() < end) {
          const ws = await openWs();
          ws.on('error', () => {});
          ws.close(4000, big(100, 'r'));
          await sleep(5);
        }
      })(),
    ];
    await Promise.all(floods);
    await sleep(1500); // the suppressed-lines lines come within a second
    const lines = hub.lines.slice(startLine);
    const bytes = hub.lines.reduce((n, l) => n + l.length + 21, 0) - startBytes;
    const elapsed = seconds + 1.5;
    t.diagnostic(`${lines.length} lines, ${bytes} bytes in ${elapsed} s`);
    const suppressed = lines.filter((l) => l.includes('similar lines suppressed'));
    t.diagnostic(suppressed.slice(0, 6).join('\n'));
    // Bursts are allowed: 1,000 lines and 256 KiB on top of the rate.
    assert.ok(lines.length <= 100 * elapsed + 1000, `${lines.length} lines`);
    assert.ok(bytes <= 64 * KiB * elapsed + 256 * KiB, `${bytes} bytes`);
    assert.ok(suppressed.length > 0, 'nothing was suppressed');
    assert.ok(lines.every((l) => l.length <= 1100), 'a line over 1 KiB');
    const h = await health(hub.port);
    assert.ok(h.ok && h.ms < 1000, `/healthz: ${h.ms} ms`);
  });
});
