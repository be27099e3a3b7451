// Output in order and never lost: with standard output and standard error
// going to one file (`>log 2>&1`), the lines of a step are in the file before
// the client hears of the step, the two streams keep the order of events,
// and nothing is lost when a signal ends the process. And output that cannot
// be written never stops the service: a reader that stops reading holds it
// up for log_stall at most, a reader that has gone not at all.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, constants, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join as pathJoin } from 'node:path';
import { after } from 'node:test';
import { BIN, LOG_PREFIX, UUID_RE, WebSocket, certificate, freePort, startServer, stest, until, T } from '../integration/lib/server.mjs';
import { Redis } from '../integration/lib/redis.mjs';

const dir = mkdtempSync(pathJoin(tmpdir(), 'sb-output-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const running = new Set();
after(() => { for (const p of running) p.kill('SIGKILL'); });

let serial = 0;
// Starts the server with both streams on one file; resolves once it accepts.
async function startToFile() {
  const { cert, key } = certificate();
  const port = await freePort();
  const file = pathJoin(dir, `out-${++serial}.txt`);
  const fd = openSync(file, 'w');
  const proc = spawn(BIN, ['-cert', cert, '-key', key, '-wss', `127.0.0.1:${await freePort()}`, '-ws', `127.0.0.1:${port}`],
    { stdio: ['ignore', fd, fd] });
  closeSync(fd);
  running.add(proc);
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => { running.delete(proc); resolve({ code, signal }); }));
  await until(() => new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  }), 'the server to accept', T(10000));
  const lines = () => readFileSync(file, 'utf8').split('\n').slice(0, -1);
  return { proc, exited, lines, url: `ws://127.0.0.1:${port}/play` };
}

// Messages received by every client opened so far.
const received = { count: 0 };

function open(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  const inbox = [];
  const waiters = [];
  ws.on('message', (data) => { received.count++; inbox.push(JSON.parse(data.toString())); while (waiters.length) waiters.shift()(); });
  ws.on('error', () => {});
  const next = () => new Promise((resolve) => {
    const take = () => (inbox.length ? resolve(inbox.shift()) : waiters.push(take));
    take();
  });
  return new Promise((resolve, reject) => { ws.once('open', () => resolve({ ws, next })); ws.once('error', reject); });
}

const count = (lines, re) => lines.filter((l) => re.test(l)).length;
const indexOfNth = (lines, re, n) => { let seen = 0; return lines.findIndex((l) => re.test(l) && ++seen === n); };

stest('the lines of a step are in the file before its reply reaches the client, in event order', async () => {
  const srv = await startToFile();
  const c = await open(srv.url);
  c.ws.send(JSON.stringify({ mtype: 'J' }));
  assert.equal((await c.next()).mtype, 'J');
  assert.equal((await c.next()).mtype, 'I');
  let lines = srv.lines();
  assert.ok(lines.includes('finding id'), JSON.stringify(lines));
  assert.ok(lines.some((l) => / registering peer 1$/.test(l)), JSON.stringify(lines));
  const uuid = lines.find((l) => / join from "/.test(l)).match(UUID_RE)[0];
  const echoFrom = new RegExp(` echo from "${uuid}"$`);
  const sendingOn = new RegExp(`^sending on:  ${uuid}$`);
  const ROUNDS = 200;
  for (let i = 1; i <= ROUNDS; i++) {
    c.ws.send(JSON.stringify({ mtype: 'echo', payload: i }));
    assert.equal((await c.next()).payload, i);
    lines = srv.lines();
    assert.equal(count(lines, echoFrom), i, `round ${i}: the handler's line is out before its reply`);
    assert.equal(count(lines, sendingOn), 2 + i, `round ${i}: the writer's line is out before its bytes`);
  }
  // Each echo's log line, then its "sending on" line, then the next echo's.
  for (let i = 1; i <= ROUNDS; i++) {
    const handled = indexOfNth(lines, echoFrom, i);
    const sent = indexOfNth(lines, sendingOn, 2 + i);
    assert.ok(handled < sent, `round ${i}: "echo from" at ${handled}, "sending on" at ${sent}`);
    if (i < ROUNDS) assert.ok(sent < indexOfNth(lines, echoFrom, i + 1), `round ${i}: "sending on" before the next echo`);
  }
  srv.proc.kill('SIGKILL');
  await srv.exited;
});

stest('SIGTERM and SIGINT stop the process with status 0, with every line logged so far written', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    for (let round = 0; round < 8; round++) {
      const srv = await startToFile();
      const c = await open(srv.url);
      // An unknown type: the session ends, and "removing WSPeer" is logged
      // before the server closes the connection; no client write follows it.
      const closed = new Promise((resolve) => c.ws.once('close', resolve));
      c.ws.send(JSON.stringify({ mtype: 'nope' }));
      await closed;
      srv.proc.kill(signal);
      const { code } = await srv.exited;
      const what = `${signal}, round ${round}`;
      assert.equal(code, 0, what);
      const lines = srv.lines();
      assert.ok(lines.some((l) => / removing WSPeer /.test(l)), `${what}: ${JSON.stringify(lines.slice(-6))}`);
    }
  }
});

