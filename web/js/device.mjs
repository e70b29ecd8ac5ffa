// A pretend device: registers with role "device" under an identifier it keeps,
// answers WebRTC offers from pages of its wallet with its screen (a canvas
// with a clock) as video when asked, and runs a few harmless commands over
// the DataChannel.
// Commands arrive as {"id", "cmd", "arg"}; replies are {"id", "ok", "result"}
// or {"id", "ok": false, "error"}.
import { HubConnection } from './hub.mjs';
import { PeerLink } from './rtc.mjs';
import { deviceIdentifier, generateWallet, importWallet, keylessReason, storedWallet } from './wallet.mjs';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'hub-token';
const started = Date.now();
const links = new Map(); // remote identifier -> PeerLink
let hub = null;
let iceServers = [];
let counter = 0;
let screenTrack = null;

// The device's screen: a clock and a sweeping bar, redrawn by a timer rather
// than animation frames so that a page in the background still sends frames.
function startScreen() {
  const canvas = $('screen');
  const g = canvas.getContext('2d');
  const draw = () => {
    const now = new Date();
    const { width: w, height: h } = canvas;
    g.fillStyle = '#10243d';
    g.fillRect(0, 0, w, h);
    g.fillStyle = '#2f7fd8';
    g.fillRect(((now.getTime() / 10) % (w + 60)) - 60, h - 24, 60, 12);
    g.fillStyle = '#ffffff';
    g.font = '600 40px ui-monospace, monospace';
    g.textAlign = 'center';
    g.fillText(now.toLocaleTimeString('en-GB'), w / 2, h / 2);
    g.font = '16px system-ui, sans-serif';
    g.fillText($('name').value, w / 2, h / 2 + 30);
  };
  draw();
  setInterval(draw, 100);
  screenTrack = canvas.captureStream(10).getVideoTracks()[0];
}

function note(line) {
  const li = document.createElement('li');
  li.textContent = `${new Date().toLocaleTimeString()} ${line}`;
  const log = $('activity');
  log.append(li);
  while (log.children.length > 200) log.firstChild.remove();
  log.scrollTop = log.scrollHeight;
}

const commands = {
  help: () => 'commands: echo <text>, uptime, counter, sensor',
  echo: (arg) => arg,
  uptime: () => `${Math.floor((Date.now() - started) / 1000)} s`,
  counter: () => ++counter,
  // A plausible room temperature that drifts a little between readings.
  sensor: () => ({ celsius: Math.round((21 + Math.sin(Date.now() / 60000) * 2 + Math.random() * 0.2) * 10) / 10, at: new Date().toISOString() }),
};

function run(raw) {
  let req;
  try {
    req = JSON.parse(raw);
  } catch {
    return { ok: false, error: 'commands are JSON: {"id", "cmd", "arg"}' };
  }
  const fn = Object.hasOwn(commands, req?.cmd) ? commands[req.cmd] : null;
  if (!fn) return { id: req?.id, ok: false, error: `unknown command ${JSON.stringify(req?.cmd)}; try help` };
  return { id: req.id, ok: true, result: fn(String(req.arg ?? '')) };
}

function answer(from, data) {
  if (data?.kind === 'offer') {
    links.get(from)?.close();
    const link = new PeerLink(hub, from, { iceServers, relayOnly: data.relay === true, video: screenTrack });
    links.set(from, link);
    link.addEventListener('open', () => note(`channel from ${from} open`));
    link.addEventListener('close', () => note(`channel from ${from} closed`));
    link.addEventListener('state', (e) => {
      if (e.detail !== 'failed' && e.detail !== 'closed') return;
      // A dashboard that went away leaves nothing behind here.
      link.close();
      if (links.get(from) === link) links.delete(from);
    });
    link.addEventListener('error', (e) => note(`negotiation with ${from} failed: ${e.detail}`));
    link.addEventListener('message', (e) => {
      const reply = run(e.detail);
      note(`${from}: ${e.detail} -> ${reply.ok ? 'ok' : reply.error}`);
      link.send(JSON.stringify(reply));
    });
  }
  links.get(from)?.receive(data);
}

async function wallet() {
  return (await storedWallet()) ?? generateWallet();
}

// A key pasted and not yet imported is the one the owner means to go online with.
async function pastedOrKept() {
  const pasted = $('wallet-text').value.trim();
  if (!pasted) return wallet();
  const w = await importWallet(pasted);
  $('wallet-text').value = '';
  text($('wallet-note'), 'Key imported.');
  return w;
}

async function start() {
  hub?.stop();
  text($('hub-note'), '');
  sessionStorage.setItem(TOKEN_KEY, $('token').value);
  let w;
  let id;
  try {
    w = await pastedOrKept();
    id = await deviceIdentifier();
  } catch (err) {
    text($('wallet-note'), keylessReason() ?? `Failed: ${err.message ?? err}`);
    return;
  }
  text($('wallet-address'), w.address);
  text($('device-id'), id);
  hub = new HubConnection({
    token: $('token').value,
    wallet: w,
    fields: {
      id, name: $('name').value.trim() || 'simulated device', role: 'device', platform: $('platform').value.trim(), version: '1.0.0',
    },
  });
  hub.addEventListener('state', (e) => {
    const el = $('conn-state');
    el.dataset.state = e.detail.state;
    text(el, e.detail.text);
  });
  hub.addEventListener('message', (e) => {
    const msg = e.detail;
    if (msg.type === 'ice') iceServers = msg.iceServers;
    else if (msg.type === 'signal') answer(msg.from, msg.data);
    else if (msg.type === 'registered') note(`registered as ${msg.id}`);
    else if (msg.type === 'error') text($('hub-note'), `The hub answered: ${msg.message}`);
  });
  hub.start();
}

function text(el, value) {
  el.textContent = value ?? '';
}

async function walletAction(fn, done) {
  try {
    const w = await fn();
    text($('wallet-address'), w.address);
    text($('wallet-note'), done);
  } catch (err) {
    text($('wallet-note'), keylessReason() ?? `Failed: ${err.message ?? err}`);
  }
}

// The dashboard hands its token over in the link's fragment, which no server
// sees; it is kept for this tab and taken out of the address bar at once.
const handed = new URLSearchParams(location.hash.slice(1)).get('token');
if (handed !== null) history.replaceState(null, '', location.pathname + location.search);
$('token').value = handed ?? new URLSearchParams(location.search).get('token') ?? sessionStorage.getItem(TOKEN_KEY) ?? '';
startScreen();
$('device-form').addEventListener('submit', (e) => {
  e.preventDefault();
  start();
});
$('stop').addEventListener('click', () => {
  hub?.stop();
  for (const link of links.values()) link.close();
  links.clear();
});
$('wallet-import').addEventListener('click', () => walletAction(async () => {
  const w = await importWallet($('wallet-text').value);
  $('wallet-text').value = '';
  return w;
}, 'Key imported. Go online again to use it.'));
$('wallet-new').addEventListener('click', () => walletAction(generateWallet, 'New key made. Go online again to use it.'));
// Opened from the dashboard in the same browser, the page shares its key
// (same origin, same IndexedDB) and can go online at once.
const keyless = keylessReason();
if (keyless) text($('wallet-note'), keyless);
else wallet().then(start, (err) => text($('wallet-note'), `This browser cannot keep an Ed25519 key: ${err.message ?? err}`));
