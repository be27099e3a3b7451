// A node against a Redis that stops answering at one step or another (a fake
// of the test's own): every wait on Redis ends within cluster_command_timeout
// (2 s) with its line, at start-up and on a node that rejoins, and a
// connection torn down while a step waits on it is never touched again (the
// sanitizer builds would report it).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join as pathJoin } from 'node:path';
import { afterEach } from 'node:test';
import { stest, startServer, connect, certificate, freePort, until, Server, T } from './lib/server.mjs';
import { FakeRedis, NEVER } from './lib/fake-redis.mjs';

const LIMIT = 2000; // cluster_command_timeout
const SLACK = T(1500); // process start-up and scheduling

let fakes = [];
let nodes = [];
afterEach(async () => {
  for (const n of nodes) await n.stop();
  for (const f of fakes) await f.stop();
  nodes = []; fakes = [];
});

async function fake(handlers) {
  const f = await FakeRedis.start(handlers);
  fakes.push(f);
  return f;
}

const startups = [
  { what: 'never answers AUTH', url: (f) => f.url.replace('//', '//app:s3cret@'), never: 'AUTH',
    line: /redis at redis:\/\/app:\*\*\*@127\.0\.0\.1:\d+ unusable: AUTH failed: no answer within 2000 ms$/ },
  { what: 'never answers SELECT', url: (f) => `${f.url}/3`, never: 'SELECT',
    line: /unusable: SELECT failed: no answer within 2000 ms$/ },
  { what: 'answers nothing once connected', url: (f) => f.url, never: 'SCRIPT',
    line: /unusable: SCRIPT LOAD failed: no answer within 2000 ms$/ },
  { what: 'answers SCRIPT LOAD but never confirms SUBSCRIBE', url: (f) => f.url, never: 'SUBSCRIBE',
    line: /unusable: SUBSCRIBE not confirmed$/ },
];

for (const c of startups) {
  stest(`start-up against a Redis that ${c.what} ends within the command timeout, status 1`, async () => {
    const f = await fake({ [c.never]: () => NEVER });
    const { cert, key } = certificate();
    const started = Date.now();
    const n = new Server(['-cert', cert, '-key', key, '-ws', `127.0.0.1:${await freePort()}`,
      '-wss', `127.0.0.1:${await freePort()}`, '-redis', c.url(f)]);
    nodes.push(n);
    if (c.never === 'AUTH') {
      // While it waits on Redis, its arguments no longer show the password to other users.
      await until(() => f.count('AUTH') >= 1, 'AUTH sent', T(3000));
      const args = readFileSync(`/proc/${n.proc.pid}/cmdline`, 'utf8').split('\0');
      assert.ok(args.includes(c.url(f).replace('s3cret', '******')), JSON.stringify(args));
    }
    const { code } = await n.exit(T(10000));
    const took = Date.now() - started;
    assert.equal(code, 1);
    assert.match(n.stdout.text.trim(), c.line);
    assert.ok(f.count(c.never) >= 1, `the node sent ${c.never}`);
    assert.ok(took < LIMIT + SLACK, `start-up took ${took} ms`);
  });
}

// The name server is one of the test's own that never answers, in a mount
// namespace of the node's own where /etc/resolv.conf names it.
stest('start-up with a Redis host name the name server never answers for ends within the command timeout', async (t) => {
  if (spawnSync('unshare', ['-m', 'true']).status !== 0) {
    t.skip('needs a mount namespace (unshare -m, as root)');
    return;
  }
  const silent = dgram.createSocket('udp4');
  const bound = await new Promise((resolve) => {
    silent.once('error', (err) => resolve(err));
    silent.bind(53, '127.0.0.77', () => resolve(null));
  });
  if (bound) {
    t.skip(`no name server of the test's own on 127.0.0.77:53: ${bound.message}`);
    return;
  }
  const dir = mkdtempSync(pathJoin(tmpdir(), 'sb-resolv-'));
  try {
    writeFileSync(pathJoin(dir, 'resolv.conf'), 'nameserver 127.0.0.77\noptions timeout:30 attempts:1\n');
    const { cert, key } = certificate();
    const started = Date.now();
    const n = new Server(['-cert', cert, '-key', key, '-ws', `127.0.0.1:${await freePort()}`,
      '-wss', `127.0.0.1:${await freePort()}`, '-redis', 'redis://redis.example.invalid:6379'],
    { wrapper: ['unshare', '-m', 'sh', '-c', `mount --bind ${dir}/resolv.conf /etc/resolv.conf && exec "$0" "$@"`] });
    nodes.push(n);
    const { code } = await n.exit(T(10000));
    const took = Date.now() - started;
    assert.equal(code, 1);
    assert.match(n.stdout.text.trim(), /unusable: resolving redis\.example\.invalid: no answer within 2000 ms$/);
    assert.ok(took < LIMIT + SLACK, `start-up took ${took} ms`);
  } finally {
    silent.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

stest('a join Redis never answers fails after the command timeout; the session goes on', async () => {
  const f = await fake({ 'EVALSHA join': () => NEVER });
  const n = await startServer({ extraArgs: ['-redis', f.url] });
  nodes.push(n);
  const cl = await connect(n);
  const sent = Date.now();
  cl.send({ mtype: 'J' });
  await n.waitLog('handler failed join failed in redis: no answer within 2000 ms', { timeout: T(10000) });
  const took = Date.now() - sent;
  assert.ok(took < LIMIT + SLACK, `the join failed after ${took} ms`);
  cl.send({ mtype: 'echo', payload: 'still here' });
  await cl.waitMessages(2);
  assert.deepEqual(cl.json, [{ mtype: 'J', payload: 'default' }, { mtype: 'echo', payload: 'still here' }]);
});

stest('a node rejoining a Redis that never confirms SUBSCRIBE retries within the command timeout, then rejoins', { timeout: T(40000) }, async () => {
  const f = await fake();
  const n = await startServer({ extraArgs: ['-redis', f.url] });
  nodes.push(n);
  const confirm = f.handlers.SUBSCRIBE;
  f.on('SUBSCRIBE', () => NEVER);
  const from = n.log.mark();
  const dropped = Date.now();
  f.dropAll();
  await n.waitLog('cluster: lost the connection to redis', { from });
  await n.waitLog('cluster: redis still unusable: SUBSCRIBE not confirmed', { from, timeout: T(10000) });
  const took = Date.now() - dropped;
  assert.ok(took < 100 + LIMIT + SLACK, `the first attempt ended after ${took} ms`);
  // A second attempt, after the first one's connections were torn down.
  await n.waitLog('cluster: redis still unusable: SUBSCRIBE not confirmed', { from, n: 2, timeout: T(10000) });
  f.on('SUBSCRIBE', confirm);
  await n.waitLog('cluster: redis is back; rejoined the lobby', { from, timeout: T(10000) });
});
