// Many clients at once, and clients that stop reading: every relayed
// message arrives exactly once, in order per sender, and nobody waits forever.
import assert from 'node:assert/strict';
import { afterEach } from 'node:test';
import { stest, startServer, connect, join, until, settled, T } from './lib/server.mjs';

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });
async function server() { const s = await startServer(); servers.push(s); return s; }

const CLIENTS = Number(process.env.LOAD_CLIENTS) || 200;
const ROUNDS = 3;

// The id a client holds now: the one in the last "I" it received.
const currentId = (c) => c.json.filter((m) => m.mtype === 'I').at(-1).id;

async function echoBack(c, payload) {
  const n = c.messages.length;
  c.send({ mtype: 'echo', payload });
  await until(() => c.json.slice(n).some((m) => m.mtype === 'echo' && m.payload === payload), `echo ${payload}`, T(20000));
}

stest(`${CLIENTS} clients join, relay offers and answers, and leave concurrently`, { timeout: T(90000) }, async () => {
  const srv = await server();
  const secureEvery = 4; // a quarter of the clients on the TLS listener
  const clients = await Promise.all(Array.from({ length: CLIENTS }, (_, i) => connect(srv, { secure: i % secureEvery === 0 })));
  await until(() => srv.log.count(' request on /ws from ') >= CLIENTS, 'all sessions', T(20000));

  // Everyone joins at once: all connections are open, so the ids are exactly 1..N.
  const ids = await Promise.all(clients.map((c) => join(c)));
  assert.deepEqual([...ids].sort((a, b) => a - b), Array.from({ length: CLIENTS }, (_, i) => i + 1), 'distinct ids 1..N');
  clients.forEach((c, i) => { c.id = ids[i]; });

  // Each learns of every other id: as an "N" after its own join, or as the "N"
  // announcing a later joiner. Two joins that overlap both see each other in
  // their copies of the table, so the same id may be announced twice.
  const nIds = (c) => new Set(c.json.filter((m) => m.mtype === 'N').map((m) => Number(m.payload)));
  await until(() => clients.every((c) => nIds(c).size >= CLIENTS - 1), 'all N messages', T(60000));
  await Promise.all(clients.map((c, i) => echoBack(c, `sync0-${i}`)));
  for (const c of clients) {
    assert.deepEqual([...nIds(c)].sort((a, b) => a - b), ids.filter((x) => x !== c.id).sort((a, b) => a - b), `N messages of id ${c.id}`);
    assert.ok(c.json.filter((m) => m.mtype === 'N').length <= 2 * (CLIENTS - 1));
  }
  for (const c of clients) c.messages.length = 0;

  // Pairs (2k, 2k+1) by position: each sends ROUNDS offers to its partner, who
  // answers every offer as it arrives.
  for (const c of clients) {
    c.answerer = (data) => {
      const m = JSON.parse(data.toString());
      if (m.mtype === 'O') c.send({ mtype: 'A', id: m.id, payload: { re: m.payload.seq, by: c.id } });
    };
    c.ws.on('message', c.answerer);
  }
  clients.forEach((c, i) => {
    const partner = clients[i ^ 1];
    for (let r = 0; r < ROUNDS; r++) c.send({ mtype: 'O', id: partner.id, payload: { seq: r, from: c.id, sdp: 'x'.repeat(200) } });
  });
  await until(() => clients.every((c) => c.json.filter((m) => m.mtype === 'A').length >= ROUNDS &&
    c.json.filter((m) => m.mtype === 'O').length >= ROUNDS), 'all offers and answers', T(60000));
  await Promise.all(clients.map((c, i) => echoBack(c, `sync-${i}`)));
  clients.forEach((c, i) => {
    const partner = clients[i ^ 1];
    const offers = c.json.filter((m) => m.mtype === 'O');
    const answers = c.json.filter((m) => m.mtype === 'A');
    assert.deepEqual(offers, Array.from({ length: ROUNDS }, (_, r) => ({ mtype: 'O', id: partner.id, payload: { from: partner.id, sdp: 'x'.repeat(200), seq: r } })),
      `offers to ${c.id}, once each and in order`);
    assert.deepEqual(answers, Array.from({ length: ROUNDS }, (_, r) => ({ mtype: 'A', id: partner.id, payload: { by: partner.id, re: r } })),
      `answers to ${c.id}, once each and in order`);
    assert.equal(c.json.length, 2 * ROUNDS + 1, `nothing else reached ${c.id}`);
  });
  for (const c of clients) { c.messages.length = 0; c.ws.off('message', c.answerer); }

  // Half of them, among them the holder of id 1, leave at once while the others
  // keep sending candidates around a ring. The holder of id 2 is the lowest
  // open client, so it is the one moved onto id 1; nobody sends to it meanwhile,
  // as its id 2 goes away at a moment the test cannot know.
  const leaving = clients.filter((c) => c.id % 2 === 1);
  const staying = clients.filter((c) => c.id % 2 === 0).sort((a, b) => a.id - b.id);
  const mover = staying[0];
  for (const c of leaving) c.close();
  staying.forEach((c, i) => {
    const to = staying[(i + 1) % staying.length];
    if (to === mover) return;
    for (let r = 0; r < ROUNDS; r++) c.send({ mtype: 'C', id: to.id, payload: { r } });
  });
  await settled(srv, { keep: staying.length, timeout: T(30000) });
  await until(() => srv.log.count(' removed peer:  ') >= leaving.length, 'releases', T(30000));

  // Every stayer hears of every leaver's id exactly once.
  const leftIds = leaving.map((c) => c.id).sort((a, b) => a - b);
  await until(() => staying.every((c) => leftIds.every((id) => c.json.some((m) => m.mtype === 'D' && m.id === id))), 'D for every leaver', T(30000));
  await Promise.all(staying.map((c, i) => echoBack(c, `sync2-${i}`)));
  for (const c of staying) {
    const d = c.json.filter((m) => m.mtype === 'D' && leftIds.includes(m.id)).map((m) => m.id).sort((a, b) => a - b);
    assert.deepEqual(d, leftIds, `D messages of ${c.id}`);
  }
  // Exactly one stayer, the holder of id 2, now holds id 1.
  const onOne = staying.filter((c) => c.json.some((m) => m.mtype === 'I'));
  assert.deepEqual(onOne.map((c) => c.id), [mover.id], 'the lowest open client moved onto id 1');
  assert.equal(currentId(mover), 1);
  // Candidates sent before the move carry the sender's id at that time; each
  // arrives once, in order per sender.
  staying.forEach((c, i) => {
    const from = staying[(i - 1 + staying.length) % staying.length];
    const cs = c.json.filter((m) => m.mtype === 'C');
    const want = c === mover ? [] : Array.from({ length: ROUNDS }, (_, r) => r);
    assert.deepEqual(cs.map((m) => m.payload.r), want, `candidates to ${c.id}`);
    for (const m of cs) assert.ok(m.id === from.id || (from === mover && m.id === 1), `sender id ${m.id} of a candidate from ${from.id}`);
  });
  assert.equal(srv.log.count(' handler failed '), 0, 'every relay found its target');

  // The table is consistent: a newcomer learns exactly the ids the stayers hold.
  const held = staying.map((c) => (c === mover ? 1 : c.id)).sort((a, b) => a - b);
  const late = await connect(srv);
  const lateId = await join(late);
  assert.ok(!held.includes(lateId), `fresh id ${lateId}`);
  await until(() => late.json.filter((m) => m.mtype === 'N').length >= held.length, 'N for the newcomer', T(30000));
  await echoBack(late, 'late');
  assert.deepEqual(late.json.filter((m) => m.mtype === 'N').map((m) => Number(m.payload)).sort((a, b) => a - b), held);
  assert.equal(srv.exitCode, undefined, 'server still running');
});

