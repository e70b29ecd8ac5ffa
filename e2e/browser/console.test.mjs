// The dashboard as the owner's fleet console, each scenario on a hub of its
// own: telling itself apart from the devices, handing the token to the
// simulator, saying why the hub cannot be reached, refusing "Relay only"
// without a relay, taking a pasted key, explaining a page that is no secure
// context, remote view over a direct and a relayed path, and the layout at
// phone and desktop width (whose screenshots are kept on every run).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  artifactsDir, closeBrowser, dashboardDir, launchBrowser, skipWithoutIce, startHub, stopAllHubs,
  stopHub, WAIT_MS, withTimeout,
} from './harness.mjs';
import { quietPort } from '../ws/harness.mjs';
import {
  axeViolations, connect, online, openChannel, openPage, sendCommand, textOf,
} from './dashboard-driver.mjs';

const TOKEN = 'console token';
// A name for 127.0.0.1 that, unlike localhost, is no secure context: the
// page under it is what another machine sees over plain http.
const INSECURE_HOST = 'fleet.example';
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

let chromium;
before(async () => {
  chromium = await launchBrowser({ hostRules: [`MAP ${INSECURE_HOST} 127.0.0.1`] });
});
after(async () => {
  await stopAllHubs();
  if (chromium) await closeBrowser(chromium);
});

// One scenario: hubs serving the dashboard, pages in contexts made for it,
// all gone afterwards; on failure the pages' consoles, screenshots and the
// hubs' logs are kept under the scenario's name.
function scenario(name, options, fn) {
  test(name, { timeout: 60000, ...options }, async () => {
    const hubs = [];
    const contexts = [];
    const pages = [];
    const s = {
      hub: async (opts = {}) => {
        // The relay's credentials need a secret, which a hub token would otherwise give.
        const secret = opts.turn && !opts.token ? ['--turn-secret=console relay secret'] : [];
        const hub = await startHub({ token: '', web: dashboardDir, ...opts, args: [...secret, ...(opts.args ?? [])] });
        hubs.push(hub);
        return hub;
      },
      context: async (viewport = DESKTOP) => {
        const context = await chromium.browser.newContext({ viewport });
        contexts.push(context);
        return context;
      },
      open: async (url, pageName, opts) => {
        const entry = await openPage(chromium.browser, url, pageName, opts);
        if (!opts?.context) contexts.push(entry.context);
        pages.push(entry);
        return entry;
      },
      // A page the dashboard opened itself, kept for the failure report.
      adopt: (page, pageName) => {
        const entry = { name: pageName, page, console: [] };
        page.on('console', (m) => entry.console.push(`[${m.type()}] ${m.text()}`));
        page.on('pageerror', (e) => entry.console.push(`[pageerror] ${e.stack ?? e}`));
        page.setDefaultTimeout(WAIT_MS);
        pages.push(entry);
        return entry;
      },
    };
    try {
      await fn(s);
    } catch (err) {
      const dir = path.join(artifactsDir, 'console', name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60));
      fs.mkdirSync(dir, { recursive: true });
      for (const entry of pages) {
        fs.writeFileSync(path.join(dir, `${entry.name}.console.log`), entry.console.join('\n') + '\n');
        await withTimeout(entry.page.screenshot({ path: path.join(dir, `${entry.name}.png`), fullPage: true }),
          5000, 'screenshot').catch(() => {});
      }
      fs.writeFileSync(path.join(dir, 'hub.log'), hubs.map((h) => h.log).join('--- next hub ---\n'));
      err.message += `\n(screenshots, consoles and the hub's log in ${dir})`;
      throw err;
    } finally {
      await Promise.all(contexts.map((c) => c.close().catch(() => {})));
      await Promise.all(hubs.map((h) => stopHub(h)));
    }
  });
}

// A simulator and a dashboard in one browser context, so of one key, both
// online and the device listed.
async function deviceAndDashboard(s, hub, viewport) {
  const context = await s.context(viewport);
  const sim = await s.open(`${hub.url}/device.html`, 'simulator', { context });
  const deviceId = await online(sim);
  const dash = await s.open(`${hub.url}/`, 'dashboard', { context });
  await online(dash);
  await dash.page.locator(`#devices tr[data-id="${deviceId}"]`).waitFor();
  return { sim, dash, deviceId };
}

// The console's device picker: the identifiers it offers.
const offered = (dash) => dash.page.locator('#console-device option').evaluateAll((os) => os.map((o) => o.value));

