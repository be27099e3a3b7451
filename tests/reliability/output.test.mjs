// Output in order and never lost: with standard output and standard error
// going to one file (`>log 2>&1`), the lines of a step are in the file before
// the client hears of the step, the two streams keep the order of events,
// and nothing is lost when a signal ends the process.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join as pathJoin } from 'node:path';
import { after } from 'node:test';
import { BIN, LOG_PREFIX, UUID_RE, WebSocket, certificate, freePort, stest, until, T } from '../integration/lib/server.mjs';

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

function open(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  const inbox = [];
  const waiters = [];
  ws.on('message', (data) => { inbox.push(JSON.parse(data.toString())); while (waiters.length) waiters.shift()(); });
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
