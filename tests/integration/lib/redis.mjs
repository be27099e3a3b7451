// Test fixture: a throw-away redis-server on a free loopback port, with
// nothing saved to disk, that a test can stop and start again on the same port.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { freePort, T } from './server.mjs';

const running = new Set();
process.on('exit', () => { for (const r of running) try { r.proc.kill('SIGKILL'); } catch { /* gone */ } });

function accepting(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

export class Redis {
  static async start() {
    const r = new Redis(await freePort());
    await r.start();
    return r;
  }
  constructor(port) { this.port = port; this.url = `redis://127.0.0.1:${port}`; }
  async start() {
    this.proc = spawn('redis-server', ['--port', String(this.port), '--bind', '127.0.0.1',
      '--save', '', '--appendonly', 'no'], { stdio: 'ignore' });
    running.add(this);
    this.exited = new Promise((resolve) => this.proc.once('exit', () => { running.delete(this); resolve(); }));
    const deadline = Date.now() + T(5000);
    while (!(await accepting(this.port))) {
      if (Date.now() > deadline) throw new Error(`redis-server did not start on ${this.port}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  async stop() {
    if (!running.has(this)) return;
    this.proc.kill('SIGKILL');
    await this.exited;
  }
}
