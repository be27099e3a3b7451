// The long fault-injection run: seeds one after another from --seed (or a
// random one) for --minutes, each with --fault-seconds of faults; prints
// each seed's line, every failure in full, and a summary. Exit status 1 when
// any seed failed.
import { parseArgs } from 'node:util';
import { runSeed, failureText } from './lib/run.mjs';
import { seedFromEnv } from './lib/prng.mjs';
import { topologyFromEnv } from './lib/topology.mjs';

const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '10' },
    seed: { type: 'string' },
    'fault-seconds': { type: 'string', default: '40' },
    clients: { type: 'string', default: '12' },
    'keep-logs': { type: 'boolean', default: false },
  },
});
const first = values.seed !== undefined ? Number(values.seed) >>> 0 : seedFromEnv();
const until = Date.now() + Number(values.minutes) * 60000;
const started = Date.now();
const results = [];
console.log(`fault-injection: seeds from ${first} for ${values.minutes} min, ${values['fault-seconds']} s of faults each`);
for (let seed = first; Date.now() < until; seed = (seed + 1) >>> 0) {
  let r;
  try {
    r = await runSeed(seed, {
      faultMs: Number(values['fault-seconds']) * 1000, clients: Number(values.clients),
      topology: topologyFromEnv(), keepLogs: values['keep-logs'],
    });
  } catch (err) {
    r = { seed, ok: false, error: err, violations: [], report: `seed ${seed}: the run itself failed: ${err.stack}` };
  }
  results.push(r);
  console.log(r.ok ? r.report : r.error ? r.report : failureText(r));
}
const failed = results.filter((r) => !r.ok);
const kinds = {};
for (const r of failed) for (const v of r.violations) kinds[v.kind] = (kinds[v.kind] || 0) + 1;
console.log(`\nsummary: ${results.length} seed(s) ${first}..${(first + results.length - 1) >>> 0} in ${((Date.now() - started) / 60000).toFixed(1)} min; ` +
  `${failed.length} failed${failed.length ? `: ${failed.map((r) => r.seed).join(', ')}` : ''}`);
if (Object.keys(kinds).length) console.log(`violations by kind: ${JSON.stringify(kinds)}`);
const totals = results.filter((r) => r.stats).reduce((t, r) => { for (const [k, v] of Object.entries(r.stats)) if (typeof v === 'number') t[k] = (t[k] || 0) + v; return t; }, {});
console.log(`totals: ${JSON.stringify(totals)}`);
process.exit(failed.length ? 1 : 0);
