// The signaling side of a device: one WebSocket to the hub's /ws, the
// register/challenge/auth handshake, and waits on inbound messages.
import * as base58 from './base58.mjs';

function base64urlBytes(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  return Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
}

// A wallet held in the page: the Ed25519 key arrives as a JWK so that the
// page derives its own wallet address from the public half, as a real client
// would, and signs with a key that cannot be exported again.
export async function importWallet(jwk) {
  const key = await crypto.subtle.importKey('jwk', { kty: 'OKP', crv: 'Ed25519', x: jwk.x, d: jwk.d },
    { name: 'Ed25519' }, false, ['sign']);
  return {
    address: base58.encode(base64urlBytes(jwk.x)),
    sign: async (bytes) => new Uint8Array(await crypto.subtle.sign({ name: 'Ed25519' }, key, bytes)),
  };
}

export class HubClient {
  constructor(log) {
    this.log = log;
    this.inbox = [];     // every message received, in order
    this.waiters = [];   // { match, resolve, reject, timer }
    this.handlers = new Set();
    this.closed = null;  // { code, reason } once the socket has closed
  }

  connect(token, timeoutMs) {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const url = `${scheme}://${location.host}/ws` + (token ? `?token=${encodeURIComponent(token)}` : '');
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      const timer = setTimeout(() => reject(new Error(`/ws did not open within ${timeoutMs} ms`)), timeoutMs);
      ws.onopen = () => { clearTimeout(timer); this.log('ws open'); resolve(); };
      ws.onerror = () => this.log('ws error');
      ws.onclose = (e) => {
        clearTimeout(timer);
        this.closed = { code: e.code, reason: e.reason };
        this.log(`ws closed ${e.code}`);
        reject(new Error(`/ws closed with ${e.code} before opening`));
        for (const w of this.waiters.splice(0)) {
          clearTimeout(w.timer);
          w.reject(new Error(`/ws closed with ${e.code} while waiting for ${w.what}`));
        }
      };
      ws.onmessage = (e) => this.receive(e.data);
      this.ws = ws;
    });
  }

  receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      this.log(`not JSON from the hub: ${text}`);
      return;
    }
    // Signal payloads carry SDP and candidates; their kind says enough.
    const shown = msg.type === 'signal' ? { type: 'signal', from: msg.from, kind: msg.data?.kind }
      : msg.type === 'ice' ? { type: 'ice', urls: msg.iceServers.map((s) => s.urls) } : msg;
    this.log(`<- ${JSON.stringify(shown)}`);
    this.inbox.push(msg);
    for (const h of this.handlers) h(msg);
    this.waiters = this.waiters.filter((w) => {
      if (!w.match(msg)) return true;
      clearTimeout(w.timer);
      w.resolve(msg);
      return false;
    });
  }

  send(msg) {
    this.log(`-> ${JSON.stringify(msg.type === 'signal' ? { type: 'signal', to: msg.to, kind: msg.data?.kind }
      : msg.type === 'auth' ? { type: 'auth' } : msg)}`);
    this.ws.send(JSON.stringify(msg));
  }

  // Resolves with the first message, already received or still to come, that
  // matches; a message is matched once per wait, never consumed.
  waitFor(what, match, timeoutMs, { since = 0 } = {}) {
    const seen = this.inbox.slice(since).find(match);
    if (seen) return Promise.resolve(seen);
    if (this.closed) return Promise.reject(new Error(`/ws closed with ${this.closed.code}; no ${what}`));
    return new Promise((resolve, reject) => {
      const w = { what, match, resolve, reject };
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  // register, answer the challenge, and wait for "registered".
  async register(fields, wallet, timeoutMs) {
    const mark = this.inbox.length;
    this.send({ type: 'register', ...fields, wallet: wallet.address });
    const challenge = await this.waitFor('challenge', (m) => m.type === 'challenge' || m.type === 'error',
      timeoutMs, { since: mark });
    if (challenge.type === 'error') throw new Error(`register refused: ${challenge.message}`);
    const signature = await wallet.sign(base58.decode(challenge.nonce));
    this.send({ type: 'auth', signature: base58.encode(signature) });
    const reply = await this.waitFor('registered', (m) => m.type === 'registered' || m.type === 'error',
      timeoutMs, { since: mark });
    if (reply.type === 'error') throw new Error(`auth refused: ${reply.message}`);
    return reply.id;
  }

  lastDevices() {
    for (let i = this.inbox.length - 1; i >= 0; i--) {
      if (this.inbox[i].type === 'devices') return this.inbox[i].devices;
    }
    return null;
  }

  close() {
    this.ws?.close(1000);
  }
}
