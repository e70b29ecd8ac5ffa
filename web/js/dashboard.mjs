// The dashboard, a console for the owner's fleet: one connection to the hub,
// the devices of the wallet with a channel (console and remote view) to any
// of them, and panels for the /ai and /anyone/status endpoints.
import { HubConnection, probeHub } from './hub.mjs';
import { PeerLink } from './rtc.mjs';
import {
  exportWallet, generateWallet, importWallet, injectedProvider, keylessReason, providerWallet, storedWallet,
} from './wallet.mjs';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'hub-token';

const state = {
  hub: null,
  wallet: null,
  iceServers: [],
  devices: [],
  // Every device listed since the page opened, by identifier: devices keep
  // their identifier across reconnects, so one that left is shown as offline.
  known: new Map(),
  // The identifiers this page itself had: a reconnect gets it a new one.
  ownIds: new Set(),
  link: null,
  linkState: '',
  rttMs: null,
  nextCommand: 1,
};

// How long a channel may take to open before the console gives up on it.
const OPEN_LIMIT_MS = 20000;

function text(el, value) {
  el.textContent = value ?? '';
}

// A cell labelled with its column, so that a row still reads as a card of
// label and value where the narrow layout drops the header row.
function cell(row, value, label) {
  const td = document.createElement('td');
  td.textContent = value ?? '';
  if (label) td.dataset.label = label;
  row.append(td);
  return td;
}

function localTime(iso) {
  if (!iso) return '';
  const t = new Date(iso);
  return Number.isNaN(t.getTime()) ? iso : t.toLocaleString();
}

// A time as a person reads it in a list: the clock time today, else the date too.
function shortTime(when) {
  const t = when instanceof Date ? when : new Date(when);
  if (Number.isNaN(t.getTime())) return String(when ?? '');
  const today = t.toDateString() === new Date().toDateString();
  return today ? t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : t.toLocaleString();
}

function timeElement(when) {
  const el = document.createElement('time');
  const t = new Date(when);
  el.dateTime = Number.isNaN(t.getTime()) ? '' : t.toISOString().replace(/\.\d{3}Z$/, 'Z');
  el.textContent = shortTime(t);
  el.title = localTime(when);
  return el;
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
  // A key pasted and not yet imported is the one the owner means to connect with.
  const pasted = $('wallet-text').value.trim();
  if (pasted) {
    const w = await importWallet(pasted);
    $('wallet-text').value = '';
    walletNote('Key imported and kept in this browser.');
    return w;
  }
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
  const keyless = keylessReason();
  if (keyless) {
    walletNote(keyless);
    showState({ state: 'failed', text: 'No key: this page cannot make one here (see Wallet).' });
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
    walletNote(keylessReason() ?? `Failed: ${err.message ?? err}`);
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
    showState({ state: 'failed', text: `No wallet: ${keylessReason() ?? err.message ?? err}` });
    return;
  }
  probeAI();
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
    // The hub sends the first list before it names this page: only now can
    // the page tell itself apart from the devices.
    case 'registered':
      state.ownIds.add(msg.id);
      renderDevices(state.devices);
      break;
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
      if (state.link && msg.message === state.link.remoteId) {
        clearTimeout(state.openTimer);
        consoleLine(`${deviceName(msg.message)} is not online.`, 'failed');
        setLink('failed: the device is not online', null);
      }
      break;
    case 'error': text($('hub-note'), `The hub answered: ${msg.message}`); break;
    default: break;
  }
}

// --- lists ----------------------------------------------------------------

function deviceName(id) {
  const d = state.known.get(id)?.device;
  return d?.name || id;
}

// The state a device's row shows: this page, the channel to it, or whether it is listed.
function deviceState(id, entry) {
  if (id === state.hub?.id) return { key: 'self', text: 'this page' };
  if (!entry.online) return { key: 'offline', text: `offline since ${shortTime(entry.left)}` };
  if (state.link?.remoteId === id && state.linkState) {
    return { key: state.linkState === 'open' ? 'linked' : 'linking', text: `online · channel ${state.linkState}` };
  }
  return { key: 'online', text: 'online' };
}

