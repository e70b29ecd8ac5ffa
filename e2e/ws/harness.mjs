// Starts the built hub on a free loopback port and drives real WebSocket
// clients against it. Every wait is bounded; a hub left running is killed by
// its own PID when the test file ends.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import bs58 from 'bs58';
import nacl from 'tweetnacl';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.HUB_SOURCE_DIR ?? path.resolve(here, '../..');
export const hubBinary = process.env.HUB_BINARY ?? path.join(sourceDir, 'build', 'hub');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether the hub under test is an AddressSanitizer build. Its RSS is then
// mostly the quarantine of freed memory, which grows with every byte that
// passes through by design; RSS bounds hold for the Release hub only.
export const sanitizedHub = (() => {
  try {
    const cache = fs.readFileSync(path.join(process.env.HUB_BUILD_DIR ?? '', 'CMakeCache.txt'), 'utf8');
    return /^HUB_SANITIZE:BOOL=ON$/m.test(cache);
  } catch {
    return false;
  }
})();

// A self-signed certificate for 127.0.0.1 written into `dir`: the paths for
// --tls-cert and --tls-key, and the PEM text for a client to trust (`ca`).
export function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  return { cert, key, ca: fs.readFileSync(cert) };
}

export function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The port of the HOST:PORT after `prefix` in the first complete log line
// holding it ("signaling on ", "metrics on ", "embedded TURN/STUN relay on "),
// or undefined. The hub starts on port 0 and names the ports it got, so no test
// hands it a port that something else may take first.
export function loggedPort(lines, prefix) {
  for (const l of lines) {
    const at = l.indexOf(prefix);
    if (at < 0) continue;
    const addr = l.slice(at + prefix.length).split(' ')[0];
    const port = Number(addr.slice(addr.lastIndexOf(':') + 1));
    if (port > 0) return port;
  }
  return undefined;
}

// A port for a server that must be given one (a NATS node its cluster peers
// dial, one restarted where it was): below the kernel's ephemeral range and
// free when asked. Outgoing connections and port-0 binds never take such a
// port, so until it is bound only a program naming it could.
export async function quietPort() {
  const [low] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    const server = net.createServer();
    const free = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (free) {
      await new Promise((r) => server.close(r));
      return port;
    }
  }
  throw new Error('no free port below the ephemeral range after 50 tries');
}

function get(url, ms, ca) {
  return withTimeout(new Promise((resolve, reject) => {
    const req = (ca ? https : http).get(url, ca ? { ca } : {}, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
  }), ms, `GET ${url}`);
}

// The hub with `args` after --addr=127.0.0.1:0. Lines of its standard error,
// without the date and time, collect in hub.lines; hub.port is the port it
// logged, and so are hub.turnPort and hub.metricsPort when `args` ask for
// those listeners (with port 0 they get a port of their own too). With `ca`
// (the PEM of the hub's own certificate) the hub is spoken to over TLS.
// With `nofile` the hub runs under that descriptor limit.
export async function startHub(args = [], { ca, nofile } = {}) {
  const argv = ['--addr=127.0.0.1:0', ...args];
  const stdio = { stdio: ['ignore', 'ignore', 'pipe'] };
  const proc = nofile
    ? spawn('bash', ['-c', `ulimit -n ${Number(nofile)} && exec "$0" "$@"`, hubBinary, ...argv], stdio)
    : spawn(hubBinary, argv, stdio);
  const hub = {
    port: undefined,
    turnPort: undefined,
    metricsPort: undefined,
    proc,
    lines: [],
    exited: false,
    ca,
    url: (query = '') => `${ca ? 'wss' : 'ws'}://127.0.0.1:${hub.port}/ws${query}`,
    // Lines logged since `from` (an index into lines) that contain `text`.
    linesWith(text, from = 0) {
      return hub.lines.slice(from).filter((l) => l.includes(text));
    },
    async waitForLine(text, ms = 5000, from = 0) {
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        const found = hub.linesWith(text, from);
        if (found.length > 0) return found[0];
        await sleep(20);
      }
      throw new Error(`no log line with ${JSON.stringify(text)} within ${ms} ms; log:\n${hub.lines.join('\n')}`);
    },
    async stop() {
      if (hub.exited) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await withTimeout(gone, 5000, 'hub exit').catch(() => proc.kill('SIGKILL'));
    },
  };
  let partial = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    partial += chunk;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      // "YYYY/MM/DD HH:MM:SS " in front of every line.
      hub.lines.push(partial.slice(0, nl).slice(20));
      partial = partial.slice(nl + 1);
    }
  });
  proc.once('exit', () => { hub.exited = true; });

  const deadline = Date.now() + 10000;
  for (;;) {
    if (hub.exited) throw new Error(`hub exited at start-up:\n${hub.lines.join('\n')}`);
    // The last start-up line; the metrics line, when asked for, comes after it.
    const started = hub.linesWith('connections at once').length > 0 &&
      (!argv.some((a) => a.startsWith('--metrics-addr')) || hub.linesWith('metrics on ').length > 0);
    try {
      if (started) {
        hub.port = loggedPort(hub.lines, 'signaling on ');
        hub.turnPort = loggedPort(hub.lines, 'embedded TURN/STUN relay on ');
        hub.metricsPort = loggedPort(hub.lines, 'metrics on ');
        if ((await get(`${ca ? 'https' : 'http'}://127.0.0.1:${hub.port}/healthz`, 1000, ca)) === 200) break;
      }
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      await hub.stop();
      throw new Error(`hub not answering /healthz within 10 s:\n${hub.lines.join('\n')}`);
    }
    await sleep(50);
  }
  return hub;
}

