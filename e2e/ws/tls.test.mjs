// The same connection layer behind the hub's own TLS: relaying, the size
// limit and the close log line hold over wss:// too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Client, makeCertificate, startHub } from './harness.mjs';

describe('over TLS', () => {
  let hub;
  let dir;
  const clients = [];
  const open = async (id) => {
    const c = await Client.open(hub.url(), { ca: hub.ca });
    clients.push(c);
    c.send({ type: 'register', id });
    await c.next('registered');
    return c;
  };

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-tls-'));
    const { cert, key, ca } = makeCertificate(dir);
    hub = await startHub(['--no-wallet-auth', '--stun=', `--tls-cert=${cert}`, `--tls-key=${key}`],
      { ca });
  });
  after(async () => {
    for (const c of clients) c.ws.terminate();
    await hub?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('relays between two clients', async () => {
    const a = await open('a');
    const b = await open('b');
    a.send({ type: 'data', to: 'b', data: { over: 'tls' } });
    assert.deepEqual(await b.next('data'), { type: 'data', from: 'a', data: { over: 'tls' } });
  });

  it('closes with 1009 on a message over 1 MiB', async () => {
    const c = await open('big');
    c.send(`{"type":"list","pad":"${'x'.repeat(1048577)}"}`);
    assert.equal((await c.waitClosed()).code, 1009);
  });

  it('logs a peer Close 4000', async () => {
    const from = hub.lines.length;
    const c = await open('quitter');
    c.close(4000, 'bye');
    assert.equal((await c.waitClosed()).code, 4000);
    assert.equal(await hub.waitForLine('read error', 5000, from),
      'signaling: read error from "quitter": websocket: close 4000: bye');
  });
});
