// The clients of a run. Each actor is one client over its life: it connects
// to a node (ws or wss), joins, relays numbered messages to the others of its
// room by id, sends an echo after each (its answer bounds when the server
// handled the relay), leaves and rejoins, and reconnects whenever the server
// ends its session. Every session keeps a log, with times, of what it sent
// and what it saw; the checker reads nothing else of the clients.
import { readFileSync } from 'node:fs';
import { WebSocket, certificate, T } from '../../integration/lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const RELAYS = ['O', 'A', 'C'];

// One connection's log. `events`: { t, dir: 'sent'|'recv', m } in order;
// `ids`: { t, id, via: 'join'|'move' } for each "I"; the known ids at the end
// are replayed from `events` by the checker.
class Session {
  constructor(actor, node, secure) {
    this.actor = actor.name;
    this.room = actor.room;
    this.sess = ++actor.sessions;
    this.node = node;
    this.secure = secure;
    this.connectAt = Date.now();
    this.events = [];
    this.ids = [];
  }
  get key() { return `${this.actor}#${this.sess}`; }
  get id() { return this.ids.length ? this.ids[this.ids.length - 1].id : null; }
}

export class Actor {
  constructor({ name, room, rng, nodes, weights }) {
    this.name = name;
    this.room = room;
    this.rng = rng;
    this.nodes = nodes;
    this.weights = weights; // { wss, leave }
    this.sessions = 0;
    this.log = []; // every Session
    this.seq = 0;
    this.leaving = true;
    this.relaying = true;
    this.stopped = false;
    this.ca = readFileSync(certificate().cert);
  }
  get current() { return this.log[this.log.length - 1]; }
  get joined() { const s = this.current; return !!s && s.open && !s.close && s.id !== null && !s.closeCall; }

  start() { this.done = this.run(); return this; }

  async run() {
    while (!this.stopped) {
      const s = await this.connect();
      if (!s) { await sleep(this.rng.int(50, 300)); continue; }
      await this.live(s);
      if (!this.stopped) await sleep(this.rng.int(30, 300));
    }
  }

  // Opens a session on a node the generator picks; null when it could not.
  async connect() {
    const node = this.rng.int(0, this.nodes.length - 1);
    const slot = this.nodes[node];
    const secure = this.rng.chance(this.weights.wss);
    const s = new Session(this, node, secure);
    this.log.push(s);
    const ws = new WebSocket(slot.url(this.room, secure), {
      ca: secure ? this.ca : undefined, perMessageDeflate: false, handshakeTimeout: T(3000),
    });
    s.ws = ws;
    ws.on('error', (e) => { s.error ??= e.message; });
    ws.on('message', (data) => this.onMessage(s, data));
    s.closed = new Promise((resolve) => ws.once('close', (code, reason) => {
      s.close = { t: Date.now(), code, reason: reason.toString() };
      resolve();
    }));
    const opened = await new Promise((resolve) => {
      ws.once('open', () => resolve(true));
      ws.once('unexpected-response', (_, res) => { s.refused = res.statusCode; ws.terminate(); resolve(false); });
      s.closed.then(() => resolve(false));
    });
    if (!opened) { await s.closed; return null; }
    s.open = Date.now();
    return s;
  }

  send(s, m) {
    if (s.ws.readyState !== WebSocket.OPEN) return false;
    s.events.push({ t: Date.now(), dir: 'sent', m });
    s.ws.send(JSON.stringify(m));
    return true;
  }

  onMessage(s, data) {
    let m;
    try { m = JSON.parse(data.toString('utf8')); } catch { m = { unreadable: data.toString('latin1') }; }
    const t = Date.now();
    s.events.push({ t, dir: 'recv', m });
    if (m.mtype === 'I') {
      const moved = s.ids.length > 0;
      s.ids.push({ t, id: m.id, via: moved ? 'move' : 'join' });
      s.known.delete(m.id);
      // Moved onto id 1: the others dropped us under the old id; offer to each.
      if (moved) for (const id of s.known) this.relay(s, id, 'O');
    } else if (m.mtype === 'N') {
      s.known.add(Number(m.payload));
    } else if (m.mtype === 'D') {
      s.known.delete(m.id);
    } else if (RELAYS.includes(m.mtype) && m.id !== s.id) {
      s.known.add(m.id);
    }
  }

  relay(s, id, mtype = this.rng.pick(RELAYS)) {
    const seq = ++this.seq;
    return this.send(s, { mtype, id, payload: { from: this.name, sess: s.sess, seq, to: id } });
  }

  // One session from its join to its end.
  async live(s) {
    s.known = new Set();
    s.jAt = Date.now();
    this.send(s, { mtype: 'J' });
    const got = await Promise.race([
      (async () => { while (s.id === null && !s.close) await sleep(10); return s.id !== null; })(),
      sleep(T(8000)).then(() => false),
    ]);
    if (!got || s.close) return this.leave(s);
    let echoes = 0;
    while (!s.close && !this.stopped) {
      await sleep(this.rng.int(20, 120));
      if (s.close || this.stopped) break;
      if (this.leaving && this.rng.chance(this.weights.leave)) return this.leave(s);
      if (!this.relaying || !s.known.size) continue;
      const target = this.rng.pick([...s.known]);
      if (this.relay(s, target)) this.send(s, { mtype: 'echo', payload: { echo: ++echoes } });
    }
    if (!s.close) await this.leave(s);
  }

  async leave(s) {
    if (s.close) return;
    s.closeCall = Date.now();
    s.ws.close(1000);
    await Promise.race([s.closed, sleep(T(3000))]);
    if (!s.close) { s.ws.terminate(); await s.closed; }
  }

  // Every peer the current session knows gets one more relay (the others
  // learn of an id 1 they were not told of this way).
  rollCall() {
    const s = this.current;
    if (!this.joined) return;
    for (const id of s.known) this.relay(s, id, 'C');
    this.send(s, { mtype: 'echo', payload: { echo: 'roll call' } });
  }

  async stop() {
    this.stopped = true;
    const s = this.current;
    if (s && s.open && !s.close) await this.leave(s);
    await this.done;
  }
}
