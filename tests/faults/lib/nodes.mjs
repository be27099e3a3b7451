// The switchboard nodes of a run, each in a slot that keeps its ports over
// restarts, so that clients find it again; every incarnation's log is kept
// with the time each line arrived.
import net from 'node:net';
import { Server, certificate, freePort, T } from '../../integration/lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function accepting(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

const NAMED = / as node (\S+)$/;

export class NodeSlot {
  constructor(index, redisUrl) {
    this.index = index;
    this.redisUrl = redisUrl;
    this.incarnations = []; // Server objects, oldest first
    this.state = 'down'; // down | starting | up | paused
  }
  get server() { return this.incarnations[this.incarnations.length - 1]; }
  async ports() {
    if (!this.wsPort) { this.wsPort = await freePort(); this.wssPort = await freePort(); }
  }
  url(room, secure) {
    const q = room === 'default' ? '' : `?room=${room}`;
    return secure ? `wss://127.0.0.1:${this.wssPort}/play${q}` : `ws://127.0.0.1:${this.wsPort}/play${q}`;
  }
  // Starts the node and waits for both listeners; a node that exits while
  // starting (Redis unreachable) is started again until `deadline`.
  async start(deadline = Date.now() + T(60000)) {
    await this.ports();
    const { cert, key } = certificate();
    this.state = 'starting';
    for (;;) {
      const srv = new Server(['-cert', cert, '-key', key, '-ws', `127.0.0.1:${this.wsPort}`,
        '-wss', `127.0.0.1:${this.wssPort}`, '-redis', this.redisUrl]);
      this.incarnations.push(srv);
      let exited = false;
      srv.exited.then(() => { exited = true; });
      while (!exited && !((await accepting(this.wssPort)) && (await accepting(this.wsPort)))) {
        if (Date.now() > deadline) break;
        await sleep(25);
      }
      if (!exited && Date.now() <= deadline) { this.state = 'up'; return srv; }
      await srv.stop();
      if (Date.now() > deadline) throw new Error(`node ${this.index} did not start\n${srv.dump()}`);
      await sleep(200);
    }
  }
  kill() { this.server.proc.kill('SIGKILL'); this.state = 'down'; return this.server.exited; }
  pause() { this.server.proc.kill('SIGSTOP'); this.state = 'paused'; }
  resume() { this.server.proc.kill('SIGCONT'); this.state = 'up'; }
  async stop() {
    for (const s of this.incarnations) {
      try { s.proc.kill('SIGCONT'); } catch { /* gone */ }
      await s.stop();
    }
    this.state = 'down';
  }
  // Every line of every incarnation: { t, text, inc }.
  lines() {
    const out = [];
    this.incarnations.forEach((s, inc) => s.stderr.lines.forEach((text, i) => out.push({ t: s.stderr.times[i], text, inc })));
    return out;
  }
  // The cluster names this slot went by.
  names() {
    const names = new Set();
    for (const s of this.incarnations) for (const l of s.stderr.lines) { const m = l.match(NAMED); if (m) names.add(m[1]); }
    return names;
  }
}
