// Sessions after the upgrade: quiet clients are pinged, vanished ones are
// released, clients that take no data cannot hold their senders, and a
// stop on SIGTERM or SIGINT closes every session with 1001 and exits 0.
// Short limits come from SWITCHBOARD_TEST_LIMITS; RELIABILITY_FULL=1 also
// runs the default silence bound.
import assert from 'node:assert/strict';
import net from 'node:net';
import { afterEach } from 'node:test';
import {
  stest, startServer, connect, join, rawWs, until, closeCode, T, UUID_RE, untilSenderHeldUp,
} from '../integration/lib/server.mjs';

const FULL = process.env.RELIABILITY_FULL === '1';
const OP = { text: 1, close: 8, ping: 9 };

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });

async function server(limits = '') {
  const saved = process.env.SWITCHBOARD_TEST_LIMITS;
  if (limits) process.env.SWITCHBOARD_TEST_LIMITS = limits; else delete process.env.SWITCHBOARD_TEST_LIMITS;
  try {
    const s = await startServer();
    servers.push(s);
    return s;
  } finally {
    if (saved === undefined) delete process.env.SWITCHBOARD_TEST_LIMITS; else process.env.SWITCHBOARD_TEST_LIMITS = saved;
  }
}

// The UUID in the first line matching `pattern` from log line `from` on.
async function uuidOf(srv, pattern, from) {
  return (await srv.waitLog(pattern, { from })).match(UUID_RE)[0];
}

// A ws client that joins; gives it with its id and UUID.
async function wsJoin(srv) {
  const c = await connect(srv);
  const from = srv.log.mark();
  const id = await join(c);
  return { c, id, uuid: await uuidOf(srv, / join from "/, from) };
}

// A raw WebSocket client that joins; gives it with its id and UUID.
async function rawJoin(srv) {
  const from = srv.log.mark();
  const r = await rawWs(srv);
  r.send(OP.text, JSON.stringify({ mtype: 'J' }));
  const f = await r.waitFor(() => r.frames().map((x) => tryJson(x.payload)).find((m) => m?.mtype === 'I'), '"I"');
  return { r, id: f.id, uuid: await uuidOf(srv, / join from "/, from) };
}

function connectResult(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve('connected'); });
    s.once('error', (e) => resolve(e.code));
  });
}

function tryJson(buf) { try { return JSON.parse(buf.toString()); } catch { return undefined; } }

const departed = (c, id) => c.json.some((m) => m?.mtype === 'D' && m.id === id);

async function echoBack(c, payload, timeout) {
  const n = c.messages.length;
  c.send({ mtype: 'echo', payload });
  await until(() => c.json.slice(n).some((m) => m?.mtype === 'echo' && m.payload === payload), `echo ${payload}`, timeout);
}

// ---------------------------------------------------------------- liveness

stest('a quiet client is pinged; one that answers keeps its session, one that vanished is released with "D"', async () => {
  const srv = await server('ping_after_silence=300,max_silence=1200');
  const { c: talker, id: talkerId, uuid: talkerUuid } = await wsJoin(srv);
  let pings = 0;
  talker.ws.on('ping', () => { pings++; });
  const { r, id, uuid } = await rawJoin(srv);
  // The raw client answers nothing: it gets a ping, then its session ends.
  await r.waitFor(() => (r.frames().some((f) => f.opcode === OP.ping) ? true : undefined), 'a ping', T(3000));
  const start = Date.now();
  const line = await srv.waitLog(`removing WSPeer ${uuid}`, { timeout: T(1200 + 5000) });
  assert.ok(line);
  assert.ok(srv.log.find(/ read: nothing received from the client for 1200 ms$/).length === 1, srv.log.text);
  await until(() => departed(talker, id), `"D" ${id}`, T(5000));
  assert.ok(Date.now() - start < T(1200 + 5000));
  // The ws client answered its pings all along (3 silence bounds by now) and is still served.
  await new Promise((res) => setTimeout(res, 2500));
  assert.ok(pings >= 2, `pings: ${pings}`);
  await echoBack(talker, 'alive', T(3000));
  assert.equal(srv.log.count(`removing WSPeer ${talkerUuid}`), 0);
  assert.equal(talker.json.filter((m) => m?.mtype === 'I').at(-1).id, talkerId);
});

