// Rooms across nodes sharing a real redis-server: each room its own lobby
// (ids from 1, introductions, relays and the move onto id 1 inside it,
// wherever its members are), a node hearing only the rooms it has members
// in, a dead node's ids released in each of its rooms, and no key left in
// Redis for a room once it is empty.
import assert from 'node:assert/strict';
import { stest, startServer, connect, join, until, T } from './lib/server.mjs';
import { Redis, nodesOnRedis } from './lib/redis.mjs';

const { nodes, redis, lobby } = nodesOnRedis();

const ofType = (c, type) => c.json.filter((m) => m?.mtype === type);

async function member(node, room) {
  const c = await connect(node, { path: `/play?room=${room}` });
  c.room = room;
  c.id = await join(c);
  return c;
}

// Sends "echo" and waits for its reply: what was queued before it has arrived.
let echoes = 0;
async function roundTrip(c) {
  const t = `rt-${++echoes}`;
  c.send({ mtype: 'echo', payload: t });
  await until(() => c.json.some((m) => m?.payload === t), `echo ${t}`);
}

// The nodes subscribed to a room's events.
async function listeners(r, room) {
  const [, count] = await r.command('PUBSUB', 'NUMSUB', `sb:{${room}}:lobby`);
  return Number(count);
}
const roomKeys = (r, room) => r.command('KEYS', `sb:{${room}}:*`);

stest('rooms spread over three nodes: ids, "N", relays and the move onto id 1 stay in each; a node hears only its rooms', { timeout: T(40000) }, async () => {
  const { redis: r, nodes: [a, b, c] } = await lobby();
  // red on a and b, blue on b and c, green on a alone.
  const red = [await member(a, 'red'), await member(b, 'red'), await member(a, 'red')];
  const blue = [await member(b, 'blue'), await member(c, 'blue')];
  const green = [await member(a, 'green')];
  assert.deepEqual(red.map((m) => m.id), [1, 2, 3]);
  assert.deepEqual(blue.map((m) => m.id), [1, 2]);
  assert.deepEqual(green.map((m) => m.id), [1]);
  for (const m of [...red, ...blue, ...green]) {
    assert.deepEqual(m.json[0], { mtype: 'J', payload: m.room });
    const others = [...red, ...blue, ...green].filter((o) => o.room === m.room && o !== m).map((o) => String(o.id)).sort();
    await until(() => ofType(m, 'N').length >= others.length, `N for ${m.room} ${m.id}`);
    await roundTrip(m);
    assert.deepEqual(ofType(m, 'N').map((n) => n.payload).sort(), others, `${m.room} ${m.id} hears its room only`);
  }
  assert.deepEqual([await listeners(r, 'red'), await listeners(r, 'blue'), await listeners(r, 'green')], [2, 2, 1]);
  await a.waitLog(/ room "red": registering peer 3$/);

  // Relays across nodes inside a room, in order; an id of another room only is no target.
  for (let i = 0; i < 20; i++) red[1].send({ mtype: 'C', id: 1, payload: { n: i } });
  blue[1].send({ mtype: 'O', id: 1, payload: 'blue offer' });
  await until(() => ofType(red[0], 'C').length === 20 && ofType(blue[0], 'O').length === 1, 'relays');
  assert.deepEqual(ofType(red[0], 'C').map((m) => [m.id, m.payload.n]), Array.from({ length: 20 }, (_, i) => [2, i]));
  assert.deepEqual(ofType(blue[0], 'O'), [{ mtype: 'O', id: 2, payload: 'blue offer' }]);
  const from = c.log.mark();
  blue[1].send({ mtype: 'A', id: 3, payload: 'to red\'s 3' });
  await c.waitLog(/handler failed Peer with id "3" not found/, { from });
  await roundTrip(red[2]);
  assert.deepEqual(ofType(red[2], 'A'), []);

  // Red's id 1 leaves: "D" in red only, and red's lowest other holder moves onto 1.
  red[0].close();
  await until(() => ofType(red[1], 'I').some((m) => m.id === 1), 'the move onto id 1 in red');
  for (const m of red.slice(1)) await until(() => ofType(m, 'D').some((d) => d.id === 1), 'D of red\'s 1');
  for (const m of [...blue, ...green]) await roundTrip(m);
  for (const m of [...blue, ...green]) assert.deepEqual(ofType(m, 'D'), [], `${m.room} hears nothing of red`);
  await a.waitLog(/ room "red": removed peer: {2}1$/);

  // Green's only member leaves: node a gives up green's channels, and Redis keeps no key of it.
  green[0].close();
  await until(async () => (await listeners(r, 'green')) === 0, 'green unsubscribed', T(5000));
  assert.deepEqual(await roomKeys(r, 'green'), []);
  // Node a still has red[2]: it stays subscribed to red; c never heard red.
  assert.equal(await listeners(r, 'red'), 2);

  for (const m of [...red.slice(1), ...blue]) m.close();
  await until(async () => (await r.command('KEYS', 'sb:{*')).length === 0, 'no key left for any room', T(5000));
  assert.deepEqual(await r.command('KEYS', 'sb:node:*:rooms'), []);
  await until(async () => (await listeners(r, 'red')) + (await listeners(r, 'blue')) === 0, 'every room unsubscribed', T(5000));
});

