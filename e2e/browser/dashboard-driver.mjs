// Drives the dashboard in web/ and its device simulator the way an owner
// does, through their own controls, for the suites that check them.
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { WAIT_MS } from './harness.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// A local stand-in for an upstream API: answer(req, body) gives [status, json].
export async function mockServer(answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const [status, json] = answer(req, body);
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(json));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((r) => server.close(r)) };
}

// One page in a context of its own, its console and the hub's device lists
// kept for checks and for a failure report.
// Given a context, the page opens in it and shares its storage (and so its key).
export async function openPage(browser, url, name, { initScript, initArg, viewport, context: shared } = {}) {
  const context = shared ?? await browser.newContext({ viewport: viewport ?? { width: 1280, height: 800 } });
  if (initScript) await context.addInitScript(initScript, initArg);
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const entry = { name, context, page, console: [], listed: [], lists: 0 };
  page.on('console', (m) => entry.console.push(`[${m.type()}] ${m.text()}`));
  page.on('pageerror', (e) => entry.console.push(`[pageerror] ${e.stack ?? e}`));
  // Signaling is logged with the console, so that a link that never opens
  // shows which offer, answer or candidate went missing.
  const noteSignal = (dir, msg) => {
    if (msg.type !== 'signal') return;
    const d = msg.data ?? {};
    entry.console.push(`[signal ${dir} ${msg.from ?? msg.to ?? ''}] ${d.kind} ${d.candidate?.candidate ?? ''}`);
  };
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      try {
        const msg = JSON.parse(payload);
        if (msg.type === 'devices') {
          entry.lists += 1;
          entry.listed.push(...msg.devices.map((d) => d.id));
        }
        noteSignal('in', msg);
      } catch {
        // not ours to judge here
      }
    });
    ws.on('framesent', ({ payload }) => {
      try {
        noteSignal('out', JSON.parse(payload));
      } catch {
        // not ours to judge here
      }
    });
  });
  await page.goto(url);
  return entry;
}

export async function online(entry) {
  await entry.page.locator('#conn-state[data-state="online"]').waitFor();
  return (await entry.page.locator('#conn-state').textContent()).replace(/^Online as /, '');
}

export async function connect(entry, token) {
  await entry.page.fill('#token', token);
  await entry.page.click('#connect');
  return online(entry);
}

export const textOf = (entry, selector) => entry.page.locator(selector).textContent();

export async function sendCommand(dash, line, reply) {
  await dash.page.fill('#command', line);
  await dash.page.press('#command', 'Enter');
  await dash.page.locator('#console-log li', { hasText: reply }).first().waitFor();
}

export async function openChannel(dash, deviceId, relayOnly) {
  await dash.page.selectOption('#console-device', deviceId);
  await dash.page.setChecked('#relay-only', relayOnly);
  await dash.page.click('#link-open');
  await dash.page.locator('#link-state', { hasText: 'open' }).waitFor().catch(async (err) => {
    err.message += `\nlink state: ${await textOf(dash, '#link-state')}; console: ${await textOf(dash, '#console-log')}`;
    throw err;
  });
  await dash.page.locator('#link-path[data-path="direct"], #link-path[data-path="relayed"]').waitFor();
  return dash.page.locator('#link-path').getAttribute('data-path');
}

// axe-core's checks for WCAG 2.x A and AA; evaluate() runs it despite the page's CSP.
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document,
    { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }));
  return result.violations.filter((v) => ['serious', 'critical'].includes(v.impact))
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}