function renderDevices(devices) {
  const online = state.hub?.state === 'online';
  state.devices = devices;
  const now = new Date();
  const listed = new Set(devices.map((d) => d.id));
  if (online) {
    for (const d of devices) state.known.set(d.id, { device: d, online: true, left: null });
    for (const [id, entry] of state.known) {
      if (!listed.has(id) && entry.online) state.known.set(id, { ...entry, online: false, left: now });
    }
  }
  const ownId = state.hub?.id;
  const body = $('devices').tBodies[0];
  body.replaceChildren();
  // While the hub is away nothing is known of any device.
  const rows = online ? [...state.known].filter(([id]) => id === ownId || !state.ownIds.has(id)) : [];
  // This page last; online devices before those that left.
  rows.sort(([ia, a], [ib, b]) => (ia === ownId) - (ib === ownId) || b.online - a.online
    || (a.device.name || ia).localeCompare(b.device.name || ib));
  for (const [id, entry] of rows) body.append(deviceRow(id, entry));
  const note = $('devices-empty');
  const others = rows.filter(([id, e]) => id !== ownId && e.online);
  if (!online) text(note, state.hub && !state.hub.stopped ? 'No list while the hub is not connected.' : 'No list yet: connect first.');
  else text(note, others.length ? '' : 'No device of this wallet is online. Open the device simulator below, or start a device with this wallet\'s key.');

  const select = $('console-device');
  const chosen = select.value;
  select.replaceChildren(...others.map(([did, e]) => new Option(`${e.device.name || did} (${e.device.role || 'no role'})`, did)));
  if (!others.length) select.append(new Option('(no other device online)', ''));
  if (others.some(([did]) => did === chosen)) select.value = chosen;
}

function deviceRow(id, entry) {
  const d = entry.device;
  const row = document.createElement('tr');
  row.dataset.id = id;
  const st = deviceState(id, entry);
  row.dataset.state = st.key;
  const name = cell(row, '', 'Name');
  name.className = 'device-name';
  name.append(Object.assign(document.createElement('strong'), { textContent: d.name || '(no name)' }),
    Object.assign(document.createElement('code'), { className: 'device-id', textContent: id }));
  cell(row, st.text, 'State').className = 'device-state';
  cell(row, d.role, 'Role');
  cell(row, d.platform, 'Platform');
  cell(row, d.version, 'Version');
  cell(row, '', 'Since').append(timeElement(d.since));
  const rtt = cell(row, state.link?.remoteId === id && state.rttMs !== null ? `${state.rttMs} ms` : '', 'Round trip');
  rtt.className = 'device-rtt';
  const action = cell(row, '');
  action.className = 'device-action';
  if (st.key !== 'self' && entry.online) {
    const linked = state.link?.remoteId === id;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = linked ? 'secondary' : '';
    button.textContent = linked ? 'Close' : 'Connect';
    button.setAttribute('aria-label', `${linked ? 'Close the channel to' : 'Connect to'} ${d.name || id}`);
    button.addEventListener('click', () => {
      if (linked) {
        closeLink();
        return;
      }
      $('console-device').value = id;
      openLink();
      // The row is redrawn as the channel opens; the owner goes on in the console.
      $('console-h').scrollIntoView({ block: 'start' });
      $('command').focus({ preventScroll: true });
    });
    action.append(button);
  }
  return row;
}

// Redraws the rows after the channel's state or round trip changed.
function refreshDevices() {
  if (state.hub?.state === 'online') renderDevices(state.devices);
}

