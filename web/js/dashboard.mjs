// The dashboard: one connection to the hub, and panels that follow what it
// sends, plus the /ai and /anyone/status endpoints over plain HTTP.
import { HubConnection } from './hub.mjs';
import { PeerLink } from './rtc.mjs';
import {
  exportWallet, generateWallet, importWallet, injectedProvider, providerWallet, storedWallet,
} from './wallet.mjs';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'hub-token';

const state = {
  hub: null,
  wallet: null,
  iceServers: [],
  devices: [],
  link: null,
  nextCommand: 1,
};

function text(el, value) {
  el.textContent = value ?? '';
}

function cell(row, value) {
  const td = document.createElement('td');
  td.textContent = value ?? '';
  row.append(td);
  return td;
}

function localTime(iso) {
  if (!iso) return '';
  const t = new Date(iso);
  return Number.isNaN(t.getTime()) ? iso : t.toLocaleString();
}

// --- wallet ---------------------------------------------------------------

function showWallet(wallet) {
  state.wallet = wallet;
  text($('wallet-address'), wallet?.address ?? 'none yet');
}

function walletNote(message) {
  text($('wallet-note'), message);
}

async function browserWallet() {
  return (await storedWallet()) ?? generateWallet();
}

async function chosenWallet() {
  const provider = injectedProvider();
  if ($('source-provider').checked && provider) return providerWallet(provider);
  return browserWallet();
}

async function initWallet() {
  const provider = injectedProvider();
  if (provider) {
    $('source-provider').disabled = false;
    text($('provider-label'), provider.isPhantom ? 'the Phantom wallet in this page' : 'the Solana wallet in this page');
    // An injected wallet is what its owner expects to sign with; its address
    // shows once it has connected.
    $('source-provider').checked = true;
    return;
  }
  try {
    showWallet(await browserWallet());
  } catch (err) {
    walletNote(`This browser cannot keep an Ed25519 key (${err.message ?? err}); use a Solana wallet.`);
  }
}

async function walletAction(fn, done) {
  try {
    const result = await fn();
    walletNote(done(result));
  } catch (err) {
    walletNote(`Failed: ${err.message ?? err}`);
  }
}

function wireWallet() {
  $('wallet-text').addEventListener('input', () => walletNote(''));
  $('wallet-new').addEventListener('click', () => walletAction(generateWallet, (w) => {
    $('source-browser').checked = true;
    showWallet(w);
    return 'A new key was made and kept in this browser. Connect again to use it.';
  }));
  $('wallet-export').addEventListener('click', () => walletAction(exportWallet, (jwk) => {
    $('wallet-text').value = jwk;
    return 'The key is in the text box. Whoever holds this text holds the wallet.';
  }));
  $('wallet-import').addEventListener('click', () => walletAction(() => importWallet($('wallet-text').value), (w) => {
    $('wallet-text').value = '';
    $('source-browser').checked = true;
    showWallet(w);
    return 'Key imported and kept in this browser. Connect again to use it.';
  }));
}

// --- connection -----------------------------------------------------------

function showState({ state: s, text: t }) {
  const el = $('conn-state');
  el.dataset.state = s;
  text(el, t);
}

async function connect() {
  state.hub?.stop();
  text($('hub-note'), '');
  const token = $('token').value;
  sessionStorage.setItem(TOKEN_KEY, token);
  let wallet;
  try {
    wallet = await chosenWallet();
  } catch (err) {
    showState({ state: 'failed', text: `No wallet: ${err.message ?? err}` });
    return;
  }
  showWallet(wallet);
  const hub = new HubConnection({
    token,
    wallet,
    fields: { name: $('name').value.trim() || 'dashboard', role: 'dashboard', platform: 'web', version: '1' },
  });
  hub.addEventListener('state', (e) => {
    showState(e.detail);
    if (e.detail.state !== 'online') renderDevices([]);
  });
  hub.addEventListener('message', (e) => onMessage(e.detail));
  state.hub = hub;
  hub.start();
}

function onMessage(msg) {
  switch (msg.type) {
    case 'devices': renderDevices(msg.devices); break;
    case 'ice': state.iceServers = msg.iceServers; renderIce(); break;
    case 'enrolled':
      text($('mesh-self'), msg.self.meshIP);
      text($('mesh-cidr'), `in ${msg.cidr}`);
      renderPeers(msg.peers);
      break;
    case 'peers': renderPeers(msg.peers); break;
    case 'signal':
      if (state.link && msg.from === state.link.remoteId) state.link.receive(msg.data);
      break;
    case 'peer-offline':
      if (state.link && msg.message === state.link.remoteId) consoleLine(`${msg.message} is not online`, 'failed');
      break;
    case 'error': text($('hub-note'), `The hub answered: ${msg.message}`); break;
    default: break;
  }
}