scenario('the dashboard lists itself apart from a device that came first, also after the hub restarts',
  { skip: skipWithoutIce }, async (s) => {
    // Restarted where it was, so its port is one nothing else takes meanwhile.
    let hub = await s.hub({ port: await quietPort() });
    // One browser: the simulator makes the key, the dashboard shares it.
    const context = await s.context();
    const sim = await s.open(`${hub.url}/device.html`, 'simulator', { context });
    const deviceId = await online(sim);
    assert.match(deviceId, /^[0-9a-f]{12}$/);
    const dash = await s.open(`${hub.url}/`, 'dashboard', { context });

    const dashIds = [];
    for (const when of ['device first', 'after a restart']) {
      const dashId = await online(dash);
      dashIds.push(dashId);
      await dash.page.locator(`#console-device option[value="${deviceId}"]`).waitFor({ state: 'attached' });
      assert.deepEqual(await offered(dash), [deviceId], when);
      assert.equal(await dash.page.locator(`#devices tr[data-id="${dashId}"]`).getAttribute('data-state'), 'self', when);
      assert.equal(await dash.page.locator('#devices-empty').isVisible(), false, when);
      assert.equal(await openChannel(dash, deviceId, false), 'direct', when);
      await sendCommand(dash, `echo ${when}`, `← ${when}`);
      if (when === 'after a restart') break;
      const port = Number(new URL(hub.url).port);
      await stopHub(hub);
      await dash.page.locator('#conn-state[data-state="waiting"]').waitFor();
      hub = await s.hub({ port });
      // The device comes back under the identifier it keeps with its key.
      await sim.page.locator('#conn-state[data-state="online"]', { hasText: deviceId }).waitFor();
    }
    assert.notEqual(dashIds[0], dashIds[1]);
    // The page's earlier identifier is not taken for a device that left.
    assert.equal(await dash.page.locator(`#devices tr[data-id="${dashIds[0]}"]`).count(), 0);
  });

scenario('a second simulator of the same browser takes over the identifier, and the first stays offline', {}, async (s) => {
  const hub = await s.hub();
  const context = await s.context();
  const first = await s.open(`${hub.url}/device.html`, 'first simulator', { context });
  const deviceId = await online(first);
  const second = await s.open(`${hub.url}/device.html`, 'second simulator', { context });
  assert.equal(await online(second), deviceId);
  await first.page.locator('#conn-state[data-state="failed"]', { hasText: 'another page registered this identifier' }).waitFor();
  // Had the first come back, it would have pushed the second out.
  const dash = await s.open(`${hub.url}/`, 'dashboard', { context });
  await online(dash);
  await dash.page.locator(`#devices tr[data-id="${deviceId}"][data-state="online"]`).waitFor();
  assert.equal(await second.page.locator('#conn-state').getAttribute('data-state'), 'online');
  assert.equal(hub.log.match(new RegExp(`\\+ ${deviceId} `, 'g')).length, 2);
});

scenario('with a hub token, the simulator opened from the dashboard\'s link goes online', {}, async (s) => {
  const hub = await s.hub({ token: TOKEN });
  const context = await s.context();
  const dash = await s.open(`${hub.url}/`, 'dashboard', { context });
  await connect(dash, TOKEN);
  const [popup] = await Promise.all([context.waitForEvent('page'), dash.page.click('a[href^="device.html"]')]);
  const sim = s.adopt(popup, 'simulator');
  const deviceId = await online(sim);
  await dash.page.locator(`#devices tr[data-id="${deviceId}"][data-state="online"]`).waitFor();
  // The token came in the fragment and leaves no trace in the address.
  assert.ok(!sim.page.url().includes('token'), sim.page.url());
});

