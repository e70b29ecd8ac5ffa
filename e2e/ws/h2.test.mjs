// HTTP/2 through ALPN on the hub's TLS listener: the same routes as HTTP/1.1,
// and a client that resets streams or breaks framing loses only its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http2 from 'node:http2';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, it } from 'node:test';
import { makeCertificate, startHub, withTimeout } from './harness.mjs';

function request(session, headers, body) {
  return withTimeout(new Promise((resolve, reject) => {
    const req = session.request(headers);
    let data = '';
    let head;
    req.setEncoding('utf8');
    req.on('response', (h) => { head = h; });
    req.on('data', (d) => { data += d; });
    req.on('end', () => resolve({ head, body: data }));
    req.on('error', reject);
    req.end(body);
  }), 5000, `${headers[':method'] ?? 'GET'} ${headers[':path']}`);
}

describe('HTTP/2 over TLS', () => {
  let hub;
  let dir;
  let ca;
  // A reset that lands after a test has finished must not fail the file.
  const connect = () => http2.connect(`https://127.0.0.1:${hub.port}`, { ca }).on('error', () => {});

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-e2e-h2-'));
    const { cert, key, ca: pem } = makeCertificate(dir);
    ca = pem;
    hub = await startHub(['--no-wallet-auth', '--stun=', '--token=t0k', `--tls-cert=${cert}`, `--tls-key=${key}`], { ca });
  });
  after(async () => {
    await hub?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('serves the routes as HTTP/1.1 does', async () => {
    const s = connect();
    try {
      const cases = [
        { h: { ':path': '/healthz' }, status: 200, body: 'ok', type: 'text/plain; charset=utf-8' },
        { h: { ':path': '/nowhere' }, status: 404, body: '404 page not found\n' },
        { h: { ':path': '/a/../healthz' }, status: 301, location: '/healthz' },
        { h: { ':path': '/ai', ':method': 'OPTIONS' }, status: 204, body: '', cors: 'POST, OPTIONS' },
        { h: { ':path': '/ai', ':method': 'PUT' }, status: 405, body: 'POST only\n', cors: 'POST, OPTIONS' },
        { h: { ':path': '/anyone/status', ':method': 'HEAD' }, status: 405, body: '', cors: 'GET, OPTIONS' },
        { h: { ':path': '/ws' }, status: 401, body: 'unauthorized\n' },
        { h: { ':path': '/ws?token=t0k' }, status: 400, body: 'Bad Request\n' },
      ];
      for (const c of cases) {
        const { head, body } = await request(s, c.h);
        const what = `${c.h[':method'] ?? 'GET'} ${c.h[':path']}`;
        assert.equal(head[':status'], c.status, what);
        if (c.body !== undefined) assert.equal(body, c.body, what);
        if (c.type) assert.equal(head['content-type'], c.type, what);
        if (c.location) assert.equal(head.location, c.location, what);
        if (c.cors) {
          assert.equal(head['access-control-allow-origin'], '*', what);
          assert.equal(head['access-control-allow-methods'], c.cors, what);
        }
      }
      assert.equal(s.alpnProtocol, 'h2');
    } finally {
      s.close();
    }
  });

  it('keeps a session whose streams are reset, and many streams at once', async () => {
    const s = connect();
    try {
      for (let i = 0; i < 20; i++) {
        const req = s.request({ ':path': '/healthz' });
        req.on('error', () => {});
        req.close(http2.constants.NGHTTP2_CANCEL);
      }
      const many = await Promise.all(Array.from({ length: 50 }, () => request(s, { ':path': '/healthz' })));
      assert.ok(many.every((r) => r.head[':status'] === 200 && r.body === 'ok'));
    } finally {
      s.close();
    }
  });

  it('drops only the connection that breaks framing', async () => {
    const raw = tls.connect({ host: '127.0.0.1', port: hub.port, ca, ALPNProtocols: ['h2'] });
    raw.on('error', () => {});
    await withTimeout(new Promise((resolve, reject) => { raw.once('secureConnect', resolve); raw.once('error', reject); }),
      5000, 'TLS handshake');
    assert.equal(raw.alpnProtocol, 'h2');
    const ended = new Promise((resolve) => { raw.on('close', resolve); raw.resume(); });
    // The preface, then a SETTINGS frame whose length is not a multiple of six.
    raw.write(Buffer.concat([
      Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'),
      Buffer.from([0, 0, 5, 0x4, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5]),
    ]));
    await withTimeout(ended, 5000, 'server closing the broken connection');

    const s = connect();
    try {
      const { head, body } = await request(s, { ':path': '/healthz' });
      assert.equal(head[':status'], 200);
      assert.equal(body, 'ok');
    } finally {
      s.close();
    }
    assert.equal(hub.exited, false);
  });
});