stest('many clients at once: every line whole, none lost when SIGTERM stops the process', async () => {
  const srv = await startToFile();
  const CLIENTS = 40;
  const ECHOES = 50;
  const clients = await Promise.all(Array.from({ length: CLIENTS }, () => open(srv.url)));
  let replies = 0;
  await Promise.all(clients.map(async (c) => {
    for (let i = 0; i < ECHOES; i++) {
      c.ws.send(JSON.stringify({ mtype: 'echo', payload: 'x'.repeat(i) }));
      await c.next();
      replies++;
    }
  }));
  for (const c of clients) c.ws.terminate();
  srv.proc.kill('SIGTERM');
  await srv.exited;
  const lines = srv.lines();
  const known = [/^sending on:  /, LOG_PREFIX];
  for (const l of lines) assert.ok(known.some((re) => re.test(l)), `a line out of shape: ${JSON.stringify(l)}`);
  assert.equal(replies, CLIENTS * ECHOES);
  assert.equal(count(lines, / echo from "/), replies);
  assert.equal(count(lines, /^sending on:  /), replies);
  assert.ok(count(lines, / message handled$/) >= replies - CLIENTS, 'only handlers cut off by the signal may be missing');
});

// ---------------------------------------------------------------- output nobody reads

const cleanups = [];
after(() => { for (const f of cleanups) f(); });

const SANITIZER_REPORT = /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error: /;

// Rejects when `promise` has not settled within `ms`, saying what was awaited.
function within(promise, what, ms = T(5000)) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function accepting(port) {
  return until(() => new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  }), `port ${port} to accept`, T(10000));
}

// Starts the server with the named streams on a FIFO that nobody reads until
// the test calls read(); a stream not named goes to a pipe read as usual.
async function startOnFifo(streams, { limits = 'log_stall=300', extraArgs = [] } = {}) {
  const fifo = pathJoin(dir, `fifo-${++serial}`);
  execFileSync('mkfifo', [fifo]);
  const readEnd = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
  const writeEnd = openSync(fifo, constants.O_WRONLY);
  const { cert, key } = certificate();
  const port = await freePort();
  const metricsPort = await freePort();
  const args = ['-cert', cert, '-key', key, '-wss', `127.0.0.1:${await freePort()}`, '-ws', `127.0.0.1:${port}`,
    '-metrics', `127.0.0.1:${metricsPort}`, ...extraArgs];
  const proc = spawn(BIN, args, {
    stdio: ['ignore', streams.includes('stdout') ? writeEnd : 'pipe', streams.includes('stderr') ? writeEnd : 'pipe'],
    env: { ...process.env, SWITCHBOARD_TEST_LIMITS: limits },
  });
  closeSync(writeEnd);
  running.add(proc);
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => { running.delete(proc); resolve({ code, signal }); }));
  let other = '';
  for (const s of [proc.stdout, proc.stderr]) s?.setEncoding('utf8').on('data', (d) => { other += d; });
  const fifoText = { text: '' };
  let reader = null;
  cleanups.push(() => { if (reader) reader.destroy(); else closeSync(readEnd); });
  await accepting(port);
  await accepting(metricsPort);
  return {
    proc, exited, metricsPort,
    url: `ws://127.0.0.1:${port}/play`,
    other: () => other,
    // Starts reading the FIFO; `fifoText.text` grows with what arrives.
    read() {
      reader = new net.Socket({ fd: readEnd, readable: true, writable: false });
      reader.setEncoding('utf8').on('data', (d) => { fifoText.text += d; });
      reader.on('error', () => {});
      return fifoText;
    },
    // Stops reading and closes the FIFO's last read end, as `| head` does when it has its lines.
    closeReader() { reader.destroy(); },
  };
}

