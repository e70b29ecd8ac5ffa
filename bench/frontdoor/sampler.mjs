// Asks /healthz every 100 ms on a fresh connection, in a process of its own
// so that the attacking client's event loop cannot delay it, and prints each
// answer's milliseconds (-1: none within 2 s) until stdin closes.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [port, caFile] = process.argv.slice(2);
const ca = caFile ? fs.readFileSync(caFile) : null;
let running = true;
process.stdin.on('end', () => { running = false; });
process.stdin.resume();

function once() {
  return new Promise((resolve) => {
    const start = Date.now();
    const sock = ca
      ? tls.connect({ port: Number(port), host: '127.0.0.1', ca, servername: '127.0.0.1', ALPNProtocols: ['http/1.1'] })
      : net.connect(Number(port), '127.0.0.1');
    let got = '';
    const done = (v) => { clearTimeout(timer); sock.destroy(); resolve(v); };
    const timer = setTimeout(() => done(-1), 2000);
    sock.on('error', () => done(-1));
    sock.on(ca ? 'secureConnect' : 'connect',
      () => sock.write('GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n'));
    sock.on('data', (d) => { got += d; if (got.endsWith('ok')) done(Date.now() - start); });
  });
}

while (running) {
  process.stdout.write(`${await once()}\n`);
  await new Promise((r) => setTimeout(r, 100));
}