function renderPeers(peers) {
  const body = $('peers').tBodies[0];
  body.replaceChildren();
  const sorted = [...peers].sort((a, b) => a.meshIP.localeCompare(b.meshIP, 'en', { numeric: true }));
  for (const p of sorted) {
    const row = document.createElement('tr');
    cell(row, p.meshIP, 'Address');
    cell(row, p.name, 'Name');
    cell(row, p.role, 'Role');
    cell(row, p.endpoint, 'Endpoint');
    const seen = cell(row, '', 'Last seen');
    if (p.lastSeen) seen.append(timeElement(p.lastSeen * 1000));
    body.append(row);
  }
  text($('peers-empty'), sorted.length ? '' : 'No peer enrolled yet.');
}

function renderIce() {
  const list = $('ice');
  list.replaceChildren();
  for (const s of state.iceServers) {
    const li = document.createElement('li');
    const urls = Array.isArray(s.urls) ? s.urls : [s.urls];
    // The relay's user names start with the credential's expiry in Unix seconds.
    const expiry = /^(\d+):/.exec(s.username ?? '')?.[1];
    const valid = expiry ? `, valid until ${localTime(new Date(Number(expiry) * 1000).toISOString())}` : '';
    li.textContent = urls.join(', ') + (s.username ? ` — user ${s.username}, credential hidden${valid}` : '');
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
  state.linkState = state.link ? status : '';
  if (path !== undefined) {
    const el = $('link-path');
    el.dataset.path = path?.kind ?? '';
    text(el, path ? `${path.kind} (${path.local} ↔ ${path.remote}${path.kind === 'relayed' ? `, TURN over ${path.protocol}` : ''})` : 'unknown');
  }
  refreshDevices();
}

const hasRelay = (servers) => servers.some((s) => (Array.isArray(s.urls) ? s.urls : [s.urls]).some((u) => /^turns?:/.test(u)));

// While a channel is open: which way it goes (the selected pair settles a
// moment after opening), its round-trip time, and the frames of remote view.
function watchLink(link) {
  let shownPath = false;
  const tick = async () => {
    if (state.link !== link) return;
    if (!shownPath) {
      const path = await link.path();
      if (path && state.link === link) {
        shownPath = true;
        setLink('open', path);
      }
    }
    const { rttMs, framesDecoded } = await link.measure();
    if (state.link !== link) return;
    if (rttMs !== null && rttMs !== state.rttMs) {
      state.rttMs = rttMs;
      text($('link-rtt'), `${rttMs} ms`);
      // In place: redrawing the rows every second would take the keyboard
      // focus from a row's button.
      const cell = document.querySelector(`#devices tr[data-id="${CSS.escape(link.remoteId)}"] .device-rtt`);
      if (cell) text(cell, `${rttMs} ms`);
    }
    if (framesDecoded) {
      $('remote-video').dataset.frames = String(framesDecoded);
      text($('remote-caption'), `Remote view of ${deviceName(link.remoteId)}: ${framesDecoded} frames decoded.`);
    }
  };
  // A connection torn down between two ticks has nothing more to report.
  const quietTick = () => tick().catch(() => {});
  quietTick();
  state.watch = setInterval(quietTick, 1000);
}

function closeLink() {
  clearInterval(state.watch);
  clearTimeout(state.openTimer);
  state.link?.close();
  state.link = null;
  state.rttMs = null;
  text($('link-rtt'), 'unknown');
  const video = $('remote-video');
  video.srcObject = null;
  delete video.dataset.frames;
  text($('remote-caption'), 'Remote view: the device\'s screen shows here once a channel is open.');
  setLink('closed', null);
}

function openLink() {
  const id = $('console-device').value;
  if (!id || state.hub?.state !== 'online' || id === state.hub.id) {
    consoleLine('Pick an online device first.', 'failed');
    return;
  }
  closeLink();
  const relayOnly = $('relay-only').checked;
  // Relay only with no TURN server in the list could never find a path.
  if (relayOnly && !hasRelay(state.iceServers)) {
    setLink('failed: this hub offers no relay', null);
    consoleLine('This hub\'s ICE list has no TURN relay, so "Relay only" cannot reach the device. Untick it, or start the hub with --turn.', 'failed');
    return;
  }
  const link = new PeerLink(state.hub, id, { iceServers: state.iceServers, relayOnly, receiveVideo: true });
  state.link = link;
  const name = deviceName(id);
  link.addEventListener('state', (e) => {
    if (state.link !== link) return;
    const open = link.channel?.readyState === 'open';
    if (e.detail === 'failed') {
      clearTimeout(state.openTimer);
      setLink('failed: no path found', null);
    } else if (e.detail === 'connected') {
      if (open) setLink('open'); // back after a spell of "disconnected"
    } else if (!open || e.detail === 'disconnected' || e.detail === 'closed') {
      // Under load Chromium can report "connecting" after the channel opened.
      setLink(e.detail);
    }
  });
  link.addEventListener('open', () => {
    if (state.link !== link) return;
    clearTimeout(state.openTimer);
    setLink('open');
    consoleLine(`Channel to ${name} open.`);
    watchLink(link);
  });
  link.addEventListener('close', () => { if (state.link === link) setLink('closed'); });
  link.addEventListener('error', (e) => consoleLine(`Negotiation failed: ${e.detail}`, 'failed'));
  link.addEventListener('track', (e) => {
    if (state.link !== link) return;
    $('remote-video').srcObject = e.detail;
    text($('remote-caption'), `Remote view of ${name}: waiting for the first frame…`);
  });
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
  state.openTimer = setTimeout(() => {
    if (state.link !== link) return;
    link.close();
    setLink(`failed: no path found within ${OPEN_LIMIT_MS / 1000} s`, null);
    consoleLine(`No path to ${name} within ${OPEN_LIMIT_MS / 1000} s${relayOnly ? ' through the relay' : ''}.`, 'failed');
  }, OPEN_LIMIT_MS);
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

// Says before anyone types whether this hub can answer at all.
async function probeAI() {
  const probe = await probeHub($('token').value);
  const status = $('ai-status');
  status.dataset.ai = probe.aiConfigured === null ? 'unknown' : String(probe.aiConfigured);
  if (!probe.reachable) text(status, 'The hub cannot be reached.');
  else if (probe.tokenRefused) text(status, 'Enter the hub\'s token under Connection to use the assistant.');
  else if (!probe.aiConfigured) text(status, 'AI is not configured on this hub: start it with --anthropic-key or ANTHROPIC_API_KEY.');
  else text(status, 'Ready: questions go to the model with the list of devices below.');
}

// What the model is told of the fleet: every device this page knows, as the owner sees it.
function fleetContext() {
  const devices = [...state.known].filter(([id]) => !state.ownIds.has(id)).map(([id, e]) => ({
    id,
    name: e.device.name,
    role: e.device.role,
    platform: e.device.platform,
    version: e.device.version,
    online: e.online,
    since: e.online ? e.device.since : undefined,
    offlineSince: e.online ? undefined : e.left.toISOString(),
    channel: state.link?.remoteId === id ? state.linkState : undefined,
    roundTripMs: state.link?.remoteId === id ? state.rttMs ?? undefined : undefined,
  }));
  return `The owner's devices as the dashboard sees them at ${new Date().toISOString()} (JSON):\n${JSON.stringify(devices)}`;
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
      body: JSON.stringify({
        system: [$('ai-system').value.trim(), fleetContext()].filter(Boolean).join('\n\n'),
        messages: [{ role: 'user', content: prompt }],
      }),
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

// The simulator opens in a tab of its own, which starts without this tab's
// session storage: its link carries the token in the fragment, which no
// server sees and the simulator takes out of the address at once.
function linkSimulator() {
  const token = $('token').value;
  $('simulator-link').href = token ? `device.html#token=${encodeURIComponent(token)}` : 'device.html';
}

async function main() {
  const fromUrl = new URLSearchParams(location.search).get('token');
  $('token').value = fromUrl ?? sessionStorage.getItem(TOKEN_KEY) ?? '';
  linkSimulator();
  $('token').addEventListener('input', linkSimulator);
  $('token').addEventListener('change', probeAI);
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
  else probeAI();
}

main();