function scrapeDropped(port) {
  return within(new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/metrics', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8').on('data', (d) => { body += d; });
      res.on('end', () => resolve(Number(body.match(/^switchboard_log_lines_dropped_total (\d+)$/m)?.[1])));
    }).on('error', reject);
  }), 'metrics page');
}

// The client's next message of the given type; those before it are skipped.
async function nextOf(c, type) {
  let m;
  while ((m = await within(c.next(), `"${type}"`)).mtype !== type);
  return m;
}

// Two clients join; each offer is relayed to the other and an echo answered.
async function signalling(url) {
  const a = await within(open(url), 'upgrade');
  const b = await within(open(url), 'upgrade');
  const ids = [];
  for (const c of [a, b]) {
    c.ws.send(JSON.stringify({ mtype: 'J' }));
    ids.push((await nextOf(c, 'I')).id);
  }
  for (let i = 0; i < 3; i++) {
    a.ws.send(JSON.stringify({ mtype: 'O', id: ids[1], payload: i }));
    assert.deepEqual(await nextOf(b, 'O'), { mtype: 'O', id: ids[0], payload: i });
    b.ws.send(JSON.stringify({ mtype: 'echo', payload: i }));
    assert.equal((await nextOf(b, 'echo')).payload, i);
  }
  return { a, b, ids };
}

const REPORT = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} log: (\d+) lines? dropped while (the log|standard output) could not be written$/;
const reported = (text) => text.split('\n').map((l) => l.match(REPORT)).filter(Boolean).map((m) => Number(m[1]));

stest('a log nobody reads holds the service up for log_stall at most; what does not fit is dropped, counted, and reported once it is read', async () => {
  const srv = await startOnFifo(['stderr']);
  // A client's unknown type of 600 KB is logged whole: the first fills the
  // pipe, the next the buffer, and the lines after them are dropped.
  for (let i = 0; i < 3; i++) {
    const filler = await within(open(srv.url), 'upgrade');
    filler.ws.send(JSON.stringify({ mtype: String(i).repeat(600000) }));
    assert.equal((await within(filler.next(), 'UNKNOWN reply')).mtype, 'UNKNOWN');
    filler.ws.close();
  }
  const { a, b } = await signalling(srv.url);
  const dropped = await scrapeDropped(srv.metricsPort);
  assert.ok(dropped > 0, `dropped ${dropped}`);

  const fifo = srv.read();
  await until(() => reported(fifo.text).length > 0, 'the report line', T(10000));
  a.ws.close(); b.ws.close();
  await until(async () => reported(fifo.text).reduce((x, y) => x + y, 0) === await scrapeDropped(srv.metricsPort),
    'the reports to add up to the count', T(10000));
  // The lines kept are whole, in order: the first filler's, then the second's.
  const fillers = fifo.text.split('\n').filter((l) => / unknown MType /.test(l));
  assert.deepEqual(fillers.map((l) => [l.length - l.indexOf('MType ') - 6, l.at(-1)]), [[600000, '0'], [600000, '1']]);
  srv.proc.kill('SIGTERM');
  assert.deepEqual(await within(srv.exited, 'exit'), { code: 0, signal: null });
  assert.doesNotMatch(fifo.text + srv.other(), SANITIZER_REPORT);
});

