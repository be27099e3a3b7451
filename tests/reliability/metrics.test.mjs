// The metrics listener: the page in the Prometheus text format (checked by
// promtool), the counts moving with what clients do, /healthz while serving
// and while stopping, nothing of it on the public listeners; and the
// certificate reload on SIGHUP.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join as pathJoin } from 'node:path';
import tls from 'node:tls';
import { after, afterEach } from 'node:test';
import {
  WebSocket, Server, stest, startServer, certificate, freePort, connect, join, until, settled,
  rawWs, httpRaw, upgradeRequest, T, untilSenderHeldUp,
} from '../integration/lib/server.mjs';

const ROOT = new URL('../..', import.meta.url).pathname;

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });

async function serverWithMetrics({ extraArgs = [], limits = '' } = {}) {
  const metricsPort = await freePort();
  const saved = process.env.SWITCHBOARD_TEST_LIMITS;
  if (limits) process.env.SWITCHBOARD_TEST_LIMITS = limits; else delete process.env.SWITCHBOARD_TEST_LIMITS;
  try {
    const srv = await startServer({ extraArgs: ['-metrics', `127.0.0.1:${metricsPort}`, ...extraArgs] });
    servers.push(srv);
    srv.metricsPort = metricsPort;
    await srv.waitLog(`metrics listening on 127.0.0.1:${metricsPort}`);
    return srv;
  } finally {
    if (saved === undefined) delete process.env.SWITCHBOARD_TEST_LIMITS; else process.env.SWITCHBOARD_TEST_LIMITS = saved;
  }
}