// Resolves once the offers handled since `from` stop growing short of
// `total`: the sender's session is held up by the receiver's full queue.
async function heldUp(srv, from, total) {
  let last = -1; let same = 0;
  await until(() => {
    const n = srv.log.count(' offer from ', from);
    same = n === last ? same + 1 : 0; last = n;
    return n >= 12 && n < total && same >= 20;
  }, 'the sender to be held up', T(20000));
}

stest('a client that stops reading: relays to it wait, then all arrive in order', { timeout: T(60000) }, async () => {
  const srv = await server();
  const slow = await connect(srv);
  const fast = await connect(srv);
  assert.equal(await join(slow), 1);
  assert.equal(await join(fast), 2);
  await until(() => slow.json.some((m) => m.mtype === 'N') && fast.json.some((m) => m.mtype === 'N'), 'N messages');
  await echoBack(fast, 'before');
  await echoBack(slow, 'before');
  slow.messages.length = 0;
  const from = await srv.log.markAfter('message handled', { n: 4 });
  slow.ws._socket.pause();
  // More than the queue and both sockets' buffers hold.
  const COUNT = 400;
  const blob = 'b'.repeat(64 * 1024);
  for (let i = 0; i < COUNT; i++) fast.send({ mtype: 'O', id: 1, payload: { i, blob } });
  fast.send({ mtype: 'echo', payload: 'held' });
  await heldUp(srv, from, COUNT);
  // The sender's session waits on the full queue, so its echo waits too.
  assert.ok(!fast.json.some((m) => m.mtype === 'echo' && m.payload === 'held'), 'the sender was not held up');
  assert.deepEqual(slow.json, []);
  slow.ws._socket.resume();
  await slow.waitMessages(COUNT, T(30000));
  assert.deepEqual(slow.json.map((m) => m.payload.i), Array.from({ length: COUNT }, (_, i) => i));
  assert.ok(slow.json.every((m) => m.mtype === 'O' && m.id === 2 && m.payload.blob === blob));
  await until(() => fast.json.some((m) => m.mtype === 'echo' && m.payload === 'held'), 'the held echo', T(20000));
  await echoBack(fast, 'done');
});

