// Starts the built hub and a headless Chromium for the browser suite, keeps
// every wait bounded, and saves what a failure leaves behind.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, createPublicKey, generateKeyPairSync } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import * as base58 from '../../web/js/base58.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pagesDir = path.join(here, 'pages');
const sourceDir = process.env.HUB_SOURCE_DIR ?? path.resolve(here, '../..');
export const dashboardDir = path.join(sourceDir, 'web');
export const hubBinary = process.env.HUB_BINARY ?? path.join(sourceDir, 'build', 'hub');
export const chromiumPath = process.env.HUB_CHROMIUM ?? '/usr/bin/chromium';
export const artifactsDir = path.join(process.env.HUB_BUILD_DIR ?? path.join(os.tmpdir(), 'hub-e2e-browser'),
  'e2e-browser-artifacts');

// Chromium's ICE agent gathers only on interfaces that are up and not
// loopback; without one there is nothing to relay from.
export function nonLoopbackIPv4() {
  return Object.values(os.networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)?.address;
}

const noIce = nonLoopbackIPv4() ? undefined
  : 'no non-loopback IPv4 interface is up, and Chromium gathers no ICE candidates without one';
const onCI = process.env.CI === 'true';

// The `skip` of every test that opens a DataChannel: why it cannot run here,
// or false. On CI nothing is skipped: such a test calls requireIce() first and
// fails with the reason instead, as a test that tests nothing must.
export const skipWithoutIce = onCI ? false : (noIce ?? false);

export function requireIce() {
  if (noIce) throw new Error(`would skip, and CI=true: ${noIce}`);
}

// How long a page may take for one step of a scenario (joining, a list, a
// channel opening).
export const WAIT_MS = 15000;

export function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A wallet made by the suite: the page gets the JWK, the suite keeps the address.
export function makeWallet() {
  const { privateKey } = generateKeyPairSync('ed25519');
  const jwk = privateKey.export({ format: 'jwk' });
  return { jwk: { x: jwk.x, d: jwk.d }, address: base58.encode(Buffer.from(jwk.x, 'base64url')) };
}

// A self-signed certificate for 127.0.0.1, and the hash Chromium needs to
// trust it (--ignore-certificate-errors-spki-list) without trusting anything else.
export function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'pipe', timeout: 15000 });
  const pem = fs.readFileSync(cert);
  const spki = createPublicKey(pem).export({ type: 'spki', format: 'der' });
  return { cert, key, pem, spkiHash: createHash('sha256').update(spki).digest('base64') };
}

function healthz(url, ca) {
  return new Promise((resolve) => {
    const get = url.startsWith('https:') ? https.get : http.get;
    const req = get(`${url}/healthz`, { ca, timeout: 1000 }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve(res.statusCode === 200 && body === 'ok'));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(false));
  });
}

// Every hub started and not yet seen to exit, so that a scenario cut short by
// its time-out still leaves no process behind.
const running = new Set();

export async function stopAllHubs() {
  await Promise.all([...running].map((hub) => stopHub(hub)));
}

// The port of the HOST:PORT after `prefix` in the hub's log, once its line is complete.
function loggedPort(log, prefix) {
  const m = new RegExp(`${prefix}[^ \\n]*:(\\d+)[ \\n]`).exec(log);
  return m ? Number(m[1]) : undefined;
}

// Starts the hub on loopback, reads the port it got off its log, and waits
// for /healthz. options: token, turn (the relay on, on a port it picks:
// hub.turnPort), tls ({ cert, key, pem }), web (the directory served at /, the
// suite's pages by default), args (more options), env (more environment),
// port (0 when not given: one the hub picks; a hub restarted where another
// was gets that one's port, best from quietPort()).
export async function startHub({ token, turn, tls, web = pagesDir, args: extra = [], env = {}, port = 0 }) {
  if (!fs.existsSync(hubBinary)) throw new Error(`hub binary not found at ${hubBinary} (set HUB_BINARY)`);
  // No public STUN server: the pages must use only what the hub itself offers.
  const args = [`--addr=127.0.0.1:${port}`, `--token=${token}`, `--web=${web}`, '--stun=', ...extra];
  if (turn) args.push('--turn', '--turn-public-ip=127.0.0.1', '--turn-port=0');
  if (tls) args.push(`--tls-cert=${tls.cert}`, `--tls-key=${tls.key}`);
  // The AI key and upstream come only from what the scenario passes.
  const childEnv = { ...process.env, ANTHROPIC_API_KEY: '', ANTHROPIC_BASE_URL: '', ...env };
  const child = spawn(hubBinary, args, { stdio: ['ignore', 'ignore', 'pipe'], env: childEnv });
  const hub = {
    url: undefined,
    turnPort: undefined,
    log: '',
    exited: null,
    child,
  };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { hub.log += d; });
  running.add(hub);
  hub.exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    hub.exited = { code, signal };
    running.delete(hub);
    resolve();
  }));
  child.on('error', (err) => { hub.log += `spawn failed: ${err}\n`; });
  const until = Date.now() + 10000;
  for (;;) {
    if (hub.exited) throw new Error(`hub exited (${JSON.stringify(hub.exited)}) before serving:\n${hub.log}`);
    const bound = loggedPort(hub.log, 'signaling on ');
    if (bound && !hub.url) {
      hub.url = `${tls ? 'https' : 'http'}://127.0.0.1:${bound}`;
      hub.turnPort = loggedPort(hub.log, 'embedded TURN/STUN relay on ');
    }
    if (hub.url && await healthz(hub.url, tls?.pem)) return hub;
    if (Date.now() > until) {
      await stopHub(hub);
      throw new Error(`hub did not answer /healthz within 10 s:\n${hub.log}`);
    }
    await sleep(100);
  }
}