// --- lists ----------------------------------------------------------------

function renderDevices(devices) {
  state.devices = devices;
  const body = $('devices').tBodies[0];
  body.replaceChildren();
  const ownId = state.hub?.id;
  for (const d of devices) {
    const row = document.createElement('tr');
    row.dataset.id = d.id;
    if (d.id === ownId) row.className = 'self';
    cell(row, d.name);
    cell(row, d.role);
    cell(row, d.platform);
    cell(row, d.version);
    const since = document.createElement('time');
    since.dateTime = d.since ?? '';
    since.textContent = localTime(d.since);
    cell(row, '').append(since);
    cell(row, d.id);
    body.append(row);
  }
  const note = $('devices-empty');
  text(note, state.hub?.state === 'online' ? (devices.length ? '' : 'No device online.') : 'No list yet: connect first.');

  const select = $('console-device');
  const chosen = select.value;
  const others = devices.filter((d) => d.id !== ownId);
  select.replaceChildren(...others.map((d) => new Option(`${d.name || d.id} (${d.role || 'no role'})`, d.id)));
  if (!others.length) select.append(new Option('(no other device online)', ''));
  if (others.some((d) => d.id === chosen)) select.value = chosen;
}

function renderPeers(peers) {
  const body = $('peers').tBodies[0];
  body.replaceChildren();
  const sorted = [...peers].sort((a, b) => a.meshIP.localeCompare(b.meshIP, 'en', { numeric: true }));
  for (const p of sorted) {
    const row = document.createElement('tr');
    cell(row, p.meshIP);
    cell(row, p.name);
    cell(row, p.role);
    cell(row, p.endpoint);
    cell(row, p.lastSeen ? new Date(p.lastSeen * 1000).toLocaleString() : '');
    body.append(row);
  }
}

function renderIce() {
  const list = $('ice');
  list.replaceChildren();
  for (const s of state.iceServers) {
    const li = document.createElement('li');
    const urls = Array.isArray(s.urls) ? s.urls : [s.urls];
    li.textContent = urls.join(', ') + (s.username ? ` — user ${s.username}, credential hidden` : '');
    list.append(li);
  }
  if (!state.iceServers.length) list.append(Object.assign(document.createElement('li'), { textContent: 'None received.' }));
}

// --- device console -------------------------------------------------------

function consoleLine(line, kind) {
  const li = document.createElement('li');
  li.textContent = line;
  if (kind) li.className = kind;
  const log = $('console-log');
  log.append(li);
  log.scrollTop = log.scrollHeight;
}

function setLink(status, path) {
  text($('link-state'), status);
  if (path !== undefined) {
    const el = $('link-path');
    el.dataset.path = path?.kind ?? '';
    text(el, path ? `${path.kind} (${path.local} ↔ ${path.remote}${path.kind === 'relayed' ? `, TURN over ${path.protocol}` : ''})` : 'unknown');
  }
}