stest('a node killed without a word has its ids released in each of its rooms', { timeout: T(40000) }, async () => {
  const { redis: r, nodes: [a, b] } = await lobby(2);
  const red = [await member(a, 'red'), await member(b, 'red')];
  const blue = [await member(b, 'blue'), await member(a, 'blue'), await member(b, 'blue')];
  await member(a, 'lone');
  const plain = [await connect(a), await connect(b)];
  for (const p of plain) await join(p);
  a.proc.kill('SIGKILL');
  // Red's id 1 and blue's id 2 were a's: released, and red's other member moves onto 1.
  await until(() => ofType(red[1], 'D').some((m) => m.id === 1), 'D of red\'s 1', T(10000));
  await until(() => ofType(red[1], 'I').some((m) => m.id === 1), 'the move onto 1 in red', T(2000));
  await until(() => blue.slice(0, 1).concat(blue[2]).every((m) => ofType(m, 'D').some((d) => d.id === 2)), 'D of blue\'s 2', T(2000));
  await until(() => ofType(plain[1], 'D').some((m) => m.id === 1), 'D in the default room', T(2000));
  for (const m of [blue[0], blue[2]]) assert.deepEqual(ofType(m, 'I').map((i) => i.id), [m.id], 'blue\'s id 1 stayed');
  // The room only a held is gone from Redis, and so is a's list of rooms.
  await until(async () => (await roomKeys(r, 'lone')).length === 0, 'no key of the lone room', T(2000));
  const [, nameA] = (await a.waitLog(/ as node (\w+)$/)).match(/ as node (\w+)$/);
  assert.equal(await r.command('EXISTS', `sb:node:${nameA}:rooms`), 0);
  const ids = await r.command('HGETALL', 'sb:{blue}:ids');
  assert.deepEqual(ids.filter((_, i) => i % 2 === 0).sort(), ['1', '3']);
});

stest('the room limits hold against joins that arrive together on a node with -redis', { timeout: T(30000) }, async () => {
  const r = await Redis.start();
  redis.push(r);
  process.env.SWITCHBOARD_TEST_LIMITS = 'max_rooms=3,max_room_members=3';
  let n;
  try { n = await startServer({ extraArgs: ['-redis', r.url] }); } finally { delete process.env.SWITCHBOARD_TEST_LIMITS; }
  nodes.push(n);
  // Every client sends "J" at once and then "echo": the echo's answer means its join is done.
  const flood = async (paths) => {
    const clients = await Promise.all(paths.map((path) => connect(n, { path })));
    for (const c of clients) c.send({ mtype: 'J' });
    await Promise.all(clients.map((c) => roundTrip(c)));
    await until(() => n.log.count('join refused') >= clients.length - clients.filter((c) => ofType(c, 'I').length).length);
    return clients.filter((c) => ofType(c, 'I').length === 1).length;
  };
  assert.equal(await flood(Array.from({ length: 12 }, () => '/play?room=crowd')), 3, 'members of one room');
  // "crowd" is open: two more rooms may open, whichever joins come first.
  assert.equal(await flood(Array.from({ length: 6 }, (_, i) => `/play?room=r${i}`)), 2, 'rooms opened');
});
