// One hostile client against a hub binary, probe by probe: how long /healthz
// takes meanwhile (sampled every 100 ms on a fresh connection), how much the
// hub's RSS grows at its peak, and how much it logs.
//
//   node bench/frontdoor/probes.mjs HUB_BINARY [ROUNDS] [SERVER_CPU] [LOAD_CPU]
//
// Prints one line per probe and round, then the medians. The hub runs under
// taskset on SERVER_CPU with a descriptor limit of 256 (a cap of 192
// connections), so the cap is reached in seconds; this process should run on
// LOAD_CPU (taskset -c LOAD_CPU node ...).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

const [binary, roundsArg = '3', serverCpu = '6'] = process.argv.slice(2);
const rounds = Number(roundsArg);
const KiB = 1024;
const MiB = 1024 * KiB;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const here = path.dirname(fileURLToPath(import.meta.url));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-probes-'));
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=127.0.0.1',
  '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
const ca = fs.readFileSync(path.join(dir, 'cert.pem'));
fs.mkdirSync(path.join(dir, 'web'));
fs.writeFileSync(path.join(dir, 'web', 'file.bin'), Buffer.alloc(64 * KiB, 0x61));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function rss(pid) {
  try {
    return Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * KiB;
  } catch {
    return 0;
  }
}

async function startHub(withTls) {
  const port = await freePort();
  const args = [`--addr=127.0.0.1:${port}`, '--stun=', `--web=${path.join(dir, 'web')}`];
  if (withTls) args.push(`--tls-cert=${path.join(dir, 'cert.pem')}`, `--tls-key=${path.join(dir, 'key.pem')}`);
  const proc = spawn('bash', ['-c', `ulimit -n 256 && exec taskset -c ${serverCpu} "$0" "$@"`, binary, ...args],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  const hub = { port, proc, tls: withTls, logBytes: 0, logLines: 0 };
  proc.stderr.on('data', (d) => {
    hub.logBytes += d.length;
    for (const b of d) if (b === 10) hub.logLines++;
  });
  for (let i = 0; i < 100; i++) {
    if ((await healthOnce(hub, 500)) >= 0) return hub;
    await sleep(50);
  }
  throw new Error('hub did not start');
}

// Milliseconds /healthz took on a fresh connection, or -1 when it did not
// answer within `ms`.
function healthOnce(hub, ms = 2000) {
  return new Promise((resolve) => {
    const start = Date.now();
    const sock = hub.tls
      ? tls.connect({ port: hub.port, host: '127.0.0.1', ca, servername: '127.0.0.1', ALPNProtocols: ['http/1.1'] })
      : net.connect(hub.port, '127.0.0.1');
    let got = '';
    const done = (v) => { clearTimeout(timer); sock.destroy(); resolve(v); };
    const timer = setTimeout(() => done(-1), ms);
    sock.on('error', () => done(-1));
    sock.on(hub.tls ? 'secureConnect' : 'connect',
      () => sock.write('GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n'));
    sock.on('data', (d) => { got += d; if (got.endsWith('ok')) done(Date.now() - start); });
  });
}

function exchange(port, bytes, ms = 3000) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let n = 0;
    const done = () => { clearTimeout(timer); sock.destroy(); resolve(n); };
    const timer = setTimeout(done, ms);
    sock.on('data', (d) => { n += d.length; });
    sock.on('error', done);
    sock.on('close', done);
    sock.on('connect', () => sock.end(bytes));
  });
}

