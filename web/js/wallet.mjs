// The wallet a page proves to the hub: a Solana wallet injected into the page
// when there is one, otherwise an Ed25519 key made by the browser and kept in
// IndexedDB. Either way a wallet is { kind, address, sign(bytes) }.
import * as base58 from './base58.mjs';

const DB_NAME = 'hub-wallet';
const STORE = 'keys';
const SLOT = 'browser-key';
const DEVICE_ID_SLOT = 'device-id';
const ED25519 = { name: 'Ed25519' };

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function withStore(mode, fn) {
  const open = indexedDB.open(DB_NAME, 1);
  open.onupgradeneeded = () => open.result.createObjectStore(STORE);
  const db = await request(open);
  try {
    return await request(fn(db.transaction(STORE, mode).objectStore(STORE)));
  } finally {
    db.close();
  }
}

const loadPair = () => withStore('readonly', (s) => s.get(SLOT));
const savePair = (pair) => withStore('readwrite', (s) => s.put(pair, SLOT));

function bytesFromBase64url(text) {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  return Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
}

function base64url(bytes) {
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

async function walletFromPair(pair) {
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
  return {
    kind: 'browser',
    address: base58.encode(raw),
    sign: async (bytes) => new Uint8Array(await crypto.subtle.sign(ED25519, pair.privateKey, bytes)),
  };
}

export function ed25519Supported() {
  return Boolean(globalThis.crypto?.subtle) && 'indexedDB' in globalThis;
}

// Browsers offer WebCrypto only to secure contexts: https, or http on this
// very machine. Opened as http://<address> from elsewhere, the page has no
// crypto.subtle and would otherwise fail on its first use with a bare
// TypeError. The reason, or null when keys can be made here.
export function keylessReason() {
  if (globalThis.crypto?.subtle) return null;
  if (!globalThis.isSecureContext) {
    return `This page came over plain http from another machine (${location.host}), and browsers make and use keys ` +
      '(WebCrypto) only over https or on localhost. Serve the hub with --tls-cert and --tls-key and open it as ' +
      'https://, open it on the hub\'s own machine as http://localhost, or use a Solana wallet extension.';
  }
  return 'This browser offers no WebCrypto (crypto.subtle), so it cannot make or use a key; use a Solana wallet extension.';
}

// A device's own identifier, made once per browser and kept beside its key,
// so that the device keeps its name in every owner's list across reconnects
// and hub restarts. Same form as the identifiers the hub makes: 6 random
// bytes as 12 lower-case hexadecimal characters.
export async function deviceIdentifier() {
  const kept = await withStore('readonly', (s) => s.get(DEVICE_ID_SLOT));
  if (kept) return kept;
  const id = Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) => b.toString(16).padStart(2, '0')).join('');
  await withStore('readwrite', (s) => s.put(id, DEVICE_ID_SLOT));
  return id;
}

// The key kept in this browser, or null when none was made or imported yet.
export async function storedWallet() {
  const pair = await loadPair();
  return pair ? walletFromPair(pair) : null;
}

// Makes a new key and keeps it, replacing any earlier one. The private half
// stays extractable so that the owner can export it (and lose nothing when the
// browser's storage is cleared).
export async function generateWallet() {
  const pair = await crypto.subtle.generateKey(ED25519, true, ['sign', 'verify']);
  await savePair(pair);
  return walletFromPair(pair);
}

// The kept key as a JWK text; whoever holds it holds the wallet.
export async function exportWallet() {
  const pair = await loadPair();
  if (!pair) throw new Error('no key in this browser yet');
  const jwk = await crypto.subtle.exportKey('jwk', pair.privateKey);
  return JSON.stringify({ kty: jwk.kty, crv: jwk.crv, x: jwk.x, d: jwk.d });
}

// Reads a key in any of the forms owners have at hand: the JWK this page
// exports, a Solana CLI key file (a JSON array of 64 numbers), or the Base58
// text of those 64 bytes (seed, then public key) that wallets export.
function parseKey(text) {
  const trimmed = text.trim();
  if (trimmed.startsWith('{')) {
    const jwk = JSON.parse(trimmed);
    if (jwk.kty !== 'OKP' || jwk.crv !== 'Ed25519' || !jwk.d || !jwk.x) {
      throw new Error('the JWK is not an Ed25519 private key');
    }
    return { x: jwk.x, d: jwk.d };
  }
  const bytes = trimmed.startsWith('[') ? Uint8Array.from(JSON.parse(trimmed)) : base58.decode(trimmed);
  if (bytes.length !== 64) throw new Error(`a secret key has 64 bytes, this one ${bytes.length}`);
  return { d: base64url(bytes.slice(0, 32)), x: base64url(bytes.slice(32)) };
}

export async function importWallet(text) {
  const { x, d } = parseKey(text);
  const privateKey = await crypto.subtle.importKey('jwk', { kty: 'OKP', crv: 'Ed25519', x, d }, ED25519, true,
    ['sign']);
  const publicKey = await crypto.subtle.importKey('raw', bytesFromBase64url(x), ED25519, true, ['verify']);
  // A key whose halves do not belong together would only fail at the hub.
  const probe = crypto.getRandomValues(new Uint8Array(32));
  const sig = await crypto.subtle.sign(ED25519, privateKey, probe);
  if (!(await crypto.subtle.verify(ED25519, publicKey, sig, probe))) {
    throw new Error('the public key does not match the private key');
  }
  const pair = { privateKey, publicKey };
  await savePair(pair);
  return walletFromPair(pair);
}

// A Solana wallet injected into the page (Phantom and the wallets that copy
// its interface), or null.
export function injectedProvider() {
  const p = globalThis.phantom?.solana ?? globalThis.solana;
  return p && typeof p.signMessage === 'function' ? p : null;
}

export async function providerWallet(provider) {
  if (!provider.publicKey) await provider.connect();
  const key = provider.publicKey;
  const address = typeof key?.toBase58 === 'function' ? key.toBase58() : String(key);
  return {
    kind: 'provider',
    address,
    sign: async (bytes) => {
      // The challenge is random bytes: ask the wallet to show them as hex.
      const signed = await provider.signMessage(bytes, 'hex');
      return new Uint8Array(signed?.signature ?? signed);
    },
  };
}