function get(port, path, { method = 'GET' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8').on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The samples of a page, keyed by name and labels as written: `a{b="c"}`.
function samples(page) {
  const out = new Map();
  for (const line of page.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    out.set(line.slice(0, at), Number(line.slice(at + 1)));
  }
  return out;
}

async function scrape(srv) {
  const res = await get(srv.metricsPort, '/metrics');
  assert.equal(res.status, 200);
  return samples(res.body);
}

// Waits until every sample named in `expected` has moved by the given
// amount from `before` (gauges and counters alike).
async function moved(srv, before, expected, timeout = T(5000)) {
  let now;
  const ok = async () => {
    now = await scrape(srv);
    return Object.entries(expected).every(([k, d]) => (now.get(k) ?? NaN) - (before.get(k) ?? 0) === d);
  };
  try {
    await until(ok, 'metrics to move', timeout);
  } catch (e) {
    const got = Object.fromEntries(Object.keys(expected).map((k) => [k, (now.get(k) ?? NaN) - (before.get(k) ?? 0)]));
    assert.deepEqual(got, expected, `metrics moved by ${JSON.stringify(got)}`);
    throw e;
  }
  return now;
}

// promtool from Debian's prometheus package, installed by the project's
// script when missing; null when it cannot be had.
let promtool;
function findPromtool() {
  if (promtool !== undefined) return promtool;
  const which = () => spawnSync('sh', ['-c', 'command -v promtool'], { encoding: 'utf8' }).stdout.trim() || null;
  promtool = which();
  if (!promtool) {
    spawnSync(pathJoin(ROOT, 'scripts/install-deps'), [], { env: { ...process.env, WITH_OPS: '1' }, stdio: 'ignore', timeout: 240000 });
    promtool = which();
  }
  return promtool;
}

stest('the page passes promtool, has the Prometheus content type and every family, and only on the metrics listener', { timeout: T(300000) }, async (t) => {
  const srv = await serverWithMetrics();
  const res = await get(srv.metricsPort, '/metrics');
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
  for (const family of [
    'switchboard_open_connections', 'switchboard_network_ids_held', 'switchboard_joins_total',
    'switchboard_messages_received_total', 'switchboard_messages_relayed_total',
    'switchboard_messages_dropped_total', 'switchboard_websocket_received_bytes_total',
    'switchboard_websocket_sent_bytes_total', 'switchboard_websocket_handshake_failures_total',
    'switchboard_sessions_ended_total', 'switchboard_deadlines_expired_total',
    'switchboard_notifications_waiting', 'switchboard_log_lines_dropped_total', 'process_open_fds',
    'process_resident_memory_bytes',
  ]) assert.match(res.body, new RegExp(`^# TYPE ${family} (counter|gauge)$`, 'm'), family);
  const s = samples(res.body);
  assert.ok(s.get('process_open_fds') > 3);
  assert.ok(s.get('process_resident_memory_bytes') > 1 << 20);
  assert.equal(s.get('switchboard_open_connections{listener="metrics"}'), 1, 'this scrape');

  // HEAD gets the head alone; other methods are refused.
  const head = await get(srv.metricsPort, '/metrics', { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.body, '');
  const post = await get(srv.metricsPort, '/metrics', { method: 'POST' });
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET, HEAD');
  assert.equal((await get(srv.metricsPort, '/play')).status, 404);

  // The public listeners know nothing of either page.
  for (const path of ['/metrics', '/healthz']) assert.equal((await get(srv.wsPort, path)).status, 404, path);

  const tool = findPromtool();
  if (!tool) {
    t.skip('promtool is not installed and Debian\'s prometheus package could not be installed (WITH_OPS=1 scripts/install-deps)');
    return;
  }
  const check = spawnSync(tool, ['check', 'metrics'], { input: res.body, encoding: 'utf8' });
  assert.equal(check.status, 0, `promtool check metrics:\n${check.stdout}${check.stderr}`);
});

// The page once the readiness probes of startServer have closed: no public connection open.
async function quiet(srv) {
  let s;
  await until(async () => {
    s = await scrape(srv);
    return s.get('switchboard_open_connections{listener="plain"}') === 0 &&
      s.get('switchboard_open_connections{listener="tls"}') === 0;
  }, 'the readiness probes to close', T(5000));
  return s;
}

stest('joins, ids, relays and drops are counted; open connections per listener go up and down', async () => {
  const srv = await serverWithMetrics();
  const before = await quiet(srv);
  const a = await connect(srv);
  const b = await connect(srv, { secure: true });
  await moved(srv, before, {
    'switchboard_open_connections{listener="plain"}': 1,
    'switchboard_open_connections{listener="tls"}': 1,
  });
  const loner = await connect(srv);
  const idA = await join(a);
  const idB = await join(b);
  await moved(srv, before, { 'switchboard_joins_total': 2, 'switchboard_network_ids_held': 2 });

  const received = b.messages.length;
  a.send({ mtype: 'O', id: idB, payload: { sdp: 'x' } });
  await b.waitMessages(received + 1);
  a.send({ mtype: 'C', id: 99, payload: 'nobody' });
  loner.send({ mtype: 'A', id: idA, payload: 'not joined' });
  await moved(srv, before, {
    'switchboard_messages_relayed_total': 1,
    'switchboard_messages_dropped_total{reason="no_such_id"}': 1,
    'switchboard_messages_dropped_total{reason="sender_without_id"}': 1,
  });

  for (const c of [a, b, loner]) c.close();
  await settled(srv);
  await moved(srv, before, {
    'switchboard_open_connections{listener="plain"}': 0,
    'switchboard_open_connections{listener="tls"}': 0,
    'switchboard_network_ids_held': 0,
    'switchboard_joins_total': 2,
  });
});

const OP = { text: 1, close: 8 };
const ended = (reason) => `switchboard_sessions_ended_total{reason="${reason}"}`;
const received = (type) => `switchboard_messages_received_total{type="${type}"}`;

async function wsOpen(srv) {
  const c = await connect(srv);
  c.ws.on('ping', () => {}); // ws answers pings itself
  return c;
}

// Each way a session ends, with what it counts: [what, start and end a session, counts moved].
const ENDS = [
  ['a close frame', async (srv) => { const c = await wsOpen(srv); c.close(1000); await c.waitClosed(); },
    { [ended('client_close')]: 1 }],
  ['an unmasked frame', async (srv) => { const r = await rawWs(srv); r.send(OP.text, 'x', { mask: false }); await r.waitEnded(); },
    { [ended('protocol_error')]: 1 }],
  ['a text that is not an envelope', async (srv) => { const c = await wsOpen(srv); c.send('nonsense'); await c.waitClosed(); },
    { [ended('not_an_envelope')]: 1 }],
  ['an unknown type', async (srv) => { const c = await wsOpen(srv); c.send({ mtype: 'X' }); await c.waitClosed(); },
    { [ended('unknown_type')]: 1, [received('other')]: 1 }],
  ['a dropped connection', async (srv) => { const c = await wsOpen(srv); c.terminate(); },
    { [ended('read_failure')]: 1 }],
  ['silence past max_silence', async (srv) => { const r = await rawWs(srv); await r.waitEnded(T(5000)); },
    { [ended('liveness')]: 1, 'switchboard_deadlines_expired_total{kind="silence"}': 1 }],
];

stest('sessions ended are counted by cause, one count per session', async () => {
  const srv = await serverWithMetrics({ limits: 'ping_after_silence=200,max_silence=800' });
  for (const [what, run, counts] of ENDS) {
    const before = await scrape(srv);
    await run(srv);
    await settled(srv);
    const after = await moved(srv, before, counts);
    const total = [...after].filter(([k]) => k.startsWith('switchboard_sessions_ended_total'))
      .reduce((sum, [k, v]) => sum + v - (before.get(k) ?? 0), 0);
    assert.equal(total, 1, `${what}: one end counted`);
  }
});

stest('bytes both ways, echo received, handshake failures per status', async () => {
  const srv = await serverWithMetrics();
  const before = await quiet(srv);
  const r = await rawWs(srv);
  const sentFrame = Buffer.from(JSON.stringify({ mtype: 'echo', payload: 'p'.repeat(50) }));
  r.send(OP.text, sentFrame);
  await r.waitFrames(1);
  const frameBytes = 2 + 4 + sentFrame.length; // head, mask, payload
  const upgradeBytes = r.response.statusLine.length; // at least the status line went out
  const now = await moved(srv, before, { [received('echo')]: 1, 'switchboard_websocket_received_bytes_total': frameBytes });
  const out = now.get('switchboard_websocket_sent_bytes_total') - before.get('switchboard_websocket_sent_bytes_total');
  assert.ok(out >= upgradeBytes + r.frames()[0].payload.length, `sent ${out} bytes`);
  r.destroy();

  const plainGet = 'GET /play HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
  assert.equal((await httpRaw(srv, plainGet)).status, 400);
  assert.equal((await httpRaw(srv, upgradeRequest({ method: 'POST' }))).status, 405);
  await moved(srv, before, {
    'switchboard_websocket_handshake_failures_total{status="400"}': 1,
    'switchboard_websocket_handshake_failures_total{status="405"}': 1,
  });
});

// A raw client that joins and then reads nothing, and a ws client that
// floods it with offers; gives them once the server holds the sender up
// (the stuck client's queue is full).
async function stuckReceiver(srv) {
  const slow = await rawWs(srv);
  slow.send(OP.text, JSON.stringify({ mtype: 'J' }));
  const id = await slow.waitFor(() => slow.frames().map((f) => { try { return JSON.parse(f.payload); } catch { return undefined; } })
    .find((m) => m?.mtype === 'I')?.id, '"I"');
  slow.sock.pause();
  const fast = await wsOpen(srv);
  await join(fast);
  const blob = 'b'.repeat(64 * 1024);
  const from = srv.log.mark();
  for (let i = 0; i < 200; i++) fast.send({ mtype: 'O', id, payload: { i, blob } });
  await untilSenderHeldUp(srv, from);
  return { slow, fast };
}

stest('a stuck client: notifications wait for it, it ends as a slow consumer, what it was sent is dropped', { timeout: T(60000) }, async () => {
  // Long enough for the next join to find the client still stuck, on slow builds too.
  const srv = await serverWithMetrics({ limits: `write_stall=${T(1500)}` });
  const before = await quiet(srv);
  const { slow } = await stuckReceiver(srv);
  const late = await wsOpen(srv);
  await join(late); // its "N" waits behind the full queue of the stuck client
  const waiting = await scrape(srv);
  assert.ok(waiting.get('switchboard_notifications_waiting') >= 1, 'a notification waits');
  // A paused socket does not see its end: the server's counts tell.
  const after = await moved(srv, before, {
    [ended('slow_consumer')]: 1,
    'switchboard_deadlines_expired_total{kind="write_stall"}': 1,
    'switchboard_notifications_waiting': 0,
  }, T(10000));
  slow.destroy();
  assert.ok(after.get('switchboard_messages_dropped_total{reason="connection_closed"}') >= 1, 'queued messages dropped');
});

stest('/healthz answers 200 while the node serves and 503 during a graceful stop; sessions ended by it count as shutdown', { timeout: T(60000) }, async () => {
  const srv = await serverWithMetrics({ limits: 'shutdown=20000,drain=15000,close_reply=15000' });
  const up = await get(srv.metricsPort, '/healthz');
  assert.deepEqual([up.status, up.body], [200, 'ok\n']);
  const before = await scrape(srv);
  // The stuck client's drain holds the stop open while the pages are read.
  const { slow } = await stuckReceiver(srv);
  const c = await wsOpen(srv);
  srv.proc.kill('SIGTERM');
  await srv.waitLog(/ stopping on SIGTERM: /);
  assert.equal((await c.waitClosed(T(4000))).code, 1001);
  const down = await get(srv.metricsPort, '/healthz');
  assert.deepEqual([down.status, down.body], [503, 'stopping\n']);
  const during = await scrape(srv);
  assert.ok(during.get(ended('shutdown')) - (before.get(ended('shutdown')) ?? 0) >= 1);
  slow.destroy();
  assert.equal((await srv.exit(T(10000))).code, 0);
});

stest('a metrics address that cannot be opened stops the start, with the reason on standard output', async () => {
  const srv = await serverWithMetrics();
  const { cert, key } = certificate();
  const [ws, wss] = [await freePort(), await freePort()];
  const taken = `127.0.0.1:${srv.metricsPort}`;
  const other = new Server(['-cert', cert, '-key', key, '-ws', `127.0.0.1:${ws}`, '-wss', `127.0.0.1:${wss}`, '-metrics', taken]);
  servers.push(other);
  const { code } = await other.exit(T(5000));
  assert.equal(code, 1);
  assert.match(other.stdout.text, new RegExp(`^listen tcp ${taken}: address already in use`, 'mi'));
});

// ---------------------------------------------------------------- certificate reload

function makePair(dir, name) {
  const cert = pathJoin(dir, `${name}-cert.pem`);
  const key = pathJoin(dir, `${name}-key.pem`);
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', `/CN=${name}`, '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  return { cert: readFileSync(cert), key: readFileSync(key) };
}

// The subject CN of the certificate a new TLS connection is shown.
function peerName(port) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ port, host: '127.0.0.1', rejectUnauthorized: false }, () => {
      const cn = s.getPeerCertificate().subject?.CN;
      s.end();
      resolve(cn);
    });
    s.once('error', reject);
  });
}

