// Reading the hub's Prometheus exposition in tests.
import { spawn } from 'node:child_process';
import { withTimeout } from './harness.mjs';

// series text (name and labels as written) -> value
export function samples(text) {
  const out = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    out.set(line.slice(0, at), Number(line.slice(at + 1)));
  }
  return out;
}

export function promtool(text) {
  return withTimeout(new Promise((resolve, reject) => {
    // A missing promtool is an error here, not a skip: the check is the point.
    const p = spawn('promtool', ['check', 'metrics'], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (c) => { out += c; });
    p.stderr.on('data', (c) => { out += c; });
    p.on('error', reject);
    p.on('close', (code) => resolve({ code, out }));
    p.stdin.end(text);
  }), 10000, 'promtool');
}
