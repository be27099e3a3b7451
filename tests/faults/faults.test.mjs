// The short fault-injection run: a few fixed seeds, each a run of faults
// against three nodes on Redis while clients join, relay and leave, then a
// check of everything the clients saw. A failure prints the seed, the
// schedule and the violating lines; `scripts/faults` runs many seeds.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { T } from '../integration/lib/server.mjs';
import { runSeed, failureText } from './lib/run.mjs';
import { topologyFromEnv } from './lib/topology.mjs';

const SEEDS = [1, 2];
const FAULT_MS = 25000;

// Faults of the server found by this test and not fixed yet: reported on
// every run, failing none. Remove an entry once its fault is fixed.
const KNOWN = [];

for (const seed of SEEDS) {
  test(`fault-injection run, seed ${seed}: no id twice, relays in order and accounted for, views agree once quiet`,
    { timeout: T(150000) }, async () => {
      const r = await runSeed(seed, { faultMs: FAULT_MS, topology: topologyFromEnv() });
      console.log(r.report);
      const known = r.violations.filter((v) => KNOWN.some((k) => k.matches(v)));
      for (const k of KNOWN) {
        const n = known.filter((v) => k.matches(v)).length;
        if (n) console.log(`known fault, ${n} time(s): ${k.what}`);
      }
      r.violations = r.violations.filter((v) => !known.includes(v));
      if (r.violations.length) assert.fail(failureText(r));
    });
}
