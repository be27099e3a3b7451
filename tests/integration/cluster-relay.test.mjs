// Relays between nodes when a node's link to Redis is held up or a receiver
// stops reading: a relay is stamped with the id its sender holds when it is
// applied, never delivered under an id that someone else holds by then, and
// a receiver that does not read slows its sender on another node instead of
// losing what was sent.
import assert from 'node:assert/strict';
import { stest, startServer, connect, join, until, untilSenderHeldUp, T } from './lib/server.mjs';
import { stoppedAfterEach } from './lib/stopped-after-each.mjs';
import { Redis } from './lib/redis.mjs';
import { HoldingProxy } from './lib/holding-proxy.mjs';

const started = stoppedAfterEach();
const redis = (options) => started(Redis.start(options));
const proxyTo = (r) => started(HoldingProxy.start(r.port));
const node = (url, limits) => started(startServer({ extraArgs: ['-redis', url], limits }));

async function joined(n) {
  const c = await connect(n);
  const id = await join(c);
  return { c, id };
}

const ofType = (c, type) => c.json.filter((m) => m?.mtype === type);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

stest('relays held up on a reaped node\'s link to Redis are not delivered under the id its next holder has', { timeout: T(40000) }, async () => {
  const r = await redis();
  const proxy = await proxyTo(r);
  const b = await node(r.url);
  const a = await node(proxy.url);
  const c = await node(r.url);
  const partner = await joined(b);
  const sender = await joined(a);
  assert.deepEqual([partner.id, sender.id], [1, 2]);

  proxy.hold();
  for (let i = 0; i < 20; i++) sender.c.send({ mtype: 'O', id: partner.id, payload: { n: i } });
  await a.waitLog(' offer from ', { n: 20 });
  // Node a is silent: the others count it out and hand its id to a newcomer.
  await until(() => ofType(partner.c, 'D').some((m) => m.id === sender.id), 'the sender\'s id released', T(15000));
  const newcomer = await joined(c);
  assert.equal(newcomer.id, sender.id);

  const marked = a.log.mark();
  proxy.release();
  await until(() => ofType(partner.c, 'O').length > 0, 'anything relayed', T(1500)).catch(() => {});
  assert.deepEqual(ofType(partner.c, 'O'), [], 'nothing reaches the partner under the newcomer\'s id');
  await b.waitLog(/relays from node .* dropped: .*holds no id/);
  // Node a cannot know whether what it had sent was published.
  await until(() => a.log.count('may not have been published', marked) > 0 || a.log.count('rejoined', marked) > 0,
    'node a to notice', T(10000));
  assert.equal(a.log.count('relay not published'), 0);
});

stest('relays held up on the sender\'s link to Redis never reach a client that took the target\'s id meanwhile', { timeout: T(30000) }, async () => {
  const r = await redis();
  const proxy = await proxyTo(r);
  const a = await node(proxy.url);
  const b = await node(r.url);
  const sender = await joined(a);
  const bystander = await joined(b);
  const target = await joined(b);
  assert.deepEqual([sender.id, bystander.id, target.id], [1, 2, 3]);

  // Well inside node a's lease: it stays in the lobby and keeps its clients.
  proxy.hold();
  for (let i = 0; i < 5; i++) sender.c.send({ mtype: 'O', id: target.id, payload: { n: i } });
  await a.waitLog(' offer from ', { n: 5 });
  target.c.close();
  await until(() => ofType(bystander.c, 'D').some((m) => m.id === target.id), 'the target\'s id released', T(5000));
  const successor = await joined(b);
  assert.equal(successor.id, target.id);

  proxy.release();
  await until(() => ofType(successor.c, 'O').length > 0, 'anything relayed', T(1500)).catch(() => {});
  assert.deepEqual(ofType(successor.c, 'O'), [], 'nothing meant for the old holder reaches the new one');
  await b.waitLog('its holder when it was sent has let the id go', { n: 5 });
  // The sender stayed in, and a relay sent now reaches the new holder.
  sender.c.send({ mtype: 'O', id: successor.id, payload: { n: 'after' } });
  await until(() => ofType(successor.c, 'O').length === 1, 'the later relay', T(5000));
  assert.deepEqual(ofType(successor.c, 'O')[0], { mtype: 'O', id: sender.id, payload: { n: 'after' } });
});

