// The id registry under churn and races: ids of closed connections are
// released promptly whatever the rate of closes, every client hears of the
// changes to an id in the order they happened, and one connection cannot
// make the server flood it by joining over and over.
//
// RELIABILITY_FULL=1 runs the long variants (tens of seconds each).
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { afterEach } from 'node:test';
import { stest, startServer, connect, join, until, settled, T, WebSocket } from '../integration/lib/server.mjs';

const FULL = process.env.RELIABILITY_FULL === '1';

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });
async function server(opts) { const s = await startServer(opts); servers.push(s); return s; }

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const bytesOf = (lines) => lines.lines.reduce((n, l) => n + Buffer.byteLength(l) + 1, 0);

// Follows one client's view of the lobby from the "I", "N" and "D" it
// receives, and notes every event that contradicts the view: an "N" for an
// id already in it (the "D" of the id's previous holder has not come yet),
// or a "D" for an id never announced. Id 1 is the exception for "D": a
// client moved onto id 1 is not announced.
function track(c) {
  c.view = new Set();
  c.ids = [];
  c.violations = [];
  c.ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(data.toString()); } catch { return; }
    if (m.mtype === 'I') c.ids.push(m.id);
    if (m.mtype === 'N') {
      const id = Number(m.payload);
      if (c.view.has(id)) c.violations.push(`"N" ${id} while ${id} is still in the view`);
      c.view.add(id);
    }
    if (m.mtype === 'D') {
      if (!c.view.delete(m.id) && m.id !== 1) c.violations.push(`"D" ${m.id} for an id never announced`);
    }
  });
  return c;
}
const idOf = (c) => c.ids.at(-1);
const sorted = (ids) => [...ids].sort((a, b) => a - b);

async function trackedJoin(srv) {
  const c = track(await connect(srv));
  await join(c);
  return c;
}

// One churn cycle on a bare socket: connect, "J", read one frame, close.
function cycle(srv) {
  return new Promise((resolve) => {
    const ws = new WebSocket(srv.url(), { perMessageDeflate: false });
    const timer = setTimeout(() => { ws.terminate(); resolve(false); }, T(10000));
    const done = (ok) => { clearTimeout(timer); resolve(ok); };
    ws.once('open', () => ws.send('{"mtype":"J"}'));
    ws.once('message', () => ws.close());
    ws.once('close', () => done(true));
    ws.once('error', () => { ws.terminate(); done(false); });
  });
}

function processStats(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return { fds: readdirSync(`/proc/${pid}/fd`).length, rssKb: Number(status.match(/VmRSS:\s+(\d+)/)[1]) };
}

const LOOPS = 50;
const CHURN_MS = FULL ? 20000 : 4000;

stest(`${LOOPS} parallel connect/join/close loops: ids stay low, the log stays small, and the table empties after`,
  { timeout: T(CHURN_MS + 60000) }, async () => {
    const srv = await server();
    const watcher = await trackedJoin(srv);
    await settled(srv, { keep: 1 });
    const before = processStats(srv.proc.pid);

    let stop = false;
    let cycles = 0;
    let failures = 0;
    const loops = Array.from({ length: LOOPS }, async () => {
      while (!stop) { if (await cycle(srv)) cycles++; else failures++; }
    });
    // Probe joins meanwhile: with about LOOPS + 2 connections open, the id a
    // join gets shows how many ids of closed connections are still held.
    const probes = [];
    const probing = (async () => {
      while (!stop) {
        await sleep(100);
        const p = await connect(srv);
        probes.push({ id: await join(p), at: Date.now() });
        p.close();
        await p.waitClosed(T(10000));
      }
    })();
    let warm;
    setTimeout(() => { try { warm = processStats(srv.proc.pid); } catch { /* gone: the checks below say so */ } }, CHURN_MS / 4);
    await sleep(CHURN_MS);
    stop = true;
    await Promise.all([...loops, probing]);
    const logBytes = bytesOf(srv.stderr);
    const outBytes = bytesOf(srv.stdout);
    console.log(`churn: ${cycles} cycles (${failures} failed), ${probes.length} probes, highest probe id ` +
      `${Math.max(...probes.map((p) => p.id))}, log ${(logBytes / cycles).toFixed(0)} B/cycle, ` +
      `stdout ${(outBytes / cycles).toFixed(0)} B/cycle`);

    assert.equal(failures, 0, 'every cycle completes');
    if (FULL) assert.ok(cycles >= 20000, `${cycles} cycles in ${CHURN_MS} ms`);
    const high = probes.filter((p) => p.id > 2 * (LOOPS + 2));
    assert.deepEqual(high, [], 'probe ids stay within twice the open connections');
    assert.ok(logBytes / cycles < 600, `${(logBytes / cycles).toFixed(0)} log bytes per cycle`);

    // Once the churn is over, every id of a closed connection is released:
    // the watcher ends up alone on id 1 and a newcomer gets id 2 and hears of id 1 only.
    await until(() => idOf(watcher) === 1 && watcher.view.size === 0,
      `watcher alone on id 1 (holds ${idOf(watcher)}, sees ${sorted(watcher.view)})`, T(10000));
    const last = track(await connect(srv));
    assert.equal(await join(last), 2);
    await until(() => watcher.view.has(2) && last.view.size === 1, 'the newcomer and the watcher learn of each other');
    assert.deepEqual(sorted(last.view), [1]);
    assert.deepEqual(sorted(watcher.view), [2]);
    assert.deepEqual(watcher.violations, [], 'the watcher saw every id change in order');

    if (FULL) {
      await settled(srv, { keep: 2, timeout: T(10000) });
      const after = processStats(srv.proc.pid);
      console.log(`churn: fds ${before.fds} -> ${after.fds}, VmRSS ${before.rssKb} -> ${warm.rssKb} -> ${after.rssKb} kB`);
      assert.ok(after.fds <= before.fds + 5, `descriptors: ${before.fds} before, ${after.fds} after`);
      assert.ok(after.rssKb - warm.rssKb < 16 << 10, `VmRSS grew from ${warm.rssKb} to ${after.rssKb} kB`);
    }
  });

