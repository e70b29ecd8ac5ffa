// The doors of /ws: the shared token, then the opening handshake.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { rawRequest, startHub, upgradeRequest } from './harness.mjs';

// Reserved characters on purpose: they only arrive intact percent-encoded.
const token = 'a b+c&d=é';
const enc = encodeURIComponent;

describe('token gate', () => {
  let hub;
  before(async () => { hub = await startHub([`--token=${token}`, '--no-wallet-auth']); });
  after(async () => { await hub?.stop(); });

  const cases = [
    { query: '', status: 401 },
    { query: '?token=', status: 401 },
    { query: '?token=wrong', status: 401 },
    { query: `?token=${enc(token)}`, status: 101 },
    { query: '?token=a+b%2Bc%26d%3D%C3%A9', status: 101, why: '"+" reads as a space' },
    { query: '?token=a+b+c&d=%C3%A9', status: 401, why: 'raw "+", "&" and "=" change the value' },
    { query: `?token=${enc(token)}&token=wrong`, status: 101, why: 'the first value decides' },
    { query: `?token=wrong&token=${enc(token)}`, status: 401, why: 'the first value decides' },
    { query: `?other=1&%74oken=${enc(token)}`, status: 101, why: 'the key is decoded too' },
    { query: `?token=${enc(token)}x`, status: 401 },
    { query: `?token=${enc(token).slice(0, -1)}`, status: 401, why: 'a bad escape drops the pair' },
  ];
  for (const c of cases) {
    it(`${c.query || '(no query)'} -> ${c.status}${c.why ? ` (${c.why})` : ''}`, async () => {
      const from = hub.lines.length;
      const res = await rawRequest(hub.port, upgradeRequest(`/ws${c.query}`));
      assert.equal(res.status, c.status);
      if (c.status === 401) {
        assert.equal(res.body, 'unauthorized\n');
        assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
        // Give a stray line the time to show up: there must be none.
        await new Promise((r) => setTimeout(r, 100));
        assert.deepEqual(hub.lines.slice(from), []);
      }
    });
  }

  it('checks the token before the handshake', async () => {
    const res = await rawRequest(hub.port, 'POST /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n');
    assert.equal(res.status, 401);
  });
});

describe('gate off', () => {
  let hub;
  before(async () => { hub = await startHub(['--no-wallet-auth']); });
  after(async () => { await hub?.stop(); });

  for (const query of ['', '?token=anything', '?token=']) {
    it(`ignores ${query || 'a missing token'}`, async () => {
      assert.equal((await rawRequest(hub.port, upgradeRequest(`/ws${query}`))).status, 101);
    });
  }
});

describe('opening handshake', () => {
  let hub;
  before(async () => { hub = await startHub(['--no-wallet-auth']); });
  after(async () => { await hub?.stop(); });

  const notWs = 'websocket: the client is not using the websocket protocol: ';
  const cases = [
    { name: 'no Connection upgrade', headers: { Connection: 'keep-alive' }, status: 400,
      reason: `${notWs}'upgrade' token not found in 'Connection' header` },
    { name: 'no Upgrade websocket', headers: { Upgrade: 'h2c' }, status: 400,
      reason: `${notWs}'websocket' token not found in 'Upgrade' header` },
    { name: 'POST', method: 'POST', status: 405, reason: `${notWs}request method is not GET` },
    { name: 'POST without Upgrade fails on Upgrade first', method: 'POST', headers: { Upgrade: undefined },
      status: 400, reason: `${notWs}'websocket' token not found in 'Upgrade' header` },
    { name: 'version 8', headers: { 'Sec-WebSocket-Version': '8' }, status: 400,
      reason: "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header" },
    { name: 'short key', headers: { 'Sec-WebSocket-Key': 'c2hvcnQ=' }, status: 400,
      reason: "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length" },
    { name: 'no key', headers: { 'Sec-WebSocket-Key': undefined }, status: 400,
      reason: "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length" },
    { name: 'tokens in any case, among others', status: 101,
      headers: { Connection: 'keep-alive, UPGRADE', Upgrade: 'WebSocket', 'Sec-WebSocket-Version': '8, 13' } },
    { name: 'any origin', headers: { Origin: 'https://elsewhere.example' }, status: 101 },
  ];
  for (const c of cases) {
    it(`${c.name} -> ${c.status}`, async () => {
      const from = hub.lines.length;
      const res = await rawRequest(hub.port, upgradeRequest('/ws', c.headers, c.method));
      assert.equal(res.status, c.status);
      if (c.status === 101) {
        assert.equal(res.headers['sec-websocket-accept'], 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=');
        assert.equal(res.headers['sec-websocket-protocol'], undefined);
        assert.equal(res.headers['sec-websocket-extensions'], undefined);
        return;
      }
      assert.equal(res.body, c.status === 405 ? 'Method Not Allowed\n' : 'Bad Request\n');
      assert.equal(res.headers['sec-websocket-version'], '13');
      assert.equal(await hub.waitForLine('hub: upgrade failed: ', 3000, from), `hub: upgrade failed: ${c.reason}`);
    });
  }

  it('never negotiates compression or a subprotocol', async () => {
    const res = await rawRequest(hub.port, upgradeRequest('/ws', {
      'Sec-WebSocket-Extensions': 'permessage-deflate; client_max_window_bits',
      'Sec-WebSocket-Protocol': 'chat, superchat',
    }));
    assert.equal(res.status, 101);
    assert.equal(res.headers['sec-websocket-protocol'], undefined);
    assert.equal(res.headers['sec-websocket-extensions'], undefined);
  });
});
