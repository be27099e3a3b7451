// A small seeded generator (mulberry32): the same seed gives the same
// schedule and the same choices of every client, so a failing run can be
// tried again.
export function prng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const rng = {
    next,
    // An integer in [lo, hi].
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
    // A generator of its own for one actor, fixed by this one's next draw.
    fork: () => prng(Math.floor(next() * 4294967296)),
    // One of `weights`' keys, each as likely as its weight.
    weighted: (weights) => {
      const entries = Object.entries(weights);
      let r = next() * entries.reduce((s, [, w]) => s + w, 0);
      for (const [k, w] of entries) if ((r -= w) < 0) return k;
      return entries[entries.length - 1][0];
    },
  };
  return rng;
}

// The seed from FAULTS_SEED, or a random one.
export function seedFromEnv(env = process.env) {
  const s = env.FAULTS_SEED;
  if (s !== undefined && s !== '') return Number(s) >>> 0;
  return Math.floor(Math.random() * 4294967296) >>> 0;
}
