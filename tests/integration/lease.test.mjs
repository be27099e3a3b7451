// A node's lease in a lobby shared through a real redis-server: a node serves
// only while its heartbeat holds, so that no two connected clients ever hold
// one id, whether Redis freezes, the node freezes, Redis is emptied or its
// event numbers go back.
import assert from 'node:assert/strict';
import { afterEach } from 'node:test';
import { stest, startServer, connect, join, until, Client, T } from './lib/server.mjs';
import { Redis } from './lib/redis.mjs';

let redis = [];
let nodes = [];
afterEach(async () => {
  for (const n of nodes) await n.stop();
  for (const r of redis) await r.stop();
  nodes = []; redis = [];
});

async function freshRedis() {
  const r = await Redis.start();
  redis.push(r);
  return r;
}

// A node of the lobby at `r` with limits of its own ("name=value,...").
async function node(r, limits) {
  const saved = process.env.SWITCHBOARD_TEST_LIMITS;
  process.env.SWITCHBOARD_TEST_LIMITS = limits;
  try {
    const before = await r.command('SMEMBERS', 'sb:nodes');
    const n = await startServer({ extraArgs: ['-redis', r.url] });
    nodes.push(n);
    // Its listeners open once it has joined: it is the one new name.
    [n.name] = (await r.command('SMEMBERS', 'sb:nodes')).filter((name) => !before.includes(name));
    return n;
  } finally {
    if (saved === undefined) delete process.env.SWITCHBOARD_TEST_LIMITS; else process.env.SWITCHBOARD_TEST_LIMITS = saved;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ofType = (c, type) => c.json.filter((m) => m?.mtype === type);

// Every client of a test, with the time each message and the close arrived.
const seen = [];
function watched(c) {
  c.times = [];
  c.ws.on('message', () => c.times.push(Date.now()));
  c.ws.once('close', () => { c.closedAt = Date.now(); });
  seen.push(c);
  return c;
}
afterEach(() => { seen.length = 0; });

async function member(n) {
  const c = watched(await connect(n));
  await join(c);
  return c;
}

// A connected client holds an id from the "I" that gave it until its next
// "I" (a move onto id 1) or its close. No two such spans of one id may overlap.
function assertNoIdHeldTwice(clients = seen) {
  const spans = new Map();
  for (const [k, c] of clients.entries()) {
    let held = null;
    const end = (at) => { if (held) spans.get(held.id)?.push({ ...held, to: at }) ?? spans.set(held.id, [{ ...held, to: at }]); };
    c.json.forEach((m, i) => {
      if (m?.mtype !== 'I') return;
      end(c.times[i]);
      held = { id: m.id, from: c.times[i], who: k };
    });
    end(c.closedAt ?? Infinity);
  }
  for (const [id, list] of spans) {
    list.sort((a, b) => a.from - b.from);
    for (let i = 1; i < list.length; i++) {
      assert.ok(list[i].from >= list[i - 1].to,
        `id ${id} held by client ${list[i - 1].who} until ${list[i - 1].to} and by client ${list[i].who} from ${list[i].from}`);
    }
  }
}

// Keeps trying to connect a client to `n` and join it until one gets an id.
async function joinWhenServing(n, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const c = new Client(n.url());
    try {
      await c.opened;
      watched(c);
      c.send({ mtype: 'J' });
      await until(() => ofType(c, 'I').length || c.closeInfo, 'an id or a close', T(3000));
      if (ofType(c, 'I').length && !c.closeInfo) return c;
    } catch { /* refused with 503, or no answer: not serving yet */ }
    c.terminate();
    if (Date.now() > deadline) throw new Error(`no client could join ${n.url()} within ${timeout} ms`);
    await sleep(50);
  }
}

stest('Redis frozen past one node\'s key: that node has ended its sessions before the others hand out its ids', { timeout: T(30000) }, async () => {
  const r = await freshRedis();
  // x beats seldom, so its key can run out while y's, renewed every 20 ms, survives the freeze.
  const x = await node(r, 'cluster_heartbeat_ttl=1000,cluster_heartbeat_interval=600,cluster_lease_margin=100');
  const y = await node(r, 'cluster_heartbeat_ttl=1000,cluster_heartbeat_interval=20,cluster_lease_margin=100');
  const x1 = await member(x);
  const y2 = await member(y);
  assert.deepEqual([ofType(x1, 'I')[0].id, ofType(y2, 'I')[0].id], [1, 2]);
  // Freeze Redis 300-400 ms after x's last renewal, for 750 ms: x's key runs
  // out during the freeze, y's does not, and y's first beat after it reaps x.
  await until(async () => {
    const left = await r.command('PTTL', `sb:alive:${x.name}`);
    return left >= 600 && left <= 700;
  }, 'x\'s key at 600-700 ms of life', T(5000));
  r.pause();
  await sleep(750);
  r.resume();
  await until(() => ofType(y2, 'I').some((m) => m.id === 1), 'y2 moved onto id 1', T(5000));
  assert.equal((await x1.waitClosed(T(3000))).code, 1011);
  assert.ok(x1.closedAt <= y2.times[y2.json.findIndex((m) => m?.mtype === 'I' && m.id === 1)],
    'x1 was still connected when y2 was given its id');
  assert.equal(y2.closeInfo, undefined);
  assertNoIdHeldTwice();
});

stest('a node frozen past its lease relays none of the frames that waited in its sockets', { timeout: T(30000) }, async () => {
  const r = await freshRedis();
  const limits = 'cluster_heartbeat_ttl=1000,cluster_heartbeat_interval=200,cluster_lease_margin=250';
  const a = await node(r, limits);
  const b = await node(r, limits);
  const a1 = await member(a);
  const b2 = await member(b);
  const b3 = await member(b);
  a.proc.kill('SIGSTOP');
  try {
    // b reaps a: b2 moves onto id 1 and a newcomer takes id 2.
    await until(() => ofType(b2, 'I').some((m) => m.id === 1), 'b2 moved onto id 1', T(5000));
    const b4 = await member(b);
    assert.equal(ofType(b4, 'I')[0].id, 2);
    // Sent to the frozen node, which still believes a1 holds id 1.
    for (let i = 0; i < 5; i++) {
      a1.send({ mtype: 'O', id: 3, payload: `offer ${i}` });
      a1.send({ mtype: 'C', id: 2, payload: `candidate ${i}` });
    }
    a1.send({ mtype: 'J' });
    await sleep(200);
  } finally {
    a.proc.kill('SIGCONT');
  }
  assert.equal((await a1.waitClosed(T(3000))).code, 1011);
  await sleep(300);
  for (const c of seen.slice(1)) {
    assert.deepEqual([...ofType(c, 'O'), ...ofType(c, 'C')], [], 'a relay from the frozen node');
  }
  // a1's connection stayed open while its node was frozen: nothing could close
  // it, but nothing it sent then was acted on.
  assert.equal(ofType(a1, 'I').length, 1);
  assertNoIdHeldTwice(seen.slice(1));
});

stest('Redis emptied with the nodes\' heartbeats out of phase: every session kept, no id handed out twice, then joins work', { timeout: T(30000) }, async () => {
  const r = await freshRedis();
  // a finds Redis emptied within 100 ms and puts its ids back; b only at its next beat, up to 800 ms later.
  const a = await node(r, 'cluster_heartbeat_ttl=2000,cluster_heartbeat_interval=100,cluster_lease_margin=400');
  const b = await node(r, 'cluster_heartbeat_ttl=2000,cluster_heartbeat_interval=800,cluster_lease_margin=400');
  const b1 = await member(b);
  const a2 = await member(a);
  assert.equal(await r.command('FLUSHALL'), 'OK');
  const [p, q] = await Promise.all([joinWhenServing(a, T(10000)), joinWhenServing(b, T(10000))]);
  for (const c of [b1, a2]) assert.equal(c.closeInfo, undefined);
  assert.deepEqual([ofType(p, 'I')[0].id, ofType(q, 'I')[0].id].sort(), [3, 4]);
  assertNoIdHeldTwice();
});

stest('event numbers that go back while the connections stay: the nodes take the table again, every session kept, and joins work', { timeout: T(30000) }, async () => {
  const r = await freshRedis();
  const a = await node(r, 'cluster_heartbeat_interval=1000');
  const b = await node(r, 'cluster_heartbeat_interval=1000');
  const a1 = await member(a);
  const b2 = await member(b);
  assert.equal(await r.command('SET', 'sb:seq', '0'), 'OK');
  const p = await joinWhenServing(a, T(10000));
  const q = await joinWhenServing(b, T(10000));
  for (const c of [a1, b2]) assert.equal(c.closeInfo, undefined);
  await until(() => ofType(p, 'N').some((m) => Number(m.payload) === ofType(q, 'I')[0].id), 'p told of q');
  assertNoIdHeldTwice();
});
