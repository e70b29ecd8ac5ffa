// The front door under attack: clients that announce big bodies and stall
// must not make the hub hold memory for them, over HTTP/1.1 or HTTP/2, and
// /ai refuses an unauthorised caller before reading any of its body. Slow
// readers of a big dashboard file hold no more of it than a chunk each.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeCertificate, sanitizedHub, sleep, startHub, withTimeout } from './harness.mjs';

const MiB = 1024 * 1024;
const sent = 4 * MiB;       // body bytes each stalled request pushes
const announced = 59 * MiB; // what it claims it will send
// The hub's whole growth allowed while they stall. Buffering the bodies, as
// the hub once did, would add (routes x clients x 4 MiB) = 80 MiB and more.
const allowedGrowth = 24 * MiB;

function rss(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// Every route, each with a request that passes no check of its own.
const routes = ['/healthz', '/ws', '/anyone/status', '/ai', '/index.html', '/missing'];
const perRoute = 4;

// Sends the header and `sent` bytes of the body, then stalls. Resolves with
// the hub's reply header, or with what came within `ms` when none did.
function stalledPost(port, route, ms) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let reply = '';
    const timer = setTimeout(() => resolve({ sock, reply }), ms);
    sock.on('data', (d) => {
      reply += d.toString('latin1');
      if (reply.includes('\r\n\r\n')) {
        clearTimeout(timer);
        resolve({ sock, reply });
      }
    });
    sock.on('error', () => {});
    sock.on('connect', () => {
      sock.write(`POST ${route} HTTP/1.1\r\nHost: h\r\nContent-Length: ${announced}\r\n\r\n`);
      sock.write(Buffer.alloc(sent, 0x61));
    });
  });
}

// A file far bigger than the growth allowed below, with no repeating
// pattern a short or shuffled reply could pass for.
const bigFile = Buffer.concat(Array.from({ length: 50 },
  (_, i) => Buffer.alloc(MiB, crypto.createHash('sha512').update(String(i)).digest())));
const bigDigest = crypto.createHash('sha256').update(bigFile).digest('hex');
// Reading the file whole per request, as the hub once did, adds 50 MiB for
// each of the readers below.
const fileGrowth = 10 * MiB;

// A reader that takes nothing for `stallMs`, then the rest as fast as it
// can. Resolves with the bytes' count and digest.
function slowDownloadH1(port, stallMs) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const hash = crypto.createHash('sha256');
    let head = Buffer.alloc(0);
    let got = 0;
    let length = -1;
    sock.on('error', reject);
    sock.on('connect', () => sock.write('GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n'));
    sock.once('data', () => {
      sock.pause();
      setTimeout(() => sock.resume(), stallMs);
    });
    sock.on('data', (d) => {
      if (length < 0) {
        head = Buffer.concat([head, d]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = head.subarray(0, end).toString('latin1');
        assert.match(text, /^HTTP\/1\.1 200 /);
        length = Number(/content-length: (\d+)/i.exec(text)[1]);
        d = head.subarray(end + 4);
      }
      got += d.length;
      hash.update(d);
      if (got >= length) {
        sock.destroy();
        resolve({ got, digest: hash.digest('hex') });
      }
    });
  }), 60000, 'slow HTTP/1.1 download');
}

function slowDownloadH2(session, stallMs) {
  return withTimeout(new Promise((resolve, reject) => {
    const req = session.request({ ':path': '/big.bin' });
    const hash = crypto.createHash('sha256');
    let got = 0;
    req.on('error', reject);
    req.once('data', () => {
      req.pause();
      setTimeout(() => req.resume(), stallMs);
    });
    req.on('data', (d) => {
      got += d.length;
      hash.update(d);
    });
    req.on('end', () => resolve({ got, digest: hash.digest('hex') }));
  }), 60000, 'slow HTTP/2 download');
}

