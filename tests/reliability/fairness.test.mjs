// Clients sharing a core: a client whose input never runs dry takes turns
// with the others, so their answers do not wait for its flood to end.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { afterEach } from 'node:test';
import { stest, startServer, connect, rawWs, frame, until, T } from '../integration/lib/server.mjs';

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });

// The last CPU this process may run on: the server gets that one alone, so
// it runs one core and every session shares it.
function oneCpu() {
  const list = readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)[1];
  return Number(list.split(',').pop().split('-').pop());
}

function percentile(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)]; }

stest('a client flooding its core with relays to an id nobody holds leaves the other clients of the core answered promptly', async (t) => {
  const srv = await startServer({ cpus: oneCpu() });
  servers.push(srv);
  const talker = await connect(srv);
  const flooder = await rawWs(srv);

  // Offers for an id nobody holds: no handler ever waits for anything, so
  // only the session itself can give the core up. Written as fast as the
  // server takes them, so that its socket always holds more. Large ones, so
  // that the flood's log lines stay few enough for the fixture to read.
  const offer = frame(1, JSON.stringify({ mtype: 'O', id: 999999, payload: 'x'.repeat(256 << 10) }));
  const chunk = Buffer.concat(Array(4).fill(offer));
  let flooding = true;
  const pump = () => { while (flooding && flooder.sock.write(chunk)); };
  flooder.sock.on('drain', pump);
  pump();
  const taken = () => flooder.sock.bytesWritten - flooder.sock.writableLength;
  await until(() => taken() > 4 * chunk.length, 'the flood to reach the server');

  const latencies = [];
  let heldUp = 0; // echoes sent while the flooder had bytes the server had not yet taken
  for (let i = 0; i < 30; i++) {
    await new Promise((r) => setTimeout(r, 100));
    if (flooder.sock.writableLength > 0) heldUp++;
    const from = talker.messages.length;
    const sent = performance.now();
    talker.send({ mtype: 'echo', payload: i });
    // The talker has not joined: the echo is the only message it can get.
    const [echo] = (await talker.waitMessages(from + 1, T(3000))).slice(from);
    latencies.push(performance.now() - sent);
    assert.deepEqual(echo, { mtype: 'echo', payload: i });
  }
  flooding = false;

  assert.ok(heldUp >= 25, `the flood kept the server's socket full for only ${heldUp} of 30 echoes`);
  const sorted = [...latencies].sort((a, b) => a - b);
  const p99 = percentile(sorted, 0.99);
  t.diagnostic(`echo p99 ${p99.toFixed(1)} ms, median ${percentile(sorted, 0.5).toFixed(1)} ms; flood ${(taken() / 1e6).toFixed(0)} MB`);
  assert.ok(p99 <= T(50), `echo p99 ${p99.toFixed(1)} ms, median ${percentile(sorted, 0.5).toFixed(1)} ms ` +
    `(all: ${latencies.map((l) => l.toFixed(1)).join(' ')})`);
});
