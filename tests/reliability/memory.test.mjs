// Memory is given back: after a burst of large messages, some over the
// message limit, the server's resident size returns near where it started.
// RELIABILITY_FULL=1 runs the full burst (2,000 connections).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { afterEach } from 'node:test';
import { stest, startServer, upgradeRequest, T } from '../integration/lib/server.mjs';

const FULL = process.env.RELIABILITY_FULL === '1';
const CONNECTIONS = FULL ? 2000 : 200;
const IN_FLIGHT = FULL ? 32 : 16;
const MIB = 1 << 20;
const LARGEST = 20 * MIB;
const LIMIT = 16 * MIB;
const ALLOWED_GROWTH = 50e6;

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });

const rss = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;
const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

// One shared message body; each connection sends a prefix of it, so nothing
// is copied per connection. The mask key is zero, so the masked payload is
// the body itself.
const HEAD = '{"mtype":"echo","payload":"';
const TAIL = '"}';
const body = Buffer.alloc(HEAD.length + LARGEST, 'x');
body.write(HEAD);

function frameHeader(length) {
  const h = Buffer.alloc(14);
  h[0] = 0x82; h[1] = 0x80 | 127;
  h.writeBigUInt64BE(BigInt(length), 2);
  return h; // the last four bytes, zero, are the mask key
}

// Header and payload length of the server frame at the start of `d`.
function frameLength(d) {
  const len = d[1] & 127;
  if (len < 126) return 2 + len;
  return len === 126 ? 4 + d.readUInt16BE(2) : 10 + Number(d.readBigUInt64BE(2));
}

// Opens a connection, sends one message of `size` bytes and waits for the
// echo or for the server to end the session; every byte read is dropped.
function sendOne(port, size) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    let head = Buffer.alloc(0); let upgraded = false; let got = 0; let want = Infinity;
    const timer = setTimeout(() => { sock.destroy(); reject(new Error(`no answer to a message of ${size} bytes`)); }, T(60000));
    const done = () => { clearTimeout(timer); sock.destroy(); resolve(); };
    sock.on('error', () => {});
    sock.on('close', done);
    sock.once('connect', () => sock.write(upgradeRequest()));
    sock.on('data', (d) => {
      if (!upgraded) {
        head = Buffer.concat([head, d]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        upgraded = true;
        d = head.subarray(end + 4);
        sock.write(frameHeader(size));
        sock.write(body.subarray(0, size - TAIL.length));
        sock.write(TAIL);
      }
      if (got === 0 && d.length >= 10) want = frameLength(d);
      got += d.length;
      if (got >= want) done();
    });
  });
}

async function burst(port, sizes) {
  let next = 0;
  const worker = async () => { while (next < sizes.length) await sendOne(port, sizes[next++]); };
  await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
}

stest(`resident size returns within 50 MB of the start within 5 s after ${CONNECTIONS} large messages`, { timeout: T(FULL ? 600000 : 120000) }, async (t) => {
  const srv = await startServer();
  servers.push(srv);
  const pid = srv.proc.pid;
  await burst(srv.wsPort, [1024, 1024]);
  const baseline = rss(pid);
  // Sizes spread evenly up to 20 MiB: about a fifth are over the limit.
  const sizes = Array.from({ length: CONNECTIONS }, (_, i) => Math.round(MIB + ((LARGEST - MIB) * i) / (CONNECTIONS - 1)));
  assert.ok(sizes.some((s) => s > LIMIT));
  let peak = baseline;
  const sampler = setInterval(() => { try { peak = Math.max(peak, rss(pid)); } catch { /* exited */ } }, 50);
  try { await burst(srv.wsPort, sizes); } finally { clearInterval(sampler); }
  const ended = Date.now();
  let now = rss(pid);
  while (now > baseline + ALLOWED_GROWTH && Date.now() - ended < 5000) {
    await new Promise((r) => setTimeout(r, 100));
    now = rss(pid);
  }
  t.diagnostic(`baseline ${mb(baseline)}, peak ${mb(peak)}, ${mb(now)} after ${Date.now() - ended} ms`);
  assert.ok(now <= baseline + ALLOWED_GROWTH, `resident ${mb(now)} 5 s after the burst, against ${mb(baseline)} before (peak ${mb(peak)})`);
  assert.equal(srv.exitCode, undefined, 'the server is still running');
  assert.ok(srv.log.count(' read: ') > 0);
});
