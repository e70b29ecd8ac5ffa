// Two hubs behind one NATS server, with real WebSocket clients and wallets:
// what a client sees must not depend on which hub it reached.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  Client, ids, makeWallet, quietPort, registerWithWallet, sleep, startHub, withTimeout,
} from '../ws/harness.mjs';
import { promtool, samples } from '../ws/prometheus.mjs';
import { monitor, startNats } from './nats.mjs';

// The first "devices" message whose ids are exactly `want`, within `ms`.
// It asks for the list once first: the list a registration pushes comes
// before "registered", which registerWithWallet reads past, so a view that
// was already right when the client joined is pushed no more.
async function listBecomes(client, want, ms = 2000) {
  const deadline = Date.now() + ms;
  let last;
  client.send({ type: 'list' });
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`list never became ${JSON.stringify(want)}; last ${JSON.stringify(last)}`);
    last = ids(await client.next('devices', left));
    if (JSON.stringify(last) === JSON.stringify([...want].sort())) return last;
  }
}

// The whole suite runs twice: against a plain nats-server, and against one
// that takes only TLS with a user and password.
for (const secure of [false, true]) describe(`two hubs over NATS${secure ? ' (TLS, user and password)' : ''}`, () => {
  let nats;
  let hubA;
  let hubB;
  const clients = [];
  const open = async (hub) => {
    const c = await Client.open(hub.url());
    clients.push(c);
    return c;
  };
  const hubs = [];
  const startClustered = async (name, extra = []) => {
    const hub = await startHub([...nats.hubArgs, `--node-id=${name}`, '--stun=', ...extra]);
    hubs.push(hub);
    return hub;
  };

  before(async () => {
    nats = await startNats({ secure, monitorPort: await quietPort() });
    hubA = await startClustered('hub-a');
    hubB = await startClustered('hub-b');
    // Each hub has heard the other's heartbeat: both are in the cluster.
    await hubA.waitForLine('cluster: hub "hub-b"');
    await hubB.waitForLine('cluster: hub "hub-a"');
  });
  after(async () => {
    for (const c of clients) c.ws.terminate();
    // Every hub a test started, also those of a test that failed half-way:
    // one left running keeps the suite from ending.
    for (const h of hubs) await h.stop();
    await nats?.stop();
    // Whatever happened, no hub wrote the password to its log.
    if (secure) for (const h of hubs) assert.deepEqual(h.linesWith(nats.secret), []);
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

  it('keeps each sender\'s order across hubs through bursts and pauses', async () => {
    // A relay after a pause leaves from its sender's thread, one in a burst
    // from the writer's batches: the switch between the two must not
    // reorder. Two senders on one hub share that hub's outbox; a round stays
    // within the receiver's send queue.
    const tablet = await open(hubB);
    await registerWithWallet(tablet, owner, { id: 'tablet' });
    await listBecomes(phone, ['laptop', 'phone', 'tablet']);
    const burst = 12;
    const seen = { laptop: [], tablet: [] };
    for (let r = 0; r < 8; r++) {
      for (let i = 0; i < burst; i++) {
        laptop.send({ type: 'data', to: 'phone', data: r * burst + i });
        tablet.send({ type: 'data', to: 'phone', data: r * burst + i });
      }
      for (let i = 0; i < 2 * burst; i++) {
        const m = await phone.next('data');
        seen[m.from].push(m.data);
      }
      await sleep(r % 2 ? 1 : 10);
    }
    const all = [...Array(8 * burst).keys()];
    assert.deepEqual(seen, { laptop: all, tablet: all });
    tablet.close(1000);
    await tablet.waitClosed();
    await listBecomes(phone, ['laptop', 'phone']);
  });

  it('sends a group to another hub once, whatever the number of targets there', async () => {
    const before = (await monitor(nats.monitorPort, 'varz')).in_msgs;
    laptop.send({ type: 'group', targets: Array(2000).fill('phone'), data: 'many' });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'laptop', data: 'many' });
    await phone.drain(300);
    // One relay, plus the heartbeats of the hubs meanwhile: not 2,000.
    const published = (await monitor(nats.monitorPort, 'varz')).in_msgs - before;
    assert.ok(published < 20, `${published} messages through NATS for one group`);
    laptop.send({ type: 'data', to: 'phone', data: 'after' });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'laptop', data: 'after' });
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

  it('keeps each wallet its own overlay on both hubs, addresses unique within each under concurrent enrolment', async () => {
    // The owner's wallet already holds key-1, key-2 and race-0..11 (100.100.0.1 to .14).
    const ownA = await open(hubA);
    await registerWithWallet(ownA, owner, { id: 'own-a' });
    const ownB = await open(hubB);
    await registerWithWallet(ownB, owner, { id: 'own-b' });
    const strA = await open(hubA);
    await registerWithWallet(strA, stranger, { id: 'str-a' });
    const strB = await open(hubB);
    await registerWithWallet(strB, stranger, { id: 'str-b' });

    // The owner's key in another wallet: that wallet's own record, at its
    // own first address, told to its clients on the other hub and to no one else.
    strA.send({ type: 'enroll', publicKey: 'key-1', endpoint: '203.0.113.66:6' });
    const theirs = await strA.next('enrolled');
    assert.equal(theirs.self.meshIP, '100.100.0.1');
    assert.deepEqual(theirs.peers.map((p) => p.id), ['str-a']);
    assert.deepEqual((await strB.next('peers')).peers.map((p) => p.id), ['str-a']);
    ownB.send({ type: 'enroll', publicKey: 'key-1' });
    const ours = await ownB.next('enrolled');
    assert.equal(ours.self.meshIP, '100.100.0.1');
    assert.equal(ours.self.endpoint, '198.51.100.1:51820');
    assert.equal(ours.peers.length, 14);
    assert.ok(ours.peers.every((p) => p.id.startsWith('mesh-') || p.id.startsWith('own-')));

    // Both wallets enrolling the same new keys on both hubs at once.
    const keys = [...Array(12).keys()].map((i) => `both-${i}`);
    const enrollers = [[ownA, ownB], [strA, strB]];
    keys.forEach((k, i) => enrollers.forEach((pair) => pair[i % 2].send({ type: 'enroll', publicKey: k })));
    const addresses = [];
    for (const pair of enrollers) {
      const byKey = new Map();
      for (const c of pair) {
        for (let i = 0; i < keys.length / 2; i++) {
          const m = await c.next('enrolled', 10000);
          byKey.set(m.self.publicKey, Number(m.self.meshIP.split('.')[3]));
        }
      }
      assert.equal(byKey.size, keys.length);
      addresses.push([...byKey.values()].sort((x, y) => x - y));
    }
    assert.deepEqual(addresses[0], keys.map((_, i) => i + 15));
    assert.deepEqual(addresses[1], keys.map((_, i) => i + 2));

    // Every roster either wallet's clients read on either hub is their own.
    for (const [clientsOf, prefix] of [[enrollers[0], 'str-'], [enrollers[1], 'own-']]) {
      for (const c of clientsOf) {
        for (const m of await c.drain()) {
          if (m.peers) assert.ok(m.peers.every((p) => !p.id.startsWith(prefix)), JSON.stringify(m));
        }
      }
    }
    for (const c of [ownA, ownB, strA, strB]) c.close(1000);
    await listBecomes(laptop, ['laptop', 'phone']);
  });

  it('refuses new keys past --mesh-max-peers, counting every wallet in the bucket, and still enrols known ones', async () => {
    const hubL = await startClustered('hub-l', ['--mesh-max-peers=1']);
    try {
      const c = await Client.open(hubL.url());
      clients.push(c);
      await registerWithWallet(c, owner, { id: 'capped' });
      c.send({ type: 'enroll', publicKey: 'one-too-many' });
      assert.deepEqual(await c.next('error'), { type: 'error', message: 'mesh: peer limit of 1 reached' });
      c.send({ type: 'enroll', publicKey: 'key-1' });
      const known = await c.next('enrolled');
      assert.equal(known.self.meshIP, '100.100.0.1');
      assert.equal(known.self.id, 'capped');
      c.send({ type: 'enroll', publicKey: 'k'.repeat(1025) });
      assert.deepEqual(await c.next('error'), { type: 'error', message: 'mesh: public key longer than 1024 bytes' });
      c.close(1000);
      await c.waitClosed();
    } finally {
      await hubL.stop();
    }
  });

  it("never holds one wallet's enrolment behind another wallet's backlog", async () => {
    const busy = await open(hubA);
    await registerWithWallet(busy, makeWallet(), { id: 'busy' });
    const other = await open(hubA);
    await registerWithWallet(other, makeWallet(), { id: 'other' });
    const backlog = 150;
    let answered = 0;
    busy.ws.on('message', (data) => { if (JSON.parse(data.toString()).type === 'enrolled') answered++; });
    for (let i = 0; i < backlog; i++) busy.send({ type: 'enroll', publicKey: `bulk-${i}` });
    other.send({ type: 'enroll', publicKey: 'solo' });
    const solo = await other.next('enrolled', 20000);
    assert.equal(solo.self.publicKey, 'solo');
    // Taken wallet by wallet in turn: the backlog is far from done.
    assert.ok(answered < backlog / 2, `the other wallet waited for ${answered} of ${backlog} enrolments`);
    busy.close(1000);
    other.close(1000);
  });

  if (secure) {
    it('keeps the password out of the log when NATS refuses it', async () => {
      const wrong = nats.hubArgs.map((a) => a.replace(nats.secret, 'not-the-password'));
      const refused = await startHub([...wrong, '--node-id=refused', '--stun=']).then(
        async (h) => { await h.stop(); return null; }, (e) => e.message);
      assert.ok(refused, 'a hub with a wrong password started');
      assert.match(refused, /cluster: connect/);
      assert.ok(!refused.includes('not-the-password'), refused);
    });
  }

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

describe('two hubs without wallet auth, NATS limited to 8 KiB a message', () => {
  let nats;
  let hubA;
  let hubB;
  const clients = [];
  const open = async (hub, fields) => {
    const c = await Client.open(hub.url());
    clients.push(c);
    c.send({ type: 'register', ...fields });
    await c.next('registered');
    return c;
  };
  before(async () => {
    nats = await startNats({ maxPayload: 8192 });
    const args = [...nats.hubArgs, '--stun=', '--no-wallet-auth'];
    hubA = await startHub([...args, '--node-id=a']);
    hubB = await startHub([...args, '--node-id=b']);
    await hubA.waitForLine('cluster: hub "b"');
    await hubB.waitForLine('cluster: hub "a"');
  });
  after(async () => {
    for (const c of clients) c.ws.terminate();
    await hubA?.stop();
    await hubB?.stop();
    await nats?.stop();
  });

  async function listPolled(client, want, ms = 3000) {
    const deadline = Date.now() + ms;
    let last;
    for (;;) {
      client.send({ type: 'list' });
      last = ids(await client.next('devices', Math.max(deadline - Date.now(), 1)));
      if (JSON.stringify(last) === JSON.stringify([...want].sort())) return;
      if (Date.now() > deadline) throw new Error(`list never became ${JSON.stringify(want)}; last ${JSON.stringify(last)}`);
      await sleep(50);
    }
  }

  it("keeps the other hubs' devices when a wallet's only client registers again", async () => {
    const there = await open(hubB, { wallet: 'swap', id: 'there' });
    const here = await open(hubA, { wallet: 'swap', id: 'here' });
    await listPolled(here, ['here', 'there']);
    // A register on a registered connection leaves and joins again at once:
    // the leave of the wallet's last client and the join race the link.
    for (let round = 0; round < 20; round++) {
      here.send({ type: 'register', wallet: 'swap', id: 'here' });
      await here.next('registered');
      await listPolled(here, ['here', 'there']);
      here.send({ type: 'data', to: 'there', data: round });
      assert.equal((await there.next('data')).data, round);
    }
  });

  it('shows every device of a wallet too large for one NATS message', async () => {
    const name = 'n'.repeat(200);
    const watcher = await open(hubB, { wallet: 'big', id: 'watcher' });
    const want = ['watcher'];
    for (let i = 0; i < 60; i++) {
      await open(hubA, { wallet: 'big', id: `dev-${i}`, name });
      want.push(`dev-${i}`);
    }
    await listPolled(watcher, want, 5000);
    assert.deepEqual(hubA.linesWith('not sent'), []);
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
