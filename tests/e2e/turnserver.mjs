// A throw-away coturn (Debian's package `coturn`) on 127.0.0.1 with the
// shared-secret scheme, configured as docs/deployment.md shows, for the
// end-to-end tests of relayed connections. Loopback peers are allowed: both
// sides of every test connection are on this machine.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const TURNSERVER = process.env.TURNSERVER || 'turnserver';

function accepting(port) {
  return new Promise((ok) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); ok(true); });
    s.once('error', () => ok(false));
  });
}

// `freePort`: a free TCP port on 127.0.0.1 (the listener takes UDP and TCP
// on it). Resolves once it accepts connections; `url` is its turn: URL.
export async function startTurnServer({ secret, freePort, realm = 'switchboard.test', timeout = 10000 }) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const dir = mkdtempSync(join(tmpdir(), 'sb-turn-'));
    const config = join(dir, 'turnserver.conf');
    writeFileSync(config, [
      'use-auth-secret',
      `static-auth-secret=${secret}`,
      `realm=${realm}`,
      'listening-ip=127.0.0.1',
      'relay-ip=127.0.0.1',
      `listening-port=${port}`,
      'min-port=50000',
      'max-port=59999',
      'allow-loopback-peers',
      'no-tls',
      'no-dtls',
      'no-cli',
      'fingerprint',
      `userdb=${join(dir, 'turndb')}`,
      `pidfile=${join(dir, 'turnserver.pid')}`,
      'log-file=stdout',
      'simple-log',
      'verbose',
      '',
    ].join('\n'));
    let output = '';
    let exited = null;
    const proc = spawn(TURNSERVER, ['-c', config], { stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdout.setEncoding('utf8').on('data', (d) => { output += d; });
    proc.stderr.setEncoding('utf8').on('data', (d) => { output += d; });
    const exit = new Promise((ok) => proc.once('close', (code, signal) => { exited = signal || code; ok(); }));
    proc.once('error', (e) => { output += `cannot run ${TURNSERVER}: ${e.message}\n`; });
    const deadline = Date.now() + timeout;
    while (exited === null && !(await accepting(port)) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const server = {
      port,
      url: `turn:127.0.0.1:${port}?transport=udp`,
      output: () => output,
      dump: () => `---- turnserver on ${port}\n${output}----`,
      async stop() {
        if (exited === null) { proc.kill('SIGKILL'); await exit; }
        rmSync(dir, { recursive: true, force: true });
      },
    };
    if (exited === null && Date.now() < deadline) return server;
    await server.stop();
    if (attempt >= 2) throw new Error(`turnserver did not start (${exited ?? 'timed out'})\n${output}`);
  }
}
