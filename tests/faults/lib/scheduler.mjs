// The faults of a run: planned from the seed before the run starts (so the
// seed alone gives the schedule back), then carried out against the nodes
// and the topology. Each fault has a target, a start and a length; one
// target has one fault at a time and at most `concurrent` run together; one
// whose target is still busy when it is due is skipped (and said so).
import { T } from '../../integration/lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Lengths in ms: [shortest, longest]. Pauses and holds reach past the lease
// (5 s heartbeat less 1 s margin) as well as staying inside it.
export const KINDS = {
  'node-kill': { weight: 2, len: [300, 3000] },
  'node-pause': { weight: 3, len: [300, 7000] },
  'redis-pause': { weight: 2, len: [300, 6000] },
  'redis-restart': { weight: 1, len: [100, 2000] },
  'link-cut': { weight: 3, len: [200, 3000] },
  'link-hold': { weight: 3, len: [300, 6500] },
};

// Some seeds are sparse (long calm stretches between faults, where every
// relay between clients that stay must arrive), the others dense.
export function plan(rng, { durationMs, nodes, shards, warmupMs = 1500 }) {
  const faults = [];
  faults.density = rng.chance(0.4) ? 'sparse' : 'dense';
  const [gapLo, gapHi] = faults.density === 'sparse' ? [4000, 10000] : [300, 4000];
  let at = warmupMs;
  while (at < durationMs) {
    const kind = rng.weighted(Object.fromEntries(Object.entries(KINDS).map(([k, v]) => [k, v.weight])));
    const [lo, hi] = KINDS[kind].len;
    const len = rng.int(lo, hi);
    let target;
    if (kind.startsWith('node-')) target = { node: rng.int(0, nodes - 1) };
    else if (kind.startsWith('redis-')) target = { shard: rng.int(0, shards - 1) };
    else target = { node: rng.int(0, nodes - 1), shard: rng.int(0, shards - 1) };
    faults.push({ at, kind, target, len });
    at += rng.int(gapLo, gapHi);
  }
  return faults;
}

export function describeFault(f) {
  const where = f.target.node !== undefined && f.target.shard !== undefined ? `node ${f.target.node} <-> redis ${f.target.shard}`
    : f.target.node !== undefined ? `node ${f.target.node}` : `redis ${f.target.shard}`;
  const ran = f.started ? ` (ran ${f.started - f.t0}..${f.ended ? f.ended - f.t0 : '?'} ms)` : f.skipped ? ` (skipped: ${f.skipped})` : '';
  return `+${String(f.at).padStart(6)} ms ${f.kind.padEnd(13)} ${where.padEnd(20)} for ${f.len} ms${ran}`;
}

export class Scheduler {
  constructor(faults, { nodes, topology, concurrent = 2 }) {
    this.faults = faults;
    this.nodes = nodes;
    this.topology = topology;
    this.concurrent = concurrent;
    this.active = new Set();
    this.busy = new Set();
    this.quiet = new Promise((resolve) => { this.stopNow = resolve; });
  }
  key(f) {
    // A node's process and its links are one target; so is a shard.
    return f.target.node !== undefined ? `node ${f.target.node}` : `shard ${f.target.shard}`;
  }
  // Runs the plan from t0; resolves once every fault has been undone.
  async run(t0 = Date.now()) {
    this.t0 = t0;
    const running = [];
    let stopped = false;
    this.quiet.then(() => { stopped = true; });
    for (const f of this.faults) {
      f.t0 = t0;
      const wait = t0 + f.at - Date.now();
      if (wait > 0) await Promise.race([sleep(wait), this.quiet]);
      if (stopped) { f.skipped = 'the run went quiet'; continue; }
      if (this.busy.has(this.key(f))) { f.skipped = 'target busy'; continue; }
      if (this.active.size >= this.concurrent) { f.skipped = `${this.concurrent} faults running`; continue; }
      if (f.target.node !== undefined && this.nodes[f.target.node].state !== 'up') { f.skipped = 'node not up'; continue; }
      running.push(this.carryOut(f));
    }
    await Promise.all(running);
  }
  // Ends every running fault now and plans no more.
  async stop() { this.stopNow(); }
  async carryOut(f) {
    const k = this.key(f);
    this.busy.add(k); this.active.add(f);
    const hold = () => Promise.race([sleep(f.len), this.quiet]);
    const node = f.target.node !== undefined ? this.nodes[f.target.node] : null;
    const shard = f.target.shard !== undefined ? this.topology.shards[f.target.shard] : null;
    try {
      f.started = Date.now();
      switch (f.kind) {
        case 'node-kill':
          await node.kill();
          await hold();
          f.restarting = Date.now();
          await node.start();
          break;
        case 'node-pause':
          node.pause(); await hold(); node.resume();
          break;
        case 'redis-pause':
          shard.redis.pause(); await hold(); shard.redis.resume();
          break;
        case 'redis-restart':
          await shard.redis.stop();
          await hold();
          await shard.redis.start();
          break;
        case 'link-cut': {
          const link = this.topology.link(f.target.node, f.target.shard);
          link.cut(); await hold(); link.restore();
          break;
        }
        case 'link-hold': {
          const link = this.topology.link(f.target.node, f.target.shard);
          link.hold(); await hold(); link.release();
          break;
        }
        default: throw new Error(`unknown fault ${f.kind}`);
      }
      f.ended = Date.now();
    } catch (err) {
      f.error = err.message;
      f.ended = Date.now();
    } finally {
      this.busy.delete(k); this.active.delete(f);
    }
  }
}

export const QUIET_AFTER = () => T(1000);