const held = []; // sockets and sessions a probe leaves open until it is measured
const probes = {
  // Requests with a field over 64 KiB, twice the connection cap.
  async oversizedField(hub) {
    const text = `GET /healthz HTTP/1.1\r\nHost: h\r\nX-Big: ${'a'.repeat(70000)}\r\n\r\n`;
    for (let i = 0; i < 384; i += 32) await Promise.all(Array.from({ length: 32 }, () => exchange(hub.port, text)));
    return { sent: 384 * text.length };
  },
  // Headers that never end: 150 connections of almost 1 MiB each (the cap is 192).
  async unfinishedHeaders(hub) {
    for (let i = 0; i < 150; i++) {
      const s = net.connect(hub.port, '127.0.0.1');
      s.on('error', () => {});
      s.write(`GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: ${'p'.repeat(1000 * KiB)}`);
      held.push(s);
    }
    await sleep(2000);
    return { sent: 150 * 1000 * KiB };
  },
  // HPACK: 10 connections x 100 streams of about 870 KB decoded each, never ended.
  async hpack(hub) {
    const headers = { ':method': 'POST', ':path': '/healthz', 'x-big': Array(300).fill('v'.repeat(2900)) };
    for (let i = 0; i < 10; i++) {
      const s = http2.connect(`https://127.0.0.1:${hub.port}`, { ca, maxSendHeaderBlockLength: 4 * MiB,
        maxHeaderListPairs: 1000 }).on('error', () => {});
      held.push(s);
      for (let j = 0; j < 100; j++) {
        const r = s.request(headers, { endStream: false });
        r.on('error', () => {});
        r.resume();
      }
    }
    await sleep(3000);
    return { sent: 10 * 100 * 3000 };
  },
  // Pipelined GET /ws without Upgrade, for 3 s.
  async pipelinedWs(hub) {
    const text = 'GET /ws HTTP/1.1\r\nHost: h\r\n\r\n'.repeat(500);
    const end = Date.now() + 3000;
    let sent = 0;
    while (Date.now() < end) { sent += text.length; await exchange(hub.port, text, 500); }
    return { sent };
  },
  // Failed TLS handshakes (plain HTTP to the TLS port), for 3 s.
  async tlsHandshakes(hub) {
    const end = Date.now() + 3000;
    let sent = 0;
    while (Date.now() < end) {
      await Promise.all(Array.from({ length: 16 }, () => exchange(hub.port, 'GET / HTTP/1.1\r\n\r\n', 500)));
      sent += 16 * 18;
    }
    return { sent };
  },
  // 5,000 single-byte ranges of a 64 KiB file.
  async ranges(hub) {
    const range = Array.from({ length: 5000 }, (_, i) => `${2 * i}-${2 * i}`).join(',');
    const text = `GET /file.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=${range}\r\nConnection: close\r\n\r\n`;
    const got = await exchange(hub.port, text, 5000);
    return { sent: text.length, replyRatio: got / text.length };
  },
};
const needsTls = new Set(['hpack', 'tlsHandshakes']);

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const results = {};
for (let r = 0; r < rounds; r++) {
  for (const [name, probe] of Object.entries(probes)) {
    const hub = await startHub(needsTls.has(name));
    await sleep(300);
    const base = rss(hub.proc.pid);
    const logBase = { lines: hub.logLines, bytes: hub.logBytes };
    let peak = base;
    let worst = 0;
    // /healthz is asked by a process of its own: this one's event loop is
    // busy attacking.
    const sampler = spawn(process.execPath, [path.join(here, 'sampler.mjs'), String(hub.port),
      ...(hub.tls ? [path.join(dir, 'cert.pem')] : [])], { stdio: ['pipe', 'pipe', 'ignore'] });
    sampler.stdout.setEncoding('utf8');
    let partial = '';
    sampler.stdout.on('data', (d) => {
      partial += d;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const ms = Number(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
        worst = ms < 0 || worst < 0 ? -1 : Math.max(worst, ms);
      }
    });
    const samplerDone = new Promise((r) => sampler.once('exit', r));
    const rssTimer = setInterval(() => { peak = Math.max(peak, rss(hub.proc.pid)); }, 50);
    const sampling = { stop: async () => { clearInterval(rssTimer); sampler.stdin.end(); await samplerDone; } };
    const start = Date.now();
    const out = await probe(hub);
    const seconds = (Date.now() - start) / 1000;
    await sleep(1000);
    await sampling.stop();
    peak = Math.max(peak, rss(hub.proc.pid));
    for (const h of held.splice(0)) h.destroy();
    const row = {
      healthMaxMs: worst,
      rssGrowthMiB: (peak - base) / MiB,
      logLinesPerS: (hub.logLines - logBase.lines) / seconds,
      logKiBPerS: (hub.logBytes - logBase.bytes) / KiB / seconds,
      ...(out.replyRatio !== undefined ? { replyRatio: out.replyRatio } : {}),
    };
    console.log(`round ${r + 1} ${name}: ${JSON.stringify(row, (k, v) => (typeof v === 'number' ? Number(v.toFixed(1)) : v))}`);
    (results[name] ??= []).push(row);
    hub.proc.kill('SIGKILL');
    await sleep(200);
  }
}
console.log('\nmedians (healthMaxMs -1: /healthz failed to answer within 2 s at least once)');
for (const [name, rows] of Object.entries(results)) {
  const m = {};
  for (const k of Object.keys(rows[0])) m[k] = rows.some((x) => x[k] < 0 && k === 'healthMaxMs') ? -1 : median(rows.map((x) => x[k]));
  console.log(`${name.padEnd(18)} ${JSON.stringify(m, (k, v) => (typeof v === 'number' ? Number(v.toFixed(1)) : v))}`);
}
fs.rmSync(dir, { recursive: true, force: true });
