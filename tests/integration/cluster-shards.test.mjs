// Nodes over several Redis shards: each room lives on the shard its name
// hashes to, with everything of the room there; a shard that goes down takes
// only its own rooms down; a shard found through sentinels is followed to the
// master they promote.
import assert from 'node:assert/strict';
import { stest, startServer, connect, join, until, T, Client } from './lib/server.mjs';
import { stoppedAfterEach } from './lib/stopped-after-each.mjs';
import { Redis, sentinelledMaster } from './lib/redis.mjs';
import { roomPerShard, shardOf } from './lib/shard-of.mjs';

const started = stoppedAfterEach();

const node = (url, limits) => started(startServer({ extraArgs: ['-redis', url], limits }));
const ofType = (c, type) => c.json.filter((m) => m?.mtype === type);

async function member(n, room) {
  const c = await connect(n, { path: `/play?room=${room}` });
  c.id = await join(c);
  return c;
}

async function shards(count) {
  const servers = [];
  for (let i = 0; i < count; i++) servers.push(await started(Redis.start()));
  return servers;
}

stest('rooms spread over three shards: each room\'s keys on its own shard, and each room works across nodes', { timeout: T(40000) }, async () => {
  const redis = await shards(3);
  const url = redis.map((r) => r.url).join(',');
  const [a, b, c] = [await node(url), await node(url), await node(url)];
  const rooms = roomPerShard(3);
  const members = [];
  for (const room of rooms) members.push([await member(a, room), await member(b, room), await member(c, room)]);
  const plain = [await connect(a), await connect(c)];
  for (const p of plain) await join(p);

  for (const [s, room] of rooms.entries()) {
    const [first, second, third] = members[s];
    assert.deepEqual([first.id, second.id, third.id], [1, 2, 3], room);
    second.send({ mtype: 'O', id: 1, payload: { room } });
    third.send({ mtype: 'A', id: 2, payload: { room } });
    await until(() => ofType(first, 'O').length === 1 && ofType(second, 'A').length === 1, `relays in ${room}`);
    assert.deepEqual(ofType(first, 'O')[0], { mtype: 'O', id: 2, payload: { room } });
    assert.deepEqual(ofType(second, 'A')[0], { mtype: 'A', id: 3, payload: { room } });
    for (const [other, r] of redis.entries()) {
      const keys = await r.command('KEYS', `sb:{${room}}:*`);
      assert.equal(keys.length > 0, other === s, `${room}'s keys on shard ${other}`);
    }
  }
  // The default room lives on its own name's shard.
  const home = shardOf('default', 3);
  for (const [s, r] of redis.entries()) assert.equal(Number(await r.command('HLEN', 'sb:ids')), s === home ? 2 : 0);
  plain[1].send({ mtype: 'C', id: 1, payload: 'default' });
  await until(() => ofType(plain[0], 'C').length === 1, 'a relay in the default room');
});

stest('a shard that goes down ends and refuses only its own rooms\' sessions; the others go on', { timeout: T(40000) }, async () => {
  const redis = await shards(2);
  const url = redis.map((r) => r.url).join(',');
  const [a, b] = [await node(url), await node(url)];
  const [kept, lost] = roomPerShard(2);
  const keptMembers = [await member(a, kept), await member(b, kept)];
  const lostMembers = [await member(a, lost), await member(b, lost)];

  await redis[1].stop();
  for (const m of lostMembers) assert.equal((await m.waitClosed(T(10000))).code, 1011);
  const refused = new Client(a.url(`/play?room=${lost}`));
  await assert.rejects(refused.opened, /unexpected response 503/);
  await a.waitLog(`the redis of room "${lost}" is unreachable`);
  // The other shard's room: still connected, relaying, and taking joins.
  keptMembers[1].send({ mtype: 'O', id: 1, payload: 'still here' });
  await until(() => ofType(keptMembers[0], 'O').length === 1, 'a relay in the room whose shard is up');
  const newcomer = await member(b, kept);
  assert.equal(newcomer.id, 3);
  assert.equal(keptMembers[0].closeInfo, undefined);

  // Back: the nodes rejoin that shard's lobby and its rooms take sessions again.
  await redis[1].start();
  await until(async () => {
    try {
      const again = await member(a, lost);
      return again.id === 1;
    } catch { return false; }
  }, 'a join into the room whose shard is back', T(15000));
});

stest('the room limit counts a node\'s rooms over every shard', { timeout: T(30000) }, async () => {
  const redis = await shards(2);
  const n = await node(redis.map((r) => r.url).join(','), 'max_rooms=2');
  const [first, second] = roomPerShard(2);
  await member(n, first);
  await member(n, second);
  const third = await connect(n, { path: `/play?room=${roomPerShard(2, 'other')[0]}` });
  const from = n.log.mark();
  third.send({ mtype: 'J' });
  await n.waitLog('join refused: 2 rooms are open, as many as may be', { from });
  assert.deepEqual(ofType(third, 'I'), []);
});

// A fail-over within the nodes' lease ends no session (cluster-failover.test.mjs);
// here the lease is shorter than the sentinels take, so the sessions end.
stest('a master found through sentinels, failed over after the nodes\' lease: they follow it to the promoted replica', { timeout: T(60000) }, async () => {
  const { master, replica, sentinels, url } = await sentinelledMaster(started);
  const limits = 'cluster_heartbeat_ttl=2000,cluster_heartbeat_interval=200,cluster_lease_margin=400';
  const [a, b] = [await node(url, limits), await node(url, limits)];
  await a.waitLog(`master "main" at 127.0.0.1:${master.port}, as its sentinels say`);
  const pair = [await member(a, 'call'), await member(b, 'call')];
  pair[1].send({ mtype: 'O', id: 1, payload: 'before' });
  await until(() => ofType(pair[0], 'O').length === 1, 'a relay through the first master');

  const killed = Date.now();
  await master.stop();
  let switched;
  const watch = until(async () => {
    const [, port] = await sentinels[0].command('SENTINEL', 'get-master-addr-by-name', 'main');
    switched = Date.now();
    return Number(port) === replica.port;
  }, 'the sentinels to promote the replica', T(30000));
  // The sessions of that shard end; the nodes find the promoted master and take joins again.
  for (const m of pair) assert.equal((await m.waitClosed(T(10000))).code, 1011);
  let again;
  await until(async () => {
    try { again = [await member(a, 'call'), await member(b, 'call')]; return true; } catch { return false; }
  }, 'joins through the promoted master', T(30000));
  const tookMs = Date.now() - killed;
  await watch;
  await a.waitLog(`master "main" at 127.0.0.1:${replica.port}, as its sentinels say`);
  // The old nodes' ids may still be held until a beat reaps them: two ids, not necessarily 1 and 2.
  assert.notEqual(again[0].id, again[1].id);
  again[1].send({ mtype: 'O', id: again[0].id, payload: 'after' });
  await until(() => ofType(again[0], 'O').length === 1, 'a relay through the promoted master');
  assert.equal(ofType(again[0], 'O')[0].id, again[1].id);
  console.log(`# joins taken again ${tookMs} ms after the master was killed, ${tookMs - (switched - killed)} ms after the sentinels named the new one`);
});
