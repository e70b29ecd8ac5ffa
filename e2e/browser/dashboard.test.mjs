// The dashboard in web/ and its device simulator, driven through their own
// controls the way an owner would: same wallet in two browser contexts, a
// console over a DataChannel (direct, then through the hub's relay), the AI
// and Anyone panels against local mocks, and a stranger's wallet that never
// sees the device. Screenshots are kept on every run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  artifactsDir, closeBrowser, dashboardDir, launchBrowser, makeWallet, skipWithoutIce, requireIce,
  startHub, stopAllHubs, stopHub, WAIT_MS, withTimeout,
} from './harness.mjs';
import * as base58 from '../../web/js/base58.mjs';
import {
  axeViolations, connect, mockServer, online, openChannel, openPage, sendCommand, textOf,
} from './dashboard-driver.mjs';
import { quietPort } from '../ws/harness.mjs';

const TOKEN = 'dash token/with+reserved&chars';
const FINGERPRINT = 'ABCDEF0123456789ABCDEF0123456789ABCDEF01';
const AI_REPLY = 'Two devices are online <and> well.';
const artifacts = path.join(artifactsDir, 'dashboard');

const messagesApi = () => mockServer((req, body) => {
  const prompt = JSON.parse(body).messages?.[0]?.content?.[0]?.text ?? '';
  if (prompt.includes('fail')) return [400, { type: 'error', error: { type: 'invalid_request_error', message: 'mock refused' } }];
  return [200, {
    id: 'msg_1', type: 'message', role: 'assistant', model: 'mock', stop_reason: 'end_turn',
    content: [{ type: 'text', text: AI_REPLY }], usage: { input_tokens: 1, output_tokens: 1 },
  }];
});

const anyoneApi = () => mockServer((req) => ({
  '/total-relays-latest': [200, { all: '9000', online: '7000' }],
  [`/relays/${FINGERPRINT}`]: [200, { fingerprint: FINGERPRINT, running: true, consensus_weight: 12345 }],
  [`/api/rewards/${FINGERPRINT}`]: [200, { date: '2026-12-01', amount: 1.5, tokenSymbol: '' }],
}[req.url] ?? [404, {}]));

// A Solana wallet as Phantom injects it, signing with a key the suite made.
function injectProvider(jwk) {
  const b58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
  const bytes = (t) => Uint8Array.from(atob(t.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (t.length % 4)) % 4)),
    (c) => c.charCodeAt(0));
  const encode = (data) => {
    let n = 0n;
    for (const b of data) n = n * 256n + BigInt(b);
    let out = '';
    while (n > 0n) { out = b58[Number(n % 58n)] + out; n /= 58n; }
    for (const b of data) { if (b) break; out = '1' + out; }
    return out;
  };
  const address = encode(bytes(jwk.x));
  const key = crypto.subtle.importKey('jwk', { kty: 'OKP', crv: 'Ed25519', ...jwk }, { name: 'Ed25519' }, false, ['sign']);
  window.signedByProvider = 0;
  window.solana = {
    isPhantom: true,
    publicKey: null,
    async connect() { this.publicKey = { toBase58: () => address, toString: () => address }; return { publicKey: this.publicKey }; },
    async signMessage(message) {
      window.signedByProvider++;
      return { signature: new Uint8Array(await crypto.subtle.sign({ name: 'Ed25519' }, await key, message)), publicKey: this.publicKey };
    },
  };
}

async function screenshot(entry, file) {
  await withTimeout(entry.page.screenshot({ path: path.join(artifacts, file), fullPage: true }), 10000, file);
}

// Presses Tab through the page and reports which controls it reached.
async function tabStops(page, presses) {
  await page.evaluate(() => document.activeElement?.blur());
  const reached = new Set();
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press('Tab');
    reached.add(await page.evaluate(() => {
      const el = document.activeElement;
      return el?.id || `${el?.tagName.toLowerCase()}:${el?.textContent.trim().slice(0, 30)}`;
    }));
  }
  return reached;
}

