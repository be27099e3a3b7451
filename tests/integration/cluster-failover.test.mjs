// A node that loses its Redis while its lease holds keeps its sessions: back
// on Redis (the same server, a replica promoted by the sentinels, or a server
// restarted empty) it says what its connections hold, and once the other
// nodes are back it tells its clients only what really changed. A node cut
// off from Redis past its lease still ends its sessions.
import assert from 'node:assert/strict';
import { stest, startServer, connect, join, until, T } from './lib/server.mjs';
import { stoppedAfterEach } from './lib/stopped-after-each.mjs';
import { Redis, sentinelledMaster } from './lib/redis.mjs';
import { HoldingProxy } from './lib/holding-proxy.mjs';

const started = stoppedAfterEach();

const node = (url, limits) => started(startServer({ extraArgs: ['-redis', url], limits }));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ofType = (c, type) => c.json.filter((m) => m?.mtype === type);

async function member(n, room) {
  const c = await connect(n, { path: room ? `/play?room=${room}` : '/play' });
  await join(c);
  return c;
}

// Joins as soon as the node takes joins again (they wait, or fail, while it resumes).
async function memberWhenServing(n, room, timeout = T(15000)) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      const c = await connect(n, { path: room ? `/play?room=${room}` : '/play' });
      try {
        await join(c, T(3000));
        return c;
      } catch { c.close(); }
    } catch { /* 503 */ }
    if (Date.now() > deadline) throw new Error(`no join on ${n.url()} within ${timeout} ms`);
    await sleep(100);
  }
}

// What a client believes: its own id (its last "I") and its peers ("N" adds one, "D" takes it away).
function belief(c) {
  let own = null;
  const peers = new Set();
  for (const m of c.json) {
    if (m?.mtype === 'I') own = m.id;
    else if (m?.mtype === 'N') peers.add(Number(m.payload));
    else if (m?.mtype === 'D') peers.delete(m.id);
  }
  return { own, peers: [...peers].sort((x, y) => x - y) };
}

// No id held twice in the room, and each client's peers are exactly the ids the others hold.
function inStep(room) {
  const beliefs = room.map(belief);
  const owns = beliefs.map((b) => b.own);
  if (new Set(owns).size !== owns.length) return `an id held twice: ${owns}`;
  for (const [i, b] of beliefs.entries()) {
    const others = owns.filter((_, j) => j !== i).sort((x, y) => x - y);
    if (JSON.stringify(b.peers) !== JSON.stringify(others)) return `client ${b.own} knows ${b.peers}, the others hold ${others}`;
  }
  return '';
}

async function untilInStep(room, what) {
  let why = '';
  try {
    await until(() => !(why = inStep(room)), what, T(15000));
  } catch (e) { throw new Error(`${e.message}: ${why}`); }
}

// Each client sends one offer to the next one; each gets exactly one, from the one before, stamped with its id.
async function relaysGoRound(room, tag) {
  for (const [i, c] of room.entries()) c.send({ mtype: 'O', id: belief(room[(i + 1) % room.length]).own, payload: tag });
  await until(() => room.every((c) => ofType(c, 'O').some((m) => m.payload === tag)), `relays "${tag}"`);
  await sleep(100);
  for (const [i, c] of room.entries()) {
    const from = room[(i + room.length - 1) % room.length];
    assert.deepEqual(ofType(c, 'O').filter((m) => m.payload === tag).map((m) => m.id), [belief(from).own], tag);
  }
}

// Two nodes, each with two members of room "call" and one of the default room.
async function rooms(a, b) {
  const call = [await member(a, 'call'), await member(b, 'call'), await member(a, 'call'), await member(b, 'call')];
  const lobby = [await member(a), await member(b)];
  await untilInStep(call, 'room "call" in step');
  await untilInStep(lobby, 'the default room in step');
  return { call, lobby, all: [...call, ...lobby] };
}

// What must hold once a resume is over: nobody closed, nobody told of a departure, views and relays as before.
async function assertKept({ call, lobby, all }, tag) {
  await untilInStep(call, `room "call" in step ${tag}`);
  await untilInStep(lobby, `the default room in step ${tag}`);
  for (const c of all) {
    assert.equal(c.closeInfo, undefined, `a client closed ${tag}`);
    assert.deepEqual(ofType(c, 'D'), [], `a departure told ${tag}`);
  }
  await relaysGoRound(call, `in the room ${tag}`);
  await relaysGoRound(lobby, `in the default room ${tag}`);
}

const inStepAgain = 'the lobby is in step again after the resume';

