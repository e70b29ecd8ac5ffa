// Two Chromium peers of one wallet meet through the hub, negotiate over its
// signaling and talk over its relay; a third wallet stays out of their way.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  clearArtifacts, closeBrowser, inPage, join, launchBrowser, makeCertificate, makeWallet,
  openPeer, saveArtifacts, skipWithoutIce, requireIce, startHub, stopAllHubs, stopHub, talk, WAIT_MS,
} from './harness.mjs';

const TOKEN = 'e2e token/with+reserved&chars';
// Opens the pages, runs body, and on failure keeps screenshots, consoles and the hub's log.
async function scenario(name, browser, hubOptions, body) {
  clearArtifacts(name);
  const peers = [];
  let hub;
  try {
    hub = await startHub({ token: TOKEN, ...hubOptions });
    const open = async (peerName) => {
      const peer = await openPeer(browser, hub.url, peerName);
      peers.push(peer);
      return peer;
    };
    await body(hub, open);
  } catch (err) {
    const dir = await saveArtifacts(name, peers, hub).catch(() => null);
    if (dir) err.message += `\n(screenshots and logs in ${dir})`;
    throw err;
  } finally {
    await Promise.all(peers.map((p) => p.context.close().catch(() => {})));
    await stopHub(hub);
  }
}

const deviceIds = (devices) => devices.map((d) => d.id).sort();

// Everything a page was ever sent as a device list, flattened to identifiers.
const everListed = (peer) => inPage(peer,
  () => window.peer.hub.inbox.filter((m) => m.type === 'devices').flatMap((m) => m.devices.map((d) => d.id)));

async function relayScenario(hub, open) {
  const wallet = makeWallet();
  const stranger = makeWallet();
  const a = await open('a');
  const b = await open('b');
  const ids = { a: (await join(a, wallet, TOKEN)).id, b: (await join(b, wallet, TOKEN)).id };
  assert.notEqual(ids.a, ids.b);

  for (const peer of [a, b]) {
    const devices = await inPage(peer, ([want, ms]) => window.peer.devicesBecome(want, ms),
      [[ids.a, ids.b], WAIT_MS]);
    assert.deepEqual(devices.map((d) => d.wallet), [wallet.address, wallet.address]);
  }

  // The relay entry names the suite's relay; the pages then use the lists
  // exactly as the hub sent them.
  const [iceA, iceB] = await Promise.all([a, b].map((p) => inPage(p, (ms) => window.peer.iceServers(ms), WAIT_MS)));
  for (const ice of [iceA, iceB]) {
    assert.ok(ice.some((s) => s.urls.includes(`turn:127.0.0.1:${hub.turnPort}?transport=udp`)),
      `no entry for the hub's relay in ${JSON.stringify(ice)}`);
  }

  // A device of another wallet lives in a world of its own.
  const c = await open('c');
  const idC = (await join(c, stranger, TOKEN)).id;
  const devicesC = await inPage(c, ([want, ms]) => window.peer.devicesBecome(want, ms), [[idC], WAIT_MS]);
  assert.deepEqual(deviceIds(devicesC), [idC]);
  for (const target of [ids.a, ids.b]) {
    const answer = await inPage(c, ([to, ms]) => window.peer.signalTo(to, { kind: 'offer', sdp: 'v=0' }, ms),
      [target, WAIT_MS]);
    assert.deepEqual(answer, { type: 'peer-offline', message: target });
  }

  const relayOnly = (ice) => ({ iceServers: ice, iceTransportPolicy: 'relay' });
  const pairs = await talk(a, b, relayOnly(iceA), relayOnly(iceB), ids);
  for (const pair of pairs) {
    assert.ok(pair, 'no selected candidate pair');
    assert.equal(pair.local.candidateType, 'relay', JSON.stringify(pair));
    assert.equal(pair.remote.candidateType, 'relay', JSON.stringify(pair));
    // The relayed address is the hub's public IP; the allocation came from its relay.
    assert.equal(pair.local.address, '127.0.0.1', JSON.stringify(pair));
    assert.equal(pair.remote.address, '127.0.0.1', JSON.stringify(pair));
    assert.match(pair.local.url, new RegExp(`^turn:127\\.0\\.0\\.1:${hub.turnPort}\\?transport=`), JSON.stringify(pair));
    // Each side sent through its relayed pair (the lines above arrived both
    // ways); the browser's received-bytes counter can lag, so it is not asked.
    assert.ok(pair.bytesSent > 0, JSON.stringify(pair));
  }

  // By now every list the hub queued has arrived: none ever named the stranger,
  // and the stranger never saw the pair.
  for (const peer of [a, b]) assert.ok(!(await everListed(peer)).includes(idC));
  assert.deepEqual([...new Set(await everListed(c))], [idC]);
}

test('browser peers', { skip: skipWithoutIce, timeout: 110000 }, async (t) => {
  requireIce();
  const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-cert-'));
  t.after(() => fs.rmSync(certDir, { recursive: true, force: true }));
  const tls = makeCertificate(certDir);
  const chromium = await launchBrowser({ spkiHash: tls.spkiHash });
  t.after(() => closeBrowser(chromium));
  t.after(stopAllHubs);
  const { browser } = chromium;

  await t.test('two peers relay through the hub over ws', { timeout: 40000 }, async () => {
    await scenario('relay-ws', browser, { turn: true }, relayScenario);
  });

  await t.test('two peers relay through the hub over wss', { timeout: 40000 }, async () => {
    await scenario('relay-wss', browser, { turn: true, tls }, async (hub, open) => {
      assert.ok(hub.url.startsWith('https://'));
      await relayScenario(hub, open);
    });
  });

  await t.test('signaling alone connects two peers by host candidates', { timeout: 40000 }, async () => {
    await scenario('host', browser, {}, async (hub, open) => {
      const wallet = makeWallet();
      const a = await open('a');
      const b = await open('b');
      const ids = { a: (await join(a, wallet, TOKEN)).id, b: (await join(b, wallet, TOKEN)).id };
      await inPage(a, ([want, ms]) => window.peer.devicesBecome(want, ms), [[ids.a, ids.b], WAIT_MS]);
      const pairs = await talk(a, b, { iceServers: [] }, { iceServers: [] }, ids);
      for (const pair of pairs) {
        assert.equal(pair?.local.candidateType, 'host', JSON.stringify(pair));
        // A check that arrives before the peer's candidate was signalled makes
        // the far end peer-reflexive: still a direct path, no server between.
        assert.ok(['host', 'prflx'].includes(pair?.remote.candidateType), JSON.stringify(pair));
      }
      // With nothing to advertise the hub sends no ICE list at all.
      for (const peer of [a, b]) {
        assert.ok(!(await inPage(peer, () => window.peer.hub.inbox.some((m) => m.type === 'ice'))));
      }
    });
  });
});