test('dashboard and device simulator', { skip: skipWithoutIce, timeout: 150000 }, async (t) => {
  requireIce();
  // A failed attempt's evidence survives the retry that follows it.
  fs.rmSync(`${artifacts}.previous`, { recursive: true, force: true });
  if (fs.existsSync(artifacts)) fs.renameSync(artifacts, `${artifacts}.previous`);
  fs.mkdirSync(artifacts, { recursive: true });
  const ai = await messagesApi();
  const anyone = await anyoneApi();
  t.after(() => Promise.all([ai.close(), anyone.close()]));
  t.after(stopAllHubs);
  const chromium = await launchBrowser();
  t.after(() => closeBrowser(chromium));
  const { browser } = chromium;
  const hub = await startHub({
    // Restarted where it was by the last step, so on a port nothing else takes meanwhile.
    token: TOKEN, turn: true, web: dashboardDir, port: await quietPort(),
    args: ['--anthropic-key=sk-mock', '--ai-model=mock-model', `--anyone-api=${anyone.url}/`,
      `--anyone-relay-fingerprint=${FINGERPRINT}`],
    env: { ANTHROPIC_BASE_URL: ai.url },
  });
  const hubs = [hub];
  const pages = [];
  const open = async (...args) => {
    const entry = await openPage(browser, ...args);
    pages.push(entry);
    return entry;
  };
  let failed = false;
  t.after(async () => {
    if (failed) {
      for (const entry of pages) {
        const log = entry.console.join('\n') + '\n';
        fs.writeFileSync(path.join(artifacts, `${entry.name}.console.log`), log);
        process.stderr.write(`--- ${entry.name}: page console and signaling ---\n${log.slice(-6000)}`);
        await screenshot(entry, `failed-${entry.name}.png`).catch(() => {});
      }
      fs.writeFileSync(path.join(artifacts, 'hub.log'), hubs.map((h) => h.log).join('--- restarted ---\n'));
    }
    await Promise.all(pages.map((p) => p.context.close().catch(() => {})));
  });
  const step = (name, fn) => t.test(name, async () => {
    try {
      await fn();
    } catch (err) {
      failed = true;
      err.message += `\n(screenshots and console logs in ${artifacts})`;
      throw err;
    }
  });

  let dash;
  let sim;
  let stranger;
  let address;
  let dashId;
  let deviceId;
  const strangerWallet = makeWallet();

  await step('the browser key survives a reload, and the token gate is reported', async () => {
    dash = await open(`${hub.url}/`, 'dashboard');
    await dash.page.locator('#wallet-address', { hasText: /^[1-9A-HJ-NP-Za-km-z]{43,44}$/ }).waitFor();
    address = await textOf(dash, '#wallet-address');
    // Without the token the hub refuses the upgrade and the page backs off.
    await dash.page.locator('#conn-state[data-state="waiting"]', { hasText: 'The hub needs a token' }).waitFor();
    await dash.page.reload();
    await dash.page.locator('#wallet-address', { hasText: address }).waitFor();
    dashId = await connect(dash, TOKEN);
    assert.match(dashId, /^[0-9a-f]{12}$/);
    await dash.page.locator(`#devices tr[data-id="${dashId}"]`).waitFor();
  });

  await step('a simulator of the same wallet appears with its details', async () => {
    await dash.page.click('#wallet-export');
    await dash.page.locator('#wallet-note', { hasText: 'The key is in the text box' }).waitFor();
    const key = await dash.page.inputValue('#wallet-text');
    assert.match(key, /"crv":"Ed25519"/);
    sim = await open(`${hub.url}/device.html`, 'simulator');
    await sim.page.fill('#wallet-text', key);
    await sim.page.click('#wallet-import');
    await sim.page.locator('#wallet-address', { hasText: address }).waitFor();
    await sim.page.fill('#token', TOKEN);
    await sim.page.click('#start');
    deviceId = await online(sim);
    assert.match(deviceId, /^[0-9a-f]{12}$/);
    assert.equal(await textOf(sim, '#device-id'), deviceId);
    const row = dash.page.locator(`#devices tr[data-id="${deviceId}"]`);
    await row.waitFor();
    const cells = Object.fromEntries(await row.locator('td[data-label]').evaluateAll((tds) => tds.map((td) => [td.dataset.label, td.textContent])));
    assert.equal(await row.locator('strong').textContent(), 'simulated sensor');
    assert.equal(await row.locator('.device-id').textContent(), deviceId);
    assert.deepEqual([cells.State, cells.Role, cells.Platform, cells.Version, cells['Round trip']],
      ['online', 'device', 'simulator', '1.0.0', '']);
    assert.match(await row.locator('time').getAttribute('datetime'), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(await row.getByRole('button', { name: 'Connect to simulated sensor' }).count(), 1);
  });

  await step('a dashboard of another wallet, signing through an injected Solana wallet, sees only itself', async () => {
    stranger = await open(`${hub.url}/`, 'stranger', { initScript: injectProvider, initArg: strangerWallet.jwk });
    await stranger.page.locator('#source-provider:checked').waitFor();
    const strangerId = await connect(stranger, TOKEN);
    assert.equal(await textOf(stranger, '#wallet-address'), strangerWallet.address);
    assert.ok(await stranger.page.evaluate(() => window.signedByProvider) >= 1);
    await stranger.page.locator(`#devices tr[data-id="${strangerId}"]`).waitFor();
    assert.equal(await stranger.page.locator('#devices tbody tr').count(), 1);
    // Neither side ever lists the other.
    assert.ok(!dash.listed.includes(strangerId));
  });

  await step('the console talks to the device over a direct DataChannel', async () => {
    assert.equal(await openChannel(dash, deviceId, false), 'direct');
    await sendCommand(dash, 'echo hello direct', '← hello direct');
    await sendCommand(dash, 'counter', '← 1');
    await sendCommand(dash, 'reboot', '← error: unknown command "reboot"');
  });

  await step('the console talks to the device through the hub\'s relay alone', async () => {
    assert.equal(await openChannel(dash, deviceId, true), 'relayed');
    assert.match(await textOf(dash, '#link-path'), /relay ↔ relay, TURN over (udp|tcp)/);
    await sendCommand(dash, 'echo hello relayed', '← hello relayed');
    // The device's counter lives on: a second channel reaches the same device.
    await sendCommand(dash, 'counter', '← 2');
  });

  await step('the AI panel shows the reply, and says why when the hub refuses', async () => {
    assert.match(await textOf(dash, '#ai-status'), /^Ready/);
    await dash.page.fill('#ai-prompt', 'please fail');
    await dash.page.click('#ai-send');
    await dash.page.locator('#ai-error', { hasText: /^The AI service failed \(502\): ai upstream error: .*mock refused/ }).waitFor();
    assert.equal(await textOf(dash, '#ai-reply'), '');

    await dash.page.fill('#token', 'wrong');
    await dash.page.fill('#ai-prompt', 'How many devices?');
    await dash.page.click('#ai-send');
    await dash.page.locator('#ai-error', { hasText: 'refused the token (401)' }).waitFor();
    await dash.page.fill('#token', TOKEN);

    await dash.page.fill('#ai-system', 'Be brief.');
    await dash.page.fill('#ai-prompt', 'How many devices?');
    await dash.page.click('#ai-send');
    await dash.page.locator('#ai-reply', { hasText: AI_REPLY }).waitFor();
    const sent = JSON.parse(ai.seen.at(-1).body);
    assert.equal(sent.model, 'mock-model');
    // The owner's system text, then the fleet as the page sees it, the
    // console's channel to the device included.
    assert.equal(sent.system.length, 1);
    const [own, context] = sent.system[0].text.split('\n\n');
    assert.equal(own, 'Be brief.');
    const fleet = JSON.parse(context.slice(context.indexOf('\n') + 1));
    assert.deepEqual(fleet.map((d) => [d.id, d.name, d.role, d.online, d.channel]),
      [[deviceId, 'simulated sensor', 'device', true, 'open']]);
    assert.match(fleet[0].since, /^\d{4}-/);
    assert.deepEqual(sent.messages, [{ role: 'user', content: [{ type: 'text', text: 'How many devices?' }] }]);
    assert.equal(ai.seen.at(-1).headers['x-api-key'], 'sk-mock');
    assert.equal(await textOf(dash, '#ai-error'), '');
  });

  await step('the AI panel says when the hub has no AI key, before anything is typed, and when asked', async () => {
    const bare = await startHub({ token: '', web: dashboardDir });
    try {
      const page = await open(`${bare.url}/`, 'no-ai');
      await page.page.locator('#ai-status', { hasText: 'AI is not configured on this hub' }).waitFor();
      await page.page.fill('#ai-prompt', 'anyone there?');
      await page.page.click('#ai-send');
      await page.page.locator('#ai-error', { hasText: 'AI is not configured on this hub (503)' }).waitFor();
      await page.context.close();
    } finally {
      await stopHub(bare);
    }
  });

  await step('the Anyone panel shows the relay\'s status', async () => {
    await dash.page.click('#anyone-refresh');
    const facts = dash.page.locator('#anyone');
    await facts.getByText('12345', { exact: true }).waitFor();
    const terms = await facts.locator('dt').allTextContents();
    const values = await facts.locator('dd').allTextContents();
    const shown = Object.fromEntries(terms.map((term, i) => [term, values[i]]));
    assert.equal(shown.Running, 'yes');
    assert.equal(shown['Consensus weight'], '12345');
    assert.equal(shown['Latest reward'], '1.5 ANYONE on 2026-12-01');
    assert.equal(shown['Network relays'], '7000 online of 9000');
    assert.equal(shown.Fingerprint, FINGERPRINT);
    assert.ok(shown['Fetched at']);
  });

  await step('the mesh panel shows the own address and roster after enrolling', async () => {
    await dash.page.fill('#mesh-endpoint', '203.0.113.9:51820');
    await dash.page.click('#mesh-enroll');
    await dash.page.locator('#mesh-self', { hasText: /^100\.100\.\d+\.\d+$/ }).waitFor();
    await dash.page.locator('#peers tbody tr', { hasText: '203.0.113.9:51820' }).waitFor();
    // Another wallet is another overlay: the stranger's own enrolment shows
    // its wallet's first address and a roster of itself alone.
    await stranger.page.fill('#mesh-endpoint', '198.51.100.7:51820');
    await stranger.page.click('#mesh-enroll');
    await stranger.page.locator('#mesh-self', { hasText: /^100\.100\.0\.1$/ }).waitFor();
    await stranger.page.locator('#peers tbody tr', { hasText: '198.51.100.7:51820' }).waitFor();
    assert.equal(await stranger.page.locator('#peers tbody tr').count(), 1);
    assert.equal(await dash.page.locator('#peers tbody tr', { hasText: '198.51.100.7:51820' }).count(), 0);
    // The relay entry of the ICE list, with its credential kept off the screen.
    const ice = await textOf(dash, '#ice');
    assert.match(ice, new RegExp(`turn:127\\.0\\.0\\.1:${hub.turnPort}\\?transport=udp`));
    assert.match(ice, new RegExp(`user \\d+:${address}, credential hidden, valid until \\S`));
  });

  await step('screenshots at desktop and phone width, light and dark', async () => {
    await dash.page.fill('#wallet-text', ''); // the exported key has no place in a picture
    await dash.page.evaluate(() => document.activeElement?.blur());
    await screenshot(dash, 'dashboard-1280x800.png');
    await screenshot(sim, 'simulator-1280x800.png');
    await dash.page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(dash, 'dashboard-dark-1280x800.png');
    await dash.page.emulateMedia({ colorScheme: 'light' });
    await dash.page.setViewportSize({ width: 390, height: 844 });
    // Nothing may stick out sideways at phone width; wide tables scroll inside their card.
    assert.ok(await dash.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'the page scrolls sideways at 390 px');
    await screenshot(dash, 'dashboard-390x844.png');
    await dash.page.setViewportSize({ width: 1280, height: 800 });
  });

  await step('no serious or critical accessibility violations, in either scheme', async () => {
    for (const colorScheme of ['light', 'dark']) {
      await dash.page.emulateMedia({ colorScheme });
      assert.deepEqual(await axeViolations(dash.page), [], `${colorScheme} scheme`);
    }
    await dash.page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(await axeViolations(sim.page), [], 'simulator');
  });

  await step('every control is reachable by keyboard', async () => {
    const controls = await dash.page.evaluate(() => [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]
      .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0)
      .filter((el) => el.type !== 'radio' || el.checked)
      .map((el) => el.id || `${el.tagName.toLowerCase()}:${el.textContent.trim().slice(0, 30)}`));
    assert.ok(controls.length > 20, `only ${controls.length} controls found`);
    const reached = await tabStops(dash.page, controls.length + 5);
    assert.deepEqual(controls.filter((c) => !reached.has(c)), []);
  });

  await step('keys in the forms wallets export are imported, and a mismatched one refused', async () => {
    const other = makeWallet();
    const secret = Buffer.concat([Buffer.from(strangerWallet.jwk.d, 'base64url'), Buffer.from(strangerWallet.jwk.x, 'base64url')]);
    const cases = [
      { form: 'Base58 secret key', text: base58.encode(secret), address: strangerWallet.address },
      { form: 'Solana key file', text: JSON.stringify([...secret]), address: strangerWallet.address },
      { form: 'JWK', text: JSON.stringify({ kty: 'OKP', crv: 'Ed25519', ...other.jwk }), address: other.address },
      {
        form: 'JWK with another public key',
        text: JSON.stringify({ kty: 'OKP', crv: 'Ed25519', d: other.jwk.d, x: strangerWallet.jwk.x }),
        address: other.address, // unchanged
        // Chromium refuses it on import already; the page checks the pair as well.
        note: /^Failed: /,
      },
    ];
    const keys = await open(`${hub.url}/`, 'keys');
    for (const c of cases) {
      await keys.page.fill('#wallet-text', c.text);
      await keys.page.click('#wallet-import');
      await keys.page.locator('#wallet-note', { hasText: c.note ?? 'Key imported' }).waitFor();
      assert.equal(await textOf(keys, '#wallet-address'), c.address, c.form);
    }
    await keys.context.close();
  });

  await step('the simulator leaves the list when it closes', async () => {
    const strangerLists = stranger.lists;
    await sim.context.close();
    // It stays in the list as offline: it comes back under the same identifier.
    await dash.page.locator(`#devices tr[data-id="${deviceId}"][data-state="offline"]`).waitFor();
    assert.equal(await dash.page.locator(`#devices tr[data-id="${deviceId}"] button`).count(), 0);
    assert.equal(await dash.page.locator(`#console-device option[value="${deviceId}"]`).count(), 0);
    // Lists go only to the wallet that changed: the stranger's dashboard,
    // whose own list went out alongside the owner's had there been one,
    // is sent nothing for this departure, and never named the device.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(stranger.lists, strangerLists, 'another wallet\'s departure reached the stranger');
    assert.ok(!stranger.listed.includes(deviceId) && !stranger.listed.includes(dashId));
  });

  await step('the dashboard reconnects by itself when the hub comes back', async () => {
    const port = Number(new URL(hub.url).port);
    await stopHub(hub);
    await dash.page.locator('#conn-state[data-state="waiting"]').waitFor();
    assert.equal(await dash.page.locator('#devices tbody tr').count(), 0);
    hubs.push(await startHub({ token: TOKEN, web: dashboardDir, port }));
    const id = await online(dash);
    await dash.page.locator(`#devices tr[data-id="${id}"]`).waitFor();
  });
});