// The master killed, or stopped (its connections stay open, nothing is
// answered): either way the sentinels promote the replica, and the nodes
// follow them there.
for (const [how, fail] of [['killed', (m) => m.stop()], ['stopped', (m) => m.pause()]]) {
  stest(`a master ${how} and failed over by its sentinels: no session ends, nobody is said to have left, relays go on`, { timeout: T(90000) }, async () => {
    const { master, replica, url } = await sentinelledMaster(started);
    // A lease longer than the sentinels take to promote the replica, a
    // second election included (after a split vote they wait failover-timeout).
    const longLease = () => started(startServer({ extraArgs: ['-redis', url, '-redis-heartbeat', '20s'] }));
    const [a, b] = [await longLease(), await longLease()];
    await a.waitLog(`master "main" at 127.0.0.1:${master.port}, as its sentinels say`);
    const members = await rooms(a, b);
    await relaysGoRound(members.call, 'before');
    await until(async () => (await replica.command('HLEN', 'sb:{call}:ids')) === 4, 'the replica has the room');

    const failed = Date.now();
    await fail(master);
    for (const n of [a, b]) await n.waitLog(`master "main" at 127.0.0.1:${replica.port}, as its sentinels say`, { timeout: T(30000) });
    const backMs = Date.now() - failed;
    for (const n of [a, b]) await n.waitLog(inStepAgain, { timeout: T(15000) });
    const inStepMs = Date.now() - failed;
    await assertKept(members, 'after the fail-over');
    // Joins again, with the ids the table still holds left alone.
    const newcomer = await memberWhenServing(b, 'call');
    const joinMs = Date.now() - failed;
    // Above the four kept (an earlier attempt given up by the client may have taken 5).
    assert.ok(belief(newcomer).own >= 5, `the newcomer took ${belief(newcomer).own}`);
    await untilInStep([...members.call, newcomer], 'the newcomer introduced');
    console.log(`# fail-over (${how}): back on the promoted master ${backMs} ms after the fault, in step ${inStepMs} ms, a join ${joinMs} ms`);
  });
}

stest('a Redis restarted empty on its port: no session ends, the ids are held again, nobody is said to have left', { timeout: T(60000) }, async () => {
  const r = await started(Redis.start());
  const [a, b] = [await node(r.url), await node(r.url)];
  const members = await rooms(a, b);
  const before = members.all.map((c) => belief(c).own);

  const stopped = Date.now();
  await r.stop();
  await sleep(300);
  await r.start();
  for (const n of [a, b]) await n.waitLog(inStepAgain, { timeout: T(10000) });
  // The first one back found the lobby's data gone and put the epoch back.
  assert.equal([a, b].filter((n) => n.log.count('redis had lost the lobby\'s data') === 1).length, 1);
  const inStepMs = Date.now() - stopped;
  await assertKept(members, 'after the restart');
  assert.deepEqual(members.all.map((c) => belief(c).own), before, 'every client keeps its id');
  assert.equal(await r.command('HLEN', 'sb:{call}:ids'), 4);
  // Joins wait while the lobby settles: a node not back yet might hold an id the table lost.
  const newcomer = await memberWhenServing(a, 'call');
  const joinMs = Date.now() - stopped;
  // Above the four kept (an attempt given up while joins waited may have taken 5).
  assert.ok(belief(newcomer).own >= 5, `the newcomer took ${belief(newcomer).own}`);
  await untilInStep([...members.call, newcomer], 'the newcomer introduced');
  console.log(`# empty restart: in step ${inStepMs} ms after the stop, a join ${joinMs} ms`);
});

stest('a node started on an emptied Redis gives away an id before the others are back: its old holder is told its new id, the others "D" and "N"', { timeout: T(60000) }, async () => {
  const r = await started(Redis.start());
  const [pa, pb] = [await started(HoldingProxy.start(r.port)), await started(HoldingProxy.start(r.port))];
  const [a, b] = [await node(pa.url), await node(pb.url)];
  const members = await rooms(a, b);
  const [x] = members.call;  // id 1 in the room
  assert.equal(belief(x).own, 1);
  await Promise.all([pa.cut(), pb.cut()]);
  assert.equal(await r.command('FLUSHALL'), 'OK');
  const c = await node(r.url);
  const z = await member(c, 'call');
  assert.equal(belief(z).own, 1);
  await Promise.all([pa.mend(), pb.mend()]);
  for (const n of [a, b]) await n.waitLog(inStepAgain, { timeout: T(10000) });
  await a.waitLog('was another connection\'s when this node came back; its holder here takes id 5');
  const call = [...members.call, z];
  await untilInStep(call, 'room "call" in step with the newcomer');
  await untilInStep(members.lobby, 'the default room in step');
  assert.deepEqual(ofType(x, 'I').map((m) => m.id), [1, 5]);
  for (const other of members.call.slice(1)) {
    const told = other.json.filter((m) => ['D', 'N'].includes(m?.mtype)).slice(-3).map((m) => `${m.mtype}${m.id ?? m.payload}`);
    assert.deepEqual(told, ['D1', 'N1', 'N5']);
  }
  for (const m of members.all) assert.equal(m.closeInfo, undefined);
  await relaysGoRound(call, 'after the clash');
});