stest('a relay from a client moved onto id 1 is stamped 1 even when its node had not yet seen the move', { timeout: T(30000) }, async () => {
  const r = await redis();
  const proxy = await proxyTo(r);
  const a = await node(r.url);
  const b = await node(proxy.url);
  const c = await node(r.url);
  const first = await joined(a);
  const mover = await joined(b);
  const target = await joined(a);
  assert.deepEqual([first.id, mover.id, target.id], [1, 2, 3]);

  proxy.hold();  // node b stalls: it hears nothing from Redis for a moment
  first.c.close();
  await until(() => ofType(target.c, 'D').filter((m) => m.id === 1 || m.id === 2).length === 2, 'the move, seen on node a');
  const newcomer = await joined(c);
  assert.equal(newcomer.id, 2);
  mover.c.send({ mtype: 'O', id: target.id, payload: 'from the mover' });
  await b.waitLog('offer from');
  await pause(T(300));
  proxy.release();

  await until(() => ofType(target.c, 'O').length === 1, 'the offer');
  assert.deepEqual(ofType(target.c, 'O'), [{ mtype: 'O', id: 1, payload: 'from the mover' }]);
  await until(() => ofType(mover.c, 'I').some((m) => m.id === 1), 'the mover told of id 1');
});

stest('a receiver on another node that stops reading holds its sender up; all relays arrive in order once it reads', { timeout: T(60000) }, async () => {
  // A small bound on waiting notifications: relays must not count against it.
  const limits = 'max_pending_notifications=500';
  const r = await redis();
  const a = await node(r.url, limits);
  const b = await node(r.url, limits);
  const sender = await joined(a);
  const receiver = await joined(b);
  const socket = receiver.c.ws._socket;
  socket.pause();

  const sent = 5000;
  const blob = 'x'.repeat(2000);
  const from = a.log.mark();
  for (let i = 0; i < sent; i++) sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: i, blob } });
  await untilSenderHeldUp(a, from, sent);
  const held = a.log.count(' offer from ', from);
  // Longer than a heartbeat's life (5 s, whatever the build), and well short of
  // write_stall (30 s), which a slow build's scaled pause reached: the
  // receiver's node says now and then that it holds them.
  await pause(6000);
  assert.ok(a.log.count(' offer from ', from) < held + 50, 'the sender still waits');
  socket.resume();

  await until(() => ofType(receiver.c, 'O').length === sent || receiver.c.closeInfo, 'every relay', T(40000));
  assert.equal(receiver.c.closeInfo, undefined, 'the receiver\'s session goes on');
  const offers = ofType(receiver.c, 'O');
  assert.ok(offers.every((m, i) => m.payload.n === i && m.id === sender.id), 'in order, stamped with the sender\'s id');
});

// What waits in a non-reading receiver's queue stays counted as waiting:
// neither a resume of its node nor an emptied Redis (its node's ids missing
// from the others' views until it is back) lets another window's worth through.
for (const fault of ['its node\'s link blips', 'redis is emptied while its node is away']) {
  stest(`a receiver that stops reading keeps its sender held up when ${fault}`, { timeout: T(60000) }, async () => {
    const limits = 'cluster_heartbeat_ttl=10000';
    const r = await redis();
    const proxy = await proxyTo(r);
    const a = await node(r.url, limits);
    const b = await node(proxy.url, limits);
    const sender = await joined(a);
    const receiver = await joined(b);
    const socket = receiver.c.ws._socket;
    socket.pause();
    const first = 3000, more = 300, rounds = 3;
    const sent = first + rounds * more;
    const blob = 'x'.repeat(2000);
    const from = a.log.mark();
    for (let i = 0; i < first; i++) sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: i, blob } });
    await untilSenderHeldUp(a, from, first);
    const held = a.log.count(' offer from ', from);
    for (let round = 0; round < rounds; round++) {
      const mark = b.log.mark();
      await proxy.cut();
      if (fault.startsWith('redis')) {
        const markA = a.log.mark();
        await r.command('FLUSHALL');
        await a.waitLog('redis is back', { from: markA, timeout: T(10000) });
        await pause(1000);  // a in step without b's ids
      }
      await proxy.mend();
      await b.waitLog('redis is back', { from: mark, timeout: T(10000) });
      await pause(1500);  // past a's next look at its windows
      for (let i = 0; i < more; i++) sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: sent + round * more + i, blob } });
    }
    await pause(1000);
    // While its ids are missing from a's view, relays to the receiver are
    // answered "not found" on a: those are not on their way.
    const refused = () => a.log.count('Peer with id', from);
    const after = a.log.count(' offer from ', from) - refused();
    assert.ok(after < held + 100, `the sender still waits (${held} before, ${after} after)`);
    socket.resume();
    const arrived = () => ofType(receiver.c, 'O').length;
    await until(() => arrived() + refused() === sent || receiver.c.closeInfo, 'every relay', T(40000));
    assert.equal(receiver.c.closeInfo, undefined);
    const n = ofType(receiver.c, 'O').map((m) => m.payload.n);
    assert.ok(n.every((v, k) => k === 0 || v > n[k - 1]), 'in order');
  });
}