scenario('a refused token, a missing one and a stopped hub are told apart, and the countdown moves', {}, async (s) => {
  const hub = await s.hub({ token: TOKEN });
  const dash = await s.open(`${hub.url}/`, 'dashboard');
  const state = dash.page.locator('#conn-state');
  await dash.page.locator('#conn-state[data-state="waiting"]', { hasText: /^The hub needs a token/ }).waitFor();
  await dash.page.fill('#token', 'wrong');
  await dash.page.click('#connect');
  await dash.page.locator('#conn-state[data-state="waiting"]', { hasText: /^The hub refused the token/ }).waitFor();
  await connect(dash, TOKEN);

  await stopHub(hub);
  await dash.page.locator('#conn-state[data-state="waiting"]', { hasText: /^The hub cannot be reached/ }).waitFor();
  assert.doesNotMatch(await state.textContent(), /token/);
  // The delay doubles with each attempt; once it is 3 s or more, a smaller
  // figure must show within the same attempt.
  const [left, attempt] = await (await dash.page.waitForFunction(() => {
    const m = /retrying in (\d+) s \(attempt (\d+)\)/.exec(document.getElementById('conn-state').textContent);
    return m && Number(m[1]) >= 3 && [Number(m[1]), Number(m[2])];
  }, null, { timeout: 30000 })).jsonValue();
  await dash.page.waitForFunction(([was, k]) => {
    const m = /retrying in (\d+) s \(attempt (\d+)\)/.exec(document.getElementById('conn-state').textContent);
    return m && Number(m[2]) === k && Number(m[1]) < was;
  }, [left, attempt], { timeout: 5000 });
});

scenario('"Relay only" on a hub without a relay fails at once and says why', {}, async (s) => {
  const { dash, deviceId } = await deviceAndDashboard(s, await s.hub());
  await dash.page.selectOption('#console-device', deviceId);
  await dash.page.check('#relay-only');
  await dash.page.click('#link-open');
  await dash.page.locator('#link-state', { hasText: 'failed: this hub offers no relay' }).waitFor({ timeout: 5000 });
  await dash.page.locator('#console-log li.failed', { hasText: 'start the hub with --turn' }).waitFor();
});

scenario('a key pasted into the simulator or the dashboard is the one that goes online', {}, async (s) => {
  const hub = await s.hub();
  const dash = await s.open(`${hub.url}/`, 'dashboard');
  await online(dash);
  const address = await textOf(dash, '#wallet-address');
  await dash.page.click('#wallet-export');
  // The export fills the field once the key is read from storage.
  await dash.page.locator('#wallet-note', { hasText: 'The key is in the text box' }).waitFor();
  const key = await dash.page.inputValue('#wallet-text');
  await dash.page.fill('#wallet-text', '');

  const sim = await s.open(`${hub.url}/device.html`, 'simulator');
  await online(sim); // with a key of its own, made on first visit
  await sim.page.fill('#wallet-text', key);
  await sim.page.click('#start');
  // The first key's connection may still read "online" for a moment: wait
  // for the pasted key's address before reading the state.
  await sim.page.locator('#wallet-address', { hasText: address }).waitFor();
  const deviceId = await online(sim);
  await dash.page.locator(`#devices tr[data-id="${deviceId}"][data-state="online"]`).waitFor();

  const second = await s.open(`${hub.url}/`, 'second dashboard');
  await online(second);
  await second.page.fill('#wallet-text', key);
  await second.page.click('#connect');
  await second.page.locator('#wallet-address', { hasText: address }).waitFor();
  await online(second);
  await second.page.locator(`#devices tr[data-id="${deviceId}"]`).waitFor();
});

scenario('over plain http from another machine, the pages say that keys need https or localhost', {}, async (s) => {
  const hub = await s.hub();
  const url = hub.url.replace('127.0.0.1', INSECURE_HOST);
  for (const [file, name] of [['', 'dashboard'], ['device.html', 'simulator']]) {
    const entry = await s.open(`${url}/${file}`, name);
    assert.equal(await entry.page.evaluate(() => window.isSecureContext), false);
    await entry.page.locator('#wallet-note', { hasText: 'only over https or on localhost' }).waitFor();
    assert.doesNotMatch(entry.console.join('\n'), /Cannot read properties|pageerror/, name);
  }
});

// Frames the <video> decoded, and the page's own reading of getStats():
// data-frames is the inbound video stream's framesDecoded.
const remoteFrames = (dash) => dash.page.waitForFunction(() => {
  const v = document.getElementById('remote-video');
  const played = v.videoWidth > 0 ? v.getVideoPlaybackQuality().totalVideoFrames : 0;
  return played > 2 && Number(v.dataset.frames) > 2 && { played, decoded: Number(v.dataset.frames), width: v.videoWidth };
}, null, { timeout: WAIT_MS }).then((h) => h.jsonValue());

