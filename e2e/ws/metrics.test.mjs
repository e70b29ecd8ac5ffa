// The metrics listener under real traffic: registrations, relayed messages,
// TURN allocations and one refusal of each kind move exactly the counters
// they should, and the exposition passes promtool's own check.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import {
  Client, makeWallet, rawRequest, registerWithWallet, sleep, startHub, upgradeRequest, withTimeout,
} from './harness.mjs';
import { promtool, samples } from './prometheus.mjs';
import { TurnClient } from './turn.mjs';

const token = 't0k';
let hub;
let metricsPort;
let relayPort;

function scrape() {
  return withTimeout(new Promise((resolve, reject) => {
    http.get(`http://127.0.0.1:${metricsPort}/metrics`, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    }).on('error', reject);
  }), 5000, 'scrape');
}

before(async () => {
  hub = await startHub([
    `--token=${token}`, '--stun=', '--turn', '--turn-public-ip=127.0.0.1', '--turn-port=0',
    '--metrics-addr=127.0.0.1:0',
  ]);
  ({ metricsPort, turnPort: relayPort } = hub);
  await hub.waitForLine(`metrics on 127.0.0.1:${metricsPort} (path /metrics)`);
});

after(async () => {
  await hub?.stop();
});

test('counters follow the traffic, and promtool accepts the exposition', async () => {
  const first = await scrape();
  assert.equal(first.status, 200);
  assert.equal(first.type, 'text/plain; version=0.0.4; charset=utf-8');
  const base = samples(first.body);

  const url = hub.url(`?token=${token}`);
  const clients = [];
  const open = async () => { const c = await Client.open(url); clients.push(c); return c; };

  // Handshake refusals: no token, a bad key, a POST.
  assert.equal((await rawRequest(hub.port, upgradeRequest('/ws'))).status, 401);
  assert.equal((await rawRequest(hub.port, upgradeRequest(`/ws?token=${token}`, { 'Sec-WebSocket-Key': 'short' }))).status, 400);
  assert.equal((await rawRequest(hub.port, upgradeRequest(`/ws?token=${token}`, {}, 'POST'))).status, 405);

  // Two devices of one wallet, each with the ICE servers the hub hands out.
  const wallet = makeWallet();
  const a = await open();
  const b = await open();
  const regA = await registerWithWallet(a, wallet, { id: 'dev-a', role: 'agent' });
  const regB = await registerWithWallet(b, wallet, { id: 'dev-b', role: 'agent' });
  const iceA = (await a.next('ice')).iceServers.find((s) => s.username);
  const iceB = (await b.next('ice')).iceServers.find((s) => s.username);

  // Relayed messages, a group with one target gone, a peer-offline answer.
  for (let i = 0; i < 3; i++) a.send({ type: 'signal', to: 'dev-b', data: { n: i } });
  for (let i = 0; i < 2; i++) a.send({ type: 'data', to: 'dev-b', data: { n: i } });
  a.send({ type: 'group', targets: ['dev-b', 'nobody'], data: { g: 1 } });
  for (let i = 0; i < 3; i++) await b.next('signal');
  for (let i = 0; i < 3; i++) await b.next('data');
  a.send({ type: 'data', to: 'ghost', data: {} });
  assert.equal((await a.next('peer-offline')).message, 'ghost');
  a.send({ type: 'enroll', publicKey: 'mesh-key-a', endpoint: '' });
  await a.next('enrolled');

  // Wallet-auth refusals of each kind, an unknown type, a message that is not JSON.
  const c = await open();
  c.send({ type: 'register', wallet: makeWallet().address });
  await c.next('challenge');
  c.send({ type: 'auth', signature: wallet.sign(Buffer.alloc(32)) });
  await c.waitClosed();
  const d = await open();
  d.send({ type: 'register', wallet: '0OIl-not-base58' });
  await d.next('challenge');
  d.send({ type: 'auth', signature: wallet.sign(Buffer.alloc(32)) });
  await d.waitClosed();
  const e = await open();
  e.send({ type: 'auth', signature: 'x' });
  assert.equal((await e.next('error')).message, 'register before auth');
  e.send({ type: 'register' });
  assert.equal((await e.next('error')).message, 'wallet required');
  e.send({ type: 'bogus' });
  await e.next('error');
  e.send('not json');
  await e.next('error');

  // TURN: two allocations relaying to each other through a channel, a
  // second Allocate refused, a peer the policy denies.
  const ta = await TurnClient.open(relayPort, iceA.username, iceA.credential);
  const tb = await TurnClient.open(relayPort, iceB.username, iceB.credential);
  try {
    await ta.allocate();
    const relayedB = await tb.allocate();
    assert.equal(await ta.allocateAgain(), 437);
    assert.equal(await ta.permit('169.254.169.254', 80), 403);
    assert.equal(await ta.bind(0x4000, relayedB.ip, relayedB.port), 0);
    assert.equal(await tb.permit(ta.relayed.ip, ta.relayed.port), 0);
    for (let i = 0; i < 5; i++) ta.sendChannelData(0x4000, Buffer.alloc(100, i));
    const deadline = Date.now() + 5000;
    while (tb.indications.length < 5 && Date.now() < deadline) await sleep(20);
    assert.equal(tb.indications.length, 5);

    const now = await scrape();
    const got = samples(now.body);
    const moved = (series) => {
      assert.ok(got.has(series), `${series} missing from the exposition`);
      return got.get(series) - (base.get(series) ?? 0);
    };
    const want = {
      'hub_ws_handshake_refusals_total{status="401"}': 1,
      'hub_ws_handshake_refusals_total{status="400"}': 1,
      'hub_ws_handshake_refusals_total{status="405"}': 1,
      'hub_connections_accepted_total{protocol="websocket"}': 5,
      'hub_signaling_messages_received_total{type="register"}': 5,
      'hub_signaling_messages_received_total{type="auth"}': 5,
      'hub_signaling_messages_received_total{type="signal"}': 3,
      'hub_signaling_messages_received_total{type="data"}': 3,
      'hub_signaling_messages_received_total{type="group"}': 1,
      'hub_signaling_messages_received_total{type="enroll"}': 1,
      'hub_signaling_messages_received_total{type="unknown"}': 1,
      'hub_signaling_messages_received_total{type="invalid"}': 1,
      'hub_signaling_messages_relayed_total{type="signal"}': 3,
      'hub_signaling_messages_relayed_total{type="data"}': 2,
      'hub_signaling_messages_relayed_total{type="group"}': 1,
      hub_signaling_peer_offline_total: 1,
      hub_signaling_send_queue_drops_total: 0,
      'hub_walletauth_total{result="ok"}': 2,
      'hub_walletauth_total{result="bad_signature"}': 1,
      'hub_walletauth_total{result="invalid_wallet"}': 1,
      'hub_walletauth_total{result="no_challenge"}': 1,
      'hub_walletauth_total{result="no_wallet"}': 1,
      hub_signaling_clients: 2,
      hub_signaling_wallets: 1,
      hub_mesh_peers: 1,
      hub_mesh_addresses_left: -1,
      'hub_mesh_enrollments_total{result="ok"}': 1,
      hub_turn_allocations: 2,
      hub_turn_allocations_created_total: 2,
      'hub_turn_allocate_refusals_total{code="401"}': 2,
      'hub_turn_allocate_refusals_total{code="437"}': 1,
      'hub_turn_allocate_refusals_total{code="403"}': 0,
      hub_turn_peers_denied_total: 1,
      hub_turn_permissions_total: 2,
      hub_turn_channel_binds_total: 1,
      'hub_turn_relayed_packets_total{direction="to_peer",transport="udp"}': 5,
      'hub_turn_relayed_bytes_total{direction="to_peer",transport="udp"}': 500,
      'hub_turn_relayed_packets_total{direction="to_client",transport="udp"}': 5,
      'hub_turn_relayed_bytes_total{direction="to_client",transport="udp"}': 500,
    };
    const wrong = Object.entries(want)
      .filter(([series, delta]) => moved(series) !== delta)
      .map(([series, delta]) => `${series}: moved ${moved(series)}, want ${delta}`);
    assert.deepEqual(wrong, []);
    assert.equal(got.get(`hub_build_info{commit="${/commit="([^"]*)"/.exec(now.body)[1]}",version="${/version="([^"]*)"/.exec(now.body)[1]}"}`), 1);
    assert.ok(got.get('process_resident_memory_bytes') > 1 << 20);
    assert.ok(got.get('process_open_fds') > 5);

    // Nothing that names a wallet, a device or a TURN user is a label.
    for (const secret of [wallet.address, regA.id, regB.id, iceA.username, token]) {
      assert.ok(!now.body.includes(secret), `${secret} appears in the exposition`);
    }

    // A lone hub has no cluster link to report.
    assert.doesNotMatch(now.body, /^hub_cluster_/m);
    const check = await promtool(now.body);
    assert.equal(check.code, 0, check.out);
    assert.equal(check.out.trim(), '', 'promtool found problems');
  } finally {
    ta.close();
    tb.close();
  }

  // Once everyone has left, the levels fall back.
  for (const cl of clients) cl.close();
  const deadline = Date.now() + 5000;
  let last;
  while (Date.now() < deadline) {
    last = samples((await scrape()).body);
    if (last.get('hub_signaling_clients') === 0 && last.get('hub_connections_open{protocol="websocket"}') === 0) break;
    await sleep(50);
  }
  assert.equal(last.get('hub_signaling_clients'), 0);
  assert.equal(last.get('hub_signaling_wallets'), 0);
  assert.equal(last.get('hub_connections_open{protocol="websocket"}'), 0);
});
