// Rooms on one node: a session names its room in the query, and each room is
// a lobby of its own (ids from 1, "N" and "D" to its members only, the move
// onto id 1, relays inside it); bad names are refused before the upgrade;
// the limits on rooms and their members; rooms freed when they empty.
import assert from 'node:assert/strict';
import http from 'node:http';
import { afterEach } from 'node:test';
import { stest, startServer, connect, join, until, freePort, httpRaw, upgradeRequest, T } from './lib/server.mjs';

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });

async function server({ limits, metrics = false } = {}) {
  const extraArgs = [];
  if (metrics) {
    extraArgs.push('-metrics', `127.0.0.1:${await freePort()}`);
  }
  if (limits) process.env.SWITCHBOARD_TEST_LIMITS = limits;
  try {
    const s = await startServer({ extraArgs });
    if (metrics) s.metricsPort = Number(extraArgs[1].split(':')[1]);
    servers.push(s);
    return s;
  } finally { delete process.env.SWITCHBOARD_TEST_LIMITS; }
}

const inRoom = (room) => `/play?room=${room}`;
const ofType = (c, type) => c.json.filter((m) => m?.mtype === type);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Sends "echo" and waits for its reply: what was queued before it has arrived.
let echoes = 0;
async function roundTrip(c) {
  const t = `rt-${++echoes}`;
  c.send({ mtype: 'echo', payload: t });
  await until(() => c.json.some((m) => m?.payload === t), `echo ${t}`);
}

function metrics(srv) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: srv.metricsPort, path: '/metrics', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8').on('data', (d) => { body += d; }).on('end', () => resolve(body));
    }).on('error', reject);
  });
}
const sample = (page, name) => Number(page.match(new RegExp(`^${name} (\\S+)$`, 'm'))?.[1]);

stest('a bad room name is answered 400 with a one-line reason before the upgrade', async () => {
  const srv = await server();
  const names = ['', 'a%20b', 'a/b', '%C3%A9', 'x'.repeat(65), '%zz', 'a&room=b'];
  for (const name of names) {
    const res = await httpRaw(srv, upgradeRequest({ path: `/play?room=${name}` }));
    assert.equal(res.status, 400, name);
    assert.match(res.body, /^bad room: [^\n]+\n$/, name);
  }
  await srv.waitLog(/upgrade: refused with 400, bad room: /, { n: names.length });
  // The longest name, every allowed byte, and the default named outright.
  for (const name of ['x'.repeat(64), 'Az09._-', 'default', '%41b']) {
    const c = await connect(srv, { path: inRoom(name) });
    await join(c);
    assert.deepEqual(c.json[0], { mtype: 'J', payload: name === '%41b' ? 'Ab' : name });
    c.close();
  }
});

stest('two rooms side by side: ids, "N", relays, "D" and the move onto id 1 stay inside each', async () => {
  const srv = await server();
  const rooms = { red: [], blue: [] };
  // Interleaved joins: each room's ids still start at 1.
  for (let i = 0; i < 3; i++) {
    for (const room of Object.keys(rooms)) {
      const c = await connect(srv, { path: inRoom(room) });
      c.room = room;
      c.id = await join(c);
      rooms[room].push(c);
    }
  }
  const all = [...rooms.red, ...rooms.blue];
  for (const room of Object.keys(rooms)) {
    assert.deepEqual(rooms[room].map((c) => c.id), [1, 2, 3], room);
    for (const c of rooms[room]) {
      assert.deepEqual(c.json[0], { mtype: 'J', payload: room });
      await until(() => ofType(c, 'N').length === 2, `N messages in ${room}`);
    }
  }
  for (const c of all) await roundTrip(c);
  for (const c of all) {
    const others = rooms[c.room].filter((o) => o !== c).map((o) => String(o.id)).sort();
    assert.deepEqual(ofType(c, 'N').map((m) => m.payload).sort(), others, `${c.room} ${c.id} hears its room only`);
  }
  await srv.waitLog(/ room "red": registering peer 3$/);
  await srv.waitLog(/ room "blue": registering peer 3$/);
  assert.ok(srv.logTexts().some((l) => l === 'room "blue": id 1 exists, wspeers connected: 3, webrtcpeers: 2'));

  // Relays: to the same id in each room, each reaches its own room's holder.
  const [r1, r2, r3] = rooms.red; const [b1, b2, b3] = rooms.blue;
  r2.send({ mtype: 'O', id: 1, payload: 'red offer' });
  b3.send({ mtype: 'O', id: 1, payload: 'blue offer' });
  b1.send({ mtype: 'A', id: 3, payload: 'blue answer' });
  for (const c of all) await roundTrip(c);
  assert.deepEqual(ofType(r1, 'O'), [{ mtype: 'O', id: 2, payload: 'red offer' }]);
  assert.deepEqual(ofType(b1, 'O'), [{ mtype: 'O', id: 3, payload: 'blue offer' }]);
  assert.deepEqual(ofType(b3, 'A'), [{ mtype: 'A', id: 1, payload: 'blue answer' }]);
  assert.deepEqual(ofType(r3, 'A'), []);

  // A relay to an id held only in another room is "no such id".
  const lone = await connect(srv, { path: inRoom('green') });
  assert.equal(await join(lone), 1);
  const from = srv.log.mark();
  lone.send({ mtype: 'O', id: 2, payload: 'nobody here' });
  await srv.waitLog(/handler failed Peer with id "2" not found/, { from });
  await roundTrip(lone);

  // The holder of red's id 1 leaves: "D" in red only, and red's lowest open member moves onto 1.
  r1.close();
  await until(() => ofType(r2, 'I').some((m) => m.id === 1) || ofType(r3, 'I').some((m) => m.id === 1), 'the move onto id 1 in red');
  await srv.waitLog(/ room "red": removed peer: {2}1$/);
  for (const c of [r2, r3]) await until(() => ofType(c, 'D').some((m) => m.id === 1), 'D of red\'s id 1');
  for (const c of [...rooms.blue, lone]) await roundTrip(c);
  await pause(100);
  for (const c of [...rooms.blue, lone]) assert.deepEqual(ofType(c, 'D'), [], 'nothing of red reaches blue or green');
  for (const c of rooms.blue) assert.equal(ofType(c, 'I').length, 1);
  // The mover's relay carries its new id.
  const mover = ofType(r2, 'I').some((m) => m.id === 1) ? r2 : r3;
  const other = mover === r2 ? r3 : r2;
  mover.send({ mtype: 'C', id: other.id, payload: 'after the move' });
  await until(() => ofType(other, 'C').length === 1, 'the mover\'s relay');
  assert.deepEqual(ofType(other, 'C'), [{ mtype: 'C', id: 1, payload: 'after the move' }]);
});