stest('standard output nobody reads holds the service up for log_stall at most and loses nothing below the bound', async () => {
  const srv = await startOnFifo(['stdout']);
  received.count = 0;
  const { a } = await signalling(srv.url);
  // One "sending on" line of 50 bytes per message: 3000 echoes fill the pipe twice over.
  const ECHOES = 3000;
  for (let sent = 0; sent < ECHOES; sent += 100) {
    for (let i = 0; i < 100; i++) a.ws.send(JSON.stringify({ mtype: 'echo', payload: sent + i }));
    for (let i = 0; i < 100; i++) assert.equal((await nextOf(a, 'echo')).payload, sent + i);
  }
  await signalling(srv.url); // new upgrades after the stall
  assert.equal(await scrapeDropped(srv.metricsPort), 0);
  const fifo = srv.read();
  // Every message sent to a client has its line; once read, they are all there.
  const sentLines = () => (fifo.text.match(/^sending on: {2}[0-9a-f-]{36}$/gm) || []).length;
  await until(() => sentLines() === received.count, 'a "sending on" line for every message', T(10000));
  assert.ok(received.count > ECHOES);
  srv.proc.kill('SIGTERM');
  assert.deepEqual(await within(srv.exited, 'exit'), { code: 0, signal: null });
  assert.equal(reported(fifo.text).length, 0);
  assert.doesNotMatch(fifo.text + srv.other(), SANITIZER_REPORT);
});

stest('both streams into a pipe whose reader has gone (`2>&1 | head -n 2`): the server serves on, and ends only by SIGTERM, with status 0', async () => {
  const srv = await startOnFifo(['stdout', 'stderr']);
  const fifo = srv.read();
  await until(() => fifo.text.split('\n').length > 2, 'two lines');
  srv.closeReader();
  for (let round = 0; round < 3; round++) await signalling(srv.url);
  assert.ok(await scrapeDropped(srv.metricsPort) > 0);
  srv.proc.kill('SIGTERM');
  assert.deepEqual(await within(srv.exited, 'exit'), { code: 0, signal: null });
});

stest('with -redis, a node whose log nobody reads goes on beating: the other node never counts it out', { timeout: T(60000) }, async () => {
  const redis = await Redis.start();
  const limits = 'log_stall=300,cluster_heartbeat_ttl=2000,cluster_heartbeat_interval=400';
  const saved = process.env.SWITCHBOARD_TEST_LIMITS;
  process.env.SWITCHBOARD_TEST_LIMITS = limits;
  let other;
  try {
    other = await startServer({ extraArgs: ['-redis', redis.url] });
  } finally {
    if (saved === undefined) delete process.env.SWITCHBOARD_TEST_LIMITS; else process.env.SWITCHBOARD_TEST_LIMITS = saved;
  }
  try {
    const stalled = await startOnFifo(['stderr'], { limits, extraArgs: ['-redis', redis.url] });
    const x = await within(open(stalled.url), 'upgrade');
    x.ws.send(JSON.stringify({ mtype: 'J' }));
    const xid = (await nextOf(x, 'I')).id;
    const y = await within(open(other.url()), 'upgrade');
    const gone = [];
    y.ws.on('message', (data) => { const m = JSON.parse(data.toString()); if (m.mtype === 'D') gone.push(m.id); });
    y.ws.send(JSON.stringify({ mtype: 'J' }));
    const yid = (await nextOf(y, 'I')).id;
    for (let i = 0; i < 3; i++) {
      const filler = await within(open(stalled.url), 'upgrade');
      filler.ws.send(JSON.stringify({ mtype: String(i).repeat(600000) }));
      assert.equal((await within(filler.next(), 'UNKNOWN reply')).mtype, 'UNKNOWN');
    }
    assert.ok(await scrapeDropped(stalled.metricsPort) > 0);
    // Three lives of a heartbeat: relays both ways all along, and no "D" for x.
    for (const start = Date.now(); Date.now() - start < 3 * 2000;) {
      y.ws.send(JSON.stringify({ mtype: 'O', id: xid, payload: 'to x' }));
      assert.deepEqual(await nextOf(x, 'O'), { mtype: 'O', id: yid, payload: 'to x' });
      x.ws.send(JSON.stringify({ mtype: 'A', id: yid, payload: 'to y' }));
      assert.deepEqual(await nextOf(y, 'A'), { mtype: 'A', id: xid, payload: 'to y' });
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.deepEqual(gone, []);
    const fifo = stalled.read();
    await until(() => reported(fifo.text).length > 0, 'the report line', T(10000));
  } finally {
    await other.stop();
    await redis.stop();
  }
});
