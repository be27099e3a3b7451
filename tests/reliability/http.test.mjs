// The HTTP layer before the upgrade under hostile clients: deadlines on
// slow and silent connections, strict message framing, HEAD answers, and
// running out of file descriptors.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { after } from 'node:test';
import {
  BIN, stest, startServer, certificate, freePort, connect, until, parseHttp, Raw, LOG_PREFIX, T,
} from '../integration/lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fdCount = (pid) => readdirSync(`/proc/${pid}/fd`).length;
const LISTENERS = [['plain', false], ['TLS', true]];

// Servers started with deadline overrides; stopped when the file is done.
const servers = [];
after(async () => { for (const s of servers) await s.stop(); });
async function serverWith(limits) {
  if (limits) process.env.SWITCHBOARD_TEST_LIMITS = limits;
  try {
    const srv = await startServer();
    servers.push(srv);
    return srv;
  } finally {
    delete process.env.SWITCHBOARD_TEST_LIMITS;
  }
}

// The server's descriptor count once it is quiet (the readiness probes of
// startServer may still be closing).
async function baseline(srv) {
  await sleep(200);
  return fdCount(srv.proc.pid);
}
const backToBaseline = (srv, base) =>
  until(() => fdCount(srv.proc.pid) <= base, `descriptors back to ${base}`, T(5000));

async function open(srv, secure) {
  const r = new Raw(secure ? srv.wssPort : srv.wsPort, { secure });
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('connect timed out')), T(10000)); });
  try { await Promise.race([r.connected, limit]); } finally { clearTimeout(timer); }
  r.opened = Date.now();
  return r;
}

// Milliseconds from `since` until the server closes `r`; fails if it does not within `limit`.
async function closedAfter(r, since, limit) {
  await r.waitEnded(limit);
  return Date.now() - since;
}

// Parses the responses in `buf`, one per entry of `methods`: an answer to
// HEAD has no body whatever its Content-Length says. Gives the responses
// and the bytes left over.
function parseResponses(buf, methods) {
  const responses = [];
  for (const method of methods) {
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) break;
    const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
    const headers = Object.fromEntries(lines.slice(1).map((l) => {
      const i = l.indexOf(':');
      return [l.slice(0, i).toLowerCase(), l.slice(i + 1).trim()];
    }));
    const length = method === 'HEAD' ? 0 : Number(headers['content-length'] ?? 0);
    if (buf.length < end + 4 + length) break;
    responses.push({
      status: Number(lines[0].split(' ')[1]), headers,
      body: buf.subarray(end + 4, end + 4 + length).toString('latin1'),
    });
    buf = buf.subarray(end + 4 + length);
  }
  return { responses, rest: buf.toString('latin1') };
}

// Sends raw bytes and collects everything until the server closes or
// `quiet` ms pass; tells whether the server closed.
async function exchange(srv, secure, bytes, quiet = T(1000)) {
  const r = await open(srv, secure);
  r.write(bytes);
  const closed = await r.waitEnded(quiet).then(() => true, () => false);
  r.destroy();
  return { buf: r.buf, closed };
}

stest('a request head that stalls or trickles is cut at its deadline, silently, on both listeners', async () => {
  const srv = await serverWith('request_head=1500');
  const base = await baseline(srv);
  const from = srv.log.mark();
  const clients = [];
  for (const [name, secure] of LISTENERS) {
    const stalled = await open(srv, secure);
    stalled.write('GET / HTTP/1.1\r\nHost: x\r\n');
    clients.push([`${name}: stalled head`, stalled]);
    // One byte a second: every read makes progress, none completes the head.
    const trickle = await open(srv, secure);
    const head = 'GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ' + 'a'.repeat(100);
    let i = 0;
    const timer = setInterval(() => { if (!trickle.isEnded) trickle.write(head[i++ % head.length]); }, 1000);
    trickle.ended.then(() => clearInterval(timer));
    clients.push([`${name}: trickled head`, trickle]);
  }
  assert.ok(fdCount(srv.proc.pid) > base, 'the server holds the connections');
  for (const [what, r] of clients) {
    const took = await closedAfter(r, r.opened, T(5000));
    assert.ok(took >= 1300 && took < T(4000), `${what}: cut after ${took} ms`);
    assert.equal(r.buf.length, 0, `${what}: no answer is owed`);
  }
  await backToBaseline(srv, base);
  assert.deepEqual(srv.logTexts(from).filter((l) => l), [], 'no log line per cut connection');
});