stest('a client whose session is held back waiting for room is not silent', { timeout: T(60000) }, async () => {
  // max_silence is shorter than the wait for the stuck target; the sender must survive it.
  const srv = await server('ping_after_silence=400,max_silence=1000,write_stall=4000');
  const { slow, fast, fastUuid } = await floodSlow(srv, { talking: true });
  await srv.waitLog(/ write: the client has taken no data for 4000 ms$/, { timeout: T(15000) });
  slow.stopTalking();
  await echoBack(fast, 'held but not silent', T(5000));
  assert.equal(srv.log.count(`removing WSPeer ${fastUuid}`), 0);
  assert.ok(srv.log.find(/ read: nothing received/).every((l) => !l.includes(fastUuid)));
  slow.r.destroy();
});

stest('the default silence bound: a vanished client is released within 60 s plus 5 s', { skip: !FULL, timeout: T(90000) }, async () => {
  const srv = await server();
  const talker = await connect(srv);
  await join(talker);
  const { id, uuid } = await rawJoin(srv);
  const start = Date.now();
  await srv.waitLog(`removing WSPeer ${uuid}`, { timeout: T(65000) });
  await until(() => departed(talker, id), `"D" ${id}`, T(5000));
  assert.ok(Date.now() - start < T(65000));
  assert.equal(srv.log.count(/ read: nothing received from the client for 60000 ms$/), 1);
});

// ---------------------------------------------------------------- slow consumers

// A joined raw client that stops reading, and a ws client relaying large
// offers to it until the sender's session is held up by the full queue.
// With `talking`, the stuck client keeps sending pings, so that it is not silent.
async function floodSlow(srv, { talking = false } = {}) {
  const slow = await rawJoin(srv);
  const { c: fast, id: fastId, uuid: fastUuid } = await wsJoin(srv);
  slow.r.sock.pause();
  if (talking) {
    const timer = setInterval(() => slow.r.send(OP.ping, 'still here'), 200);
    slow.r.ended.then(() => clearInterval(timer));
    slow.stopTalking = () => clearInterval(timer);
  }
  const blob = 'b'.repeat(64 * 1024);
  const from = srv.log.mark();
  for (let i = 0; i < 200; i++) fast.send({ mtype: 'O', id: slow.id, payload: { i, blob } });
  await untilSenderHeldUp(srv, from);
  return { slow, fast, fastId, fastUuid, from };
}

stest('a client that takes no data for write_stall is ended as a write failure, releasing its sender', { timeout: T(60000) }, async () => {
  const srv = await server('write_stall=1500');
  const { slow, fast } = await floodSlow(srv);
  const heldAt = Date.now();
  await echoBack(fast, 'released', T(1500 + 5000));
  assert.ok(Date.now() - heldAt < T(1500 + 5000));
  await srv.waitLog(`removing WSPeer ${slow.uuid}`);
  assert.equal(srv.log.count(/ write: the client has taken no data for 1500 ms$/), 1);
  await until(() => departed(fast, slow.id), `"D" ${slow.id}`);
});

stest('too many notifications waiting behind a full queue end the session as a write failure', { timeout: T(60000) }, async () => {
  const srv = await server('max_pending_notifications=3');
  const { slow, fast } = await floodSlow(srv);
  const joiners = [];
  for (let i = 0; i < 5; i++) { const c = await connect(srv); joiners.push(c); await join(c); }
  await srv.waitLog(`removing WSPeer ${slow.uuid}`, { timeout: T(5000) });
  assert.equal(srv.log.count(/ write: more than 3 notifications waiting for the client$/), 1);
  await echoBack(fast, 'released', T(5000));
});

