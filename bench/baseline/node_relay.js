// node_relay.js: the Node baseline the hub is measured against. The `ws`
// package with the routing a Node developer would write for the signaling
// protocol: JSON.parse and JSON.stringify, a Map from identifier to socket,
// wallet challenges checked with node:crypto's Ed25519.
//
//   register      -> "challenge" (wallet auth on), or "devices" to the
//                    wallet's sockets, then "registered"
//   auth          -> Ed25519 check of the challenge, then as above; a bad
//                    signature gets "wallet authentication failed" and a close
//   signal, data  -> {"type":T,"from":ID,"data":DATA} to the target of the same
//                    wallet, else "peer-offline"
//   list          -> "devices" of the sender's wallet
//
// Device lists go to the changed wallet only. No ICE, mesh, token gate or
// pings of its own; ws never drops a message, it buffers.
//
//   node bench/baseline/node_relay.js --addr 127.0.0.1:7002 [--no-wallet-auth]
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';
import * as base58 from '../../web/js/base58.mjs';

// Base58 text as bytes, or null when it is not Base58.
function unbase58(text) {
  try {
    return Buffer.from(base58.decode(text));
  } catch {
    return null;
  }
}

function verify(wallet, nonce, signature) {
  const key = unbase58(wallet || '');
  const sig = unbase58(signature || '');
  if (!key || key.length !== 32 || !sig || sig.length !== 64) return false;
  try {
    const pub = crypto.createPublicKey({
      key: { kty: 'OKP', crv: 'Ed25519', x: key.toString('base64url') },
      format: 'jwk',
    });
    return crypto.verify(null, nonce, pub, sig);
  } catch {
    return false;
  }
}

const args = process.argv.slice(2);
let addr = '127.0.0.1:7002';
let auth = true;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--no-wallet-auth') auth = false;
  else if (args[i].startsWith('--addr=')) addr = args[i].slice(7);
  else if (args[i] === '--addr') addr = args[++i];
  else { console.error('usage: node_relay.js [--addr host:port] [--no-wallet-auth]'); process.exit(2); }
}
const colon = addr.lastIndexOf(':');
const byId = new Map();

function sendDevices(wallet) {
  const devices = [];
  const members = [];
  for (const [id, c] of byId) {
    if (c.wallet === wallet) {
      devices.push({ id, name: c.name, role: c.role, wallet: c.wallet });
      members.push(c);
    }
  }
  const text = JSON.stringify({ type: 'devices', devices });
  for (const c of members) c.ws.send(text);
}

function add(c) {
  const old = byId.get(c.id);
  if (old && old !== c) { old.registered = false; old.ws.close(1000); }
  byId.set(c.id, c);
  c.registered = true;
  sendDevices(c.wallet);
  c.ws.send(JSON.stringify({ type: 'registered', id: c.id }));
}

function remove(c) {
  if (byId.get(c.id) !== c) return;
  byId.delete(c.id);
  c.registered = false;
  sendDevices(c.wallet);
}

function onRegister(c, m) {
  remove(c);
  c.id = typeof m.id === 'string' && m.id ? m.id : crypto.randomBytes(6).toString('hex');
  c.name = m.name || '';
  c.role = m.role || '';
  c.wallet = m.wallet || '';
  if (!auth) return add(c);
  if (!c.wallet) return c.ws.send(JSON.stringify({ type: 'error', message: 'wallet required' }));
  c.nonce = crypto.randomBytes(32);
  c.ws.send(JSON.stringify({ type: 'challenge', nonce: base58.encode(c.nonce) }));
}

function onAuth(c, m) {
  if (!c.nonce) return c.ws.send(JSON.stringify({ type: 'error', message: 'register before auth' }));
  const nonce = c.nonce;
  c.nonce = null;
  if (verify(c.wallet, nonce, m.signature)) return add(c);
  c.ws.send(JSON.stringify({ type: 'error', message: 'wallet authentication failed' }));
  c.ws.close(1000);
}

function onRelay(c, m) {
  if (!c.registered) {
    return c.ws.send(JSON.stringify({ type: 'error', message: `authenticate before ${m.type}` }));
  }
  const target = byId.get(m.to);
  if (!target || target.wallet !== c.wallet) {
    return c.ws.send(JSON.stringify({ type: 'peer-offline', message: m.to }));
  }
  target.ws.send(JSON.stringify({ type: m.type, from: c.id, data: m.data === undefined ? null : m.data }));
}

function handle(c, text) {
  let m;
  try { m = JSON.parse(text); } catch { m = undefined; }
  if (!m || typeof m !== 'object') {
    return c.ws.send(JSON.stringify({ type: 'error', message: 'invalid json' }));
  }
  switch (m.type) {
    case 'signal': case 'data': return onRelay(c, m);
    case 'register': return onRegister(c, m);
    case 'auth': return onAuth(c, m);
    case 'list': return sendDevices(c.wallet);
    default: return c.ws.send(JSON.stringify({ type: 'error', message: `unknown message type: ${m.type}` }));
  }
}

const server = new WebSocketServer({
  host: addr.slice(0, colon),
  port: Number(addr.slice(colon + 1)),
  perMessageDeflate: false,
  maxPayload: 1 << 20,
  backlog: 4096,
});
server.on('connection', (ws) => {
  const c = { ws, id: '', name: '', role: '', wallet: '', nonce: null, registered: false };
  ws.on('message', (data) => handle(c, data.toString()));
  ws.on('close', () => remove(c));
  ws.on('error', () => {});
});
server.on('error', (e) => { console.error(`node_relay: ${e.message}`); process.exit(1); });
// With port 0 the port the kernel picked is the one to dial.
server.on('listening', () => console.error(`node_relay: listening on ${addr.slice(0, colon)}:${server.address().port}`));
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