stest('a receiver on another node that takes nothing is ended by the write stall and its sender goes on', { timeout: T(40000) }, async () => {
  const limits = 'write_stall=1500';
  const r = await redis();
  const a = await node(r.url, limits);
  const b = await node(r.url, limits);
  const sender = await joined(a);
  const receiver = await joined(b);
  receiver.c.ws._socket.pause();

  const blob = 'x'.repeat(2000);
  for (let i = 0; i < 2000; i++) sender.c.send({ mtype: 'C', id: receiver.id, payload: { n: i, blob } });
  await b.waitLog('the client has taken no data for 1500 ms', { timeout: T(15000) });
  await until(() => ofType(sender.c, 'D').some((m) => m.id === receiver.id), 'the receiver released', T(10000));
  sender.c.send({ mtype: 'echo', payload: 'still here' });
  await until(() => ofType(sender.c, 'echo').length === 1, 'the sender answered', T(10000));
});

stest('many senders towards a node that stops reading Redis for a moment: Redis holds no more for it than the node-wide window, and nothing is lost', { timeout: T(60000) }, async () => {
  // Redis drops a subscriber that it holds more than 16 MB for; the senders
  // have 24 MB for the paused node, well inside each one's own window.
  const r = await redis({ args: ['--client-output-buffer-limit', 'pubsub', '16mb', '16mb', '0'] });
  const a = await node(r.url);
  const b = await node(r.url);
  const receiver = await joined(b);
  const senders = [];
  for (let i = 0; i < 12; i++) senders.push(await joined(a));
  const blob = 'x'.repeat(64000);
  const each = 32;

  b.proc.kill('SIGSTOP');
  try {
    for (const s of senders) for (let n = 0; n < each; n++) s.c.send({ mtype: 'O', id: receiver.id, payload: { n, blob } });
    // Well inside b's lease, and long enough for 24 MB to reach Redis.
    await pause(1500);
  } finally {
    b.proc.kill('SIGCONT');
  }
  await until(() => ofType(receiver.c, 'O').length === senders.length * each || receiver.c.closeInfo, 'every relay', T(30000));
  assert.equal(receiver.c.closeInfo, undefined, 'the receiver\'s session goes on');
  assert.equal(b.log.count('lost the connection to redis'), 0);
  for (const s of senders) {
    const got = ofType(receiver.c, 'O').filter((m) => m.id === s.id).map((m) => m.payload.n);
    assert.deepEqual(got, Array.from({ length: each }, (_, n) => n), `sender ${s.id} in order`);
  }
});