stest('a sender held by a stuck target that closes its own connection is released with "D" within the bound', { timeout: T(60000) }, async () => {
  const srv = await server('write_stall=1500');
  const watcher = await connect(srv);
  const watcherId = await join(watcher);
  const { fast, fastId, fastUuid } = await floodSlow(srv);
  fast.terminate();
  const closedAt = Date.now();
  await srv.waitLog(`removing WSPeer ${fastUuid}`, { timeout: T(1500 + 5000) });
  // A newcomer after the bound is not told of the sender's id, nor of the stuck target's.
  await new Promise((res) => setTimeout(res, Math.max(0, closedAt + T(1500 + 2000) - Date.now())));
  const late = await connect(srv);
  await join(late);
  await new Promise((res) => setTimeout(res, 300));
  const told = late.json.filter((m) => m?.mtype === 'N').map((m) => Number(m.payload));
  assert.deepEqual(told, [watcherId], `late joiner told of ${JSON.stringify(told)} (sender was ${fastId})`);
  assert.ok(departed(watcher, fastId), 'the watcher heard of the departure');
});

// ---------------------------------------------------------------- graceful stop

stest('SIGTERM: every client gets a 1001 close, ids are released, the last lines are out, exit 0', async () => {
  const srv = await server('shutdown=4000');
  const joined = [await connect(srv), await connect(srv, { secure: true })];
  for (const c of joined) await join(c);
  const idle = await connect(srv);
  await echoBack(idle, 'in the table');
  const from = srv.log.mark();
  srv.proc.kill('SIGTERM');
  const closes = await Promise.all([...joined, idle].map((c) => c.waitClosed(T(4000))));
  assert.deepEqual(closes.map((c) => c.code), [1001, 1001, 1001]);
  const { code, signal } = await srv.exit(T(4000));
  assert.equal(code, 0, `exit ${code} ${signal}`);
  assert.equal(srv.log.count(/ stopping on SIGTERM: no new connections, closing 3 sessions$/, from), 1);
  assert.equal(srv.log.count(' removing WSPeer ', from), 3);
  // Both ids are released (one may move onto id 1 on the way and be released there).
  assert.ok(srv.log.count(/ removed peer: {2}\d+$/, from) >= 2, 'both ids released');
  assert.equal(srv.log.count(/ read: server shutting down$/, from), 3);
});

stest('SIGINT stops the same way; a second signal during the stop exits at once', async () => {
  const srv = await server('shutdown=20000,drain=15000,close_reply=15000');
  // A client that does not read, with a full queue, holds the stop in its drain.
  const { slow } = await floodSlow(srv);
  const c = await connect(srv);
  srv.proc.kill('SIGINT');
  await srv.waitLog(/ stopping on SIGINT: /);
  assert.equal((await c.waitClosed(T(4000))).code, 1001);
  const start = Date.now();
  srv.proc.kill('SIGINT');
  const { code } = await srv.exit(T(3000));
  assert.equal(code, 1);
  assert.ok(Date.now() - start < T(3000));
  slow.r.destroy();
});

stest('the stop is bounded: a client that takes nothing cannot keep the process past Limits::shutdown', async () => {
  const srv = await server('shutdown=1500,drain=10000,close_reply=10000');
  await floodSlow(srv);
  const start = Date.now();
  srv.proc.kill('SIGTERM');
  await srv.waitLog(/ stopping on SIGTERM: /);
  // No new connections meanwhile, on either listener.
  for (const port of [srv.wsPort, srv.wssPort]) assert.equal(await connectResult(port), 'ECONNREFUSED');
  const { code } = await srv.exit(T(1500 + 3000));
  assert.equal(code, 0);
  assert.ok(Date.now() - start >= 1400, 'it waited for the drain up to the bound');
  assert.equal(srv.log.count(/ stop took longer than 1500 ms; exiting with \d+ sessions open$/), 1);
});

stest('a raw client sees the 1001 close frame after what was queued for it', async () => {
  const srv = await server();
  const r = await rawWs(srv);
  r.send(OP.text, JSON.stringify({ mtype: 'echo', payload: 'before the stop' }));
  await r.waitFrames(1);
  srv.proc.kill('SIGTERM');
  const frames = await r.waitFor(() => { const f = r.frames(); return f.some((x) => x.opcode === OP.close) ? f : undefined; }, 'close frame', T(4000));
  assert.equal(tryJson(frames[0].payload).payload, 'before the stop');
  assert.equal(closeCode(frames.at(-1)), 1001);
  assert.equal((await srv.exit(T(5000))).code, 0);
});
