// A real nats-server on loopback with JetStream in a temporary folder,
// started by the test and stopped by its PID.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { makeCertificate, sleep, withTimeout } from '../ws/harness.mjs';

export const natsBinary = process.env.NATS_SERVER ?? 'nats-server';

// A page of the monitoring endpoint, parsed; null when it does not answer.
export function monitor(port, what) {
  return new Promise((resolve) => {
    const req = http.get(`http://127.0.0.1:${port}/${what}`, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch { resolve(null); } });
    });
    req.on('error', () => resolve(null));
    req.setTimeout(1000, () => { req.destroy(); resolve(null); });
  });
}

async function answers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      data += chunk;
      if (data.includes('\n')) {
        socket.destroy();
        resolve(data.startsWith('INFO '));
      }
    });
    socket.on('error', () => resolve(false));
    socket.setTimeout(1000, () => { socket.destroy(); resolve(false); });
  });
}

// One server; with `routes` (cluster ports of the others) it joins a NATS
// cluster named "hubs" on its own `clusterPort`.
// With `port` and `storeDir` a server can be started again where a killed
// one was, with the same JetStream data. Without `port` the server listens
// where the kernel puts it (-p -1) and `port` is read off its log.
// `monitorPort` opens the HTTP monitoring endpoint (for /jsz). `maxPayload`
// lowers the server's limit on one message. With `secure` the server takes
// only TLS connections (a certificate made for the test) that log in with a
// user and password; server.hubArgs are then the hub options that reach it,
// server.secret the password.
export async function startNats({
  name = 'n1', port: fixedPort, clusterPort, routes = [], storeDir, monitorPort, maxPayload, secure = false,
} = {}) {
  const dir = storeDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'hub-nats-'));
  const args = ['-a', '127.0.0.1', '-p', String(fixedPort ?? -1), '-js', '-sd', dir, '-n', name];
  const config = [];
  if (maxPayload) config.push(`max_payload: ${maxPayload}`);
  let secret;
  let cert;
  if (secure) {
    const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-nats-tls-'));
    const made = makeCertificate(certDir);
    cert = made.cert;
    secret = `pw-${Math.random().toString(36).slice(2)}`;
    config.push(`tls { cert_file: "${made.cert}", key_file: "${made.key}" }`);
    config.push(`authorization { user: "hub", password: "${secret}" }`);
  }
  if (config.length > 0) {
    const file = path.join(dir, 'server.conf');
    fs.writeFileSync(file, `${config.join('\n')}\n`);
    args.push('-c', file);
  }
  if (monitorPort) args.push('-m', String(monitorPort));
  if (clusterPort) {
    args.push('--cluster_name', 'hubs', '--cluster', `nats://127.0.0.1:${clusterPort}`);
    if (routes.length > 0) args.push('--routes', routes.map((p) => `nats://127.0.0.1:${p}`).join(','));
  }
  const proc = spawn(natsBinary, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const server = { port: fixedPort, proc, dir, log: '', exited: false, url: undefined, hubArgs: undefined, secret, monitorPort };
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => { server.log += chunk; });
  proc.once('exit', () => { server.exited = true; });
  proc.once('error', (e) => { server.log += `spawn: ${e.message}\n`; server.exited = true; });
  const deadline = Date.now() + 10000;
  for (;;) {
    server.port ??= Number(/Listening for client connections on [^\s]*:(\d+)/.exec(server.log)?.[1]) || undefined;
    if (server.port && await answers(server.port)) break;
    if (server.exited || Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`nats-server did not start on ${server.port ?? 'its port'}:\n${server.log}`);
    }
    await sleep(50);
  }
  server.url = secure ? `tls://hub:${secret}@127.0.0.1:${server.port}` : `nats://127.0.0.1:${server.port}`;
  server.hubArgs = secure ? [`--nats=${server.url}`, `--nats-tls-ca=${cert}`] : [`--nats=${server.url}`];
  server.kill = async (signal = 'SIGKILL') => {
    if (server.exited) return;
    const gone = new Promise((r) => proc.once('exit', r));
    proc.kill(signal);
    await withTimeout(gone, 5000, 'nats-server exit').catch(() => proc.kill('SIGKILL'));
  };
  server.stop = async () => {
    await server.kill('SIGTERM');
    if (!storeDir) fs.rmSync(dir, { recursive: true, force: true });
  };
  return server;
}
