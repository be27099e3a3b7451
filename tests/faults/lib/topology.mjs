// The Redis side of a run, as a parameter: `{ shards: N }` starts N
// redis-servers (one today; the nodes get every shard's URL, comma-separated,
// once they take a list), and each node reaches each shard through a proxy
// of its own, so that one node's link to one shard can be cut or held.
// Sentinels are the next form (`{ shards, sentinels }`); not built yet.
import { Redis } from '../../integration/lib/redis.mjs';
import { LinkProxy } from './proxy.mjs';

export function topologyFromEnv(env = process.env) {
  return { shards: Math.max(1, Number(env.FAULTS_SHARDS) || 1), sentinels: Number(env.FAULTS_SENTINELS) || 0 };
}

export class Topology {
  static async start(layout, nodeCount) {
    if (layout.sentinels) throw new Error('sentinel topologies are not built yet');
    const t = new Topology(layout);
    for (let s = 0; s < layout.shards; s++) {
      const redis = await Redis.start();
      const links = [];
      for (let n = 0; n < nodeCount; n++) links.push(await LinkProxy.start(redis.port));
      t.shards.push({ index: s, redis, links, up: true });
    }
    return t;
  }
  constructor(layout) { this.layout = layout; this.shards = []; }
  // What node `n` is given as -redis.
  urlFor(n) { return this.shards.map((s) => s.links[n].url).join(','); }
  link(n, s) { return this.shards[s].links[n]; }
  describe() { return `${this.shards.length} redis shard(s), ${this.layout.sentinels || 0} sentinel(s)`; }
  async stop() {
    for (const s of this.shards) {
      for (const l of s.links) await l.stop().catch(() => {});
      try { s.redis.resume(); } catch { /* gone */ }
      await s.redis.stop();
    }
  }
}