// A client that stops reading while another floods it with offers, then
// drops its connection: gives both and where the log stood before the flood.
async function floodThenDrop(srv, drop = (slow) => slow.terminate()) {
  const slow = await connect(srv);
  const fast = await connect(srv);
  assert.equal(await join(slow), 1);
  const uuid = (await srv.waitLog(/ join from "/)).match(/"([^"]+)"/)[1];
  assert.equal(await join(fast), 2);
  await until(() => slow.json.some((m) => m.mtype === 'N'), 'N');
  slow.ws._socket.pause();
  const blob = 'b'.repeat(64 * 1024);
  const from = srv.log.mark();
  for (let i = 0; i < 200; i++) fast.send({ mtype: 'O', id: 1, payload: { i, blob } });
  // Offers stop being handled well before all 200 are.
  await heldUp(srv, from, 200);
  drop(slow);
  return { slow, fast, uuid, from };
}

stest('a client that drops its connection with relays queued: the sender is released and moves onto id 1', { timeout: T(60000) }, async () => {
  const srv = await server();
  const { fast, uuid, from } = await floodThenDrop(srv);
  await srv.waitLog(`removing WSPeer ${uuid}`, { from, timeout: T(20000) });
  await echoBack(fast, 'still served');
  await srv.waitLog(' removed peer:  1', { from, timeout: T(20000) });
  await until(() => fast.json.some((m) => m.mtype === 'I' && m.id === 1), 'fast moved onto id 1', T(20000));
  assert.ok(srv.log.find(/ write: \S/, from).length > 0, 'undeliverable relays are logged');
  assert.equal(srv.exitCode, undefined);
});

stest('a client that stops reading and then sends a close frame cannot hold up those relaying to it', { timeout: T(60000) }, async () => {
  const srv = await server();
  const { fast, uuid, from } = await floodThenDrop(srv, (slow) => slow.close(4000));
  await srv.waitLog(`removing WSPeer ${uuid}`, { from, timeout: T(20000) });
  await echoBack(fast, 'still served');
});

stest('relays left queued for a dropped connection are discarded at once as "write: connection closed"', {
  timeout: T(60000),
}, async () => {
  const srv = await server();
  const { uuid, from } = await floodThenDrop(srv);
  await srv.waitLog(`removing WSPeer ${uuid}`, { from, timeout: T(20000) });
  const removedAt = Date.now();
  // Wait until no "write:" line has come for 4 s, longer than any drain bound
  // of a few seconds, so that late drops are seen too (bounded overall).
  const writes = () => srv.stderr.lines.map((l, i) => [l, srv.stderr.times[i]]).slice(from).filter(([l]) => / write: /.test(l));
  await until(() => { const w = writes(); return Date.now() - Math.max(removedAt, ...w.map(([, t]) => t)) > T(4000); }, 'writes to settle', T(30000));
  const w = writes();
  assert.ok(w.length > 0);
  // Writes tried before the session noticed the end fail with the socket's own
  // error; after that, every undeliverable message names the closed connection.
  const reasons = w.map(([l]) => l.replace(/^.* write: /, ''));
  assert.ok(reasons.every((r) => r === 'connection closed' || /reset by peer|broken pipe/i.test(r)),
    `write reasons: ${JSON.stringify(Object.fromEntries([...new Set(reasons)].map((r) => [r, reasons.filter((x) => x === r).length])))}`);
  const late = w.filter(([, t]) => t - removedAt > T(1000)).length;
  assert.equal(late, 0, 'dropped without waiting for a write bound');
});