stest('a client without a room is in the default room, apart from every named one', async () => {
  const srv = await server();
  const named = await connect(srv, { path: inRoom('named') });
  await join(named);
  const plain = await connect(srv);
  assert.equal(await join(plain), 1);
  assert.deepEqual(plain.json.slice(0, 2), [{ mtype: 'J', payload: 'default' }, { mtype: 'I', id: 1, payload: '1' }]);
  await roundTrip(plain); await roundTrip(named);
  assert.deepEqual(ofType(plain, 'N'), []);
  assert.deepEqual(ofType(named, 'N'), []);
  // The default room's lines are those of a server without rooms.
  assert.equal(srv.logTexts().filter((l) => l === 'registering peer 1').length, 1);
  assert.ok(srv.stdout.lines.includes('room "named": finding id'), JSON.stringify(srv.stdout.lines));
});

stest('a named room\'s sessions, plain and TLS, share one core; the default room\'s spread over the cores', async () => {
  const srv = await server({ metrics: true });
  const perCore = async () => [...(await metrics(srv)).matchAll(/^switchboard_core_sessions\{core="(\d+)"\} (\S+)$/gm)]
    .map((m) => Number(m[2]));
  const cores = (await perCore()).length;
  assert.ok(cores >= 1, 'a sample per core');
  // Handed out in turn, these would land on every core; their room keeps them on one.
  const members = [];
  for (let i = 0; i < 2 * cores + 1; i++) {
    const c = await connect(srv, { path: inRoom('table'), secure: i % 2 === 1 });
    c.id = await join(c);
    members.push(c);
  }
  const held = await perCore();
  assert.equal(held.filter((n) => n > 0).length, 1, JSON.stringify(held));
  assert.equal(Math.max(...held), members.length);
  // The moved connections still signal: a relay from TLS to plain and back.
  members[1].send({ mtype: 'O', id: members[0].id, payload: 'offer' });
  await until(() => ofType(members[0], 'O').length === 1, 'the offer');
  members[0].send({ mtype: 'A', id: members[1].id, payload: 'answer' });
  await until(() => ofType(members[1], 'A').length === 1, 'the answer');
  for (const c of members) c.close();
  await until(async () => (await perCore()).every((n) => n === 0), 'every session ended');

  const lobby = [];
  for (let i = 0; i < cores; i++) lobby.push(await connect(srv));
  for (const c of lobby) await roundTrip(c);
  assert.deepEqual(await perCore(), Array(cores).fill(1));
});

stest('limits: a join past max_room_members or max_rooms fails in the handler, the session goes on; an empty room is freed', async () => {
  const srv = await server({ limits: 'max_rooms=2,max_room_members=2', metrics: true });
  const a = []; for (let i = 0; i < 2; i++) { const c = await connect(srv, { path: inRoom('a') }); await join(c); a.push(c); }
  const b = await connect(srv, { path: inRoom('b') });
  await join(b);
  let page = await metrics(srv);
  assert.equal(sample(page, 'switchboard_rooms_open'), 2);
  assert.equal(sample(page, 'switchboard_largest_room_members'), 2);

  const from = srv.log.mark();
  const third = await connect(srv, { path: inRoom('a') });
  third.send({ mtype: 'J' });
  await srv.waitLog(/handler failed join refused: room "a" holds 2 network ids, as many as a room may/, { from });
  const c = await connect(srv, { path: inRoom('c') });
  c.send({ mtype: 'J' });
  await srv.waitLog(/handler failed join refused: 2 rooms are open, as many as may be; room "c" is not one of them/, { from });
  await roundTrip(third); await roundTrip(c);
  assert.deepEqual([third.json.length, c.json.length], [1, 1], 'a refused join sends nothing');

  // Room b empties: it is forgotten, and room c may open.
  b.close();
  await srv.waitLog(/ room "b": removed peer: {2}1$/, { from });
  await until(async () => sample(await metrics(srv), 'switchboard_rooms_open') === 1, 'room b closed');
  assert.equal(await join(c), 1);
  assert.deepEqual(c.json.filter((m) => m.mtype !== 'echo').slice(0, 1), [{ mtype: 'J', payload: 'c' }]);
  page = await metrics(srv);
  assert.equal(sample(page, 'switchboard_rooms_open'), 2);
  for (const x of [...a, third, c]) x.close();
  await until(async () => sample(await metrics(srv), 'switchboard_rooms_open') === 0, 'every room closed', T(5000));
  assert.equal(sample(await metrics(srv), 'switchboard_largest_room_members'), 0);
});