// Holders leave while newcomers join at the same moment, in parallel pairs,
// so that released ids are handed out again at once. Every client checks
// its own view as it goes.
const PAIRS = 16;
const RACE_ROUNDS = FULL ? 400 : 60;

stest(`leave-and-join race, ${PAIRS} pairs x ${RACE_ROUNDS} rounds: no "N" of an id overtakes the "D" of its previous holder`,
  { timeout: T(FULL ? 240000 : 60000) }, async () => {
    const srv = await server();
    const everyone = [];
    const watchers = [await trackedJoin(srv), await trackedJoin(srv)];
    everyone.push(...watchers);
    const pair = async () => {
      let holder = await trackedJoin(srv);
      everyone.push(holder);
      for (let r = 0; r < RACE_ROUNDS; r++) {
        const next = track(await connect(srv));
        everyone.push(next);
        holder.close();
        await join(next);
        holder = next;
      }
    };
    await Promise.all(Array.from({ length: PAIRS }, pair));
    await settled(srv, { keep: PAIRS + 2, timeout: T(20000) });
    const bad = everyone.filter((c) => c.violations.length);
    assert.deepEqual(bad.map((c) => `${idOf(c)}: ${c.violations.join('; ')}`), [], 'events out of order');

    // The watchers' views end up naming exactly the holders still open.
    const open = everyone.filter((c) => !c.closeInfo && !watchers.includes(c));
    for (const w of watchers) {
      const want = sorted([...open, ...watchers].filter((c) => c !== w).map(idOf));
      await until(() => JSON.stringify(sorted(w.view)) === JSON.stringify(want),
        `watcher ${idOf(w)} sees ${JSON.stringify(want)} (sees ${JSON.stringify(sorted(w.view))})`, T(10000));
    }
  });

// Random joins, leaves and relays among many clients; the holder of id 1
// stays, so nobody is moved and every view can be compared with the table.
const CLIENTS = FULL ? 200 : 60;
const RANDOM_MS = FULL ? 20000 : 4000;

