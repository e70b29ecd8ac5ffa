// The NATS side failing under running hubs: the one server restarting, and
// one node of a three-node cluster dying.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { Client, ids, makeWallet, quietPort, registerWithWallet, sleep, startHub } from '../ws/harness.mjs';
import { monitor, startNats } from './nats.mjs';

async function listBecomes(client, want, ms) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`list never became ${JSON.stringify(want)}; last ${JSON.stringify(last)}`);
    client.send({ type: 'list' });
    last = ids(await client.next('devices', left));
    if (JSON.stringify(last) === JSON.stringify([...want].sort())) return;
    await sleep(100);
  }
}

async function reaches(from, to, toId, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    from.send({ type: 'data', to: toId, data: 'ping' });
    try {
      const m = await to.next('data', 300);
      if (m.data === 'ping') return;
    } catch { /* not yet */ }
    if (Date.now() > deadline) throw new Error(`${toId} not reachable within ${ms} ms`);
  }
}

// Enrols `key`, asking again while the roster answers "mesh: unavailable"
// (a JetStream leader election after a node died takes a few seconds).
async function enrollUntil(client, key, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    client.send({ type: 'enroll', publicKey: key });
    for (;;) {
      const m = await client.next(undefined, Math.max(deadline - Date.now(), 1));
      if (m.type === 'enrolled') return m;
      if (m.type === 'error') {
        assert.match(m.message, /^mesh: unavailable/);
        break;
      }
    }
    if (Date.now() > deadline) throw new Error(`${key} not enrolled within ${ms} ms`);
    await sleep(500);
  }
}

