// Memory amplification: what a message costs the server is a small multiple
// of its size, and a client that stops reading cannot make the server hold
// more than its per-connection bounds, however large what it asks for.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { afterEach } from 'node:test';
import { stest, startServer, upgradeRequest, T } from '../integration/lib/server.mjs';

const MIB = 1 << 20;

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });

const rss = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;
const mib = (bytes) => `${(bytes / MIB).toFixed(0)} MiB`;

// Samples the resident size every few milliseconds until stopped; gives the peak.
function peakSampler(pid) {
  let peak = rss(pid);
  const timer = setInterval(() => { try { peak = Math.max(peak, rss(pid)); } catch { /* exited */ } }, 2);
  return () => { clearInterval(timer); return peak; };
}

// A masked client frame (mask key zero, so the payload goes as it is).
function clientFrame(payload) {
  const h = Buffer.alloc(14);
  h[0] = 0x82; h[1] = 0x80 | 127;
  h.writeBigUInt64BE(BigInt(payload.length), 2);
  return [h, payload];
}

function echoOf(fill, size) {
  const head = '{"mtype":"echo","payload":"'; const tail = '"}';
  const body = Buffer.alloc(size, fill);
  body.write(head); body.write(tail, size - tail.length);
  return body;
}

// {"mtype":"echo","payload":[0,0,...,0]} of about `size` bytes.
const arrayEcho = (size) => {
  const head = '{"mtype":"echo","payload":['; const tail = '0]}';
  const zeros = Math.floor((size - head.length - tail.length) / 2);
  return Buffer.from(head + '0,'.repeat(zeros) + tail);
};

// Upgrades a raw socket; `onData` sees every byte after the 101.
function upgraded(port, onData = () => {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    let head = Buffer.alloc(0); let up = false;
    sock.on('error', reject);
    sock.once('connect', () => sock.write(upgradeRequest()));
    sock.on('data', (d) => {
      if (up) return onData(d);
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      up = true;
      resolve(sock);
      if (end + 4 < head.length) onData(head.subarray(end + 4));
    });
  });
}

stest('a 16 MiB echo of [0,0,...] costs a small multiple of its size, not a tree of it', { timeout: T(60000) }, async () => {
  const srv = await startServer(); servers.push(srv);
  const message = arrayEcho(16 * MIB - 16);
  const size = message.length;
  const start = rss(srv.proc.pid);
  const stop = peakSampler(srv.proc.pid);
  let got = 0;
  let closed = false;
  const sock = await upgraded(srv.wsPort, (d) => { got += d.length; });
  sock.on('close', () => { closed = true; });
  for (const part of clientFrame(message)) sock.write(part);
  while (got < size && !closed) await new Promise((r) => setTimeout(r, 10));
  assert.ok(got >= size, `the echo came back whole (${got} of ${size} bytes)`);
  const peak = stop();
  sock.destroy();
  assert.ok(peak - start < 8 * size, `peak ${mib(peak)} from ${mib(start)} for one ${mib(size)} echo`);
});

stest('clients that stop reading while asking for large escaped echoes hold the server to its bounds', { timeout: T(90000) }, async () => {
  const srv = await startServer(); servers.push(srv);
  const size = 16 * MIB - 16;
  const message = echoOf('<', size); // each "<" is sent back as a six-byte escape
  const start = rss(srv.proc.pid);
  const stop = peakSampler(srv.proc.pid);
  const CLIENTS = 4; const ECHOES = 4;
  const socks = [];
  for (let i = 0; i < CLIENTS; i++) {
    const sock = await upgraded(srv.wsPort);
    sock.pause(); // reads nothing from here on
    for (let e = 0; e < ECHOES; e++) for (const part of clientFrame(message)) sock.write(part);
    socks.push(sock);
  }
  await new Promise((r) => setTimeout(r, T(3000)));
  const peak = stop();
  // The server is still serving others.
  const probe = await upgraded(srv.wsPort, () => {});
  probe.destroy();
  for (const s of socks) s.destroy();
  // Each client: the message being read (its frame) and the reply it is
  // waiting to queue (six bytes for each "<"); what is queued or being
  // written for all of them stays within the process's in-flight budget.
  const bound = CLIENTS * 7 * size + 256 * MIB + 64 * MIB;
  assert.ok(peak - start < bound, `peak ${mib(peak)} from ${mib(start)} with ${CLIENTS} clients not reading (bound ${mib(bound)})`);
  console.log(`# ${CLIENTS} non-reading clients, ${ECHOES} echoes of 16 MiB "<" each: peak ${mib(peak - start)} over the start`);
});