stest(`random joins, leaves and relays among ${CLIENTS} clients: every final view matches the lobby`,
  { timeout: T(RANDOM_MS + 60000) }, async () => {
    const srv = await server();
    const host = await trackedJoin(srv);
    host.serial = 0;
    host.joinedAt = Date.now();
    assert.equal(idOf(host), 1);
    const slots = new Array(CLIENTS).fill(null);
    const everyone = [host];
    const relays = [];
    let serial = 0;
    let stop = false;
    const bySerial = new Map([[0, host]]);

    const onRelay = (c) => c.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (!'OAC'.includes(m.mtype) || m.payload?.seq === undefined) return;
      const sender = bySerial.get(m.payload.from);
      (c.relaysIn ??= []).push({ ...m.payload, stamp: m.id, senderId: idOf(sender) });
    });
    onRelay(host);
    const pickTarget = (c) => { const v = [...c.view]; return v[Math.floor(Math.random() * v.length)]; };

    const actor = async () => {
      while (!stop) {
        const i = Math.floor(Math.random() * CLIENTS);
        const c = slots[i];
        if (c === 'busy') { await sleep(1); continue; }
        if (c === null) {
          slots[i] = 'busy';
          const n = track(await connect(srv));
          n.serial = ++serial;
          bySerial.set(n.serial, n);
          onRelay(n);
          everyone.push(n);
          await join(n);
          n.joinedAt = Date.now();
          slots[i] = n;
        } else if (Math.random() < 0.3) {
          slots[i] = 'busy';
          if (Math.random() < 0.5) c.close(); else c.terminate();
          await c.waitClosed(T(10000)).catch(() => {});
          slots[i] = null;
        } else {
          const to = pickTarget(c);
          if (to === undefined) { await sleep(1); continue; }
          const seq = relays.length;
          const mtype = 'OAC'[seq % 3];
          c.send({ mtype, id: to, payload: { from: c.serial, seq } });
          relays.push({ from: c, to, seq, sentAt: Date.now() });
          await sleep(1);
        }
        await sleep(Math.random() * 5);
      }
    };
    const actors = Array.from({ length: 20 }, actor);
    await sleep(RANDOM_MS);
    stop = true;
    await Promise.all(actors);

    const live = everyone.filter((c) => !c.closeInfo);
    await settled(srv, { keep: live.length, timeout: T(20000) });
    const truth = new Set(live.map(idOf));
    assert.equal(truth.size, live.length, 'distinct ids');
    for (const c of live) {
      const want = JSON.stringify(sorted([...truth].filter((id) => id !== idOf(c))));
      await until(() => JSON.stringify(sorted(c.view)) === want,
        `view of ${idOf(c)}: want ${want}, has ${JSON.stringify(sorted(c.view))}`, T(10000));
    }
    const bad = everyone.filter((c) => c.violations.length);
    assert.deepEqual(bad.map((c) => `${idOf(c)}: ${c.violations.join('; ')}`), [], 'events out of order');

    // Every relay carries its sender's id; a relay between two clients that
    // stayed, to the id the target held, arrived.
    for (const c of everyone) for (const r of c.relaysIn ?? []) assert.equal(r.stamp, r.senderId, `relay ${r.seq}`);
    const lasting = relays.filter((r) => live.includes(r.from) &&
      live.some((c) => idOf(c) === r.to && c.joinedAt < r.sentAt));
    const arrived = (r) => live.find((c) => idOf(c) === r.to).relaysIn?.some((m) => m.seq === r.seq);
    await until(() => lasting.every(arrived), `${lasting.filter((r) => !arrived(r)).length} relays to arrive`, T(10000));
    console.log(`random run: ${serial} clients joined, ${relays.length} relays, ${live.length} open at the end`);
  });

stest('3,000 joins from one connection: 16 ids, bounded output, and the session goes on', { timeout: T(60000) }, async () => {
  const srv = await server();
  const host = track(await connect(srv));
  await join(host);
  const spammer = track(await connect(srv));
  const logFrom = srv.log.mark();
  for (let i = 0; i < 3000; i++) spammer.send({ mtype: 'J' });
  spammer.send({ mtype: 'echo', payload: 'after' });
  await until(() => spammer.json.some((m) => m?.mtype === 'echo'), 'echo after the joins', T(30000));
  await srv.waitLog('message handled', { from: logFrom, n: 3001, timeout: T(20000) });

  const count = (c, mtype) => c.json.filter((m) => m?.mtype === mtype).length;
  assert.equal(count(spammer, 'J'), 16);
  assert.deepEqual(spammer.ids, Array.from({ length: 16 }, (_, i) => i + 2));
  // Join k tells the spammer of the k ids before it, and its k - 1 earlier entries of the newcomer.
  assert.equal(count(spammer, 'N'), 136 + 120);
  await until(() => host.view.size === 16, 'host hears of all 16 ids');
  const refused = srv.logTexts(logFrom).filter((l) => l.startsWith('handler failed join refused: "'));
  assert.equal(refused.length, 3000 - 16);
  assert.ok(bytesOf(srv.stdout) < 256 << 10, `${bytesOf(srv.stdout)} bytes on stdout`);
  assert.ok(bytesOf(srv.stderr) < 1 << 20, `${bytesOf(srv.stderr)} bytes of log`);

  host.send({ mtype: 'O', id: 9, payload: 'still there' });
  await until(() => spammer.json.some((m) => m?.mtype === 'O' && m.payload === 'still there'), 'relay to the spammer');
});
