// Several nodes serving one lobby through a real redis-server: ids unique
// across nodes, introductions exactly once per pair, relays across nodes,
// releases and the move onto id 1, and what happens when a node or Redis fails.
import assert from 'node:assert/strict';
import http from 'node:http';
import { stest, startServer, connect, join, until, freePort, Server, Client, certificate, T } from './lib/server.mjs';
import { Redis, nodesOnRedis } from './lib/redis.mjs';

const { nodes, redis, lobby } = nodesOnRedis();

const ofType = (c, type) => c.json.filter((m) => m?.mtype === type);
const notified = (c) => ofType(c, 'N').map((m) => Number(m.payload));

stest('200 overlapping joins spread over three nodes get ids 1..200, each pair introduced once', { timeout: T(60000) }, async () => {
  const { nodes: [a, b, c] } = await lobby();
  const spread = [a, b, c];
  const clients = [];
  for (let i = 0; i < 200; i++) clients.push(await connect(spread[i % 3]));
  const ids = await Promise.all(clients.map((cl) => join(cl, T(20000))));
  assert.deepEqual([...ids].sort((x, y) => x - y), Array.from({ length: 200 }, (_, i) => i + 1));
  await until(() => clients.every((cl) => ofType(cl, 'N').length >= 199), 'every N', T(20000));
  for (const [i, cl] of clients.entries()) {
    const told = notified(cl).sort((x, y) => x - y);
    assert.deepEqual(told, ids.filter((id) => id !== ids[i]).sort((x, y) => x - y), `client ${ids[i]}`);
  }
  // Each node wrote the lines of the joins it handled.
  const findings = spread.map((n) => n.stdout.count('finding id'));
  assert.equal(findings.reduce((x, y) => x + y), 200);
  assert.ok(findings.every((f) => f > 0), `joins per node: ${findings}`);
});

stest('relays cross nodes stamped with the sender id, in order; an unknown id fails as before', async () => {
  const { nodes: [a, b] } = await lobby(2);
  const x = await connect(a);
  const y = await connect(b);
  const xid = await join(x);
  const yid = await join(y);
  for (let i = 0; i < 50; i++) y.send({ mtype: 'C', id: xid, payload: { n: i, text: 'a|b' } });
  x.send({ mtype: 'O', id: yid, payload: 'offer' });
  await until(() => ofType(x, 'C').length === 50 && ofType(y, 'O').length === 1, 'relays');
  assert.deepEqual(ofType(x, 'C').map((m) => m.payload.n), Array.from({ length: 50 }, (_, i) => i));
  assert.ok(ofType(x, 'C').every((m) => m.id === yid && m.payload.text === 'a|b'));
  assert.deepEqual(ofType(y, 'O'), [{ mtype: 'O', id: xid, payload: 'offer' }]);
  y.send({ mtype: 'A', id: 77, payload: 'lost' });
  await b.waitLog('handler failed Peer with id "77" not found');
});

stest('a release reaches every node; exactly one client moves onto id 1', async () => {
  const { nodes } = await lobby();
  const clients = [];
  for (const n of nodes) { const cl = await connect(n); await join(cl); clients.push(cl); }
  const [first, ...rest] = clients;
  first.close();
  await until(() => rest.every((cl) => ofType(cl, 'D').some((m) => m.id === 1)), 'D 1 everywhere');
  await until(() => rest.some((cl) => ofType(cl, 'I').some((m) => m.id === 1)), 'a move onto id 1');
  await new Promise((r) => setTimeout(r, 200));
  const moved = rest.filter((cl) => ofType(cl, 'I').some((m) => m.id === 1));
  assert.equal(moved.length, 1);
  const other = rest.find((cl) => cl !== moved[0]);
  const oldId = ofType(moved[0], 'I')[0].id;
  await until(() => ofType(other, 'D').some((m) => m.id === oldId), 'D of the mover\'s old id');
});

async function threeHolders() {
  const { nodes, redis: r } = await lobby();
  const clients = [];
  for (const n of nodes) { const cl = await connect(n); await join(cl); clients.push(cl); }
  return { nodes, clients, redis: r };
}

