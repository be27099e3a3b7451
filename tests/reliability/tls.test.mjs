// TLS sessions when the transport is awkward: records that arrive cut into
// small pieces, a client that stops reading while large messages are written
// to it, and the memory an idle TLS connection holds.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { afterEach } from 'node:test';
import { Client, stest, startServer, connect, join, T } from '../integration/lib/server.mjs';

let servers = [];
let proxies = [];
afterEach(async () => {
  for (const p of proxies) p.close();
  proxies = [];
  for (const s of servers) await s.stop();
  servers = [];
});

async function server() {
  const s = await startServer();
  servers.push(s);
  return s;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rss = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) * 1024;

// A TCP relay to `port` that passes what the client sends a few bytes at a
// time, each piece on its own segment, so that TLS records reach the server
// cut at every possible place.
async function trickleProxy(port) {
  const proxy = net.createServer((down) => {
    const up = net.connect({ port, host: '127.0.0.1' });
    up.setNoDelay(true);
    for (const s of [up, down]) s.on('error', () => {});
    down.on('close', () => up.destroy());
    up.on('close', () => down.destroy());
    up.pipe(down);
    down.on('data', async (d) => {
      down.pause();
      for (let at = 0, step = 1; at < d.length; at += step, step = (step % 7) + 1) {
        up.write(d.subarray(at, at + step));
        await new Promise((r) => setImmediate(r));
      }
      down.resume();
    });
  });
  proxies.push(proxy);
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  return proxy.address().port;
}

stest('TLS records cut into pieces of a few bytes are read whole', async () => {
  const srv = await server();
  const port = await trickleProxy(srv.wssPort);
  const c = new Client(`wss://127.0.0.1:${port}/play`);
  await c.opened;
  srv.upgrades++;
  assert.equal(await join(c), 1);
  const payload = 'p'.repeat(3000);
  const start = c.messages.length;
  c.send({ mtype: 'echo', payload });
  c.send({ mtype: 'echo', payload: 'second' });
  const got = (await c.waitMessages(start + 2, T(20000))).slice(start);
  assert.deepEqual(got.map((m) => m.payload), [payload, 'second']);
  c.close();
});

stest('a TLS client that stops reading gets every large message, in order, once it reads again', async () => {
  const srv = await server();
  const c = await connect(srv, { secure: true });
  c.ws._socket.pause(); // the kernel's buffers fill; the server's writes wait for room
  const sizes = [1 << 20, 3 << 20, 200, 2 << 20];
  sizes.forEach((n, i) => c.send({ mtype: 'echo', payload: String(i).repeat(n) }));
  await sleep(T(1000));
  c.ws._socket.resume();
  const got = await c.waitMessages(sizes.length, T(20000));
  assert.deepEqual(got.map((m) => m.payload.length), sizes);
  got.forEach((m, i) => assert.equal(m.payload, String(i).repeat(sizes[i]), `message ${i}`));
  c.close();
});

// The sanitizers bring allocators of their own: resident size says nothing there.
const sanitized = Boolean(process.env.ASAN_OPTIONS || process.env.TSAN_OPTIONS);

stest('an idle TLS connection holds a few kilobytes, not its record buffers',
  { skip: sanitized && 'resident size under a sanitizer' }, async () => {
    const srv = await server();
    const open = async (n) => {
      const all = [];
      for (let i = 0; i < n; i += 50) {
        all.push(...await Promise.all(Array.from({ length: Math.min(50, n - i) }, () => connect(srv, { secure: true }))));
      }
      return all;
    };
    await open(50); // the allocator's own start-up is not counted
    await sleep(200);
    const before = rss(srv.proc.pid);
    const n = 400;
    await open(n);
    await sleep(500);
    const perConnection = (rss(srv.proc.pid) - before) / n;
    // Two 17 KB buffers per direction came to about 80 KB; OpenSSL's own
    // state is about 14 KB.
    assert.ok(perConnection < 40 * 1024, `${(perConnection / 1024).toFixed(1)} KB per idle TLS connection`);
  });