async function echoes(ws, text) {
  const reply = new Promise((resolve) => ws.once('message', (d) => resolve(JSON.parse(d.toString()))));
  ws.send(JSON.stringify({ mtype: 'echo', payload: text }));
  const m = await reply;
  assert.deepEqual([m.mtype, m.payload], ['echo', text]);
}

stest('SIGHUP: new TLS connections get the new pair, an open session goes on; a broken pair leaves the current one', async () => {
  const dir = mkdtempSync(pathJoin(tmpdir(), 'sb-reload-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  const A = makePair(dir, 'pair-a');
  const B = makePair(dir, 'pair-b');
  const cert = pathJoin(dir, 'cert.pem');
  const key = pathJoin(dir, 'key.pem');
  writeFileSync(cert, A.cert);
  writeFileSync(key, A.key);
  const srv = await serverWithMetrics({ extraArgs: ['-cert', cert, '-key', key] });
  assert.equal(await peerName(srv.wssPort), 'pair-a');
  const old = new WebSocket(srv.url('/play', true), { rejectUnauthorized: false, perMessageDeflate: false });
  await new Promise((resolve, reject) => { old.once('open', resolve); old.once('error', reject); });
  after(() => old.terminate());
  assert.equal(old._socket.getPeerCertificate().subject.CN, 'pair-a');

  writeFileSync(cert, B.cert);
  writeFileSync(key, B.key);
  let from = srv.log.mark();
  srv.proc.kill('SIGHUP');
  await srv.waitLog(`certificate reloaded from ${cert} and ${key}: new TLS connections use it`, { from });
  assert.equal(await peerName(srv.wssPort), 'pair-b');
  await echoes(old, 'still here');

  const broken = [
    ['a key that does not match', B.cert, A.key, /: tls: failed to load private key .*key\.pem: key values mismatch/],
    ['a certificate that is not PEM', Buffer.from('garbage'), B.key, /: tls: failed to load certificate .*cert\.pem: /],
    ['a key file that is gone', B.cert, null, /: open .*key\.pem: no such file or directory$/],
  ];
  for (const [what, certText, keyText, reason] of broken) {
    writeFileSync(cert, certText);
    if (keyText) writeFileSync(key, keyText); else rmSync(key, { force: true });
    from = srv.log.mark();
    srv.proc.kill('SIGHUP');
    const line = await srv.waitLog('certificate reload failed, the current certificate stays in use: ', { from });
    assert.match(line, reason, what);
    assert.equal(await peerName(srv.wssPort), 'pair-b', what);
  }
  await echoes(old, 'and still');
  const s = await scrape(srv);
  assert.equal(s.get('switchboard_certificate_reloads_total{result="success"}'), 1);
  assert.equal(s.get('switchboard_certificate_reloads_total{result="failure"}'), broken.length);
  assert.equal(srv.exitCode, undefined, 'the server still runs');
});