stest('a node killed without a word has its ids released by the others within 10 s', { timeout: T(40000) }, async () => {
  const { nodes: [a], clients: [, y, z] } = await threeHolders();
  const killed = Date.now();
  a.proc.kill('SIGKILL');
  await until(() => [y, z].every((cl) => ofType(cl, 'D').some((m) => m.id === 1)), 'D 1 after the kill', T(10000));
  await until(() => [y, z].some((cl) => ofType(cl, 'I').some((m) => m.id === 1)), 'a move onto id 1', T(2000));
  assert.ok(Date.now() - killed < T(10000));
});

stest('a graceful stop releases the node\'s ids at once', async () => {
  const { nodes: [, b], clients: [x, , z] } = await threeHolders();
  const stopped = Date.now();
  b.proc.kill('SIGTERM');
  await until(() => [x, z].every((cl) => ofType(cl, 'D').some((m) => m.id === 2)), 'D 2 after the stop', T(3000));
  assert.ok(Date.now() - stopped < T(3000));
  assert.equal((await b.exit()).code, 0);
  await b.waitLog('left the lobby');
});

// GET on a metrics listener: the status and the body.
function health(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/healthz' }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

stest('Redis stopped and started: sessions end with 1011, upgrades and health get 503, then clients join again', { timeout: T(40000) }, async () => {
  const { nodes: [a, b], clients: [x, y], redis: r } = await threeHolders();
  const metricsPort = await freePort();
  const watched = await startServer({ extraArgs: ['-redis', r.url, '-metrics', `127.0.0.1:${metricsPort}`] });
  nodes.push(watched);
  assert.deepEqual(await health(metricsPort), { status: 200, body: 'ok\n' });
  await r.stop();
  for (const cl of [x, y]) assert.equal((await cl.waitClosed(T(8000))).code, 1011);
  const refused = new Client(a.url());
  await assert.rejects(refused.opened, /unexpected response 503/);
  assert.deepEqual(await health(metricsPort),
    { status: 503, body: "unavailable: the lobby's redis is unreachable\n" });
  await r.start();
  await until(async () => {
    const probe = new Client(b.url());
    try { await probe.opened; probe.close(); return true; } catch { return false; }
  }, 'node b back in the lobby', T(10000));
  await a.waitLog('rejoined the lobby', { timeout: T(10000) });
  const p = await connect(a);
  const q = await connect(b);
  const ids = [await join(p), await join(q)].sort();
  assert.deepEqual(ids, [1, 2]);
  await until(() => notified(p).length >= 1 && notified(q).length >= 1, 'introductions after the restart');
  await until(async () => (await health(metricsPort)).status === 200, 'health back to 200', T(10000));
});

// A client that keeps sending as the server ends its session must still get
// the close frame: a socket closed with unread input is reset, and the reset
// would take the frame with it.
for (const { cause, code, end } of [
  { cause: 'Redis lost', code: 1011, end: ({ redis: r }) => r.stop() },
  { cause: 'a graceful stop', code: 1001, end: ({ nodes: [a] }) => a.proc.kill('SIGTERM') },
]) {
  stest(`a client still sending when its session ends on ${cause} gets close code ${code}`, { timeout: T(30000) }, async () => {
    const room = await lobby(1);
    const busy = await connect(room.nodes[0]);
    await join(busy);
    const blob = 'x'.repeat(4000);
    let n = 0;
    const flood = setInterval(() => {
      for (let i = 0; i < 20 && busy.ws.readyState === 1; i++) busy.send({ mtype: 'echo', payload: { n: n++, blob } });
    }, 1);
    try {
      await until(() => n > 2000, 'the flood under way');
      await end(room);
      assert.equal((await busy.waitClosed(T(10000))).code, code);
    } finally {
      clearInterval(flood);
    }
  });
}

stest('a node started with an unreachable Redis exits 1 with its message, no password shown', async () => {
  const port = await freePort();
  // A node that could serve: only then does it contact Redis.
  const { cert, key } = certificate();
  const n = new Server(['-redis', `redis://app:s3cret@127.0.0.1:${port}`, '-ws', `127.0.0.1:${await freePort()}`,
    '-wss', `127.0.0.1:${await freePort()}`, '-cert', cert, '-key', key]);
  nodes.push(n);
  const { code } = await n.exit();
  assert.equal(code, 1);
  assert.match(n.stdout.text, /redis at redis:\/\/app:\*\*\*@127\.0\.0\.1:\d+ unusable: Connection refused/);
  assert.ok(!n.stdout.text.includes('s3cret') && !n.stderr.text.includes('s3cret'));
});
