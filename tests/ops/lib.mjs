// Helpers shared by the operations tests: processes with captured output,
// a static file server, throw-away certificates and the browser.
import { spawn, execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { delimiter, dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort, T } from '../integration/lib/server.mjs';

export { freePort, T };
export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// A temporary folder removed when the test process exits.
export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A throw-away localhost certificate from scripts/make-cert.
export function makeCert() {
  const dir = tempDir('sb-ops-cert-');
  execFileSync(join(root, 'scripts/make-cert'), [dir]);
  return { cert: join(dir, 'cert.pem'), key: join(dir, 'key.pem') };
}

// A child process whose output is kept, for waiting on a line and for
// showing it when a test fails.
export class Proc {
  constructor(name, cmd, args, opts = {}) {
    this.name = name;
    this.output = '';
    this.proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    for (const s of [this.proc.stdout, this.proc.stderr]) s.setEncoding('utf8').on('data', (d) => { this.output += d; });
    this.exited = new Promise((ok) => this.proc.once('close', (code, signal) => { this.status = signal || code; ok(this.status); }));
    this.proc.once('error', (e) => { this.output += `cannot run ${cmd}: ${e.message}\n`; });
    running.add(this);
  }

  // Waits for a line matching `pattern`; gives the match.
  async waitFor(pattern, what, timeout = T(15000)) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const m = this.output.match(pattern);
      if (m) return m;
      if (this.status !== undefined) throw new Error(`${this.name} exited (${this.status}) before ${what}\n${this.dump()}`);
      if (Date.now() > deadline) throw new Error(`${this.name}: no ${what} within ${timeout} ms\n${this.dump()}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async stop(signal = 'SIGTERM', timeout = T(10000)) {
    if (this.status === undefined) this.proc.kill(signal);
    const late = setTimeout(() => this.proc.kill('SIGKILL'), timeout);
    await this.exited;
    clearTimeout(late);
    running.delete(this);
    return this.status;
  }

  dump() { return `---- ${this.name}\n${this.output}----`; }
}

const running = new Set();
process.on('exit', () => { for (const p of running) p.proc.kill('SIGKILL'); });

// Runs `fn`; on failure adds the output of the given processes to the error.
export async function showing(procs, fn) {
  try {
    return await fn();
  } catch (err) {
    err.message += '\n' + procs().filter(Boolean).map((p) => p.dump()).join('\n');
    throw err;
  }
}

// True once something accepts connections on the loopback port.
export function accepting(port) {
  return new Promise((ok) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); ok(true); });
    s.once('error', () => ok(false));
  });
}

// Serves a folder over HTTP on a free loopback port.
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
export async function serveFolder(folder) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(folder, path === '/' ? 'index.html' : path);
    if (!file.startsWith(folder + '/') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end('not found\n');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  const port = await freePort();
  await new Promise((ok, fail) => server.once('error', fail).listen(port, '127.0.0.1', ok));
  return { port, close: () => server.close() };
}

// Debian's Chromium, driven by the playwright-core that tests/e2e installs.
export async function launchChromium() {
  const { chromium } = createRequire(join(root, 'tests/e2e/package.json'))('playwright-core');
  let executablePath = process.env.CHROMIUM;
  for (const dir of executablePath ? [] : (process.env.PATH || '').split(delimiter)) {
    if (existsSync(join(dir, 'chromium'))) { executablePath = join(dir, 'chromium'); break; }
  }
  if (!executablePath) throw new Error('chromium not found on PATH; set CHROMIUM');
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--headless', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-quic', '--disable-default-apps', '--disable-extensions',
      // 127.0.0.1 host candidates, shown as addresses rather than mDNS names.
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
}