stest('relays Redis handed to the receiver\'s node and lost with its link are logged there, counted, when the next one arrives, for a sender that relays now and then too', { timeout: T(30000) }, async () => {
  // A heartbeat's life longer than the test: the receiver's node remembers a
  // sender's numbers that long after its last relay.
  const limits = 'cluster_heartbeat_ttl=10000';
  const r = await redis();
  const proxy = await proxyTo(r);
  const a = await node(r.url, limits);
  const b = await node(proxy.url, limits);
  const sender = await joined(a);
  const steady = await joined(a);
  const receiver = await joined(b);
  sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: -1 } });
  await until(() => ofType(receiver.c, 'O').length === 1, 'a relay before');
  // Rounds of acknowledgements for another sender while this one is quiet.
  const ticks = setInterval(() => steady.c.send({ mtype: 'C', id: receiver.id, payload: 'tick' }), 10);
  await pause(300);
  clearInterval(ticks);
  await pause(100);
  const from = b.log.mark();
  // Published to b's subscriber while its link holds them, then dropped with it.
  proxy.hold();
  for (let i = 0; i < 20; i++) sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: i } });
  await a.waitLog(' offer from ', { n: 21 });
  await pause(300);
  await proxy.cut();
  proxy.release();  // nothing is left to pass on; new connections go through
  await proxy.mend();
  await b.waitLog('the lobby is in step again after the resume', { from, timeout: T(10000) });
  sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: 20 } });
  await until(() => ofType(receiver.c, 'O').some((m) => m.payload.n === 20), 'the relay after the resume');
  const got = ofType(receiver.c, 'O').length - 2;
  const token = new RegExp(`relays from node \\w+ dropped: (\\d+) from "([^"]+)" never reached this node`);
  const lines = b.log.find(token, from).map((l) => l.match(token));
  const counted = lines.map((m) => Number(m[1]));
  assert.ok(counted.includes(20 - got), `${20 - got} lost, lines count ${counted}`);
  assert.equal(receiver.c.closeInfo, undefined);
});

stest('a relay larger than a node\'s share is not sent to another node; the same relay reaches a peer on its own node', { timeout: T(30000) }, async () => {
  const r = await redis();
  const a = await node(r.url);
  const b = await node(r.url);
  const sender = await joined(a);
  const remote = await joined(b);
  const local = await joined(a);
  const big = 'x'.repeat((4 << 20) + 1);
  sender.c.send({ mtype: 'O', id: remote.id, payload: big });
  await a.waitLog(`relay for id ${remote.id} not sent: its ${(4 << 20) + 3} bytes are more than a relay to another node may carry (4194304)`);
  sender.c.send({ mtype: 'O', id: local.id, payload: big });
  sender.c.send({ mtype: 'O', id: remote.id, payload: 'small' });
  await until(() => ofType(local.c, 'O').length === 1 && ofType(remote.c, 'O').length === 1, 'the other relays');
  assert.equal(ofType(local.c, 'O')[0].payload.length, big.length);
  assert.deepEqual(ofType(remote.c, 'O'), [{ mtype: 'O', id: sender.id, payload: 'small' }]);
  assert.equal(sender.c.closeInfo, undefined);
});

stest('a relay that reaches the receiver\'s node after later ones of its sender (late bytes of a lost connection to Redis) is dropped and logged, not delivered out of order', { timeout: T(20000) }, async () => {
  const r = await redis();
  const a = await node(r.url);
  const b = await node(r.url);
  const sender = await joined(a);
  const receiver = await joined(b);
  for (let n = 0; n < 3; n++) sender.c.send({ mtype: 'O', id: receiver.id, payload: { n } });
  await until(() => ofType(receiver.c, 'O').length === 3, 'three relays');
  const nodeOf = async (n) => (await n.waitLog(/joined the lobby at .* as node \w+/)).match(/as node (\w+)/)[1];
  const tokenOf = async (n) => (await n.waitLog(/join from "/)).match(/join from "([^"]+)"/)[1];
  const [nodeA, nodeB, from, holder] = [await nodeOf(a), await nodeOf(b), await tokenOf(a), await tokenOf(b)];
  // The second relay once more, as the old connection's bytes would bring it.
  const payload = '{"n":"late"}';
  await r.command('PUBLISH', `sb:relay:${nodeB}`,
    `B|${nodeA}|default|O|${receiver.id}|${holder}|${from}|2|20|${payload.length}|${payload}`);
  await b.waitLog(`relays from node ${nodeA} dropped: 1 from "${from}" came late, number 2 after 3`);
  sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: 3 } });
  await until(() => ofType(receiver.c, 'O').length === 4, 'the next relay');
  assert.deepEqual(ofType(receiver.c, 'O').map((m) => m.payload.n), [0, 1, 2, 3]);
});

