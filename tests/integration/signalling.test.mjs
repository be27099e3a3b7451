// Joining, id hand-out and release, relaying of offers, answers and
// candidates, and the move of a client onto id 1. Every test runs its own
// server, so the id table starts empty.
import assert from 'node:assert/strict';
import { afterEach } from 'node:test';
import { stest, startServer, connect, join, until, settled, LOG_PREFIX } from './lib/server.mjs';

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });
async function server() { const s = await startServer(); servers.push(s); return s; }

const key = (m) => JSON.stringify(m);
const asSet = (list) => list.map(key).sort();

// Sends "echo" and waits for its reply: once it is back, everything the server
// queued for this client before handling the echo has normally arrived too.
let token = 0;
async function roundTrip(c) {
  const t = `rt-${++token}`;
  const before = c.messages.length;
  c.send({ mtype: 'echo', payload: t });
  await until(() => c.json.slice(before).some((m) => m?.payload === t), `echo ${t}`);
  const all = c.json.slice();
  const at = all.findIndex((m, i) => i >= before && m?.payload === t);
  c.messages.splice(at, 1);
}

// Joins and gives the id and the UUID of the connection (from the "join from" line).
async function joinAs(srv, c) {
  const from = srv.log.mark();
  const id = await join(c);
  const line = await srv.waitLog(/ join from "/, { from });
  return { id, uuid: line.match(/join from "([^"]+)"/)[1] };
}

// Progress lines on stdout since `from`, once `last` has arrived (stdout is a
// pipe of its own, so it may lag behind the log and the clients).
async function progress(srv, from, last) {
  await srv.waitStdout(last, { from });
  return srv.stdout.lines.slice(from).filter((l) => l && !l.startsWith('sending on:'));
}

// Waits until the client has received every message of `want` (a multiset).
async function receives(c, want, what) {
  await until(() => {
    const got = c.json.map(key);
    return want.every((w) => { const i = got.indexOf(key(w)); if (i < 0) return false; got.splice(i, 1); return true; });
  }, `${what}: ${JSON.stringify(want)} (got ${JSON.stringify(c.json)})`);
}

// Connects `n` clients to a fresh server one after the other and joins each;
// gives them with their messages cleared once every "N" has arrived. The
// marks `logFrom` and `outFrom` of the result stand just past the last line
// the joins write (the n-th "message handled"; the last join's last
// registry line), so that later lines are those of later steps.
async function joined(srv, n) {
  const cs = [];
  for (let i = 0; i < n; i++) {
    const c = await connect(srv);
    c.info = await joinAs(srv, c);
    cs.push(c);
  }
  for (const c of cs) {
    await until(() => c.json.filter((m) => m.mtype === 'N').length === n - 1, `N messages for ${c.info.id}`);
    c.messages.length = 0;
  }
  cs.logFrom = await srv.log.markAfter('message handled', { n });
  const lastJoin = await srv.stdout.markAfter('finding id', { n });
  const lastId = cs.at(-1).info.id;
  cs.outFrom = lastId === 1 ? lastJoin : await srv.stdout.markAfter(`free id ${lastId}`, { from: lastJoin });
  return cs;
}

stest('first join: "J" with "default", then "I" with id 1, and no "N"', async () => {
  const srv = await server();
  const from = srv.log.mark();
  const c = await connect(srv);
  c.send({ mtype: 'J', id: 42, payload: { ignored: true } });
  await c.waitMessages(2);
  await roundTrip(c);
  assert.deepEqual(c.messages.map((m) => m.data.toString()), ['{"mtype":"J","payload":"default"}', '{"mtype":"I","id":1,"payload":"1"}']);
  assert.ok(c.messages.every((m) => m.binary));
  await srv.waitLog('message handled', { from, n: 2 });
  const log = srv.logTexts(from);
  assert.ok(log.some((l) => /^join from "[0-9a-f-]{36}"$/.test(l)), JSON.stringify(log));
  assert.ok(log.includes('registering peer 1'));
  assert.ok(!log.some((l) => l.startsWith('id 1 exists')));
  assert.deepEqual(await progress(srv, 0, 'finding id'), ['finding id']);
});

stest('second join: both sides learn of each other through "N" without "id"', async () => {
  const srv = await server();
  const first = await joined(srv, 1);
  const [a] = first;
  const { outFrom, logFrom: from } = first;
  const b = await connect(srv);
  b.send({ mtype: 'J' });
  await b.waitMessages(3);
  await a.waitMessages(1);
  await roundTrip(a); await roundTrip(b);
  const raw = (c) => c.messages.map((m) => m.data.toString());
  assert.deepEqual(raw(b).slice(0, 2), ['{"mtype":"J","payload":"default"}', '{"mtype":"I","id":2,"payload":"2"}']);
  assert.deepEqual(raw(b).slice(2), ['{"mtype":"N","payload":"1"}']);
  assert.deepEqual(raw(a), ['{"mtype":"N","payload":"2"}']);
  await srv.waitLog(/ registering peer 2$/, { from });
  assert.ok(srv.logTexts(from).includes('id 1 exists, wspeers connected: 2, webrtcpeers: 1'), JSON.stringify(srv.logTexts(from)));
  assert.deepEqual(await progress(srv, outFrom, 'free id 2'), ['finding id', 'free id 2']);
});

stest('"O", "A" and "C" reach the addressed holder only, stamped with the sender\'s id', async () => {
  const srv = await server();
  const cs = await joined(srv, 3);
  const [c1, c2, c3] = cs;
  const from = cs.logFrom;
  c2.send('{"mtype":"O","id":1,"payload":{"sdp":"v=0\\r\\n<x>","type":"offer","a":[1.0,2.50]}}');
  c1.send({ mtype: 'A', id: 2, payload: { type: 'answer' } });
  c2.send({ mtype: 'C', id: 1.9, payload: { candidate: 'c1' } });
  c3.send({ mtype: 'C', id: 2, payload: null });
  c1.send({ mtype: 'O', id: 3, payload: 'text offer', extra: 1 });
  await c1.waitMessages(2); await c2.waitMessages(2); await c3.waitMessages(1);
  for (const c of [c1, c2, c3]) await roundTrip(c);
  const raw = (c) => c.messages.map((m) => m.data.toString());
  assert.deepEqual(raw(c1), [
    '{"mtype":"O","id":2,"payload":{"a":[1,2.5],"sdp":"v=0\\r\\n\\u003cx\\u003e","type":"offer"}}',
    '{"mtype":"C","id":2,"payload":{"candidate":"c1"}}',
  ]);
  assert.deepEqual(asSet(c2.json), asSet([{ mtype: 'A', id: 1, payload: { type: 'answer' } }, { mtype: 'C', id: 3, payload: null }]));
  assert.deepEqual(raw(c3), ['{"mtype":"O","id":1,"payload":"text offer"}']);
  await srv.waitLog('message handled', { from, n: 5 + 3 });
  const log = srv.logTexts(from);
  const u = (c) => c.info.uuid;
  for (const line of [`offer from "${u(c2)}" for "1"`, `answer from "${u(c1)}"`, `candidate from "${u(c2)}"`,
    `candidate from "${u(c3)}"`, `offer from "${u(c1)}" for "3"`]) {
    assert.ok(log.includes(line), `${line} in ${JSON.stringify(log)}`);
  }
  assert.equal(log.filter((l) => l.startsWith('handler failed')).length, 0);
});

stest('a relay to an id nobody holds fails in the handler; nothing is sent and the session goes on', async () => {
  const srv = await server();
  const [c1, c2] = await joined(srv, 2);
  const cases = [
    [{ mtype: 'O', id: 7, payload: 'x' }, '7', 'offer from "U" for "7"'],
    [{ mtype: 'A', id: 7 }, '7', 'answer from "U"'],
    [{ mtype: 'C', id: 3 }, '3', 'candidate from "U"'],
    [{ mtype: 'O', payload: 'no id' }, '0', 'offer from "U" for "0"'],
    [{ mtype: 'O', id: -0.5 }, '0', 'offer from "U" for "0"'],
    [{ mtype: 'O', id: -1 }, '-1', 'offer from "U" for "-1"'],
    [{ mtype: 'O', id: 1e19 }, '-9223372036854775808', 'offer from "U" for "-9223372036854775808"'],
    [{ mtype: 'C', id: -1e19 }, '-9223372036854775808', 'candidate from "U"'],
  ];
  for (const [msg, shown, first] of cases) {
    const from = srv.log.mark();
    c2.send(msg);
    await roundTrip(c2);
    await srv.waitLog('message handled', { from, n: 2 });
    const log = srv.logTexts(from);
    const want = [first.replace('U', c2.info.uuid), `handler failed Peer with id "${shown}" not found`, 'message handled'];
    const at = log.indexOf(want[0]);
    assert.deepEqual(log.slice(at, at + 3), want, `${JSON.stringify(msg)}: ${JSON.stringify(log)}`);
  }
  await roundTrip(c1);
  assert.deepEqual(c1.json, []);
  assert.deepEqual(c2.json, []);
});

stest('"O", "A" and "C" from a connection without an id fail in the handler and relay nothing', async () => {
  const srv = await server();
  const [c1] = await joined(srv, 1);
  const stranger = await connect(srv);
  for (const mtype of ['O', 'A', 'C']) {
    const from = srv.log.mark();
    stranger.send({ mtype, id: 1, payload: 'who am I' });
    await roundTrip(stranger);
    await srv.waitLog('message handled', { from, n: 2 });
    const log = srv.logTexts(from);
    assert.ok(log.some((l) => /^handler failed \S/.test(l)), `${mtype}: ${JSON.stringify(log)}`);
    assert.ok(log.includes('message handled'), mtype);
  }
  await roundTrip(c1);
  assert.deepEqual(c1.json, [], 'nothing is relayed under a made-up id');
  assert.deepEqual(stranger.json, []);
  assert.equal(srv.exitCode, undefined);
});

stest('holder 1 leaves: its id is released, "D" goes out and the lowest remaining client moves onto id 1', async () => {
  const srv = await server();
  const cs = await joined(srv, 3);
  const [c1, c2, c3] = cs;
  const from = cs.logFrom;
  c1.close();
  await receives(c2, [{ mtype: 'D', id: 1, payload: null }, { mtype: 'I', id: 1, payload: '1' }], 'holder 2');
  await receives(c3, [{ mtype: 'D', id: 1, payload: null }, { mtype: 'D', id: 2, payload: null }], 'holder 3');
  await roundTrip(c2); await roundTrip(c3);
  assert.deepEqual(asSet(c2.json), asSet([{ mtype: 'D', id: 1, payload: null }, { mtype: 'I', id: 1, payload: '1' }]), 'the D for id 2 does not reach its old holder');
  assert.deepEqual(asSet(c3.json), asSet([{ mtype: 'D', id: 1, payload: null }, { mtype: 'D', id: 2, payload: null }]));
  await srv.waitLog('removed peer:  2', { from });
  const log = srv.logTexts(from);
  assert.ok(log.includes('removed peer:  1'), JSON.stringify(log));
  assert.ok(log.includes('removed peer:  2'), JSON.stringify(log));
  assert.ok(log.indexOf('removed peer:  1') < log.indexOf('removed peer:  2'));

  // The table now holds 1 (client 2) and 3: a newcomer gets 2 and learns of 1 and 3.
  c2.messages.length = 0; c3.messages.length = 0;
  const c4 = await connect(srv);
  assert.equal(await join(c4), 2);
  await receives(c4, [{ mtype: 'N', payload: '1' }, { mtype: 'N', payload: '3' }], 'newcomer');
  await receives(c2, [{ mtype: 'N', payload: '2' }], 'client 2');
  c4.send({ mtype: 'O', id: 1, payload: 'to one' });
  await receives(c2, [{ mtype: 'O', id: 2, payload: 'to one' }], 'client 2 holds id 1');
  for (const c of [c2, c3, c4]) await roundTrip(c);
  assert.equal(c4.json.filter((m) => m.mtype === 'N').length, 2);

  // Once everyone has left, id 1 is free again for the next joiner.
  for (const c of [c2, c3, c4]) c.close();
  await settled(srv);
  await srv.waitLog('removed peer:  ', { from, n: 5 });
  const last = await connect(srv);
  assert.equal(await join(last), 1);
  await roundTrip(last);
  assert.deepEqual(last.json.map((m) => m.mtype), ['J', 'I']);
});

stest('holders 1 and 2, holder 1 leaves: holder 2 gets "D" 1 and "I" 1, and alone holds id 1', async () => {
  const srv = await server();
  const [c1, c2] = await joined(srv, 2);
  c1.terminate();
  await receives(c2, [{ mtype: 'D', id: 1, payload: null }, { mtype: 'I', id: 1, payload: '1' }], 'holder 2');
  await srv.waitLog('removed peer:  2');
  await roundTrip(c2);
  assert.equal(c2.json.length, 2, JSON.stringify(c2.json));
  const c3 = await connect(srv);
  assert.equal(await join(c3), 2);
  await receives(c3, [{ mtype: 'N', payload: '1' }], 'newcomer');
  await roundTrip(c3);
  assert.deepEqual(c3.json.filter((m) => m.mtype === 'N'), [{ mtype: 'N', payload: '1' }]);
});

stest('released ids are reused lowest-first above 1', async () => {
  const srv = await server();
  const cs = await joined(srv, 3);
  const [c1, c2, c3] = cs;
  c2.close();
  await srv.waitLog('removed peer:  2');
  await receives(c1, [{ mtype: 'D', id: 2, payload: null }], 'holder 1');
  await receives(c3, [{ mtype: 'D', id: 2, payload: null }], 'holder 3');
  // Since the joins only "sending on" lines have been printed.
  const { outFrom } = cs;
  const c4 = await connect(srv);
  assert.equal(await join(c4), 2);
  await receives(c4, [{ mtype: 'N', payload: '1' }, { mtype: 'N', payload: '3' }], 'newcomer');
  assert.deepEqual(await progress(srv, outFrom, 'free id 2'), ['finding id', 'free id 2']);
  void c1;
});

stest('ids 1 and 2 held and three connections open: "peer exists 2", then "free id 3"', async () => {
  const srv = await server();
  const { outFrom, logFrom: from } = await joined(srv, 2);
  const idle = await connect(srv);
  const c = await connect(srv);
  assert.equal(await join(c), 3);
  assert.deepEqual(await progress(srv, outFrom, 'free id 3'), ['finding id', 'peer exists 2', 'free id 3']);
  await srv.waitLog('id 1 exists, wspeers connected: 4, webrtcpeers: 2', { from });
  void idle;
});

stest('a connection that never joined: its removal logs "peer pointer already gone"', async () => {
  const srv = await server();
  const cs = await joined(srv, 1);
  const [c1] = cs;
  const from = cs.logFrom;
  const c = await connect(srv);
  c.close();
  const removing = await srv.waitLog('removing WSPeer', { from });
  const gone = await srv.waitLog('peer pointer already gone', { from });
  assert.equal(gone.replace(LOG_PREFIX, ''), 'peer pointer already gone');
  assert.ok(srv.stderr.lines.indexOf(gone) > srv.stderr.lines.indexOf(removing));
  await roundTrip(c1);
  assert.deepEqual(c1.json, [], 'no "D" for a connection without an id');
  assert.equal(srv.log.count('removed peer:', from), 0);
});

stest('a connection that joined twice: on close both ids are released and later joiners hear of neither', async () => {
  const srv = await server();
  const cs = await joined(srv, 2);
  const [a, b] = cs;
  const { outFrom } = cs;
  a.send({ mtype: 'J' });
  await a.waitMessages(2);
  assert.deepEqual(a.json.slice(0, 2), [{ mtype: 'J', payload: 'default' }, { mtype: 'I', id: 3, payload: '3' }]);
  assert.deepEqual(await progress(srv, outFrom, 'free id 3'), ['finding id', 'peer exists 2', 'free id 3']);
  await receives(a, [{ mtype: 'N', payload: '1' }, { mtype: 'N', payload: '2' }], 'second join');
  await receives(b, [{ mtype: 'N', payload: '3' }], 'other holder');
  b.messages.length = 0;

  // Past the second join's lines: its "registering peer 3" and "message handled".
  const from = await srv.log.markAfter('message handled', { from: await srv.log.markAfter(/ registering peer 3$/, { from: cs.logFrom }) });
  a.close();
  await srv.waitLog('removed peer:  3', { from });
  await srv.waitLog('removed peer:  1', { from });
  await receives(b, [{ mtype: 'D', id: 1, payload: null }, { mtype: 'D', id: 3, payload: null }, { mtype: 'I', id: 1, payload: '1' }], 'remaining holder');
  await srv.waitLog('removed peer:  2', { from });
  await roundTrip(b);
  assert.deepEqual(asSet(b.json), asSet([{ mtype: 'D', id: 1, payload: null }, { mtype: 'D', id: 3, payload: null }, { mtype: 'I', id: 1, payload: '1' }]));

  const c = await connect(srv);
  assert.equal(await join(c), 2);
  await receives(c, [{ mtype: 'N', payload: '1' }], 'later joiner');
  await roundTrip(c);
  assert.deepEqual(c.json.filter((m) => m.mtype === 'N'), [{ mtype: 'N', payload: '1' }], 'told of nobody but the holder of id 1');
});

stest('the only connection joining twice takes over id 1 again', async () => {
  const srv = await server();
  const cs = await joined(srv, 1);
  const [a] = cs;
  const from = cs.logFrom;
  a.send({ mtype: 'J' });
  await a.waitMessages(2);
  await roundTrip(a);
  assert.deepEqual(a.json, [{ mtype: 'J', payload: 'default' }, { mtype: 'I', id: 1, payload: '1' }]);
  await srv.waitLog('message handled', { from, n: 2 });
  const log = srv.logTexts(from);
  assert.deepEqual(log.slice(log.indexOf('id 1 exists, wspeers connected: 1, webrtcpeers: 1'), -1).filter((l) => !l.startsWith('echo')),
    ['id 1 exists, wspeers connected: 1, webrtcpeers: 1', 'registering peer 1', 'message handled'], JSON.stringify(log));
});

stest('holders 1 and 2 leave together: the remaining open client ends up on id 1', async () => {
  for (let round = 0; round < 5; round++) {
    const srv = await server();
    const [c1, c2, c3] = await joined(srv, 3);
    c1.terminate(); c2.terminate();
    await until(() => c3.json.some((m) => m.mtype === 'I' && m.id === 1), `round ${round}: client 3 moved onto id 1 (got ${JSON.stringify(c3.json)})`);
    await srv.waitLog('removed peer:  3');
    // Nothing stale is left: a newcomer gets id 2 and hears of id 1 only.
    const c4 = await connect(srv);
    assert.equal(await join(c4), 2, `round ${round}`);
    await receives(c4, [{ mtype: 'N', payload: '1' }], 'newcomer');
    c4.send({ mtype: 'O', id: 1, payload: round });
    await receives(c3, [{ mtype: 'O', id: 2, payload: round }], 'client 3 holds id 1');
    await roundTrip(c4);
    assert.deepEqual(c4.json.filter((m) => m.mtype === 'N'), [{ mtype: 'N', payload: '1' }], `round ${round}`);
    await srv.stop();
  }
});
