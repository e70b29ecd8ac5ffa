// One page's connection to the hub's /ws: register, answer the wallet
// challenge, hand every later message to listeners, and come back after a
// drop with a growing, jittered delay.
import * as base58 from './base58.mjs';

const FIRST_RETRY_MS = 1000;
const MAX_RETRY_MS = 30000;

export function hubSocketUrl(token) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}/ws` + (token ? `?token=${encodeURIComponent(token)}` : '');
}

// What the hub says of a token, asked without side effects: /ai checks the
// same token as /ws before anything else, answers an empty body without
// calling upstream (400 with a key, 503 without), and logs nothing.
// Resolves to { reachable, tokenRefused, aiConfigured }.
export async function probeHub(token) {
  try {
    const res = await fetch(token ? `/ai?token=${encodeURIComponent(token)}` : '/ai', { method: 'POST', cache: 'no-store' });
    return { reachable: true, tokenRefused: res.status === 401, aiConfigured: res.status === 401 ? null : res.status !== 503 };
  } catch {
    return { reachable: false, tokenRefused: false, aiConfigured: null };
  }
}

// Why an upgrade failed: a browser hides the status, so ask the hub itself.
async function refusalReason(token) {
  const probe = await probeHub(token);
  if (!probe.reachable) return 'The hub cannot be reached (is it running?)';
  if (probe.tokenRefused) return token ? 'The hub refused the token' : 'The hub needs a token: enter it under Connection';
  return 'The hub refused the connection';
}

// Events: "state" (detail { state, text }) and "message" (detail: the parsed
// message). States: offline, connecting, authenticating, online, waiting, failed.
export class HubConnection extends EventTarget {
  // options.fields: the register message's fields (name, role, platform, version).
  // options.wallet: { address, sign(bytes) }, or null to register without one.
  constructor({ token, fields, wallet }) {
    super();
    this.token = token;
    this.fields = fields;
    this.wallet = wallet;
    this.state = 'offline';
    this.id = null;
    this.attempt = 0;
    this.stopped = true;
  }

  start() {
    this.stopped = false;
    this.attempt = 0;
    this.open();
  }

  stop() {
    this.stopped = true;
    this.clearRetry();
    this.ws?.close(1000);
    this.ws = null;
    this.setState('offline', 'Disconnected');
  }

  send(msg) {
    if (this.ws?.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  setState(state, text) {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, text } }));
  }

  clearRetry() {
    clearTimeout(this.retryTimer);
    clearInterval(this.countdown);
  }

  // Waits before the next attempt, saying each second how long is left.
  retry(why, delay) {
    this.attempt++;
    const at = Date.now() + delay;
    const show = () => {
      const left = Math.max(0, Math.ceil((at - Date.now()) / 1000));
      this.setState('waiting', `${why}; retrying in ${left} s (attempt ${this.attempt})`);
    };
    show();
    this.countdown = setInterval(show, 1000);
    this.retryTimer = setTimeout(() => {
      clearInterval(this.countdown);
      this.open();
    }, delay);
  }

  open() {
    this.clearRetry();
    this.setState('connecting', 'Connecting…');
    const ws = new WebSocket(hubSocketUrl(this.token));
    this.ws = ws;
    let opened = false;
    let registered = false;
    let fatal = null;
    ws.onopen = () => {
      opened = true;
      this.setState('authenticating', this.wallet ? 'Proving the wallet…' : 'Registering…');
      ws.send(JSON.stringify({ type: 'register', ...this.fields, wallet: this.wallet?.address ?? '' }));
    };
    ws.onmessage = async (e) => {
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return; // the hub only sends JSON; anything else is not ours to act on
      }
      if (msg.type === 'challenge') {
        try {
          const signature = await this.wallet.sign(base58.decode(msg.nonce));
          if (ws === this.ws) ws.send(JSON.stringify({ type: 'auth', signature: base58.encode(signature) }));
        } catch (err) {
          fatal = `The wallet did not sign the challenge: ${err.message ?? err}`;
          ws.close(1000);
        }
        return;
      }
      if (msg.type === 'registered') {
        this.id = msg.id;
        this.attempt = 0;
        registered = true;
        this.setState('online', `Online as ${msg.id}`);
      } else if (msg.type === 'error' && msg.message === 'wallet authentication failed') {
        fatal = 'The hub did not accept the wallet signature.';
      } else if (msg.type === 'error' && msg.message === 'wallet required') {
        fatal = 'The hub requires a wallet: make or import a key, or connect a Solana wallet.';
      }
      this.dispatchEvent(new CustomEvent('message', { detail: msg }));
    };
    ws.onclose = async (e) => {
      if (ws !== this.ws) return; // an older socket, already replaced
      this.ws = null;
      this.id = null;
      if (this.stopped) return;
      // The hub closes a registered client with 1000 when a newer one took
      // its identifier, or when it heard no pong for a minute (its shutdown
      // says 1001). Under an identifier of its own choosing, coming back
      // would push the newer one out in turn, and the two would take turns.
      if (!fatal && registered && e.code === 1000 && this.fields.id) {
        fatal = 'The hub closed the connection: another page registered this identifier (is this device open twice?), '
          + 'or the hub heard nothing from this page for a minute. Staying offline so that two pages do not keep '
          + 'replacing each other.';
      }
      if (fatal) {
        this.stopped = true;
        this.setState('failed', fatal);
        return;
      }
      const delay = Math.min(MAX_RETRY_MS, FIRST_RETRY_MS * 2 ** this.attempt) * (0.5 + Math.random() / 2);
      if (opened) {
        this.retry(`Connection lost (code ${e.code})`, delay);
        return;
      }
      this.setState('waiting', 'Connection refused; asking the hub why…');
      const why = await refusalReason(this.token);
      if (!this.stopped && this.ws === null) this.retry(why, delay);
    };
  }
}