// The hub has no shutdown path of its own: a signal ends it.
export async function stopHub(hub) {
  if (!hub || hub.exited) return;
  hub.child.kill('SIGTERM');
  if (await withTimeout(hub.exit, 3000, 'hub exit').then(() => true, () => false)) return;
  hub.child.kill('SIGKILL');
  await withTimeout(hub.exit, 3000, 'hub exit after SIGKILL');
}

// hostRules: more resolver rules, ahead of the one that fails every name
// (such as "MAP name 127.0.0.1", for a page under a name that is no secure context).
export async function launchBrowser({ spkiHash, hostRules = [] } = {}) {
  if (!fs.existsSync(chromiumPath)) throw new Error(`Chromium not found at ${chromiumPath} (scripts/install-deps.sh installs it)`);
  const args = [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // Nothing leaves the machine: every name fails to resolve, and without the
    // exclusion even TURN over TCP to an IP literal fails.
    `--host-resolver-rules=${[...hostRules, 'MAP * ~NOTFOUND', 'EXCLUDE 127.0.0.1'].join(', ')}`,
    // Host candidates as plain addresses instead of mDNS names announced on
    // the machine's other interface.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ];
  if (spkiHash) args.push(`--ignore-certificate-errors-spki-list=${spkiHash}`);
  // The server form hands out Chromium's PID, so the suite can make sure it
  // ends; launching gives it a fresh temporary user-data directory, removed on close.
  const server = await chromium.launchServer({ executablePath: chromiumPath, headless: true, args, timeout: 30000 });
  const pid = server.process().pid;
  try {
    const browser = await chromium.connect(server.wsEndpoint(), { timeout: 15000 });
    return { browser, server, pid };
  } catch (err) {
    await closeBrowser({ server, pid });
    throw err;
  }
}

export async function closeBrowser({ browser, server, pid }) {
  if (browser) await withTimeout(browser.close(), 10000, 'closing Chromium').catch(() => {});
  if (server) await withTimeout(server.close(), 10000, 'stopping Chromium').catch(() => {});
  // Chromium must not outlive the suite, whatever close() managed.
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

// One device page in a browser context of its own, its console kept for a
// failure report.
export async function openPeer(browser, hubUrl, name) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const peer = { name, context, page, console: [] };
  page.on('console', (m) => peer.console.push(`[${m.type()}] ${m.text()}`));
  page.on('pageerror', (e) => peer.console.push(`[pageerror] ${e.stack ?? e}`));
  await page.goto(`${hubUrl}/`);
  await page.waitForFunction(() => window.peer !== undefined, null, { timeout: 10000 });
  return peer;
}

// Runs page.evaluate(fn, arg) with a bound, naming the peer in errors.
export function inPage(peer, fn, arg, ms = 20000) {
  return withTimeout(peer.page.evaluate(fn, arg), ms, `${peer.name}`);
}

// Registers the page as a device of `wallet` (answering the hub's challenge);
// the hub's "registered" message.
export function join(peer, wallet, token) {
  return inPage(peer, (arg) => window.peer.join(arg),
    { name: peer.name, token, jwk: wallet.jwk, timeoutMs: WAIT_MS });
}

// Connects a (offering) and b over a DataChannel, sends a line each way, and
// returns the candidate pair each side selected.
export async function talk(a, b, configA, configB, ids) {
  await inPage(b, ([id, config]) => window.peer.link(id, config), [ids.a, configB]);
  await inPage(a, ([id, config]) => window.peer.link(id, config), [ids.b, configA]);
  await inPage(a, () => window.peer.offer());
  await Promise.all([a, b].map((p) => inPage(p, (ms) => window.peer.waitOpen(ms), WAIT_MS, WAIT_MS + 2000)));
  await inPage(a, () => window.peer.send('hello from a'));
  await inPage(b, (ms) => window.peer.waitMessage('hello from a', ms), 5000);
  await inPage(b, () => window.peer.send('hello from b'));
  await inPage(a, (ms) => window.peer.waitMessage('hello from b', ms), 5000);
  return Promise.all([a, b].map((p) => inPage(p, () => window.peer.selectedPair())));
}

export async function saveArtifacts(scenario, peers, hub) {
  const dir = path.join(artifactsDir, scenario);
  fs.mkdirSync(dir, { recursive: true });
  for (const peer of peers) {
    fs.writeFileSync(path.join(dir, `${peer.name}.console.log`), peer.console.join('\n') + '\n');
    await withTimeout(peer.page.screenshot({ path: path.join(dir, `${peer.name}.png`), fullPage: true }),
      5000, 'screenshot').catch(() => {});
  }
  if (hub) fs.writeFileSync(path.join(dir, 'hub.log'), hub.log);
  return dir;
}

export function clearArtifacts(scenario) {
  fs.rmSync(path.join(artifactsDir, scenario), { recursive: true, force: true });
}
