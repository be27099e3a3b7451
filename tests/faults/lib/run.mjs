// One seeded run: a topology, three nodes and their clients; the planned
// faults while the clients work; then quiet (every fault undone, no more
// leaving), a roll call, a snapshot of every client's view, and the checker.
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join as pathJoin } from 'node:path';
import { T } from '../../integration/lib/server.mjs';
import { prng } from './prng.mjs';
import { Topology } from './topology.mjs';
import { NodeSlot } from './nodes.mjs';
import { Actor } from './actors.mjs';
import { Scheduler, plan, describeFault } from './scheduler.mjs';
import { check } from './checker.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const DEFAULTS = {
  nodes: 3,
  clients: 12,
  rooms: ['default', 'red', 'blue', 'green'],
  faultMs: 30000,
  weights: { wss: 0.3, leave: 0.01 },
};

// The checker's windows (see checker.mjs): how late a relay may arrive, how
// long a view may lag, the test process's own scheduling slack, ...
export const CHECK_OPTIONS = () => ({
  W: T(8000), endedWithin: T(5000), viewLag: T(2000), slack: T(300), afterResume: T(3000), afterKill: T(2000), logBefore: T(1000), quietJoinMs: T(40000),
});

async function until(pred, timeout, step = 50) {
  const deadline = Date.now() + timeout;
  while (!pred()) {
    if (Date.now() > deadline) return false;
    await sleep(step);
  }
  return true;
}

export async function runSeed(seed, options = {}) {
  const o = { ...DEFAULTS, ...options };
  const topoSpec = o.topology || { shards: 1 };
  const rng = prng(seed);
  const faults = plan(rng.fork(), { durationMs: o.faultMs, nodes: o.nodes, shards: topoSpec.shards });
  const topology = await Topology.start(topoSpec, o.nodes);
  const nodes = Array.from({ length: o.nodes }, (_, i) => new NodeSlot(i, topology.urlFor(i)));
  const actors = [];
  let report = '';
  try {
    for (const n of nodes) await n.start();
    const clientRng = rng.fork();
    for (let i = 0; i < o.clients; i++) {
      actors.push(new Actor({ name: `c${i}`, room: o.rooms[i % o.rooms.length], rng: clientRng.fork(), nodes, weights: o.weights }));
    }
    const t0 = Date.now();
    for (const a of actors) a.start();
    const scheduler = new Scheduler(faults, { nodes, topology });
    const running = scheduler.run(t0);
    await sleep(o.faultMs);
    // Quiet: every fault undone, every node up, no more leaving.
    await scheduler.stop();
    await running;
    const quietAt = Date.now();
    for (const n of nodes) if (n.state !== 'up') await n.start();
    for (const a of actors) a.leaving = false;
    // Every client joined, and no session ended for a while.
    const quietJoinMs = T(40000);
    const stable = () => actors.every((a) => a.joined) &&
      actors.every((a) => Date.now() - a.current.ids[0].t > T(3000));
    // A killed node's ids go only when its heartbeat runs out (5 s): the
    // moves that follow must be over before the roll call.
    await until(() => stable() && Date.now() - quietAt > T(7000), quietJoinMs);
    for (const a of actors) a.relaying = false;
    await sleep(T(500));
    for (const a of actors) a.rollCall();
    await sleep(T(2500));
    const snapshot = { t: Date.now(), clients: [], missing: [] };
    for (const a of actors) {
      const s = a.current;
      if (a.joined) snapshot.clients.push({ key: s.key, room: s.room, id: s.id, known: new Set(s.known) });
      else snapshot.missing.push({ actor: a.name, key: s?.key, why: !s ? 'no session' : s.refused ? `refused ${s.refused}` : s.close ? `closed ${s.close.code}` : s.error || 'no id' });
    }
    for (const a of actors) await a.stop();
    const sessions = actors.flatMap((a) => a.log);
    const result = check({ t0, sessions, nodes, faults, snapshot }, { ...CHECK_OPTIONS(), quietJoinMs });
    const ran = faults.filter((f) => f.started).length;
    report = [
      `seed ${seed}: ${result.violations.length} violation(s); ${ran} of ${faults.length} ${faults.density} faults ran over ${o.faultMs} ms; ${topology.describe()}, ${o.nodes} nodes, ${o.clients} clients`,
      `  ${JSON.stringify(result.stats)}; quiet after ${quietAt - t0} ms, snapshot at +${snapshot.t - t0} ms`,
    ].join('\n');
    const schedule = faults.map(describeFault).join('\n');
    let logDir = null;
    if (result.violations.length || o.keepLogs) logDir = saveLogs(seed, { sessions, nodes, schedule, result, t0, faults, snapshot }, o.logDir);
    return { seed, ok: result.violations.length === 0, violations: result.violations, stats: result.stats, schedule, report, logDir };
  } finally {
    for (const a of actors) { a.stopped = true; for (const s of a.log) s.ws?.terminate(); }
    for (const n of nodes) await n.stop();
    await topology.stop();
  }
}

// Every client's log (one JSON line per event) and every node's log, for a
// failure to be read at leisure.
function saveLogs(seed, { sessions, nodes, schedule, result, t0, faults, snapshot }, dir) {
  const root = dir || pathJoin(tmpdir(), 'sb-faults');
  const out = pathJoin(root, `seed-${seed}-${t0}`);
  mkdirSync(out, { recursive: true });
  writeFileSync(pathJoin(out, 'schedule.txt'), schedule + '\n');
  writeFileSync(pathJoin(out, 'snapshot.json'), JSON.stringify({ ...snapshot, t: snapshot.t - t0, clients: snapshot.clients.map((c) => ({ ...c, known: [...c.known] })) }));
  writeFileSync(pathJoin(out, 'faults.json'), JSON.stringify(faults.map((f) => ({ ...f, t0: undefined, started: f.started && f.started - t0, ended: f.ended && f.ended - t0 }))));
  writeFileSync(pathJoin(out, 'violations.txt'), result.violations.map((v) => `[${v.kind}] ${v.text}\n${v.excerpt}\n`).join('\n'));
  writeFileSync(pathJoin(out, 'clients.jsonl'), sessions.map((s) => JSON.stringify({
    key: s.key, room: s.room, node: s.node, secure: s.secure, connectAt: s.connectAt - t0, open: s.open ? s.open - t0 : null,
    jAt: s.jAt ? s.jAt - t0 : null, closeCall: s.closeCall ? s.closeCall - t0 : null, close: s.close ? { ...s.close, t: s.close.t - t0 } : null,
    ids: s.ids.map((i) => ({ ...i, t: i.t - t0 })), refused: s.refused, error: s.error, events: s.events.map((e) => ({ ...e, t: e.t - t0 })),
  })).join('\n') + '\n');
  nodes.forEach((n, i) => writeFileSync(pathJoin(out, `node${i}.log`), n.lines().map((l) => `+${l.t - t0} [${l.inc}] ${l.text}`).join('\n') + '\n'));
  return out;
}

// What a failure prints: the seed, the schedule and the violations.
export function failureText(r) {
  const shown = r.violations.slice(0, 8);
  return [
    r.report,
    `reproduce with: FAULTS_SEED=${r.seed} scripts/faults --seed ${r.seed}`,
    'schedule:', r.schedule,
    ...shown.map((v) => `[${v.kind}] ${v.text}\n${v.excerpt}`),
    r.violations.length > shown.length ? `... and ${r.violations.length - shown.length} more` : '',
    r.logDir ? `logs: ${r.logDir}` : '',
  ].join('\n');
}
