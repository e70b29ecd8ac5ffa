// A certificate renewed under load: SIGHUP swaps the TLS pair for new
// connections while a WSS client and TURN-over-TLS allocations opened
// before it go on untouched, and a pair that does not load changes nothing.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, it } from 'node:test';
import { Client, makeCertificate, sleep, startHub, withTimeout } from './harness.mjs';

const haveUclient = spawnSync('sh', ['-c', 'command -v turnutils_uclient']).status === 0;

// The certificate a fresh TLS connection is shown, checked against `ca`.
function servedCertificate(port, ca) {
  return withTimeout(new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port, ca }, () => {
      const fp = s.getPeerCertificate().fingerprint256;
      s.end();
      resolve(fp);
    });
    s.once('error', reject);
  }), 5000, 'TLS connect');
}

async function metric(port, name) {
  const res = await fetch(`http://127.0.0.1:${port}/metrics`);
  const line = (await res.text()).split('\n').find((l) => l.startsWith(`${name} `));
  return line ? Number(line.slice(name.length + 1)) : NaN;
}

describe('certificate reload on SIGHUP', { skip: !haveUclient && 'coturn\'s client tools are not installed' }, () => {
  let hub;
  let dir;
  let metricsPort;
  let first;
  let second;
  const clients = [];

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-reload-'));
    for (const sub of ['a', 'b', 'live']) fs.mkdirSync(path.join(dir, sub));
    first = makeCertificate(path.join(dir, 'a'));
    second = makeCertificate(path.join(dir, 'b'));
    fs.copyFileSync(first.cert, path.join(dir, 'live', 'cert.pem'));
    fs.copyFileSync(first.key, path.join(dir, 'live', 'key.pem'));
    hub = await startHub(['--no-wallet-auth', '--stun=', `--tls-cert=${path.join(dir, 'live', 'cert.pem')}`,
      `--tls-key=${path.join(dir, 'live', 'key.pem')}`, '--turn', '--turn-public-ip=127.0.0.1',
      '--turn-port=0', '--turn-secret=reload-secret', '--turn-tls-host=127.0.0.1',
      '--metrics-addr=127.0.0.1:0'], { ca: first.ca });
    metricsPort = hub.metricsPort;
  });
  after(async () => {
    for (const c of clients) c.ws.terminate();
    await hub?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('keeps open sessions and allocations across a reload, and a broken key keeps the old pair', async () => {
    const fingerprint = (pem) => new crypto.X509Certificate(pem).fingerprint256;
    assert.equal(await servedCertificate(hub.port, first.ca), fingerprint(first.ca));

    const old = await Client.open(hub.url(), { ca: first.ca });
    clients.push(old);
    old.send({ type: 'register', id: 'old' });
    await old.next('registered');

    // TURN-over-TLS clients relaying for several seconds, across both reloads.
    const uclient = spawn('turnutils_uclient', ['-y', '-S', '-t', '-n', '120', '-m', '1', '-l', '120',
      '-W', 'reload-secret', '-p', String(hub.port), '127.0.0.1'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    uclient.stdout.on('data', (d) => { out += d; });
    uclient.stderr.on('data', (d) => { out += d; });
    const exited = new Promise((r) => uclient.once('exit', r));
    const allocations = 'hub_turn_transport_allocations{transport="tls"}';
    const deadline = Date.now() + 10000;
    while (!(await metric(metricsPort, allocations) >= 2) && Date.now() < deadline) await sleep(50);
    assert.ok(await metric(metricsPort, allocations) >= 2, out);

    fs.copyFileSync(second.cert, path.join(dir, 'live', 'cert.pem'));
    fs.copyFileSync(second.key, path.join(dir, 'live', 'key.pem'));
    let from = hub.lines.length;
    hub.proc.kill('SIGHUP');
    await hub.waitForLine('http: TLS certificate reloaded from', 5000, from);
    assert.equal(await servedCertificate(hub.port, second.ca), fingerprint(second.ca));

    // The client from before the reload and one after it talk both ways.
    const fresh = await Client.open(hub.url(), { ca: second.ca });
    clients.push(fresh);
    fresh.send({ type: 'register', id: 'fresh' });
    await fresh.next('registered');
    old.send({ type: 'data', to: 'fresh', data: { n: 1 } });
    assert.deepEqual(await fresh.next('data'), { type: 'data', from: 'old', data: { n: 1 } });
    fresh.send({ type: 'data', to: 'old', data: { n: 2 } });
    assert.deepEqual(await old.next('data'), { type: 'data', from: 'fresh', data: { n: 2 } });

    // A key file caught half-written: logged, and the pair in use stays.
    fs.writeFileSync(path.join(dir, 'live', 'key.pem'), '-----BEGIN PRIVATE KEY-----\ntrunc');
    from = hub.lines.length;
    hub.proc.kill('SIGHUP');
    const failed = await hub.waitForLine('http: TLS reload failed', 5000, from);
    assert.match(failed, /^http: TLS reload failed, keeping the certificate in use: tls: failed to parse private key/);
    assert.equal(await servedCertificate(hub.port, second.ca), fingerprint(second.ca));
    old.send({ type: 'data', to: 'fresh', data: { n: 3 } });
    assert.deepEqual(await fresh.next('data'), { type: 'data', from: 'old', data: { n: 3 } });

    assert.equal(uclient.exitCode, null, 'the TURN clients ended before the reloads were done');
    await withTimeout(exited, 60000, 'turnutils_uclient');
    const [, sent, received] = out.match(/start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+)/) ?? [];
    assert.ok(Number(sent) > 0 && received === sent, out);
    assert.match(out, /Total lost packets 0 \(0\.000000%\)/, out);
    assert.equal(old.closeInfo, undefined);
    assert.ok(!hub.exited);
  });
});
