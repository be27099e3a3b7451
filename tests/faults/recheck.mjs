// Runs the checker again over the logs a run saved (its directory under
// $TMPDIR/sb-faults): to tell, after changing the checker, whether a
// violation it reported was the server's or its own.
//   node tests/faults/recheck.mjs DIR
import { readFileSync, existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { check } from './lib/checker.mjs';
import { CHECK_OPTIONS } from './lib/run.mjs';

const dir = process.argv[2];
const sessions = readFileSync(join(dir, 'clients.jsonl'), 'utf8').trim().split('\n').map((l) => {
  const s = JSON.parse(l);
  const [actor, sess] = s.key.split('#');
  const ids = s.ids || s.events.filter((e) => e.dir === 'recv' && e.m.mtype === 'I').map((e, i) => ({ t: e.t, id: e.m.id, via: i ? 'move' : 'join' }));
  return { ...s, actor, sess: Number(sess), ids, open: s.open ?? undefined, closeCall: s.closeCall ?? undefined, close: s.close ?? undefined };
});
const nodes = readdirSync(dir).filter((f) => /^node\d+\.log$/.test(f)).sort().map((f) => {
  const lines = readFileSync(join(dir, f), 'utf8').split('\n').filter(Boolean).map((l) => {
    const m = l.match(/^\+(-?\d+) \[(\d+)\] (.*)$/);
    return m ? { t: Number(m[1]), inc: Number(m[2]), text: m[3] } : null;
  }).filter(Boolean);
  const names = new Set(lines.map((l) => l.text.match(/ as node (\S+)$/)?.[1]).filter(Boolean));
  return { lines: () => lines, names: () => names };
});
let faults;
if (existsSync(join(dir, 'faults.json'))) faults = JSON.parse(readFileSync(join(dir, 'faults.json'), 'utf8'));
else {
  faults = readFileSync(join(dir, 'schedule.txt'), 'utf8').split('\n').filter(Boolean).map((l) => {
    const m = l.match(/^\+\s*(\d+) ms (\S+)\s+(node (\d+) <-> redis (\d+)|node (\d+)|redis (\d+))\s+for (\d+) ms(?: \(ran (\d+)\.\.(\d+) ms\))?/);
    const target = m[4] !== undefined ? { node: Number(m[4]), shard: Number(m[5]) } : m[6] !== undefined ? { node: Number(m[6]) } : { shard: Number(m[7]) };
    return { at: Number(m[1]), kind: m[2], target, len: Number(m[8]), started: m[9] && Number(m[9]), ended: m[10] && Number(m[10]) };
  });
}
let snapshot;
if (existsSync(join(dir, 'snapshot.json'))) {
  snapshot = JSON.parse(readFileSync(join(dir, 'snapshot.json'), 'utf8'));
  snapshot.clients = snapshot.clients.map((c) => ({ ...c, known: new Set(c.known) }));
}
const r = check({ t0: 0, sessions, nodes, faults, snapshot }, CHECK_OPTIONS());
console.log(JSON.stringify(r.stats));
for (const v of r.violations) console.log(`[${v.kind}] ${v.text}\n${process.env.EXCERPTS ? v.excerpt : ''}`);
console.log(`${r.violations.length} violation(s)`);