// The selected pair settles a moment after the channel opens; ask a few times.
async function showPath(link) {
  for (let i = 0; i < 20 && state.link === link; i++) {
    const path = await link.path();
    if (path) {
      setLink('open', path);
      return;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

function closeLink() {
  state.link?.close();
  state.link = null;
  setLink('closed', null);
}

function openLink() {
  const id = $('console-device').value;
  if (!id || state.hub?.state !== 'online') {
    consoleLine('Pick an online device first.', 'failed');
    return;
  }
  closeLink();
  const link = new PeerLink(state.hub, id, { iceServers: state.iceServers, relayOnly: $('relay-only').checked });
  state.link = link;
  link.addEventListener('state', (e) => {
    if (state.link !== link) return;
    if (e.detail === 'failed') setLink('failed: no path found', null);
    else if (e.detail !== 'connected') setLink(e.detail);
  });
  link.addEventListener('open', () => {
    setLink('open');
    consoleLine(`Channel to ${id} open.`);
    showPath(link);
  });
  link.addEventListener('close', () => { if (state.link === link) setLink('closed'); });
  link.addEventListener('error', (e) => consoleLine(`Negotiation failed: ${e.detail}`, 'failed'));
  link.addEventListener('message', (e) => {
    let reply;
    try {
      reply = JSON.parse(e.detail);
    } catch {
      consoleLine(`← ${e.detail}`);
      return;
    }
    const body = typeof reply.result === 'string' ? reply.result : JSON.stringify(reply.result);
    consoleLine(reply.ok ? `← ${body}` : `← error: ${reply.error}`, reply.ok ? undefined : 'failed');
  });
  setLink('connecting', null);
  link.offer().catch((err) => consoleLine(`Could not make an offer: ${err}`, 'failed'));
}

function sendCommand() {
  const line = $('command').value.trim();
  if (!line) return;
  const [cmd, ...rest] = line.split(/\s+/);
  const ok = state.link?.send(JSON.stringify({ id: state.nextCommand++, cmd, arg: rest.join(' ') }));
  if (!ok) {
    consoleLine('No open channel: pick a device and open one.', 'failed');
    return;
  }
  consoleLine(`→ ${line}`, 'sent');
  $('command').value = '';
}

// --- AI and Anyone --------------------------------------------------------

function withToken(path) {
  const token = $('token').value;
  return token ? `${path}?token=${encodeURIComponent(token)}` : path;
}

async function askAI() {
  const prompt = $('ai-prompt').value.trim();
  text($('ai-error'), '');
  if (!prompt) {
    text($('ai-error'), 'Write a prompt first.');
    return;
  }
  $('ai-send').disabled = true;
  text($('ai-reply'), 'Waiting for the reply…');
  try {
    const res = await fetch(withToken('/ai'), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ system: $('ai-system').value, messages: [{ role: 'user', content: prompt }] }),
    });
    const body = await res.text();
    if (res.ok) {
      text($('ai-reply'), JSON.parse(body).text || '(empty reply)');
      return;
    }
    text($('ai-reply'), '');
    const why = {
      401: 'The hub refused the token (401). Enter the hub\'s token in the Connection panel.',
      503: 'AI is not configured on this hub (503). Start it with --anthropic-key or ANTHROPIC_API_KEY.',
      502: `The AI service failed (502): ${body.trim()}`,
    }[res.status] ?? `The hub answered ${res.status}: ${body.trim()}`;
    text($('ai-error'), why);
  } catch (err) {
    text($('ai-reply'), '');
    text($('ai-error'), `The hub could not be reached: ${err.message ?? err}`);
  } finally {
    $('ai-send').disabled = false;
  }
}

function fact(list, term, value) {
  if (value === undefined || value === '') return;
  const dt = document.createElement('dt');
  dt.textContent = term;
  const dd = document.createElement('dd');
  dd.textContent = value;
  list.append(dt, dd);
}

async function refreshAnyone() {
  const list = $('anyone');
  text($('anyone-error'), '');
  try {
    const res = await fetch('/anyone/status');
    if (!res.ok) throw new Error(`status ${res.status}`);
    const s = await res.json();
    list.replaceChildren();
    if (!s.configured) {
      fact(list, 'Relay', 'not configured (start the hub with --anyone-relay-fingerprint)');
      return;
    }
    fact(list, 'Running', s.running === undefined ? 'unknown' : s.running ? 'yes' : 'no');
    fact(list, 'Consensus weight', s.consensusWeight);
    if (s.latestReward) {
      const r = s.latestReward;
      fact(list, 'Latest reward', [r.amount, r.tokenSymbol].filter(Boolean).join(' ') + (r.date ? ` on ${r.date}` : ''));
    }
    if (s.network) fact(list, 'Network relays', `${s.network.online ?? '?'} online of ${s.network.all ?? '?'}`);
    fact(list, 'Fingerprint', s.fingerprint);
    fact(list, 'Operator wallet', s.wallet);
    fact(list, 'Fetched at', localTime(s.fetchedAt));
    if (s.error) text($('anyone-error'), `Lookup failed: ${s.error}`);
  } catch (err) {
    list.replaceChildren();
    text($('anyone-error'), `Could not read /anyone/status: ${err.message ?? err}`);
  }
}

// --- mesh -----------------------------------------------------------------

function randomMeshKey() {
  return btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32))));
}

function enroll() {
  const sent = state.hub?.send({ type: 'enroll', publicKey: $('mesh-key').value.trim(), endpoint: $('mesh-endpoint').value.trim() });
  if (!sent) text($('hub-note'), 'Connect before enrolling.');
}

// --- start ----------------------------------------------------------------

function submit(form, fn) {
  $(form).addEventListener('submit', (e) => {
    e.preventDefault();
    fn();
  });
}

async function main() {
  const fromUrl = new URLSearchParams(location.search).get('token');
  $('token').value = fromUrl ?? sessionStorage.getItem(TOKEN_KEY) ?? '';
  $('mesh-key').value = randomMeshKey();
  wireWallet();
  submit('connect-form', connect);
  $('disconnect').addEventListener('click', () => state.hub?.stop());
  submit('link-form', openLink);
  $('link-close').addEventListener('click', closeLink);
  submit('command-form', sendCommand);
  submit('ai-form', askAI);
  $('anyone-refresh').addEventListener('click', refreshAnyone);
  submit('mesh-form', enroll);
  renderPeers([]);
  refreshAnyone();
  await initWallet();
  if (state.wallet || injectedProvider()) connect();
}

main();