scenario('remote view: the device\'s screen plays in the console, directly and through the relay alone',
  { skip: skipWithoutIce }, async (s) => {
    const { dash, deviceId } = await deviceAndDashboard(s, await s.hub({ turn: true }));
    const row = dash.page.locator(`#devices tr[data-id="${deviceId}"]`);
    // The row's own button, then the console's picker with "Relay only".
    await row.getByRole('button', { name: 'Connect to simulated sensor' }).click();
    await dash.page.locator('#link-path[data-path="direct"]').waitFor();
    assert.equal(await dash.page.evaluate(() => document.activeElement.id), 'command');
    for (const [relayOnly, path] of [[false, 'direct'], [true, 'relayed']]) {
      if (relayOnly) assert.equal(await openChannel(dash, deviceId, relayOnly), path);
      const frames = await remoteFrames(dash);
      assert.equal(frames.width, 320, path);
      await sendCommand(dash, `echo ${path}`, `← ${path}`);
      // The device's row carries the channel's round-trip time.
      await row.locator('.device-rtt', { hasText: /^\d+ ms$/ }).waitFor();
      assert.equal(await row.getAttribute('data-state'), 'linked');
    }
  });

// Elements that reach past the viewport's sides, by a short description.
const sticking = (page) => page.evaluate(() => [...document.querySelectorAll('body *')]
  .filter((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && (r.left < -0.5 || r.right > window.innerWidth + 0.5);
  })
  .map((el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}.${el.className} (${Math.round(el.getBoundingClientRect().width)} px)`));

scenario('devices come first and nothing is wider than a phone; the mesh table fits the desktop', {}, async (s) => {
  const { sim, dash, deviceId } = await deviceAndDashboard(s, await s.hub({ turn: true }), PHONE);
  const row = dash.page.locator(`#devices tr[data-id="${deviceId}"]`);
  for (const endpoint of ['203.0.113.9:51820', '[2001:db8::1]:51820']) {
    await dash.page.fill('#mesh-endpoint', endpoint);
    await dash.page.click('#mesh-enroll');
    await dash.page.locator('#peers tbody tr', { hasText: endpoint }).waitFor();
  }
  if (!skipWithoutIce) {
    await openChannel(dash, deviceId, false);
    await remoteFrames(dash);
  }
  await dash.page.evaluate(() => document.activeElement?.blur());
  const dir = path.join(artifactsDir, 'console');
  fs.mkdirSync(dir, { recursive: true });

  // Phone: the device's card, its connect button included, in the first screen.
  const bottom = await row.evaluate((el) => el.getBoundingClientRect().bottom + window.scrollY);
  assert.ok(bottom <= PHONE.height, `the device's card ends ${bottom} px down the page`);
  await dash.page.evaluate(() => window.scrollTo(0, 0));
  for (const colorScheme of ['light', 'dark']) {
    await dash.page.emulateMedia({ colorScheme });
    assert.deepEqual(await sticking(dash.page), [], `${colorScheme} at ${PHONE.width} px`);
    assert.equal(await dash.page.evaluate(() => document.documentElement.scrollWidth), PHONE.width);
    assert.deepEqual(await axeViolations(dash.page), [], `${colorScheme} at ${PHONE.width} px`);
    await dash.page.screenshot({ path: path.join(dir, `dashboard-${colorScheme}-390x844.png`), fullPage: true });
  }
  await dash.page.emulateMedia({ colorScheme: 'light' });
  await dash.page.screenshot({ path: path.join(dir, 'dashboard-first-screen-390x844.png') });
  assert.deepEqual(await sticking(sim.page), [], `simulator at ${PHONE.width} px`);
  await sim.page.screenshot({ path: path.join(dir, 'simulator-390x844.png'), fullPage: true });

  // Desktop: every mesh cell shows its whole text inside the card.
  await dash.page.setViewportSize(DESKTOP);
  for (const colorScheme of ['light', 'dark']) {
    await dash.page.emulateMedia({ colorScheme });
    assert.deepEqual(await sticking(dash.page), [], `${colorScheme} at ${DESKTOP.width} px`);
    const clipped = await dash.page.evaluate(() => {
      const card = document.getElementById('peers').closest('.card').getBoundingClientRect();
      return [...document.querySelectorAll('#peers td, #devices td')]
        .filter((td) => td.scrollWidth > td.clientWidth + 1 || td.getBoundingClientRect().right > card.right)
        .map((td) => td.textContent);
    });
    assert.deepEqual(clipped, []);
    await dash.page.screenshot({ path: path.join(dir, `dashboard-${colorScheme}-1280x800.png`), fullPage: true });
  }
});
