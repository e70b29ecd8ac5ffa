// Two hubs behind one NATS server, with real WebSocket clients and wallets:
// what a client sees must not depend on which hub it reached.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  Client, ids, makeWallet, registerWithWallet, sleep, startHub, withTimeout,
} from '../ws/harness.mjs';
import { promtool, samples } from '../ws/prometheus.mjs';
import { startNats } from './nats.mjs';

// The next "devices" message whose ids are exactly `want`, within `ms`.
async function listBecomes(client, want, ms = 2000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`list never became ${JSON.stringify(want)}; last ${JSON.stringify(last)}`);
    last = ids(await client.next('devices', left));
    if (JSON.stringify(last) === JSON.stringify([...want].sort())) return last;
  }
}

describe('two hubs over NATS', () => {
  let nats;
  let hubA;
  let hubB;
  const clients = [];
  const open = async (hub) => {
    const c = await Client.open(hub.url());
    clients.push(c);
    return c;
  };
  const startClustered = (name, extra = []) =>
    startHub([`--nats=${nats.url}`, `--node-id=${name}`, '--stun=', ...extra]);

  before(async () => {
    nats = await startNats();
    hubA = await startClustered('hub-a');
    hubB = await startClustered('hub-b');
    // Each hub has heard the other's heartbeat: both are in the cluster.
    await hubA.waitForLine('cluster: hub "hub-b"');
    await hubB.waitForLine('cluster: hub "hub-a"');
  });
  after(async () => {
    for (const c of clients) c.ws.terminate();
    await hubA?.stop();
    await hubB?.stop();
    await nats?.stop();
  });

  const owner = makeWallet();
  const stranger = makeWallet();
  let phone;
  let laptop;

  it('lists the devices of a wallet on every hub, and only that wallet', async () => {
    phone = await open(hubA);
    await registerWithWallet(phone, owner, { id: 'phone', name: 'Phone', role: 'device', platform: 'ios', version: '1.0' });
    laptop = await open(hubB);
    const started = Date.now();
    await registerWithWallet(laptop, owner, { id: 'laptop', name: 'Laptop', role: 'controller' });
    await listBecomes(laptop, ['laptop', 'phone']);
    await listBecomes(phone, ['laptop', 'phone']);
    console.log(`# cross-hub list convergence: ${Date.now() - started} ms`);

    const row = (await (async () => { laptop.send({ type: 'list' }); return laptop.next('devices'); })())
      .devices.find((d) => d.id === 'phone');
    assert.deepEqual(Object.keys(row), ['id', 'name', 'role', 'platform', 'version', 'wallet', 'since']);
    assert.equal(row.name, 'Phone');
    assert.equal(row.platform, 'ios');
    assert.equal(row.wallet, owner.address);
    assert.match(row.since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    // Another wallet on the other hub sees only itself, and reaches nobody.
    const other = await open(hubB);
    await registerWithWallet(other, stranger, { id: 'other' });
    other.send({ type: 'list' });
    assert.deepEqual(ids(await other.next('devices')), ['other']);
    other.send({ type: 'signal', to: 'phone', data: 1 });
    assert.deepEqual(await other.next('peer-offline'), { type: 'peer-offline', message: 'phone' });
    const leaked = (await phone.drain(300)).filter((m) => m.type === 'devices' && ids(m).includes('other'));
    assert.deepEqual(leaked, []);
    other.close(1000);
    await other.waitClosed();
  });

  it('relays signal, data and group across hubs in order, and says peer-offline for nobody', async () => {
    phone.send({ type: 'signal', to: 'laptop', data: { sdp: 'v=0 <offer>' } });
    assert.deepEqual(await laptop.next('signal'), { type: 'signal', from: 'phone', data: { sdp: 'v=0 <offer>' } });
    laptop.send({ type: 'data', to: 'phone', data: [1, 'two', null] });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'laptop', data: [1, 'two', null] });

    // Within the queue's bound, every message arrives and in the order sent.
    for (let i = 0; i < 30; i++) phone.send({ type: 'data', to: 'laptop', data: i });
    const got = [];
    for (let i = 0; i < 30; i++) got.push((await laptop.next('data')).data);
    assert.deepEqual(got, [...Array(30).keys()]);

    laptop.send({ type: 'group', targets: ['phone', 'ghost', 'phone'], data: 'all' });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'laptop', data: 'all' });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'laptop', data: 'all' });

    phone.send({ type: 'signal', to: 'ghost', data: 1 });
    assert.deepEqual(await phone.next('peer-offline'), { type: 'peer-offline', message: 'ghost' });
    assert.deepEqual((await laptop.drain(200)).filter((m) => m.type !== 'devices'), []);
  });

  it('closes the older registration with 1000 when the identifier registers on another hub', async () => {
    const newPhone = await open(hubB);
    await registerWithWallet(newPhone, owner, { id: 'phone', name: 'Phone 2' });
    const { code } = await phone.waitClosed(3000);
    assert.equal(code, 1000);
    const list = await listBecomes(laptop, ['laptop', 'phone']);
    assert.deepEqual(list, ['laptop', 'phone']);
    laptop.send({ type: 'list' });
    const rows = (await laptop.next('devices')).devices;
    assert.equal(rows.find((d) => d.id === 'phone').name, 'Phone 2');
    phone = newPhone;
    // The survivor is reachable from the hub that lost it.
    const viaA = await open(hubA);
    await registerWithWallet(viaA, owner, { id: 'tablet' });
    await listBecomes(viaA, ['laptop', 'phone', 'tablet']);
    viaA.send({ type: 'data', to: 'phone', data: 'hi' });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'tablet', data: 'hi' });
    viaA.close(1000);
    await viaA.waitClosed();
    await listBecomes(laptop, ['laptop', 'phone']);
  });

  it('hands out one mesh address per key across hubs, ascending, never twice', async () => {
    const a = await open(hubA);
    await registerWithWallet(a, owner, { id: 'mesh-a' });
    const b = await open(hubB);
    await registerWithWallet(b, owner, { id: 'mesh-b' });

    a.send({ type: 'enroll', publicKey: 'key-1', endpoint: '198.51.100.1:51820' });
    const first = await a.next('enrolled');
    assert.equal(first.self.meshIP, '100.100.0.1');
    assert.equal(first.cidr, '100.100.0.0/16');
    // The other hub's clients get the roster too.
    const seen = await b.next('peers');
    assert.deepEqual(seen.peers.map((p) => p.publicKey), ['key-1']);

    b.send({ type: 'enroll', publicKey: 'key-2' });
    assert.equal((await b.next('enrolled')).self.meshIP, '100.100.0.2');
    b.send({ type: 'enroll', publicKey: 'key-1' });
    const again = await b.next('enrolled');
    assert.equal(again.self.meshIP, '100.100.0.1');
    assert.equal(again.self.endpoint, '198.51.100.1:51820');
    assert.equal(again.self.id, 'mesh-b');

    // Both hubs enrolling new keys at once: every key one address, no address twice.
    const keys = [...Array(12).keys()].map((i) => `race-${i}`);
    keys.forEach((k, i) => (i % 2 ? a : b).send({ type: 'enroll', publicKey: k }));
    const byKey = new Map();
    for (const c of [a, b]) {
      for (let i = 0; i < keys.length / 2; i++) {
        const m = await c.next('enrolled', 10000);
        byKey.set(m.self.publicKey, m.self.meshIP);
      }
    }
    const addrs = [...byKey.values()];
    assert.equal(byKey.size, keys.length);
    assert.equal(new Set(addrs).size, addrs.length);
    const last = addrs.map((ip) => Number(ip.split('.')[3])).sort((x, y) => x - y);
    assert.deepEqual(last, [...Array(12).keys()].map((i) => i + 3));

    a.send({ type: 'enroll', publicKey: '' });
    assert.deepEqual(await a.next('error'), { type: 'error', message: 'mesh: empty public key' });
    a.close(1000);
    b.close(1000);
    await listBecomes(laptop, ['laptop', 'phone']);
  });

  it('drops the devices of a hub killed with SIGKILL within 10 s', async () => {
    const hubC = await startClustered('hub-c');
    await hubA.waitForLine('cluster: hub "hub-c"');
    const doomed = await Client.open(hubC.url());
    await registerWithWallet(doomed, owner, { id: 'doomed' });
    await listBecomes(laptop, ['doomed', 'laptop', 'phone']);
    const killedAt = Date.now();
    hubC.proc.kill('SIGKILL');
    await listBecomes(laptop, ['laptop', 'phone'], 10000);
    console.log(`# SIGKILLed hub's devices gone from other hubs after ${Date.now() - killedAt} ms`);
    doomed.ws.terminate();
  });

  it('shows its link to the other hubs in the metrics', async () => {
    const hubM = await startClustered('hub-m', ['--metrics-addr=127.0.0.1:0']);
    const port = hubM.metricsPort;
    try {
      await hubM.waitForLine('cluster: hub "hub-a"');
      const res = await withTimeout(fetch(`http://127.0.0.1:${port}/metrics`), 5000, 'scrape');
      const text = await res.text();
      const m = samples(text);
      assert.equal(m.get('hub_cluster_connected'), 1);
      // It has heard the others' heartbeats and sent its own.
      assert.ok(m.get('hub_cluster_messages_total{direction="in"}') > 0, text);
      assert.ok(m.get('hub_cluster_messages_total{direction="out"}') > 0, text);
      assert.equal(m.get('hub_cluster_reconnects_total'), 0);
      const check = await promtool(text);
      assert.equal(check.code, 0, check.out);
      assert.equal(check.out.trim(), '', 'promtool found problems');
    } finally {
      await hubM.stop();
    }
  });

  it('drains on SIGTERM: Close 1001 after the queue, devices gone at once, exit 0', async () => {
    const hubD = await startClustered('hub-d', ['--drain-timeout=5s']);
    await hubA.waitForLine('cluster: hub "hub-d"');
    const leaving = await Client.open(hubD.url());
    await registerWithWallet(leaving, owner, { id: 'leaving' });
    await listBecomes(laptop, ['laptop', 'leaving', 'phone']);
    const exited = new Promise((resolve) => hubD.proc.once('exit', (code, signal) => resolve({ code, signal })));
    const termAt = Date.now();
    hubD.proc.kill('SIGTERM');
    const { code } = await leaving.waitClosed(5000);
    assert.equal(code, 1001);
    // "bye" reaches the other hubs long before a dead hub would be noticed.
    await listBecomes(laptop, ['laptop', 'phone'], 2000);
    assert.deepEqual(await withTimeout(exited, 7000, 'hub exit'), { code: 0, signal: null });
    console.log(`# drain: exited ${Date.now() - termAt} ms after SIGTERM`);
  });
});

describe('one hub without --nats', () => {
  it('keeps the default SIGTERM behaviour (no handler installed)', async () => {
    const hub = await startHub(['--stun=']);
    const exited = new Promise((resolve) => hub.proc.once('exit', (code, signal) => resolve({ code, signal })));
    hub.proc.kill('SIGTERM');
    assert.deepEqual(await withTimeout(exited, 5000, 'hub exit'), { code: null, signal: 'SIGTERM' });
    await sleep(10);
  });
});
