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
    clearTimeout(this.retryTimer);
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

  open() {
    this.setState('connecting', 'Connecting…');
    const ws = new WebSocket(hubSocketUrl(this.token));
    this.ws = ws;
    let opened = false;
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
        this.setState('online', `Online as ${msg.id}`);
      } else if (msg.type === 'error' && msg.message === 'wallet authentication failed') {
        fatal = 'The hub did not accept the wallet signature.';
      } else if (msg.type === 'error' && msg.message === 'wallet required') {
        fatal = 'The hub requires a wallet: make or import a key, or connect a Solana wallet.';
      }
      this.dispatchEvent(new CustomEvent('message', { detail: msg }));
    };
    ws.onclose = (e) => {
      if (ws !== this.ws) return; // an older socket, already replaced
      this.ws = null;
      this.id = null;
      if (this.stopped) return;
      if (fatal) {
        this.stopped = true;
        this.setState('failed', fatal);
        return;
      }
      // A browser hides why an upgrade failed; a refusal before opening is
      // most often the hub's token gate.
      const why = opened ? `Connection lost (code ${e.code})` : 'The hub refused or could not be reached (check the token)';
      const delay = Math.min(MAX_RETRY_MS, FIRST_RETRY_MS * 2 ** this.attempt) * (0.5 + Math.random() / 2);
      this.attempt++;
      this.setState('waiting', `${why}; retrying in ${Math.ceil(delay / 1000)} s (attempt ${this.attempt})`);
      this.retryTimer = setTimeout(() => this.open(), delay);
    };
  }
}
