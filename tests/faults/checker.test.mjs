// The checker against made-up logs: each case is a few sessions, the faults
// and node lines around them, and the violations the checker must find (none
// where the logs show only what the cluster is allowed to do).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { check } from './lib/checker.mjs';

const OPTS = { W: 8000, endedWithin: 5000, viewLag: 2000, slack: 300, afterResume: 3000, afterKill: 2000, logBefore: 1000, quietJoinMs: 40000 };

// A session: `ids` as [time, id], the first a join; `sent`/`recv` as
// [time, message]; a relay written [time, type, target id, seq] (and its
// stamp when received).
function session(key, { room = 'default', node = 0, open = 0, ids = [], sent = [], recv = [], close, closeCall } = {}) {
  const [actor, sess] = key.split('#');
  const relay = (t, mtype, to, seq, from = actor, s = Number(sess)) => ({ mtype, id: to, payload: { from, sess: s, seq, to } });
  const events = [
    ...ids.map(([t, id]) => ({ t, dir: 'recv', m: { mtype: 'I', id, payload: String(id) } })),
    ...sent.map(([t, m]) => ({ t, dir: 'sent', m: Array.isArray(m) ? relay(t, ...m) : m })),
    ...recv.map(([t, m]) => ({ t, dir: 'recv', m: Array.isArray(m) ? { ...relay(t, m[0], m[2], m[3], m[4], m[5]), id: m[1] } : m })),
  ].sort((a, b) => a.t - b.t);
  return {
    key, actor, sess: Number(sess), room, node, secure: false, open: open || 1, jAt: open || 1,
    ids: ids.map(([t, id], i) => ({ t, id, via: i ? 'move' : 'join' })), events, close, closeCall,
  };
}
const node = (lines = [], names = ['n0']) => ({ lines: () => lines.map(([t, text]) => ({ t, text, inc: 0 })), names: () => new Set(names) });
const kinds = (r) => r.violations.map((v) => v.kind).sort();

function run({ sessions, faults = [], lines = [[], [], []], snapshot }) {
  return check({ t0: 0, sessions, faults, snapshot, nodes: lines.map((l, i) => node(l, [`n${i}`])) }, OPTS);
}

