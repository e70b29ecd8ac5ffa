// ping_flood: one client opens /ws, never reads, and sends pings with the
// largest payload until the hub closes it (or `--cap-mib` have gone out).
// Prints one JSON line: whether it was closed, what it sent, and how much the
// hub's resident memory grew at most meanwhile.
//
//   node bench/flood/ping_flood.mjs --port 6001 --pid <hub pid> [--cap-mib 512]
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) =>
  (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
const port = Number(args.port);
const pid = Number(args.pid);
const cap = Number(args['cap-mib'] ?? 512) * 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

const sock = net.connect(port, '127.0.0.1');
sock.on('error', () => {});
await new Promise((resolve) => sock.once('connect', resolve));
sock.write('GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n'
  + `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n\r\n`);
await new Promise((resolve) => {
  let head = '';
  const onData = (d) => {
    head += d.toString('latin1');
    if (head.includes('\r\n\r\n')) { sock.off('data', onData); resolve(); }
  };
  sock.on('data', onData);
});
sock.pause();
let ended = false;
sock.on('close', () => { ended = true; });
sock.on('error', () => { ended = true; });
const frame = Buffer.concat([Buffer.from([0x89, 0x80 | 125, 0, 0, 0, 0]), Buffer.alloc(125, 0x70)]);
const burst = Buffer.concat(Array.from({ length: 4096 }, () => frame));
const before = rss();
let peak = before;
let sent = 0;
const started = Date.now();
while (!ended && sent < cap) {
  if (!sock.write(burst)) await Promise.race([new Promise((r) => sock.once('drain', r)), sleep(200)]);
  sent += burst.length;
  peak = Math.max(peak, rss());
}
sock.resume();
const deadline = Date.now() + 5000;
while (!ended && Date.now() < deadline) await sleep(20);
console.log(JSON.stringify({ scenario: 'ping_flood', ok: true, closed: ended, sent_mib: +(sent / 1048576).toFixed(1),
  seconds: (Date.now() - started) / 1000, rss_before_kib: before >> 10, rss_growth_kib: (peak - before) >> 10 }));
sock.destroy();
process.exit(0);