stest('a TLS handshake that stops half-way is cut at its deadline', async () => {
  const srv = await serverWith('tls_handshake=1000,request_head=5000');
  const base = await baseline(srv);
  const from = srv.log.mark();
  const cases = [
    ['silent after connect', null],
    // A record header announcing a ClientHello of 512 bytes, and only a few of them.
    ['partial ClientHello', Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03])],
  ];
  const clients = [];
  for (const [what, bytes] of cases) {
    const s = net.connect({ port: srv.wssPort, host: '127.0.0.1' });
    const raw = { sock: s, buf: Buffer.alloc(0), opened: Date.now() };
    s.on('data', (d) => { raw.buf = Buffer.concat([raw.buf, d]); });
    s.on('error', () => {});
    raw.ended = new Promise((resolve) => s.once('close', resolve));
    await new Promise((resolve) => s.once('connect', resolve));
    if (bytes) s.write(bytes);
    clients.push([what, raw]);
  }
  for (const [what, raw] of clients) {
    await Promise.race([raw.ended, sleep(T(4000)).then(() => { throw new Error(`${what}: not cut`); })]);
    const took = Date.now() - raw.opened;
    assert.ok(took >= 800 && took < T(3500), `${what}: cut after ${took} ms (handshake limit 1000)`);
  }
  await backToBaseline(srv, base);
  assert.equal(srv.log.count('TLS handshake error', from), 0, 'a deadline is not a handshake error');
});

stest('a kept-alive connection is closed once idle past its limit; a request in time moves the deadline', async () => {
  const srv = await serverWith('keep_alive_idle=1000,request_head=3000');
  const get = 'GET / HTTP/1.1\r\nHost: x\r\n\r\n';
  for (const [name, secure] of LISTENERS) {
    const r = await open(srv, secure);
    for (let i = 1; i <= 3; i++) {
      r.write(get);
      await r.waitFor((b) => (parseResponses(b, Array(i).fill('GET')).responses.length === i ? true : undefined), `response ${i}`);
      if (i < 3) await sleep(600);  // each pause shorter than the idle limit
    }
    const answered = Date.now();
    const took = await closedAfter(r, answered, T(4000));
    assert.ok(took >= 800 && took < T(2500), `${name}: closed ${took} ms after the last response (idle limit 1000)`);
    assert.equal(r.isEnded, true);
  }
});

stest('after the upgrade no HTTP deadline is left: a quiet WebSocket session outlives them all', async () => {
  const srv = await serverWith('tls_handshake=300,request_head=300,keep_alive_idle=300,request_body=300');
  for (const secure of [false, true]) {
    const c = await connect(srv, { secure });
    await sleep(1200);
    const before = c.messages.length;
    c.send({ mtype: 'echo', payload: 'still here' });
    await until(() => c.json.slice(before).some((m) => m?.payload === 'still here') || c.closeInfo, 'echo');
    assert.equal(c.closeInfo, undefined, `${secure ? 'TLS' : 'plain'}: session not cut`);
    c.close();
  }
});