stest('a sender\'s relays to a node that held no id for a while are numbered on, not afresh: they reach the node\'s next member', { timeout: T(30000) }, async () => {
  const r = await redis();
  const a = await node(r.url);
  const b = await node(r.url);
  const sender = await joined(a);
  const receiver = await joined(b);
  // Relays parked behind a receiver that does not read stay unacknowledged.
  receiver.c.ws._socket.pause();
  const blob = 'x'.repeat(1000);
  for (let n = 0; n < 40; n++) sender.c.send({ mtype: 'O', id: receiver.id, payload: { n, blob } });
  await a.waitLog(' offer from ', { n: 40 });
  receiver.c.ws._socket.destroy();  // b holds no id now: a gives the window back
  await until(() => ofType(sender.c, 'D').some((m) => m.id === receiver.id), 'the receiver released');
  await pause(1500);  // past a heartbeat interval, when a looks at its windows
  const next = await joined(b);
  sender.c.send({ mtype: 'O', id: next.id, payload: 'to the next member' });
  await until(() => ofType(next.c, 'O').length === 1, 'the relay to the next member');
  assert.equal(b.log.count('came late'), 0);
});

// A window's worth of relays is on its way when a link to Redis is lost:
// the sender's node's (the acknowledgement lost with it, or its relays
// refused while it reconnects) or the receiver's (the relays lost with it).
// Either way the sender's next relays go out once the node is back, not a
// heartbeat's life later, and every lost relay is counted by a line.
for (const fault of ['acknowledgement lost', 'relays refused', 'relays lost on the way']) {
  stest(`a sender's window after a node's link to Redis was lost: ${fault}`, { timeout: T(40000) }, async () => {
    const limits = 'cluster_heartbeat_ttl=10000';
    const r = await redis();
    const proxy = await proxyTo(r);
    const receiving = fault === 'relays lost on the way';
    const a = await node(receiving ? r.url : proxy.url, limits);
    const b = await node(receiving ? proxy.url : r.url, limits);
    const cut = receiving ? b : a;
    const sender = await joined(a);
    const receiver = await joined(b);
    const from = cut.log.mark();
    const fromB = b.log.mark();
    const sent = 300;  // more than a window (256)
    const relayAll = () => { for (let n = 0; n < sent; n++) sender.c.send({ mtype: 'O', id: receiver.id, payload: { n } }); };
    if (fault === 'acknowledgement lost') {
      b.proc.kill('SIGSTOP');
      relayAll();
      await pause(300);
      await proxy.cut();
      b.proc.kill('SIGCONT');
      await pause(500);  // b acknowledges to a node that does not hear
      await proxy.mend();
    } else if (fault === 'relays refused') {
      await proxy.cut();
      await a.waitLog('lost the connection to redis', { from });
      relayAll();
      await a.waitLog('relay not published', { from });
      await pause(300);
      await proxy.mend();
    } else {
      proxy.hold();  // published to b's subscriber, then lost with its link
      relayAll();
      await pause(300);
      await proxy.cut();
      proxy.release();
      await proxy.mend();
    }
    await cut.waitLog('redis is back', { from, timeout: T(10000) });
    sender.c.send({ mtype: 'O', id: receiver.id, payload: { n: 'after' } });
    await until(() => ofType(receiver.c, 'O').some((m) => m.payload.n === 'after'), 'the relay after the resume', T(8000));
    assert.equal(a.log.count('has not acknowledged', from), 0);
    const got = ofType(receiver.c, 'O').map((m) => m.payload.n);
    if (fault === 'acknowledgement lost') assert.deepEqual(got, [...Array.from({ length: sent }, (_, n) => n), 'after']);
    if (receiving) {
      const gap = /dropped: (\d+) from "[^"]+" never reached this node/;
      const counted = b.log.find(gap, fromB).reduce((t, l) => t + Number(l.match(gap)[1]), 0);
      assert.equal(counted, got.length - 1 === sent ? 0 : sent - (got.length - 1));
    }
    assert.equal(receiver.c.closeInfo, undefined);
  });
}
