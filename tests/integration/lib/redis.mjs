// Test fixture: a throw-away redis-server on a free loopback port, with
// nothing saved to disk, that a test can stop and start again on the same port.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach } from 'node:test';
import { freePort, startServer, until, T } from './server.mjs';

const running = new Set();
process.on('exit', () => { for (const r of running) try { r.proc.kill('SIGKILL'); } catch { /* gone */ } });

function accepting(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A test file's nodes and redis-servers, each stopped after every test:
// `lobby(count)` starts a Redis and `count` nodes sharing it; a test that
// starts others pushes them onto `nodes` and `redis`.
export function nodesOnRedis() {
  const nodes = [];
  const redis = [];
  afterEach(async () => {
    for (const n of nodes.splice(0)) await n.stop();
    for (const r of redis.splice(0)) await r.stop();
  });
  async function lobby(count = 3) {
    const r = await Redis.start();
    redis.push(r);
    const started = [];
    for (let i = 0; i < count; i++) {
      const n = await startServer({ extraArgs: ['-redis', r.url] });
      nodes.push(n);
      started.push(n);
    }
    return { redis: r, nodes: started };
  }
  return { nodes, redis, lobby };
}

export class Redis {
  // `replicaOf`: the port of a master on this host to replicate; `args`: more of redis-server's.
  static async start({ replicaOf, args = [] } = {}) {
    const r = new Redis(await freePort());
    r.args = [...args];
    if (replicaOf) r.args.push('--replicaof', '127.0.0.1', String(replicaOf));
    await r.start();
    return r;
  }
  constructor(port) { this.port = port; this.url = `redis://127.0.0.1:${port}`; this.args = []; }
  // Each start in an empty directory of its own: a replica writes what it
  // receives there, and a server loads what it finds, so a start is empty.
  async start() {
    this.proc = spawn('redis-server', ['--port', String(this.port), '--bind', '127.0.0.1',
      '--save', '', '--appendonly', 'no', '--repl-diskless-sync', 'yes', '--repl-diskless-sync-delay', '0',
      '--dir', mkdtempSync(join(tmpdir(), 'sb-redis-')), ...this.args], { stdio: 'ignore' });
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
  // Freezes the server (it takes connections and reads nothing) and thaws it.
  pause() { this.proc.kill('SIGSTOP'); }
  resume() { this.proc.kill('SIGCONT'); }
  // One command on a connection of the fixture's own, opened on first use:
  // gives the reply (a string, a number, an array, or null), an Error for an error reply.
  command(...args) {
    if (!this.client || this.client.sock.destroyed) this.client = new RespClient(this.port);
    return this.client.command(args);
  }
}

// Just enough of the Redis protocol for a test to read and change keys.
class RespClient {
  constructor(port) {
    this.sock = net.connect({ port, host: '127.0.0.1' });
    this.sock.on('error', () => {});
    this.sock.unref();
    this.buf = Buffer.alloc(0);
    this.pending = [];
    this.sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      for (;;) {
        const parsed = parseResp(this.buf, 0);
        if (!parsed) break;
        this.buf = this.buf.subarray(parsed.end);
        this.pending.shift()?.(parsed.value);
      }
    });
  }
  command(args) {
    const parts = args.map(String);
    this.sock.write(`*${parts.length}\r\n` + parts.map((a) => `$${Buffer.byteLength(a)}\r\n${a}\r\n`).join(''));
    return new Promise((resolve) => this.pending.push(resolve));
  }
}

function parseResp(buf, at) {
  const eol = buf.indexOf('\r\n', at);
  if (eol < 0) return null;
  const line = buf.toString('utf8', at + 1, eol);
  const next = eol + 2;
  switch (String.fromCharCode(buf[at])) {
    case '+': return { value: line, end: next };
    case '-': return { value: new Error(line), end: next };
    case ':': return { value: Number(line), end: next };
    case '$': {
      const n = Number(line);
      if (n < 0) return { value: null, end: next };
      if (buf.length < next + n + 2) return null;
      return { value: buf.toString('utf8', next, next + n), end: next + n + 2 };
    }
    default: {  // '*'
      const n = Number(line);
      if (n < 0) return { value: null, end: next };
      const items = [];
      let end = next;
      for (let i = 0; i < n; i++) {
        const item = parseResp(buf, end);
        if (!item) return null;
        items.push(item.value);
        end = item.end;
      }
      return { value: items, end };
    }
  }
}

// A sentinel watching the master at `masterPort` under the name `name`,
// quick to act: a master silent for a second is failed over.
export class Sentinel extends Redis {
  static async start(masterPort, name = 'main') {
    const s = new Sentinel(await freePort());
    s.config = join(mkdtempSync(join(tmpdir(), 'sentinel-')), 'sentinel.conf');
    writeFileSync(s.config, [
      `port ${s.port}`, 'bind 127.0.0.1', `sentinel monitor ${name} 127.0.0.1 ${masterPort} 2`,
      `sentinel down-after-milliseconds ${name} 1000`, `sentinel failover-timeout ${name} 3000`, '',
    ].join('\n'));
    await s.start();
    return s;
  }
  // Each start in an empty directory of its own: a replica writes what it
  // receives there, and a server loads what it finds, so a start is empty.
  async start() {
    this.proc = spawn('redis-server', [this.config, '--sentinel'], { stdio: 'ignore' });
    running.add(this);
    this.exited = new Promise((resolve) => this.proc.once('exit', () => { running.delete(this); resolve(); }));
    const deadline = Date.now() + T(5000);
    while (!(await accepting(this.port))) {
      if (Date.now() > deadline) throw new Error(`sentinel did not start on ${this.port}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

// A master, its replica in sync and three sentinels that know it as "main",
// each started through `started` (which stops them after the test); `url`
// names the master through the sentinels.
export async function sentinelledMaster(started) {
  const master = await started(Redis.start());
  const replica = await started(Redis.start({ replicaOf: master.port }));
  await until(async () => (await replica.command('INFO', 'replication')).includes('master_link_status:up'), 'the replica in sync', T(10000));
  const sentinels = [];
  for (let i = 0; i < 3; i++) sentinels.push(await started(Sentinel.start(master.port)));
  const url = `redis-sentinel://${sentinels.map((s) => `127.0.0.1:${s.port}`).join(',')}/main`;
  return { master, replica, sentinels, url };
}