const cases = [
  {
    what: 'two connected clients holding one id',
    sessions: [session('a#1', { ids: [[100, 2]] }), session('b#1', { node: 1, ids: [[500, 2]] })],
    found: ['id held twice'],
  },
  {
    what: 'an id taken after its holder closed',
    sessions: [session('a#1', { ids: [[100, 2]], closeCall: 400, close: { t: 410, code: 1000 } }), session('b#1', { node: 1, ids: [[500, 2]] })],
    found: [],
  },
  {
    what: 'an id taken while its holder\'s node was stopped, the holder closed with 1011 on resume',
    sessions: [session('a#1', { ids: [[100, 2]], close: { t: 5000, code: 1011 } }), session('b#1', { node: 1, ids: [[3000, 2]] })],
    faults: [{ kind: 'node-pause', target: { node: 0 }, started: 1000, ended: 4800 }],
    found: [],
  },
  {
    what: 'a session ended with 1006 though its node was not killed, and one with 1011 with no fault near',
    sessions: [session('a#1', { ids: [[100, 1]], close: { t: 900, code: 1006 } }), session('b#1', { ids: [[100, 2]], close: { t: 30000, code: 1011 } })],
    faults: [{ kind: 'node-kill', target: { node: 1 }, started: 850, ended: 2000 }],
    found: ['close code', 'unexplained end'],
  },
  {
    what: 'a relay handled before its target changed hands, delivered to the next holder',
    sessions: [
      session('s#1', { ids: [[10, 1]], sent: [[900, ['O', 2, 1]], [901, { mtype: 'echo', payload: { echo: 1 } }]], recv: [[950, { mtype: 'echo', payload: { echo: 1 } }]] }),
      session('a#1', { node: 1, ids: [[20, 2]], closeCall: 1000, close: { t: 1005, code: 1000 } }),
      session('b#1', { node: 1, open: 1500, ids: [[1600, 2]], recv: [[1700, ['O', 1, 2, 1, 's', 1]]] }),
    ],
    found: ['relay to a later holder'],
  },
  {
    what: 'a relay handled after its target changed hands, delivered to the new holder',
    sessions: [
      session('s#1', { ids: [[10, 1]], sent: [[1550, ['O', 2, 1]], [1551, { mtype: 'echo', payload: { echo: 1 } }]], recv: [[1650, { mtype: 'echo', payload: { echo: 1 } }]] }),
      session('a#1', { node: 1, ids: [[20, 2]], closeCall: 1000, close: { t: 1005, code: 1000 } }),
      session('b#1', { node: 1, open: 1500, ids: [[1600, 2]], recv: [[1700, ['O', 1, 2, 1, 's', 1]]] }),
    ],
    found: [],
  },
  {
    what: 'relays duplicated, out of order, and stamped with an id the sender left',
    sessions: [
      session('s#1', { ids: [[10, 2], [500, 1]], sent: [[100, ['C', 3, 1]], [200, ['C', 3, 2]], [1000, ['C', 3, 3]]] }),
      session('h#1', { node: 1, ids: [[20, 3]], recv: [[300, ['C', 2, 3, 2, 's', 1]], [310, ['C', 2, 3, 1, 's', 1]], [320, ['C', 2, 3, 1, 's', 1]], [1100, ['C', 2, 3, 3, 's', 1]]] }),
    ],
    found: ['duplicate relay', 'relay out of order', 'relay out of order', 'relay under another id'],
  },
  {
    what: 'a relay lost between two clients that stayed connected',
    sessions: [session('s#1', { ids: [[10, 1]], sent: [[20000, ['A', 2, 1]]] }), session('h#1', { node: 1, ids: [[20, 2]] })],
    found: ['relay lost'],
  },
  {
    what: 'a relay lost that the receiving node logged',
    sessions: [session('s#1', { ids: [[10, 1]], sent: [[20000, ['A', 2, 1]]] }), session('h#1', { node: 1, ids: [[20, 2]] })],
    lines: [[], [[20050, 'cluster: relay for id 2 dropped: nobody on this node holds it']], []],
    found: [],
  },
  {
    what: 'a relay lost as its receiver\'s session ended',
    sessions: [session('s#1', { ids: [[10, 1]], sent: [[20000, ['A', 2, 1]]] }), session('h#1', { node: 1, ids: [[20, 2]], close: { t: 21000, code: 1011 } })],
    faults: [{ kind: 'link-cut', target: { node: 1, shard: 0 }, started: 20900, ended: 22000 }],
    found: [],
  },
  {
    what: 'a client moved onto id 1 unawares while its node\'s link was held: its old id taken, its late relays stamped 1',
    sessions: [
      session('s#1', { ids: [[10, 3]], close: { t: 9000, code: 1011 }, sent: [[5500, ['C', 4, 1]]] }),
      session('a#1', { node: 1, ids: [[10, 1]], closeCall: 6000, close: { t: 6001, code: 1000 } }),
      session('b#1', { node: 1, open: 6400, ids: [[6500, 3]] }),
      session('c#1', { node: 1, ids: [[10, 4]], recv: [[9300, ['C', 1, 4, 1, 's', 1]]] }),
    ],
    faults: [{ kind: 'link-hold', target: { node: 0, shard: 0 }, started: 5000, ended: 9200 }],
    found: [],
  },
  {
    what: 'the same with nothing wrong with the client\'s node',
    sessions: [
      session('s#1', { ids: [[10, 3]], closeCall: 9000, close: { t: 9001, code: 1000 }, sent: [[5500, ['C', 4, 1]]] }),
      session('a#1', { node: 1, ids: [[10, 1]], closeCall: 6000, close: { t: 6001, code: 1000 } }),
      session('b#1', { node: 1, open: 6400, ids: [[6500, 3]] }),
      session('c#1', { node: 1, ids: [[10, 4]], recv: [[9300, ['C', 1, 4, 1, 's', 1]]] }),
    ],
    found: ['id held twice', 'relay under another id'],
  },
  {
    what: 'a client that left while Redis was paused, moved onto id 1 before its release went through: its last relays stamped 1',
    sessions: [
      session('s#1', { node: 2, ids: [[10, 2]], closeCall: 4000, close: { t: 4001, code: 1000 }, sent: [[3300, ['O', 3, 1]]] }),
      session('a#1', { ids: [[10, 1]], closeCall: 6400, close: { t: 6401, code: 1000 } }),
      session('h#1', { ids: [[20, 3], [6690, 1]], recv: [[6680, ['O', 1, 3, 1, 's', 1]]] }),
    ],
    faults: [{ kind: 'redis-pause', target: { shard: 0 }, started: 3000, ended: 6600 }],
    found: [],
  },
  {
    what: 'a client that left while its node was stopped, its id taken meanwhile',
    sessions: [session('a#1', { ids: [[100, 2]], closeCall: 4000, close: { t: 5100, code: 1000 } }), session('b#1', { node: 1, ids: [[3000, 2]] })],
    faults: [{ kind: 'node-pause', target: { node: 0 }, started: 1000, ended: 5000 }],
    found: [],
  },
  {
    what: 'a join answered with another room, a client told of its own id, a type the server never sends',
    sessions: [session('a#1', { room: 'red', ids: [[10, 2]], recv: [[5, { mtype: 'J', payload: 'default' }], [20, { mtype: 'N', payload: '2' }], [30, { mtype: 'X' }]] })],
    found: ['protocol', 'protocol', 'protocol'],
  },
  {
    what: 'views once quiet: a client that missed a "D", a room without id 1',
    sessions: [],
    snapshot: { t: 50000, missing: [], clients: [
      { key: 'a#1', room: 'red', id: 1, known: new Set([2, 3]) },
      { key: 'b#1', room: 'red', id: 2, known: new Set([1]) },
      { key: 'c#1', room: 'blue', id: 2, known: new Set() },
    ] },
    found: ['no id 1', 'views differ'],
  },
];

test('the checker finds what breaks the guarantees, and nothing where the logs are sound', () => {
  for (const c of cases) {
    const sessions = c.sessions;
    // The snapshot case names sessions the excerpt looks up.
    if (c.snapshot) for (const k of c.snapshot.clients) sessions.push(session(k.key, { room: k.room, ids: [[10, k.id]] }));
    const r = run({ ...c, sessions });
    assert.deepEqual(kinds(r), [...c.found].sort(), `${c.what}:\n${r.violations.map((v) => v.text).join('\n')}`);
  }
});
