// Reads the clients' logs (and, to explain a relay that never arrived, the
// nodes' logs) after a run and gives every violation of what the cluster
// guarantees, each with the log lines that show it:
//  - no id is held by two connected clients of one room at the same time;
//  - a session the server ends closes with 1011 (1006 only when its node
//    was killed), after a fault that explains it;
//  - no relay is delivered twice, out of order, to another room, to a client
//    that did not hold its target id when it was sent, or stamped with an id
//    its sender did not hold;
//  - a relay that never arrived is explained (its sender or receiver ended
//    or changed ids around it, its target changed hands) or logged by a node;
//  - once quiet, every connected client knows exactly the ids the others of
//    its room hold, and each room with members has an id 1.
//
// Times are the test process's clock when an event was seen. A hold of an
// id is bounded both ways: `start`/`end` as late/early as it can be (for
// overlaps: what two clients were sure to hold at once), `startLB`/`endUB`
// as early/late as it can be (for "did it hold it when the relay was sent").

const RELAYS = new Set(['O', 'A', 'C']);

export function check(run, opts) {
  const { W, slack } = opts;
  const t0 = run.t0;
  const rel = (t) => (t === undefined || t === null || !Number.isFinite(t) ? String(t) : `+${t - t0}`);
  const violations = [];
  const sessions = run.sessions.filter((s) => s.open);
  const byKey = new Map(sessions.map((s) => [s.key, s]));
  const faults = run.faults.filter((f) => f.started);

  const violation = (kind, text, { sessions: involved = [], nodes = [], at } = {}) => {
    violations.push({ kind, text, excerpt: excerpt(involved, nodes, at) });
  };
  const excerpt = (involved, nodes, at) => {
    const lo = at - 3000; const hi = at + 3000;
    const out = [];
    for (const s of involved) {
      if (!s) continue;
      out.push(`  client ${s.key} (room ${s.room}, node ${s.node}${s.secure ? ', wss' : ''}) opened ${rel(s.open)}` +
        `${s.closeCall ? `, closed by the client ${rel(s.closeCall)}` : ''}${s.close ? `, close ${s.close.code} seen ${rel(s.close.t)}` : ''}` +
        `; ids: ${s.ids.map((i) => `${i.id} (${i.via} ${rel(i.t)})`).join(', ')}`);
      const ev = s.events.filter((e) => at === undefined || (e.t >= lo && e.t <= hi));
      for (const e of ev.slice(0, 60)) out.push(`    ${rel(e.t)} ${e.dir} ${JSON.stringify(e.m)}`);
      if (ev.length > 60) out.push(`    ... ${ev.length - 60} more`);
    }
    for (const n of new Set(nodes)) {
      const lines = run.nodes[n].lines().filter((l) => at === undefined || (l.t >= lo && l.t <= hi));
      out.push(`  node ${n} log (${lines.length} lines near it):`);
      for (const l of lines.slice(-40)) out.push(`    ${rel(l.t)} [${l.inc}] ${l.text}`);
    }
    const near = faults.filter((f) => at !== undefined && f.started <= hi && (f.ended ?? Infinity) >= lo - 8000);
    for (const f of near) out.push(`  fault: ${f.kind} ${JSON.stringify(f.target)} ${rel(f.started)}..${rel(f.ended)}`);
    return out.join('\n');
  };

  // ------------------------------------------------------------ faults per node
  const nodeFaults = (node) => faults.filter((f) => f.target.node === node || f.target.node === undefined);
  const killNear = (s) => faults.find((f) => f.kind === 'node-kill' && f.target.node === s.node &&
    f.started <= s.close.t + slack && s.close.t - f.started <= opts.afterKill);

  // ------------------------------------------------------------ holds
  const serverEnded = (s) => s.close && !(s.closeCall && s.closeCall <= s.close.t);
  // A stopped node's clients stay connected while the others reap its ids:
  // a session that ends soon after its node resumed held nothing from the stop on.
  const earlyEnd = (s) => {
    if (!s.close && !s.closeCall) return Infinity;
    const raw = s.closeCall && (!s.close || s.closeCall <= s.close.t) ? s.closeCall : s.close.t;
    const p = faults.find((f) => f.kind === 'node-pause' && f.target.node === s.node &&
      f.started >= s.open - slack && f.started < raw && raw <= f.ended + opts.afterResume);
    return p ? Math.min(raw, p.started) : raw;
  };
  const holds = []; // { s, id, room, start, end, startLB, endUB, movedAt }
  for (const s of sessions) {
    s.holds = s.ids.map((i, k) => {
      const next = s.ids[k + 1];
      return {
        s, id: i.id, room: s.room, via: i.via, start: i.t,
        movedAt: next ? next.t : null,
        endUB: next ? next.t : (s.close ? s.close.t + W : Infinity),
        sessionEnd: earlyEnd(s),
      };
    });
    holds.push(...s.holds);
  }
  // A move onto id 1 happens in the step that releases id 1's last holder.
  const ones = holds.filter((h) => h.id === 1);
  for (const h of holds) {
    if (h.via === 'join') h.startLB = h.s.jAt;
    else {
      const before = ones.filter((o) => o !== h && o.room === h.room && o.s !== h.s && o.sessionEnd <= h.start + slack);
      h.startLB = before.length ? Math.max(...before.map((o) => Math.min(o.sessionEnd, o.movedAt ?? Infinity))) : h.s.jAt;
      h.startLB = Math.min(h.startLB, h.start);
    }
  }
  // A client whose node was cut off may be moved onto id 1 by a step it
  // never hears of: its old id goes then, and its relays are stamped 1.
  // Id 1 is also released when its holder is one moved onto it unawares:
  // the others' "D" for id 1 shows that step (shortly after it).
  const dOfOne = new Map();
  for (const s of sessions) {
    for (const e of s.events) {
      if (e.dir !== 'recv' || e.m.mtype !== 'D' || e.m.id !== 1) continue;
      if (!dOfOne.has(s.room)) dOfOne.set(s.room, []);
      dOfOne.get(s.room).push(e.t - opts.viewLag);
    }
  }
  for (const s of sessions) {
    const last = s.holds[s.holds.length - 1];
    if (!last || last.id === 1 || !Number.isFinite(last.sessionEnd)) continue;
    const troubled = (from) => nodeFaults(s.node).some((f) => f.started <= last.sessionEnd + slack && (f.ended ?? Infinity) >= from - slack);
    // A session that ended during a fault of its node or of Redis keeps its
    // ids in the table until the fault is over and its release goes through:
    // a move onto id 1 meanwhile can still pick it.
    const releasedBy = Math.max(last.sessionEnd, ...nodeFaults(s.node)
      .filter((f) => f.started <= last.sessionEnd + slack && (f.ended ?? Infinity) >= last.sessionEnd - slack)
      .map((f) => (f.ended ?? Infinity) + slack));
    // Id 1's holder is released from its end (as early as it can be) to its
    // reap, up to a heartbeat's life and a beat later.
    const released = ones.map((o) => (o.s === s || o.room !== s.room ? Infinity : Math.min(o.sessionEnd, o.movedAt ?? Infinity)))
      .concat(dOfOne.get(s.room) || []).filter((t) => t + W >= last.start - slack && t <= releasedBy + slack).map((t) => Math.max(t, last.start));
    const at = released.filter((t) => troubled(t)).sort((x, y) => x - y)[0];
    if (at !== undefined) last.silentMove = at;
  }
  for (const h of holds) {
    const moved = h.s.holds[h.s.holds.indexOf(h) + 1];
    h.end = Math.min(h.sessionEnd, moved ? moved.startLB : Infinity, h.silentMove ?? Infinity);
  }

  // ------------------------------------------------------------ one id, one holder
  const groups = new Map();
  for (const h of holds) {
    const k = `${h.room}|${h.id}`;
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(h);
  }
  for (const [k, list] of groups) {
    list.sort((a, b) => a.start - b.start);
    for (let i = 0; i < list.length; i++) {
      for (let j = i + 1; j < list.length && list[j].start < list[i].end - slack; j++) {
        const a = list[i]; const b = list[j];
        if (a.s === b.s) continue;
        const to = Math.min(a.end, b.end);
        if (to - b.start <= slack) continue;
        violation('id held twice', `room ${a.room}: id ${a.id} held by ${a.s.key} (from ${rel(a.start)} until ${rel(a.end)}) ` +
          `and by ${b.s.key} (from ${rel(b.start)} until ${rel(b.end)}): both from ${rel(b.start)} to ${rel(to)}`,
        { sessions: [a.s, b.s], nodes: [a.s.node, b.s.node], at: b.start });
      }
    }
    void k;
  }

  // ------------------------------------------------------------ how sessions end
  for (const s of sessions) {
    if (!serverEnded(s)) continue;
    const { code } = s.close;
    if (code === 1006 && killNear(s)) continue;
    if (code !== 1011) {
      const ending = run.nodes[s.node].lines().filter((l) => l.t >= s.close.t - opts.logBefore && l.t <= s.close.t + slack && /ending every session/.test(l.text)).pop();
      violation('close code', `${s.key} on node ${s.node} was closed by the server with ${code} ${JSON.stringify(s.close.reason)}` +
        ` at ${rel(s.close.t)}${code === 1006 ? ' and its node was not killed' : ''}` +
        `${ending ? `; its node had logged at ${rel(ending.t)}: ${ending.text.replace(/^\S+ \S+ /, '')}` : ''}`, { sessions: [s], nodes: [s.node], at: s.close.t });
      continue;
    }
    const cause = nodeFaults(s.node).find((f) => f.started <= s.close.t + slack && (f.ended ?? Infinity) >= s.close.t - W);
    if (!cause) {
      violation('unexplained end', `${s.key} on node ${s.node} was ended with 1011 at ${rel(s.close.t)} with no fault of its node or of redis near it`,
        { sessions: [s], nodes: [s.node], at: s.close.t });
    }
  }

  // ------------------------------------------------------------ what the server sends
  const KNOWN_TYPES = new Set(['J', 'I', 'N', 'D', 'O', 'A', 'C', 'echo']);
  for (const s of sessions) {
    let id = null;
    for (const e of s.events) {
      if (e.dir !== 'recv') continue;
      const m = e.m;
      if (!KNOWN_TYPES.has(m.mtype)) {
        violation('protocol', `${s.key} received ${JSON.stringify(m)}`, { sessions: [s], nodes: [s.node], at: e.t });
      } else if (m.mtype === 'J' && m.payload !== s.room) {
        violation('protocol', `${s.key} joined room ${s.room} and was answered ${JSON.stringify(m)}`, { sessions: [s], nodes: [s.node], at: e.t });
      } else if (m.mtype === 'I') {
        id = m.id;
      } else if (m.mtype === 'N' && Number(m.payload) === id) {
        violation('protocol', `${s.key} holding id ${id} was told of another client with it: ${JSON.stringify(m)}`, { sessions: [s], nodes: [s.node], at: e.t });
      }
    }
  }

  // ------------------------------------------------------------ relays
  const sent = new Map();
  for (const s of sessions) {
    // The answer to the next echo bounds when the server handled a relay.
    const echoAnswers = new Map();
    for (const e of s.events) if (e.dir === 'recv' && e.m.mtype === 'echo') echoAnswers.set(JSON.stringify(e.m.payload), e.t);
    let pending = [];
    for (const e of s.events) {
      if (e.dir !== 'sent') continue;
      if (RELAYS.has(e.m.mtype)) {
        const r = { s, t: e.t, to: e.m.id, mtype: e.m.mtype, seq: e.m.payload.seq, pUB: Infinity, got: [] };
        sent.set(`${s.actor}|${r.seq}`, r);
        pending.push(r);
      } else if (e.m.mtype === 'echo') {
        const answered = echoAnswers.get(JSON.stringify(e.m.payload));
        for (const r of pending) r.pUB = answered ?? (s.close ? s.close.t : Infinity);
        pending = [];
      }
    }
    for (const r of pending) r.pUB = s.close ? s.close.t : Infinity;
  }
  for (const s of sessions) {
    const last = new Map(); // sender session -> last seq received from it
    for (const e of s.events) {
      if (e.dir !== 'recv' || !RELAYS.has(e.m.mtype)) continue;
      const p = e.m.payload || {};
      const r = sent.get(`${p.from}|${p.seq}`);
      const what = `${e.m.mtype} ${p.from}#${p.sess} seq ${p.seq} to id ${p.to}`;
      if (!r) { violation('unknown relay', `${s.key} received ${what}, which nobody sent`, { sessions: [s], at: e.t }); continue; }
      r.got.push({ s, t: e.t, stamp: e.m.id });
      if (r.got.length > 1) {
        violation('duplicate relay', `${what} delivered ${r.got.length} times: ${r.got.map((g) => `${g.s.key} ${rel(g.t)}`).join(', ')}`,
          { sessions: [r.s, s], nodes: [r.s.node, s.node], at: e.t });
      }
      const k = r.s.key;
      if (last.has(k) && last.get(k) >= p.seq) {
        violation('relay out of order', `${s.key} received ${what} at ${rel(e.t)} after seq ${last.get(k)} from the same sender session`,
          { sessions: [r.s, s], nodes: [r.s.node, s.node], at: e.t });
      }
      last.set(k, Math.max(last.get(k) ?? 0, p.seq));
      if (r.s.room !== s.room) {
        violation('relay across rooms', `${what} from room ${r.s.room} delivered to ${s.key} in room ${s.room}`, { sessions: [r.s, s], at: e.t });
        continue;
      }
      const pUB = Math.min(r.pUB, e.t);
      const held = s.holds.some((h) => h.id === r.to && h.startLB <= pUB + slack && h.endUB >= r.t - slack);
      if (!held) {
        violation('relay to a later holder', `${what} sent ${rel(r.t)} (handled by ${rel(pUB)} at the latest) delivered ${rel(e.t)} to ${s.key}, ` +
          `which did not hold id ${r.to} then (its ids: ${s.holds.map((h) => `${h.id} from ${rel(h.startLB)}..${rel(h.endUB)}`).join(', ')})`,
        { sessions: [r.s, s], nodes: [r.s.node, s.node], at: e.t });
      }
      const stamps = r.s.holds.filter((h) => (h.movedAt === null || h.movedAt + slack >= r.t) && h.startLB <= e.t + slack).map((h) => h.id);
      if (r.s.holds.some((h) => h.silentMove !== undefined && h.silentMove <= e.t + slack)) stamps.push(1);
      if (!stamps.includes(e.m.id)) {
        violation('relay under another id', `${what} sent ${rel(r.t)} by ${r.s.key} reached ${s.key} at ${rel(e.t)} stamped ${e.m.id}; ` +
          `the sender held ${stamps.join(', ') || 'nothing'} from then on`, { sessions: [r.s, s], nodes: [r.s.node, s.node], at: e.t });
      }
    }
  }

  // A relay that never arrived.
  const logs = run.nodes.map((n) => n.lines());
  const names = run.nodes.map((n) => n.names());
  const logged = (r, h) => {
    const lo = r.t - opts.logBefore; const hi = r.t + W;
    const inWindow = (n) => logs[n].filter((l) => l.t >= lo && l.t <= hi).map((l) => l.text);
    for (const text of inWindow(h.s.node)) {
      let m;
      if ((m = text.match(/cluster: relay for id (\d+) dropped/)) && Number(m[1]) === r.to) return text;
      if ((m = text.match(/cluster: relays from node (\S+) dropped/)) && names[r.s.node].has(m[1])) return text;
      if (/write: /.test(text) || /lines? dropped while/.test(text)) return text;
    }
    for (const text of inWindow(r.s.node)) {
      let m;
      if (/relays? may not have been published|relay not published|relay not delivered|has not acknowledged \d+ relays|lines? dropped while/.test(text)) return text;
      if ((m = text.match(/Peer with id "(\d+)" not found/)) && Number(m[1]) === r.to) return text;
    }
    return null;
  };
  const near = (t, at) => t !== null && t !== undefined && t >= at - opts.viewLag && t <= at + W;
  let undelivered = 0; let explained = 0; let logLines = 0;
  const why = { notHeld: 0, senderEnded: 0, receiverEnded: 0, idsChanged: 0 };
  for (const r of sent.values()) {
    if (r.got.length) continue;
    undelivered++;
    const targets = holds.filter((h) => h.room === r.s.room && h.id === r.to && h.start <= r.t && h.end >= r.t && h.s !== r.s);
    if (!targets.length) { explained++; why.notHeld++; continue; }
    const h = targets[targets.length - 1];
    const sEnd = earlyEnd(r.s);
    // A node cut off ends its sessions within its lease (4 s) of the cut.
    const ended = sEnd <= r.t + opts.endedWithin ? 'senderEnded' : h.sessionEnd <= r.t + opts.endedWithin ? 'receiverEnded' : null;
    const changed = ended || ((r.s.ids.some((i) => near(i.t, r.t)) || h.s.ids.some((i) => near(i.t, r.t)) ||
      (h.movedAt !== null && h.movedAt <= r.t + W) ||
      (groups.get(`${h.room}|${h.id}`) || []).some((o) => o !== h && (near(o.start, r.t) || near(o.end, r.t)))) ? 'idsChanged' : null);
    if (changed) { explained++; why[changed]++; continue; }
    if (logged(r, h)) { logLines++; continue; }
    violation('relay lost', `${r.mtype} ${r.s.actor}#${r.s.sess} seq ${r.seq} to id ${r.to}, sent ${rel(r.t)} while ${h.s.key} held it, ` +
      'never arrived; both stayed connected with their ids and neither node logged a drop',
    { sessions: [r.s, h.s], nodes: [r.s.node, h.s.node], at: r.t });
  }

  // ------------------------------------------------------------ once quiet
  const snap = run.snapshot;
  if (snap) {
    for (const a of snap.missing) violation('no join once quiet', `${a.actor} could not join within ${opts.quietJoinMs} ms of quiet: ${a.why}`, { sessions: [byKey.get(a.key)], at: snap.t });
    const rooms = new Map();
    for (const c of snap.clients) {
      if (!rooms.has(c.room)) rooms.set(c.room, []);
      rooms.get(c.room).push(c);
    }
    for (const [room, members] of rooms) {
      const ids = members.map((c) => c.id);
      if (!ids.includes(1)) violation('no id 1', `room ${room} has members ${ids.join(', ')} and no id 1 once quiet`, { at: snap.t });
      for (const c of members) {
        const expected = members.filter((o) => o !== c).map((o) => o.id).sort((x, y) => x - y);
        const known = [...c.known].filter((id) => id !== c.id).sort((x, y) => x - y);
        if (JSON.stringify(expected) !== JSON.stringify(known)) {
          violation('views differ', `room ${room}: ${c.key} (id ${c.id}) knows [${known}] once quiet; the others hold [${expected}]`,
            { sessions: [byKey.get(c.key)], nodes: [byKey.get(c.key).node], at: snap.t });
        }
      }
    }
  }
  const stats = { sessions: sessions.length, relays: sent.size, undelivered, explained, why, logged: logLines,
    delivered: [...sent.values()].filter((r) => r.got.length).length, holds: holds.length };
  return { violations, stats };
}