describe('stalled bodies and the memory they may hold', () => {
  let dir;
  let ca;
  let plain;
  let tlsHub;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-bounds-'));
    const web = path.join(dir, 'web');
    fs.mkdirSync(web);
    fs.writeFileSync(path.join(web, 'index.html'), '<p>home</p>');
    fs.writeFileSync(path.join(web, 'big.bin'), bigFile);
    const { cert, key, ca: pem } = makeCertificate(dir);
    ca = pem;
    const args = ['--no-wallet-auth', '--stun=', '--token=t0k', '--anthropic-key=k', `--web=${web}`];
    plain = await startHub(args);
    tlsHub = await startHub([...args, `--tls-cert=${cert}`, `--tls-key=${key}`], { ca });
  });
  after(async () => {
    await plain?.stop();
    await tlsHub?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('holds no body over HTTP/1.1, on any route', async (t) => {
    const before = rss(plain.proc.pid);
    const stalled = await Promise.all(routes.flatMap((r) =>
      Array.from({ length: perRoute }, () => stalledPost(plain.port, r, 10000))));
    try {
      const grown = rss(plain.proc.pid) - before;
      t.diagnostic(`RSS grew by ${(grown / MiB).toFixed(1)} MiB`);
      assert.ok(grown < allowedGrowth, `RSS grew by ${(grown / MiB).toFixed(1)} MiB`);
      // Each was answered without waiting for the body; /ai for lack of a token.
      for (const [i, s] of stalled.entries()) {
        const route = routes[Math.floor(i / perRoute)];
        assert.match(s.reply, /^HTTP\/1\.1 \d{3} /, `${route}: no reply`);
        if (route === '/ai') assert.match(s.reply, /^HTTP\/1\.1 401 /);
      }
    } finally {
      for (const s of stalled) s.sock.destroy();
    }
  });

  it('holds no body over HTTP/2, on any route', async (t) => {
    // The client's own cap on what it buffers would end its streams first.
    const session = http2.connect(`https://127.0.0.1:${tlsHub.port}`, { ca, maxSessionMemory: 1024 })
      .on('error', () => {});
    await withTimeout(new Promise((r) => session.once('connect', r)), 5000, 'h2 connect');
    const before = rss(tlsHub.proc.pid);
    const answers = [];
    try {
      for (const route of routes) {
        for (let i = 0; i < perRoute; i++) {
          const req = session.request({ ':method': 'POST', ':path': route, 'content-length': String(announced) });
          req.on('error', () => {});
          answers.push(withTimeout(new Promise((r) => req.once('response', (h) => r([route, h[':status']]))),
            5000, `h2 POST ${route}`));
          req.write(Buffer.alloc(sent, 0x61)); // never ended
        }
      }
      const statuses = await Promise.all(answers);
      await sleep(1000);
      const grown = rss(tlsHub.proc.pid) - before;
      t.diagnostic(`RSS grew by ${(grown / MiB).toFixed(1)} MiB`);
      assert.ok(grown < allowedGrowth, `RSS grew by ${(grown / MiB).toFixed(1)} MiB`);
      for (const [route, status] of statuses) if (route === '/ai') assert.equal(status, 401);
    } finally {
      session.destroy();
    }
  });

  it('streams a big file to slow readers without holding it', async (t) => {
    const cases = [
      { proto: 'HTTP/1.1', readers: 3 },
      { proto: 'HTTP/2', readers: 3 },
    ];
    for (const c of cases) {
      const hub = c.proto === 'HTTP/2' ? tlsHub : plain;
      const sessions = [];
      try {
        const download = (stallMs) => {
          if (c.proto === 'HTTP/1.1') return slowDownloadH1(hub.port, stallMs);
          const s = http2.connect(`https://127.0.0.1:${hub.port}`, { ca }).on('error', () => {});
          sessions.push(s);
          return slowDownloadH2(s, stallMs);
        };
        // One download first sets up what the path allocates once (thread
        // buffers, TLS state), so only what readers hold is counted.
        await download(0);
        const before = rss(hub.proc.pid);
        let peak = before;
        const sampler = setInterval(() => { peak = Math.max(peak, rss(hub.proc.pid)); }, 50);
        let results;
        try {
          results = await Promise.all(Array.from({ length: c.readers }, () => download(2000)));
        } finally {
          clearInterval(sampler);
        }
        peak = Math.max(peak, rss(hub.proc.pid));
        const grown = peak - before;
        t.diagnostic(`${c.proto}: RSS peak grew by ${(grown / MiB).toFixed(1)} MiB` +
          (sanitizedHub ? ' (sanitizer build: not compared)' : ''));
        for (const r of results) {
          assert.equal(r.got, bigFile.length, c.proto);
          assert.equal(r.digest, bigDigest, c.proto);
        }
        if (!sanitizedHub) assert.ok(grown < fileGrowth, `${c.proto}: RSS grew by ${(grown / MiB).toFixed(1)} MiB`);
      } finally {
        for (const s of sessions) s.destroy();
      }
    }
  });

  it('answers /ai 401, 405 and 204 before any of the body arrives', async () => {
    const cases = [
      { head: 'POST /ai HTTP/1.1', status: 401 },
      { head: 'POST /ai?token=wrong HTTP/1.1', status: 401 },
      { head: 'PUT /ai?token=t0k HTTP/1.1', status: 405 },
      { head: 'OPTIONS /ai HTTP/1.1', status: 204 },
    ];
    for (const c of cases) {
      const sock = net.connect(plain.port, '127.0.0.1');
      sock.on('error', () => {});
      try {
        const reply = await withTimeout(new Promise((resolve) => {
          let got = '';
          sock.on('data', (d) => {
            got += d.toString('latin1');
            if (got.includes('\r\n\r\n')) resolve(got);
          });
          sock.on('connect', () => sock.write(`${c.head}\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n`));
        }), 5000, c.head);
        assert.match(reply, new RegExp(`^HTTP/1\\.1 ${c.status} `), c.head);
      } finally {
        sock.destroy();
      }
    }
  });
});

describe('the connection cap', () => {
  it('waits at the cap under a low descriptor limit instead of running out', async (t) => {
    const hub = await startHub(['--no-wallet-auth', '--stun='], { nofile: 96 });
    const socks = [];
    const open = () => withTimeout(new Promise((resolve, reject) => {
      const s = net.connect(hub.port, '127.0.0.1', () => resolve(s));
      s.once('error', reject);
    }), 5000, 'connect');
    try {
      const line = await hub.waitForLine('connections at once');
      const cap = Number(/at most (\d+) connections/.exec(line)[1]);
      t.diagnostic(line);
      assert.ok(cap > 0 && cap < 96, line);
      // Idle clients fill the cap and more wait in the backlog.
      for (let i = 0; i < cap + 16; i++) socks.push(await open());
      const late = await open();
      socks.push(late);
      const answered = new Promise((resolve) => {
        let got = '';
        late.on('data', (d) => { got += d.toString('latin1'); if (got.includes('\r\n\r\n')) resolve(got); });
      });
      late.write('GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n');
      const early = await Promise.race([answered.then(() => 'answered'), sleep(1000).then(() => 'waiting')]);
      assert.equal(early, 'waiting');
      // Connections that end let the waiting ones in.
      for (const s of socks.splice(0, 32)) s.destroy();
      assert.match(await withTimeout(answered, 5000, 'healthz once below the cap'), /^HTTP\/1\.1 200 /);
      assert.deepEqual(hub.linesWith('accept error'), []);
      assert.equal(hub.exited, false);
    } finally {
      for (const s of socks) s.destroy();
      await hub.stop();
    }
  });
});
