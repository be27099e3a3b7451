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
  WebSocket, Server, stest, startServer, certificate, freePort, connect, join, until, settled, T,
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
async function moved(srv, before, expected) {
  let now;
  const ok = async () => {
    now = await scrape(srv);
    return Object.entries(expected).every(([k, d]) => (now.get(k) ?? NaN) - (before.get(k) ?? 0) === d);
  };
  try {
    await until(ok, 'metrics to move', T(5000));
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
    'switchboard_notifications_waiting', 'process_open_fds', 'process_resident_memory_bytes',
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

stest('/healthz answers 200 while the node serves', async () => {
  const srv = await serverWithMetrics();
  const res = await get(srv.metricsPort, '/healthz');
  assert.equal(res.status, 200);
  assert.equal(res.body, 'ok\n');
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