describe('NATS failures under running hubs', () => {
  const stopAfter = [];
  const clients = [];
  after(async () => {
    for (const c of clients) c.ws.terminate();
    for (const s of stopAfter.reverse()) await s();
  });
  const join = async (hub, wallet, id) => {
    const c = await Client.open(hub.url());
    clients.push(c);
    await registerWithWallet(c, wallet, { id });
    return c;
  };
  // Hubs "a" and "b" on `nats`, stopped when the file ends.
  const twoHubs = async (nats) => {
    const started = [];
    for (const name of ['a', 'b']) {
      const hub = await startHub([`--nats=${nats.url}`, '--stun=', `--node-id=${name}`]);
      stopAfter.push(() => hub.stop());
      started.push(hub);
    }
    return started;
  };

  it('keeps serving local clients while NATS is down and rebuilds the view after', async () => {
    const store = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-nats-'));
    stopAfter.push(async () => fs.rmSync(store, { recursive: true, force: true }));
    // Restarted where it was, so its port is one nothing else takes meanwhile.
    let nats = await startNats({ port: await quietPort(), storeDir: store });
    stopAfter.push(async () => nats.stop());
    const [hubA, hubB] = await twoHubs(nats);
    const owner = makeWallet();
    const a1 = await join(hubA, owner, 'a1');
    const a2 = await join(hubA, owner, 'a2');
    const b1 = await join(hubB, owner, 'b1');
    await listBecomes(a1, ['a1', 'a2', 'b1'], 3000);

    await nats.kill('SIGKILL');
    const downAt = Date.now();
    // A relay to the other hub cannot get there now: the sender hears so at
    // once, and nothing arrives late after the reconnection.
    await hubA.waitForLine('cluster: NATS connection lost');
    a1.send({ type: 'data', to: 'b1', data: 'late' });
    assert.deepEqual(await a1.next('peer-offline', 1000), { type: 'peer-offline', message: 'b1' });
    // Alone, each hub still lists and relays its own clients.
    await reaches(a1, a2, 'a2', 2000);
    await listBecomes(a1, ['a1', 'a2'], 10000);
    console.log(`# NATS down: remote devices dropped after ${Date.now() - downAt} ms`);
    await listBecomes(b1, ['b1'], 2000);

    nats = await startNats({ port: nats.port, storeDir: store });
    const upAt = Date.now();
    await listBecomes(a1, ['a1', 'a2', 'b1'], 10000);
    await listBecomes(b1, ['a1', 'a2', 'b1'], 2000);
    console.log(`# NATS back: views rebuilt after ${Date.now() - upAt} ms`);
    await reaches(b1, a2, 'a2', 3000);
    assert.deepEqual((await b1.drain(500)).filter((m) => m.type === 'data'), []);
    await reaches(a1, b1, 'b1', 3000);
  });

  it('makes the roster bucket again when NATS comes back with an empty store', async () => {
    // Restarted where it was, so its port is one nothing else takes meanwhile.
    let nats = await startNats({ port: await quietPort() });
    stopAfter.push(async () => nats.stop());
    const [hubA, hubB] = await twoHubs(nats);
    const owner = makeWallet();
    const a1 = await join(hubA, owner, 'a1');
    const b1 = await join(hubB, owner, 'b1');
    await listBecomes(a1, ['a1', 'b1'], 3000);
    a1.send({ type: 'enroll', publicKey: 'first' });
    assert.equal((await a1.next('enrolled', 5000)).self.meshIP, '100.100.0.1');

    // Same port, new store: the bucket and everything in it are gone.
    await nats.stop();
    nats = await startNats({ port: nats.port });
    await listBecomes(a1, ['a1', 'b1'], 10000);
    assert.equal((await enrollUntil(b1, 'second', 15000)).self.meshIP, '100.100.0.2');
    // What the hubs knew went back into the new bucket: the first key keeps
    // its address.
    assert.equal((await enrollUntil(a1, 'first', 5000)).self.meshIP, '100.100.0.1');
  });

  it('carries on when one node of a three-node NATS cluster dies', async () => {
    // Each node dials the others' cluster ports, so those are known before any starts.
    const clusterPorts = [await quietPort(), await quietPort(), await quietPort()];
    const monitorPorts = [await quietPort(), await quietPort(), await quietPort()];
    const nodes = [];
    for (let i = 0; i < 3; i++) {
      const node = await startNats({
        name: `n${i + 1}`, clusterPort: clusterPorts[i], monitorPort: monitorPorts[i],
        routes: clusterPorts.filter((_, j) => j !== i),
      });
      nodes.push(node);
      stopAfter.push(() => node.stop());
    }
    // JetStream takes a moment to elect its meta leader.
    const deadline = Date.now() + 20000;
    while (!(await monitor(monitorPorts[0], 'jsz'))?.meta_cluster?.leader) {
      if (Date.now() > deadline) throw new Error('JetStream cluster formed no leader in 20 s');
      await sleep(200);
    }
    const urls = nodes.map((n) => n.url).join(',');
    const hubA = await startHub([`--nats=${urls}`, '--node-id=a', '--stun=']);
    stopAfter.push(() => hubA.stop());
    const hubB = await startHub([`--nats=${urls}`, '--node-id=b', '--stun=']);
    stopAfter.push(() => hubB.stop());
    const owner = makeWallet();
    const a1 = await join(hubA, owner, 'a1');
    const b1 = await join(hubB, owner, 'b1');
    await listBecomes(a1, ['a1', 'b1'], 5000);
    a1.send({ type: 'enroll', publicKey: 'before' });
    assert.equal((await a1.next('enrolled', 10000)).self.meshIP, '100.100.0.1');

    // The node hub a is connected to dies, so that hub has to move.
    let victim = -1;
    for (let i = 0; i < 3 && victim < 0; i++) {
      const conns = (await monitor(monitorPorts[i], 'connz'))?.connections ?? [];
      if (conns.some((c) => c.name === 'a')) victim = i;
    }
    assert.notEqual(victim, -1, 'hub a is connected to no NATS node');
    await nodes[victim].kill('SIGKILL');
    const killedAt = Date.now();
    await reaches(a1, b1, 'b1', 10000);
    await reaches(b1, a1, 'a1', 3000);
    console.log(`# one of three NATS nodes killed: relaying again after ${Date.now() - killedAt} ms`);
    const a3 = await join(hubA, owner, 'a3');
    await listBecomes(b1, ['a1', 'a3', 'b1'], 5000);
    assert.equal((await enrollUntil(b1, 'after', 15000)).self.meshIP, '100.100.0.2');
    assert.equal((await enrollUntil(a1, 'before', 15000)).self.meshIP, '100.100.0.1');
    a3.close(1000);
  });
});
