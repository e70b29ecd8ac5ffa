// Two Chromium peers whose only ICE server is the hub's turns: URL: TURN over
// TLS on the hub's HTTPS port, the one path left where only 443 goes out.
// Chromium trusts the hub's certificate the way a user's machine would, by a
// test CA in the NSS database of a home directory made for it, not by a
// switch that turns checking off.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { chromium as playwright } from 'playwright-core';
import {
  chromiumPath, clearArtifacts, inPage, join, makeWallet, openPeer, saveArtifacts,
  skipWithoutIce, startHub, stopHub, talk, WAIT_MS, withTimeout,
} from './harness.mjs';

const TOKEN = 'turns-token';
const haveCertutil = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v certutil'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

// A CA, a leaf for 127.0.0.1 signed by it, and a home directory whose NSS
// database trusts the CA for TLS servers.
function makeTrust(dir) {
  const run = (cmd, args) => execFileSync(cmd, args, { stdio: 'pipe', timeout: 15000 });
  const f = (name) => path.join(dir, name);
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', f('ca-key.pem'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=Hub e2e test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', f('key.pem'), '-out', f('leaf.csr'), '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(f('leaf.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n'
    + 'basicConstraints=critical,CA:FALSE\n');
  run('openssl', ['x509', '-req', '-in', f('leaf.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca-key.pem'),
    '-CAcreateserial', '-out', f('cert.pem'), '-days', '2', '-extfile', f('leaf.ext')]);
  const home = f('home');
  const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  run('certutil', ['-N', '-d', db, '--empty-password']);
  run('certutil', ['-A', '-d', db, '-n', 'hub-e2e-ca', '-t', 'C,,', '-i', f('ca.pem')]);
  return { cert: f('cert.pem'), key: f('key.pem'), pem: fs.readFileSync(f('ca.pem')), home };
}

test('a relay-only DataChannel over the turns: URL alone', {
  skip: skipWithoutIce || (!haveCertutil && 'certutil (libnss3-tools) is not installed'), timeout: 90000,
}, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-turns-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const trust = makeTrust(dir);
  // The suite's usual switches, less the certificate exception: here the
  // NSS database under HOME is the only reason Chromium trusts the hub.
  const server = await playwright.launchServer({
    executablePath: chromiumPath,
    headless: true,
    timeout: 30000,
    env: { ...process.env, HOME: trust.home },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const pid = server.process().pid;
  t.after(async () => {
    await withTimeout(server.close(), 10000, 'stopping Chromium').catch(() => {});
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  });
  const browser = await playwright.connect(server.wsEndpoint(), { timeout: 15000 });

  clearArtifacts('turns');
  const peers = [];
  let hub;
  try {
    hub = await startHub({ token: TOKEN, turn: true, tls: trust,
      args: ['--turn-tls-host=127.0.0.1'] });
    const port = new URL(hub.url).port;
    const turns = `turns:127.0.0.1:${port}?transport=tcp`;
    for (const name of ['a', 'b']) peers.push(await openPeer(browser, hub.url, name));
    const [a, b] = peers;
    const wallet = makeWallet();
    const ids = { a: (await join(a, wallet, TOKEN)).id, b: (await join(b, wallet, TOKEN)).id };
    await inPage(a, ([want, ms]) => window.peer.devicesBecome(want, ms), [[ids.a, ids.b], WAIT_MS]);

    // The relay's entry carries the turns: URL last; each page keeps only it.
    const configs = [];
    for (const peer of [a, b]) {
      const ice = await inPage(peer, (ms) => window.peer.iceServers(ms), WAIT_MS);
      const relay = ice.find((s) => s.urls.includes(turns));
      assert.ok(relay, `no ${turns} in ${JSON.stringify(ice)}`);
      assert.equal(relay.urls.at(-1), turns);
      configs.push({
        iceServers: [{ urls: [turns], username: relay.username, credential: relay.credential }],
        iceTransportPolicy: 'relay',
      });
    }
    const pairs = await talk(a, b, configs[0], configs[1], ids);
    for (const pair of pairs) {
      assert.ok(pair, 'no selected candidate pair');
      assert.equal(pair.local.candidateType, 'relay', JSON.stringify(pair));
      assert.equal(pair.local.relayProtocol, 'tls', JSON.stringify(pair));
      assert.equal(pair.local.url, turns, JSON.stringify(pair));
      assert.equal(pair.remote.candidateType, 'relay', JSON.stringify(pair));
      assert.ok(pair.bytesSent > 0, JSON.stringify(pair));
    }
  } catch (err) {
    const saved = await saveArtifacts('turns', peers, hub).catch(() => null);
    if (saved) err.message += `\n(screenshots and logs in ${saved})`;
    throw err;
  } finally {
    await Promise.all(peers.map((p) => p.context.close().catch(() => {})));
    await stopHub(hub);
  }
});