// One signaling client: every message it receives is queued, parsed, for
// next() to take in order.
export class Client {
  static async open(url, options = {}) {
    const client = new Client(new WebSocket(url, { perMessageDeflate: false, ...options }));
    await withTimeout(new Promise((resolve, reject) => {
      client.ws.once('open', resolve);
      client.ws.once('error', reject);
      client.ws.once('unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
    }), 5000, `open ${url}`);
    return client;
  }

  constructor(ws) {
    this.ws = ws;
    this.inbox = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString() };
        resolve(this.closeInfo);
        for (const w of this.waiters.splice(0)) w();
      });
    });
    ws.on('error', () => {});
    ws.on('message', (data, isBinary) => {
      this.inbox.push({ msg: JSON.parse(data.toString()), isBinary });
      for (const w of this.waiters.splice(0)) w();
    });
  }

  send(value) {
    this.ws.send(typeof value === 'string' ? value : JSON.stringify(value));
  }

  // The next message, skipping those whose type is not `type` (when given).
  async next(type, ms = 5000) {
    const deadline = Date.now() + ms;
    for (;;) {
      while (this.inbox.length > 0) {
        const { msg } = this.inbox.shift();
        if (!type || msg.type === type) return msg;
      }
      if (this.closeInfo) throw new Error(`closed (${this.closeInfo.code}) while waiting for ${type ?? 'a message'}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${type ?? 'message'} within ${ms} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  // Every message that arrives within `ms`.
  async drain(ms = 300) {
    await sleep(ms);
    return this.inbox.splice(0).map((e) => e.msg);
  }

  async waitClosed(ms = 5000) {
    return withTimeout(this.closed, ms, 'close');
  }

  close(code, reason) {
    this.ws.close(code, reason);
  }
}

// A Solana-style wallet: an Ed25519 key pair whose address is the Base58
// text of its public key.
export function makeWallet() {
  const keys = nacl.sign.keyPair();
  return {
    address: bs58.encode(keys.publicKey),
    sign: (bytes) => bs58.encode(nacl.sign.detached(bytes, keys.secretKey)),
  };
}

// Register and answer the challenge; resolves with the "registered" message.
export async function registerWithWallet(client, wallet, fields = {}) {
  client.send({ type: 'register', wallet: wallet.address, ...fields });
  const challenge = await client.next('challenge');
  const nonce = bs58.decode(challenge.nonce);
  if (nonce.length !== 32) throw new Error(`nonce of ${nonce.length} bytes`);
  client.send({ type: 'auth', signature: wallet.sign(nonce) });
  return client.next('registered');
}

export function ids(devicesMsg) {
  return devicesMsg.devices.map((d) => d.id).sort();
}

// Raw HTTP/1.1 exchange, for requests a WebSocket client will not send.
// Resolves with { status, headers, body } of the first response.
export function rawRequest(port, text, ms = 5000) {
  return withTimeout(new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    let data = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      data += chunk;
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      const [statusLine, ...headerLines] = data.slice(0, end).split('\r\n');
      const headers = {};
      for (const h of headerLines) {
        const i = h.indexOf(':');
        headers[h.slice(0, i).trim().toLowerCase()] = h.slice(i + 1).trim();
      }
      const status = Number(statusLine.split(' ')[1]);
      const length = Number(headers['content-length'] ?? 0);
      const body = data.slice(end + 4);
      if (status === 101 || body.length >= length) {
        socket.destroy();
        resolve({ status, headers, body: body.slice(0, length) });
      }
    });
    socket.on('error', reject);
  }), ms, 'raw request');
}

export function upgradeRequest(target, headers = {}, method = 'GET') {
  const all = {
    Host: '127.0.0.1',
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    ...headers,
  };
  const lines = Object.entries(all).filter(([, v]) => v !== undefined).map(([k, v]) => `${k}: ${v}`);
  return `${method} ${target} HTTP/1.1\r\n${lines.join('\r\n')}\r\n\r\n`;
}
