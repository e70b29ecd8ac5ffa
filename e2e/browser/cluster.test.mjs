// Two Chromium pages of one wallet on two different hubs of one NATS
// cluster: they find each other in their lists, negotiate over signaling the
// hubs pass between them, and talk over a DataChannel, first directly and
// then through one hub's TURN relay, the second page using the credentials
// its own hub minted (the shared secret makes them good on every relay).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  closeBrowser, inPage, join, launchBrowser, makeWallet, openPeer, saveArtifacts,
  skipWithoutIce, requireIce, startHub, stopAllHubs, stopHub, talk, WAIT_MS,
} from './harness.mjs';
import { startNats } from '../cluster/nats.mjs';

const TOKEN = 'cluster token';
test('browser peers on two hubs', { skip: skipWithoutIce, timeout: 90000 }, async (t) => {
  requireIce();
  const nats = await startNats();
  t.after(() => nats.stop());
  const chromium = await launchBrowser({});
  t.after(() => closeBrowser(chromium));
  t.after(stopAllHubs);
  const { browser } = chromium;

  const scenario = async (name, relay, body) => {
    const hubs = [];
    const peers = [];
    try {
      for (const node of ['a', 'b']) {
        hubs.push(await startHub({ token: TOKEN, turn: relay, args: [`--nats=${nats.url}`, `--node-id=${node}`] }));
      }
      for (const [i, hub] of hubs.entries()) peers.push(await openPeer(browser, hub.url, 'ab'[i]));
      await body(hubs, peers);
    } catch (err) {
      const dir = await saveArtifacts(name, peers, hubs[0]).catch(() => null);
      if (dir) err.message += `\n(screenshots and logs in ${dir})\nsecond hub:\n${hubs[1]?.log ?? ''}`;
      throw err;
    } finally {
      await Promise.all(peers.map((p) => p.context.close().catch(() => {})));
      for (const hub of hubs) await stopHub(hub);
    }
  };

  const meet = async ([a, b]) => {
    const wallet = makeWallet();
    const ids = { a: (await join(a, wallet, TOKEN)).id, b: (await join(b, wallet, TOKEN)).id };
    for (const peer of [a, b]) {
      await inPage(peer, ([want, ms]) => window.peer.devicesBecome(want, ms), [[ids.a, ids.b], WAIT_MS]);
    }
    return ids;
  };

  await t.test('a DataChannel by host candidates', { timeout: 40000 }, async () => {
    await scenario('cluster-host', false, async (hubs, peers) => {
      const ids = await meet(peers);
      const pairs = await talk(peers[0], peers[1], { iceServers: [] }, { iceServers: [] }, ids);
      for (const pair of pairs) assert.equal(pair?.local.candidateType, 'host', JSON.stringify(pair));
    });
  });

  await t.test('a DataChannel through a relay, with credentials from the other hub', { timeout: 40000 }, async () => {
    await scenario('cluster-relay', true, async (hubs, peers) => {
      const ids = await meet(peers);
      const ice = await Promise.all(peers.map((p) => inPage(p, (ms) => window.peer.iceServers(ms), WAIT_MS)));
      // Each hub advertises its own relay.
      for (const [i, hub] of hubs.entries()) {
        assert.ok(ice[i].some((s) => s.urls.includes(`turn:127.0.0.1:${hub.turnPort}?transport=udp`)),
          JSON.stringify(ice[i]));
      }
      // Both allocations on hub a's relay (two relays on one loopback address
      // refuse each other as peers, as they should): page b keeps the
      // username and password hub b minted and only swaps the URLs. (Minted
      // in the same second for the same wallet they even equal hub a's.)
      const relayA = ice[0].find((s) => s.username);
      const mintedByB = ice[1].find((s) => s.username);
      const relayOnly = (server) => ({ iceServers: [server], iceTransportPolicy: 'relay' });
      const pairs = await talk(peers[0], peers[1], relayOnly(relayA),
        relayOnly({ ...mintedByB, urls: relayA.urls }), ids);
      for (const pair of pairs) {
        assert.equal(pair?.local.candidateType, 'relay', JSON.stringify(pair));
        assert.match(pair.local.url, new RegExp(`:${hubs[0].turnPort}\\?transport=`), JSON.stringify(pair));
      }
    });
  });
});
