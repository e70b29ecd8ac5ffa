// Whole conversations with wallet authentication on: devices of one wallet
// find and reach each other, a device of another wallet sees and reaches
// none of them, wrong answers to the challenge end the connection.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import bs58 from 'bs58';
import { Client, ids, makeWallet, registerWithWallet, startHub } from './harness.mjs';

const token = 's3cret';

describe('wallet conversation', () => {
  let hub;
  const open = () => Client.open(hub.url(`?token=${token}`));
  const clients = [];
  const track = (c) => { clients.push(c); return c; };

  before(async () => { hub = await startHub([`--token=${token}`]); });
  after(async () => {
    for (const c of clients) c.ws.terminate();
    await hub?.stop();
  });

  const owner = makeWallet();
  const stranger = makeWallet();
  let phone;
  let laptop;
  let other;

  it('lets two devices of one wallet register and see each other', async () => {
    phone = track(await open());
    const registered = await registerWithWallet(phone, owner, { id: 'phone', name: 'Phone', role: 'device' });
    assert.deepEqual(registered, { type: 'registered', id: 'phone' });
    assert.equal(await hub.waitForLine('signaling: + phone'), 'signaling: + phone role=device name="Phone" (1 online)');

    laptop = track(await open());
    laptop.send({ type: 'register', id: 'laptop', name: 'Laptop', role: 'controller', platform: 'linux',
      version: '1.2', wallet: owner.address });
    const challenge = await laptop.next('challenge');
    assert.equal(bs58.decode(challenge.nonce).length, 32);
    laptop.send({ type: 'auth', signature: owner.sign(bs58.decode(challenge.nonce)) });
    // The list that announces the laptop reaches it before "registered".
    const devices = await laptop.next();
    assert.equal(devices.type, 'devices');
    assert.deepEqual(ids(devices), ['laptop', 'phone']);
    const row = devices.devices.find((d) => d.id === 'laptop');
    assert.deepEqual(Object.keys(row), ['id', 'name', 'role', 'platform', 'version', 'wallet', 'since']);
    assert.equal(row.wallet, owner.address);
    assert.match(row.since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.deepEqual(await laptop.next('registered'), { type: 'registered', id: 'laptop' });

    assert.deepEqual(ids(await phone.next('devices')), ['laptop', 'phone']);
  });

  it('relays signal, data and group payloads between them', async () => {
    const offer = { sdp: 'v=0 <offer>', kind: 'offer' };
    phone.send({ type: 'signal', to: 'laptop', data: offer });
    assert.deepEqual(await laptop.next('signal'), { type: 'signal', from: 'phone', data: offer });

    laptop.send({ type: 'data', to: 'phone', data: [1, 'two', null] });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'laptop', data: [1, 'two', null] });

    laptop.send({ type: 'data', to: 'phone' });
    assert.deepEqual(await phone.next('data'), { type: 'data', from: 'laptop', data: null });

    phone.send({ type: 'group', targets: ['laptop', 'nobody', 'laptop'], data: { cmd: 'reboot' } });
    assert.deepEqual(await laptop.next('data'), { type: 'data', from: 'phone', data: { cmd: 'reboot' } });
    assert.deepEqual(await laptop.next('data'), { type: 'data', from: 'phone', data: { cmd: 'reboot' } });
    assert.deepEqual((await phone.drain()).filter((m) => m.type !== 'ice'), [], 'a group is never answered');

    phone.send({ type: 'data', to: 'nobody', data: 1 });
    assert.deepEqual(await phone.next('peer-offline'), { type: 'peer-offline', message: 'nobody' });
  });

  it('keeps a device of another wallet apart', async () => {
    other = track(await open());
    other.send({ type: 'register', id: 'other', name: 'Other', wallet: stranger.address });
    const challenge = await other.next('challenge');
    other.send({ type: 'auth', signature: stranger.sign(bs58.decode(challenge.nonce)) });
    assert.deepEqual(ids(await other.next()), ['other']);
    assert.deepEqual(await other.next(), { type: 'registered', id: 'other' });
    // Lists go only to the wallet that changed: the owner's devices hear
    // nothing of the stranger (checked with the leaks below).

    other.send({ type: 'data', to: 'phone', data: 'hi' });
    assert.deepEqual(await other.next('peer-offline'), { type: 'peer-offline', message: 'phone' });
    other.send({ type: 'signal', to: 'laptop', data: 'hi' });
    assert.deepEqual(await other.next('peer-offline'), { type: 'peer-offline', message: 'laptop' });
    other.send({ type: 'group', targets: ['phone', 'laptop'], data: 'hi' });
    phone.send({ type: 'data', to: 'other', data: 'hi' });
    assert.deepEqual(await phone.next('peer-offline'), { type: 'peer-offline', message: 'other' });
    other.send({ type: 'list' });
    assert.deepEqual(ids(await other.next('devices')), ['other']);

    const leaked = [...await phone.drain(), ...await laptop.drain()]
      .filter((m) => m.type === 'data' || m.type === 'signal' || m.type === 'devices');
    assert.deepEqual(leaked, []);
  });

  it('enrolls devices in the mesh and tells the clients of their wallet only', async () => {
    phone.send({ type: 'enroll', publicKey: 'phone-key', endpoint: '127.0.0.1:51820' });
    const enrolled = await phone.next('enrolled');
    assert.equal(enrolled.cidr, '100.100.0.0/16');
    assert.equal(enrolled.self.id, 'phone');
    assert.equal(enrolled.self.publicKey, 'phone-key');
    assert.match(enrolled.self.meshIP, /^100\.100\.\d+\.\d+$/);
    assert.ok(enrolled.peers.some((p) => p.publicKey === 'phone-key'));
    for (const c of [phone, laptop]) {
      const peers = await c.next('peers');
      assert.ok(peers.peers.some((p) => p.publicKey === 'phone-key'));
    }

    laptop.send({ type: 'enroll', publicKey: 'laptop-key' });
    const second = await laptop.next('enrolled');
    assert.notEqual(second.self.meshIP, enrolled.self.meshIP);
    assert.deepEqual(second.peers.map((p) => p.publicKey).sort(), ['laptop-key', 'phone-key']);

    // Another wallet is its own overlay: it was told nothing of ours, the
    // same key there is its own record at that wallet's first address, and
    // ours never hear of it.
    assert.deepEqual((await other.drain()).filter((m) => m.type === 'peers' || m.type === 'enrolled'), []);
    other.send({ type: 'enroll', publicKey: 'phone-key', endpoint: '203.0.113.66:6' });
    const theirs = await other.next('enrolled');
    assert.equal(theirs.self.meshIP, '100.100.0.1');
    assert.deepEqual(theirs.peers.map((p) => p.id), ['other']);
    const ours = [...await phone.drain(), ...await laptop.drain()];
    assert.ok(ours.every((m) => !m.peers || m.peers.every((p) => p.id !== 'other')));

    laptop.send({ type: 'enroll' });
    assert.deepEqual(await laptop.next('error'), { type: 'error', message: 'mesh: empty public key' });
  });

  it('closes the older connection with 1000 when a newer one takes its identifier', async () => {
    const from = hub.lines.length;
    const phone2 = track(await open());
    await registerWithWallet(phone2, owner, { id: 'phone', name: 'Phone 2' });
    const { code } = await phone.waitClosed();
    assert.equal(code, 1000);
    assert.equal(await hub.waitForLine('signaling: + phone', 5000, from), 'signaling: + phone role= name="Phone 2" (3 online)');
    assert.deepEqual(hub.linesWith('signaling: - ', from), []);

    laptop.send({ type: 'data', to: 'phone', data: 'still there?' });
    assert.deepEqual(await phone2.next('data'), { type: 'data', from: 'laptop', data: 'still there?' });
    phone = phone2;
  });

  it('refuses a wrong signature and closes the connection', async () => {
    const from = hub.lines.length;
    const c = track(await open());
    c.send({ type: 'register', id: 'intruder', wallet: owner.address });
    const challenge = await c.next('challenge');
    // Signed with another key than the wallet's.
    c.send({ type: 'auth', signature: stranger.sign(bs58.decode(challenge.nonce)) });
    const { code } = await c.waitClosed();
    assert.equal(code, 1000);
    const seen = c.inbox.map((e) => e.msg);
    assert.ok(seen.every((m) => m.type === 'error' && m.message === 'wallet authentication failed'), JSON.stringify(seen));
    await hub.waitForLine(`signaling: wallet auth failed for "${owner.address}": wallet signature verification failed`, 5000, from);
    assert.deepEqual(hub.linesWith('+ intruder', from), []);
  });

  it('refuses a signature over the Base58 text of the challenge', async () => {
    const c = track(await open());
    c.send({ type: 'register', id: 'confused', wallet: owner.address });
    const challenge = await c.next('challenge');
    c.send({ type: 'auth', signature: owner.sign(new TextEncoder().encode(challenge.nonce)) });
    assert.equal((await c.waitClosed()).code, 1000);
  });

  it('answers an invalid wallet address only in the log', async () => {
    const from = hub.lines.length;
    const c = track(await open());
    const short = bs58.encode(new Uint8Array(31).fill(7));
    c.send({ type: 'register', wallet: short });
    await c.next('challenge');
    c.send({ type: 'auth', signature: owner.sign(new Uint8Array(32)) });
    assert.equal((await c.waitClosed()).code, 1000);
    await hub.waitForLine(`signaling: wallet auth failed for "${short}": invalid wallet address`, 5000, from);
  });

  it('keeps challenged clients out of the registry', async () => {
    const c = track(await open());
    c.send({ type: 'register', id: 'pending', wallet: owner.address });
    await c.next('challenge');
    c.send({ type: 'data', to: 'laptop', data: 1 });
    assert.deepEqual(await c.next('error'), { type: 'error', message: 'authenticate before data' });
    laptop.send({ type: 'list' });
    assert.deepEqual(ids(await laptop.next('devices')), ['laptop', 'phone']);
    c.send({ type: 'auth', signature: makeWallet().sign(new Uint8Array(32)) });
    await c.waitClosed();
  });
});