stest('a request body that trickles is cut at its deadline', async () => {
  const srv = await serverWith('request_body=1000,request_head=10000');
  const base = await baseline(srv);
  const heads = [
    ['Content-Length', 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n', 'a'],
    ['chunked', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n', '1\r\na\r\n'],
  ];
  const clients = [];
  for (const [name, secure] of LISTENERS) {
    for (const [framing, head, piece] of heads) {
      const r = await open(srv, secure);
      r.write(head);
      const started = Date.now();
      const timer = setInterval(() => { if (!r.isEnded) r.write(piece); }, 200);
      r.ended.then(() => clearInterval(timer));
      clients.push([`${name}, ${framing}`, r, started]);
    }
  }
  for (const [what, r, started] of clients) {
    const took = await closedAfter(r, started, T(4000));
    assert.ok(took >= 800 && took < T(2500), `${what}: cut ${took} ms after the head (body limit 1000)`);
    assert.equal(r.buf.length, 0, `${what}: no answer`);
  }
  await backToBaseline(srv, base);
});

stest('default deadlines: a silent connection is cut after 10 s, on either listener', { timeout: T(40000) }, async () => {
  const srv = await serverWith();
  const from = srv.log.mark();
  const plain = await open(srv, false);
  const tlsRaw = net.connect({ port: srv.wssPort, host: '127.0.0.1' });
  tlsRaw.on('error', () => {});
  const tlsEnded = new Promise((resolve) => tlsRaw.once('close', resolve));
  const start = Date.now();
  await plain.waitEnded(T(15000));
  const plainTook = Date.now() - start;
  await Promise.race([tlsEnded, sleep(T(5000)).then(() => { throw new Error('TLS connection not cut'); })]);
  const tlsTook = Date.now() - start;
  assert.ok(plainTook >= 9500 && plainTook < T(12500), `plain: cut after ${plainTook} ms`);
  assert.ok(tlsTook >= 9500 && tlsTook < T(12500), `TLS handshake: cut after ${tlsTook} ms`);
  assert.deepEqual(srv.logTexts(from).filter((l) => l), []);
});

stest('Transfer-Encoding must end in chunked; on HTTP/1.0 it closes the connection after the answer', async () => {
  const srv = await serverWith();
  const next = 'GET / HTTP/1.1\r\nHost: x\r\n\r\n';
  const cases = [
    // name, request (a GET follows it on the same connection), statuses answered, closed after
    ['gzip', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n', [400], true],
    ['chunked, gzip', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n', [400], true],
    ['xchunked', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n', [400], true],
    ['gzip with Content-Length', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc', [400], true],
    ['gzip on /play', 'GET /play HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n', [400], true],
    ['chunked then gzip lines', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n', [400], true],
    ['chunked', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n', [404, 404], false],
    ['gzip, chunked', 'POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n', [404, 404], false],
    ['HTTP/1.0 chunked', 'POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n', [404], true],
    ['HTTP/1.0 without it stays open', 'POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n', [404, 404], false],
  ];
  for (const [listener, secure] of LISTENERS) {
    for (const [name, request, statuses, closes] of cases) {
      const what = `${listener}: ${name}`;
      const { buf, closed } = await exchange(srv, secure, request + next, closes ? T(2000) : 300);
      const { responses, rest } = parseResponses(buf, statuses.map(() => 'POST'));
      assert.deepEqual(responses.map((r) => r.status), statuses, what);
      assert.equal(rest, '', `${what}: nothing after the answers`);
      assert.equal(closed, closes, `${what}: connection ${closes ? '' : 'not '}closed`);
      if (statuses[0] === 400) assert.equal(responses[0].body, '400 Bad Request', what);
    }
  }
});

stest('answers to HEAD carry no body; a pipelined GET after one parses as the second answer', async () => {
  const srv = await serverWith();
  const next = 'GET / HTTP/1.1\r\nHost: x\r\n\r\n';
  const cases = [
    // request, status, closes (then the GET gets no answer), the method whose answer has the same head
    ['HEAD / HTTP/1.1\r\nHost: x\r\n\r\n', 404, false, 'GET'],
    ['HEAD //play HTTP/1.1\r\nHost: x\r\n\r\n', 301, false, 'GET'],
    ['HEAD /play HTTP/1.1\r\nHost: x\r\n\r\n', 400, false, 'GET'],
    ['HEAD /play HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n\r\n', 405, false, 'PUT'],
    ['HEAD /%zz HTTP/1.1\r\nHost: x\r\n\r\n', 400, true, 'GET'],
    ['HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n', 400, true, 'GET'],
  ];
  for (const [listener, secure] of LISTENERS) {
    for (const [request, status, closes, twin] of cases) {
      const what = `${listener}: ${request.split('\r\n').slice(0, 3).join(' ')}`;
      const get = request.replace(/^HEAD/, twin);
      const asGet = parseResponses((await exchange(srv, secure, get, closes ? T(2000) : 300)).buf, ['GET']).responses[0];
      const { buf } = await exchange(srv, secure, request + next, closes ? T(2000) : 300);
      const { responses, rest } = parseResponses(buf, closes ? ['HEAD'] : ['HEAD', 'GET']);
      assert.equal(rest, '', `${what}: nothing after the answers`);
      assert.deepEqual(responses.map((r) => r.status), closes ? [status] : [status, 404], what);
      assert.equal(responses[0].headers['content-length'], asGet.headers['content-length'], `${what}: the length a GET gets`);
      assert.ok(asGet.body.length > 0, `${what}: the GET has a body`);
      if (!closes) assert.equal(responses[1].body, '404 page not found\n', what);
    }
  }
});

// The soft limit is raised to the hard one; only a limit that leaves room
// for fewer than 1024 connections is worth a log line.
stest('start-up raises the soft descriptor limit to the hard one and logs it only when it is too low', async () => {
  const { cert, key } = certificate();
  const hard = Number(readFileSync('/proc/self/limits', 'utf8').match(/^Max open files\s+\S+\s+(\d+)/m)[1]);
  const cases = [[512, /^descriptor limit 512 leaves room for \d+ connections; raise it \(ulimit -n, LimitNOFILE\) to serve more$/]];
  if (hard >= 4096) cases.push([hard, null]);
  for (const [limit, line] of cases) {
    const ws = await freePort();
    const proc = spawn('prlimit', [`--nofile=256:${limit}`, BIN, '-cert', cert, '-key', key,
      '-ws', `127.0.0.1:${ws}`, '-wss', `127.0.0.1:${await freePort()}`], { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    proc.stderr.setEncoding('utf8').on('data', (d) => { log += d; });
    try {
      // An answer comes after every line of the start-up is out.
      await until(async () => {
        const r = new Raw(ws);
        try {
          await r.connected;
          r.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
          return (await r.waitFor(parseHttp, 'an answer', T(1000))).status === 404;
        } catch { return false; } finally { r.destroy(); }
      }, 'the server to answer', T(5000));
      await sleep(100);
      const lines = log.split('\n').map((l) => l.replace(LOG_PREFIX, '')).filter((l) => l.includes('descriptor'));
      if (line) { assert.equal(lines.length, 1, log); assert.match(lines[0], line); } else assert.deepEqual(lines, [], log);
      const limits = readFileSync(`/proc/${proc.pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
      assert.match(limits, new RegExp(`^Max open files\\s+${limit}\\s+${limit}\\s`));
    } finally {
      proc.kill('SIGKILL');
    }
  }
});

stest('out of descriptors: open sessions go on, accepting resumes once clients close', async () => {
  const srv = await serverWith();
  const session = await connect(srv);
  const echo = async (text) => {
    const before = session.messages.length;
    session.send({ mtype: 'echo', payload: text });
    await until(() => session.json.slice(before).some((m) => m?.payload === text), `echo ${text}`);
  };
  await echo('before');
  const base = await baseline(srv);
  execFileSync('prlimit', ['--pid', String(srv.proc.pid), `--nofile=${base + 4}:${base + 4}`]);
  const from = srv.log.mark();
  const crowd = [];
  for (let i = 0; i < 12; i++) {
    const s = net.connect({ port: srv.wsPort, host: '127.0.0.1' });
    s.on('error', () => {});
    crowd.push(s);
  }
  await srv.waitLog(/accept error: .*; retrying in \d+ms/, { from });
  await echo('while full');
  for (const s of crowd) s.destroy();
  // The backlog drains as descriptors come back; then a new client is served.
  const r = await open(srv, false);
  r.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
  const res = await r.waitFor((b) => parseResponses(b, ['GET']).responses[0], 'answer after the crowd left', T(10000));
  assert.equal(res.status, 404);
  r.destroy();
  await echo('after');
  assert.ok(srv.log.count('accept error', from) < 40, 'the back-off bounds the log');
});