stest('until a resumed node has told its clients their new ids, no relay reaches or leaves them under those ids', { timeout: T(60000) }, async () => {
  const r = await started(Redis.start());
  const [pa, pb] = [await started(HoldingProxy.start(r.port)), await started(HoldingProxy.start(r.port))];
  const [a, b] = [await node(pa.url), await node(pb.url)];
  const x = await member(a, 'call');
  const y = await member(b, 'call');
  await untilInStep([x, y], 'room "call" in step');
  await Promise.all([pa.cut(), pb.cut()]);
  assert.equal(await r.command('FLUSHALL'), 'OK');
  const c = await node(r.url);
  const z = await member(c, 'call');
  assert.equal(belief(z).own, 1);
  // a comes back and waits for b, which stays away: meanwhile x holds id 3 and has not been told.
  await pa.mend();
  await a.waitLog('its holder here takes id 3', { timeout: T(10000) });
  await until(() => belief(z).peers.includes(3), 'z told of x\'s new id');
  let from = a.log.mark();
  z.send({ mtype: 'O', id: 3, payload: 'to the new id' });
  await a.waitLog('relay for id 3 dropped: its holder here has not been told it holds it', { from });
  from = a.log.mark();
  x.send({ mtype: 'O', id: 1, payload: 'from the new id' });
  await a.waitLog('relay not delivered: the network id of', { from });
  await a.waitLog(inStepAgain, { timeout: T(10000) });
  await until(() => belief(x).own === 3, 'x told its new id');
  z.send({ mtype: 'O', id: 3, payload: 'once told' });
  await until(() => ofType(x, 'O').length === 1, 'the relay once x is told');
  assert.deepEqual(ofType(x, 'O').map((m) => [m.id, m.payload]), [[1, 'once told']]);
  assert.deepEqual(ofType(z, 'O'), []);
});

// One node's link to Redis: held (no byte passes, nothing is closed), or cut
// (connections dropped, new ones refused), shorter or longer than its lease.
const partitions = [
  { what: 'cut for 500 ms, within its lease', cut: true, ms: 500, ends: false },
  { what: 'held past its lease', cut: false, ms: 3000, ends: true },
  { what: 'cut past its lease', cut: true, ms: 3000, ends: true },
];

for (const p of partitions) {
  stest(`one node's link to Redis ${p.what}: ${p.ends ? 'that node ends its sessions, the others are told they left' : 'no session ends'}`, { timeout: T(40000) }, async () => {
    const r = await started(Redis.start());
    const proxy = await started(HoldingProxy.start(r.port));
    const limits = 'cluster_heartbeat_ttl=2000,cluster_heartbeat_interval=200,cluster_lease_margin=400';
    const a = await node(proxy.url, limits);
    const b = await node(r.url, limits);
    const members = await rooms(a, b);
    const fromA = members.all.filter((_, i) => [0, 2, 4].includes(i));
    const fromB = members.all.filter((_, i) => [1, 3, 5].includes(i));
    const idsOfA = fromA.map((c) => belief(c).own);

    if (p.cut) await proxy.cut(); else proxy.hold();
    await sleep(p.ms);
    if (p.cut) await proxy.mend(); else proxy.release();
    if (!p.ends) {
      await a.waitLog(inStepAgain, { timeout: T(10000) });
      await assertKept(members, 'after the cut');
      return;
    }
    for (const c of fromA) assert.equal((await c.waitClosed(T(5000))).code, 1011);
    for (const c of fromB) assert.equal(c.closeInfo, undefined);
    const [b1, b2, b3] = fromB;
    await until(() => [b1, b2].every((c) => idsOfA.slice(0, 2).every((id) => ofType(c, 'D').some((m) => m.id === id))) &&
      ofType(b3, 'D').some((m) => m.id === idsOfA[2]), 'the others told of a\'s clients\' departure', T(10000));
    // a is back as a new node: its room takes joins again, and the newcomer meets the ones left.
    const again = await memberWhenServing(a, 'call');
    const left = [b1, b2].map((c) => belief(c).own).sort((x, y) => x - y);
    await until(() => JSON.stringify(belief(again).peers) === JSON.stringify(left) &&
      [b1, b2].every((c) => belief(c).peers.includes(belief(again).own)), 'a\'s newcomer introduced');
  });
}
