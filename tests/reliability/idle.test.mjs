// Idle sessions are cheap: an upgraded connection that has sent nothing
// holds no coroutine, no read buffer, no queue and no timer, only its socket,
// its wait for input and a few small records. The sweep's deadlines stay in
// force, and each idle session still answers at once when its client speaks.
// RELIABILITY_FULL=1 holds 19,000 sessions.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { afterEach } from 'node:test';
import { stest, startServer, rawWs, T } from '../integration/lib/server.mjs';

const FULL = process.env.RELIABILITY_FULL === '1';
const SESSIONS = FULL ? 19000 : 5000;
// Resident bytes per idle session; more at the smaller count, where the
// heap's growth in steps weighs more.
const PER_SESSION = FULL ? 1536 : 2560;
const WARM_UP = 100;
const OP = { ping: 9, pong: 10 };

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });

const rss = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openSessions(srv, n) {
  const opened = [];
  for (let i = 0; i < n; i += 200) {
    const batch = Array.from({ length: Math.min(200, n - i) }, () => rawWs(srv));
    opened.push(...(await Promise.all(batch)));
  }
  return opened;
}

stest(`${SESSIONS} idle sessions cost at most ${PER_SESSION} resident bytes each, and each answers a ping at once`,
  { timeout: T(FULL ? 300000 : 60000) }, async (t) => {
    const srv = await startServer();
    servers.push(srv);
    const pid = srv.proc.pid;
    // The first sessions also pay for what every thread sets up once.
    const warm = await openSessions(srv, WARM_UP);
    await sleep(300);
    const before = rss(pid);
    const idle = await openSessions(srv, SESSIONS);
    await sleep(1000);
    const after = rss(pid);
    const per = (after - before) / SESSIONS;
    t.diagnostic(`resident ${(before / 1e6).toFixed(1)} -> ${(after / 1e6).toFixed(1)} MB: ${per.toFixed(0)} bytes per idle session`);
    assert.ok(per <= PER_SESSION, `${per.toFixed(0)} resident bytes per idle session (at most ${PER_SESSION})`);

    const all = [...warm, ...idle];
    for (const c of all) c.send(OP.ping, 'awake?');
    await Promise.all(all.map((c) => c.waitFor(() => {
      const pong = c.frames().find((f) => f.opcode === OP.pong);
      return pong ? pong.payload.toString() : undefined;
    }, 'pong', T(FULL ? 60000 : 20000)).then((payload) => assert.equal(payload, 'awake?'))));
    assert.equal(srv.log.count(' read: '), 0, 'no session ended');
  });
