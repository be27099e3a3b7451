// Access checks against the real server: join tokens minted by Python's jwt
// (Debian's python3-jwt), the Origin allow-list, the per-address limits,
// client addresses from trusted proxies (X-Forwarded-For, PROXY headers)
// and the key's reload on SIGHUP.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { tmpdir } from 'node:os';
import { join as pathJoin } from 'node:path';
import { after } from 'node:test';
import {
  Client, Raw, Server, certificate, connect, freePort, httpRaw, join, parseHttp, startServer, stest, until,
  upgradeRequest, LOG_PREFIX, T,
} from './lib/server.mjs';

const PYTHON = process.env.PYTHON || '/usr/bin/python3';
const dir = mkdtempSync(pathJoin(tmpdir(), 'sb-access-'));
// Every server a test starts is stopped at the end, a failed test's too.
const servers = [];
after(async () => {
  for (const s of servers) await s.stop();
  rmSync(dir, { recursive: true, force: true });
});
async function start(opts) { const s = await startServer(opts); servers.push(s); return s; }

function file(name, text) { const p = pathJoin(dir, name); writeFileSync(p, text); return p; }
function openssl(...args) { execFileSync('openssl', args, { stdio: 'ignore' }); }

const SECRET = 'a shared secret of the backend';
const secretFile = file('secret.key', `${SECRET}\n`);
openssl('genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', pathJoin(dir, 'rsa.pem'));
openssl('pkey', '-in', pathJoin(dir, 'rsa.pem'), '-pubout', '-out', pathJoin(dir, 'rsa.pub'));
openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', pathJoin(dir, 'ec.pem'));
openssl('pkey', '-in', pathJoin(dir, 'ec.pem'), '-pubout', '-out', pathJoin(dir, 'ec.pub'));
const key = (name) => readFileSync(pathJoin(dir, name), 'utf8');

// Mints tokens in one run of Python: each request is { claims, key, alg }, with
// alg "none", or "HS256-raw" for HS256 keyed with any text (which the library
// refuses for a PEM key: the forgery a server must not accept).
const MINT = `
import base64, hashlib, hmac, json, sys, jwt
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
out = []
for s in json.load(sys.stdin):
    if s["alg"] == "HS256-raw":
        head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        body = b64(json.dumps(s["claims"]).encode())
        mac = hmac.new(s["key"].encode(), (head + "." + body).encode(), hashlib.sha256).digest()
        out.append(head + "." + body + "." + b64(mac))
    elif s["alg"] == "none":
        out.append(jwt.encode(s["claims"], None, algorithm="none"))
    else:
        out.append(jwt.encode(s["claims"], s["key"], algorithm=s["alg"]))
print(json.dumps(out))
`;
function mintAll(requests) {
  return JSON.parse(execFileSync(PYTHON, ['-c', MINT], { input: JSON.stringify(requests) }).toString());
}
const now = () => Math.floor(Date.now() / 1000);
function mint(claims = {}, { k = SECRET, alg = 'HS256' } = {}) {
  return mintAll([{ claims: { sub: 'alice', exp: now() + 300, ...claims }, key: k, alg }])[0];
}

async function upgrade(srv, { path = '/play', headers = {}, secure = false, extra = '' } = {}) {
  const lines = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  return httpRaw(srv, upgradeRequest({ path, extra: lines + extra }), { secure });
}

// The server's log since `from`, less the date.
const logSince = (srv, from) => srv.logTexts(from);

// ------------------------------------------------------------------ tokens

stest('join tokens: one table of cases, each in the query or the header; a refusal is a 401 with one line, no session and no id', async () => {
  const srv = await start({ extraArgs: ['-auth-key', secretFile, '-auth-audience', 'game'] });
  const base = { sub: 'alice', aud: 'game' };
  const t = now();
  const requests = {
    valid: { claims: { ...base, exp: t + 300 }, key: SECRET, alg: 'HS256' },
    expired: { claims: { ...base, exp: t - 120 }, key: SECRET, alg: 'HS256' },
    notYet: { claims: { ...base, exp: t + 600, nbf: t + 120 }, key: SECRET, alg: 'HS256' },
    wrongKey: { claims: { ...base, exp: t + 300 }, key: 'another secret', alg: 'HS256' },
    hs384: { claims: { ...base, exp: t + 300 }, key: SECRET, alg: 'HS384' },
    none: { claims: { ...base, exp: t + 300 }, key: null, alg: 'none' },
    wrongAud: { claims: { ...base, aud: ['chat', 'gamer'], exp: t + 300 }, key: SECRET, alg: 'HS256' },
    noAud: { claims: { sub: 'alice', exp: t + 300 }, key: SECRET, alg: 'HS256' },
    audArray: { claims: { ...base, aud: ['chat', 'game'], exp: t + 300 }, key: SECRET, alg: 'HS256' },
    noExp: { claims: { ...base }, key: SECRET, alg: 'HS256' },
  };
  const names = Object.keys(requests);
  const minted = Object.fromEntries(mintAll(Object.values(requests)).map((tok, i) => [names[i], tok]));
  const cases = [
    ['valid', minted.valid, 101],
    ['array audience', minted.audArray, 101],
    ['expired', minted.expired, 401, 'token expired'],
    ['not yet valid', minted.notYet, 401, 'token not yet valid'],
    ['wrong key', minted.wrongKey, 401, 'bad signature'],
    ['wrong algorithm', minted.hs384, 401, 'bad signature'],
    ['alg none', minted.none, 401, 'bad signature'],
    ['wrong audience', minted.wrongAud, 401, 'wrong audience'],
    ['no audience', minted.noAud, 401, 'wrong audience'],
    ['no exp', minted.noExp, 401, 'malformed token'],
    ['malformed', 'not-a-token', 401, 'malformed token'],
    ['garbage', '%00%ff%fe..', 401, 'malformed token'],
    ['60 KiB', 'e'.repeat(60 << 10), 401, 'malformed token'],
    ['missing', null, 401, 'no token'],
  ];
  for (const [name, token, status, why] of cases) {
    for (const where of ['query', 'header']) {
      if (token === null && where === 'header') continue;
      const from = srv.log.mark();
      const res = await upgrade(srv, where === 'query'
        ? { path: token === null ? '/play' : `/play?room=1&token=${token}` }
        : { headers: { Authorization: `Bearer ${token}` } });
      const what = `${name} in the ${where}`;
      assert.equal(res.status, status, `${what}: ${res.statusLine} ${res.body}`);
      const request = await srv.waitLog(/request on \/ws from /, { from });
      if (status === 101) {
        assert.equal(request.replace(LOG_PREFIX, '').replace(/:\d+ /, ' '), 'request on /ws from 127.0.0.1 sub=alice', what);
        srv.upgrades++;
        continue;
      }
      assert.equal(res.body, `unauthorized: ${why}\n`, what);
      assert.equal(res.get('Content-Type'), 'text/plain; charset=utf-8');
      assert.equal(res.get('Sec-Websocket-Version'), '13');
      const line = await srv.waitLog(/upgrade: refused with 401/, { from });
      assert.match(line.replace(LOG_PREFIX, ''), new RegExp(`^upgrade: refused with 401, unauthorized: ${why}( \\(.*\\))?$`), what);
      assert.doesNotMatch(request, /sub=/, what);
    }
  }
  // Nothing refused held an id, and no token reached the log.
  const ws = await connect(srv, { path: `/play?token=${minted.valid}` });
  assert.equal(await join(ws), 1, 'the first id is still free');
  const log = srv.log.text;
  for (const token of Object.values(minted)) assert.ok(!log.includes(token.split('.')[2] || token), 'a token in the log');
  assert.equal(srv.log.count('removing WSPeer'), srv.upgrades - 1, 'a session for each 101 only');
  await srv.stop();
});

stest('a token\'s room is the one room its session may join: naming none or the same joins it, another is 403', async () => {
  const srv = await start({ extraArgs: ['-auth-key', secretFile] });
  const blue = mint({ room: 'blue' });
  for (const [path, room] of [[`/play?token=${blue}`, 'blue'], [`/play?room=blue&token=${blue}`, 'blue'],
    [`/play?room=green&token=${mint()}`, 'green'], [`/play?token=${mint()}`, 'default']]) {
    const c = await connect(srv, { path });
    assert.equal(await join(c), 1, path);
    assert.deepEqual(c.json[0], { mtype: 'J', payload: room }, path);
    c.close();
  }
  for (const path of [`/play?room=green&token=${blue}`, `/play?room=default&token=${blue}`]) {
    const from = srv.log.mark();
    const res = await upgrade(srv, { path });
    assert.equal(res.status, 403, path);
    assert.equal(res.body, `forbidden: the token is for room "blue", not "${path.includes('green') ? 'green' : 'default'}"\n`);
    assert.match(await srv.waitLog('upgrade: refused with 403', { from }), /forbidden: the token is for room "blue"/);
  }
  // A room that is not a name is no token at all.
  const odd = await upgrade(srv, { path: `/play?token=${mint({ room: 7 })}` });
  assert.equal(odd.status, 401);
  assert.equal(odd.body, 'unauthorized: malformed token\n');
});

stest('public keys: RS256 and ES256 accepted as fits the key; HS256 keyed with the public key text and alg none are refused', async () => {
  for (const [pub, priv, alg, other] of [['rsa.pub', 'rsa.pem', 'RS256', 'ES256'], ['ec.pub', 'ec.pem', 'ES256', 'RS256']]) {
    const srv = await start({ extraArgs: ['-auth-key', pathJoin(dir, pub)] });
    const claims = { sub: 'bob', exp: now() + 300 };
    const [good, forged, none, wrongAlg] = mintAll([
      { claims, key: key(priv), alg },
      { claims, key: key(pub), alg: 'HS256-raw' },
      { claims, key: null, alg: 'none' },
      { claims, key: key(other === 'ES256' ? 'ec.pem' : 'rsa.pem'), alg: other },
    ]);
    assert.equal((await upgrade(srv, { path: `/play?token=${good}` })).status, 101, alg);
    for (const [name, token] of [['forged', forged], ['none', none], [other, wrongAlg]]) {
      const from = srv.log.mark();
      const res = await upgrade(srv, { headers: { Authorization: `Bearer ${token}` } });
      assert.equal(res.status, 401, `${alg} key, ${name}`);
      assert.equal(res.body, 'unauthorized: bad signature\n');
      const line = await srv.waitLog('upgrade: refused with 401', { from });
      assert.ok(line.includes(`the key takes ${alg} only`), line);
    }
    await srv.stop();
  }
});

stest('SIGHUP rotates the key: old tokens refused, new ones accepted, open sessions untouched; a key that does not load keeps the old', async () => {
  const keyFile = file('rotating.key', 'first secret\n');
  const srv = await start({ extraArgs: ['-auth-key', keyFile] });
  const [oldToken, newToken] = mintAll([
    { claims: { sub: 'old', exp: now() + 300 }, key: 'first secret', alg: 'HS256' },
    { claims: { sub: 'new', exp: now() + 300 }, key: 'second secret', alg: 'HS256' },
  ]);
  const open = await connect(srv, { path: `/play?token=${oldToken}` });
  const id = await join(open);
  writeFileSync(keyFile, 'second secret');
  let from = srv.log.mark();
  srv.proc.kill('SIGHUP');
  await srv.waitLog(`auth key reloaded from ${keyFile}: new joins are checked with it`, { from });
  assert.equal((await upgrade(srv, { path: `/play?token=${oldToken}` })).status, 401);
  assert.equal((await upgrade(srv, { path: `/play?token=${newToken}` })).status, 101);
  srv.upgrades++;
  open.send({ mtype: 'echo', payload: 'still here' });
  await until(() => open.json.some((m) => m?.payload === 'still here'), 'the open session to echo');
  assert.equal(open.closeInfo, undefined);
  writeFileSync(keyFile, '');
  from = srv.log.mark();
  srv.proc.kill('SIGHUP');
  const failed = await srv.waitLog('auth key reload failed', { from });
  assert.equal(failed.replace(LOG_PREFIX, ''), `auth key reload failed, the current key stays in use: auth key ${keyFile}: the file is empty`);
  assert.equal((await upgrade(srv, { path: `/play?token=${newToken}` })).status, 101);
  assert.ok(id >= 1);
  await srv.stop();
});

stest('start-up: a key that does not load is an error on stdout with status 1; bad access options exit 2', async () => {
  const { cert, key: tlsKey } = certificate();
  const empty = file('empty.key', '\n');
  for (const [path, text] of [[empty, `auth key ${empty}: the file is empty`],
    [pathJoin(dir, 'missing.key'), `auth key ${pathJoin(dir, 'missing.key')}: No such file or directory`],
    [pathJoin(dir, 'rsa.pem'), `auth key ${pathJoin(dir, 'rsa.pem')}: not a PEM public key ("-----BEGIN PUBLIC KEY-----", RSA or P-256)`]]) {
    const srv = new Server(['-cert', cert, '-key', tlsKey, '-ws', `127.0.0.1:${await freePort()}`,
      '-wss', `127.0.0.1:${await freePort()}`, '-auth-key', path]);
    assert.equal((await srv.exit()).code, 1, path);
    assert.deepEqual(srv.stdout.lines.filter((l) => l), [text]);
  }
  for (const [args, line] of [
    [['-trusted-proxies', '10.0.0.0/33'], 'invalid value "10.0.0.0/33" for flag -trusted-proxies: bad prefix length in "10.0.0.0/33"'],
    [['-origins', 'game.example.com'], 'invalid value "game.example.com" for flag -origins: not an origin (scheme://host[:port], "null" or a lone "*"): "game.example.com"'],
    [['-rate', 'fast'], 'invalid value "fast" for flag -rate: not a whole number of 0 or more'],
    [['-conns-per-ip=-1'], 'invalid value "-1" for flag -conns-per-ip: not a whole number of 0 or more'],
    [['-proxy-protocol=maybe'], 'invalid boolean value "maybe" for -proxy-protocol: parse error'],
    [['-auth-audience', 'game'], '-auth-audience needs -auth-key'],
    [['-proxy-protocol'], '-proxy-protocol needs -trusted-proxies'],
  ]) {
    const srv = new Server(args);
    assert.equal((await srv.exit()).code, 2, args.join(' '));
    assert.equal(srv.stderr.lines[0], line);
    assert.match(srv.stderr.lines[1], /^Usage of /);
  }
});

// ------------------------------------------------------------------ Origin, order of checks

stest('origins: one not on the list is answered 403, a listed one and none at all pass; "*" takes any', async () => {
  const srv = await start({ extraArgs: ['-origins', 'https://game.example.com,http://localhost:8000'] });
  for (const [origin, status] of [['https://game.example.com', 101], ['http://localhost:8000', 101], [null, 101],
    ['https://evil.example.com', 403], ['https://game.example.com:443', 403], ['null', 403]]) {
    const from = srv.log.mark();
    const res = await upgrade(srv, { headers: origin === null ? {} : { Origin: origin } });
    assert.equal(res.status, status, String(origin));
    if (status === 403) {
      assert.equal(res.body, 'forbidden: origin not allowed\n');
      const line = await srv.waitLog('upgrade: refused with 403', { from });
      assert.equal(line.replace(LOG_PREFIX, ''), `upgrade: refused with 403, forbidden origin ${origin}`);
    }
  }
  await srv.stop();
  const any = await start({ extraArgs: ['-origins', '*'] });
  assert.equal((await upgrade(any, { headers: { Origin: 'https://anywhere.example' } })).status, 101);
  await any.stop();
});

stest('the checks come in order: Origin, the connection count, the token, then the handshake itself', async () => {
  const srv = await start({ extraArgs: ['-origins', 'https://game.example.com', '-conns-per-ip', '1', '-auth-key', secretFile] });
  const token = mint();
  const notWs = (headers, path = '/play') => httpRaw(srv, `GET ${path} HTTP/1.1\r\nHost: x\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`);
  // A second connection from this address is over the limit of one.
  // (The fixture's own probes of the ports count until the server sees them go.)
  let holder;
  await until(async () => {
    holder = new Client(`${srv.url()}?token=${token}`, { headers: { Origin: 'https://game.example.com' } });
    return holder.opened.then(() => true, () => false);
  }, 'room for the holder');
  srv.upgrades++;
  assert.equal((await notWs({ Origin: 'https://evil.example.com' })).status, 403);
  assert.equal((await notWs({ Origin: 'https://game.example.com' })).status, 429);
  holder.close();
  // Each answered connection gives its slot back once the server sees it
  // close, which may come after the next one's request.
  const statusWithRoom = async (path) => {
    let status;
    await until(async () => (status = (await notWs({ Origin: 'https://game.example.com' }, path)).status) !== 429, 'the slot back');
    return status;
  };
  assert.equal(await statusWithRoom('/play'), 401);
  assert.equal(await statusWithRoom(`/play?token=${token}`), 400);
  await srv.stop();
});

// ------------------------------------------------------------------ /ice

stest('/ice with -auth-key and -origins: the token as for the upgrade, its sub the TURN user; CORS headers for allowed origins only', async () => {
  const turnSecret = file('turn.secret', 'the turn secret\n');
  const metricsPort = await freePort();
  const srv = await start({ extraArgs: ['-auth-key', secretFile, '-origins', 'https://game.example.com',
    '-ice-urls', 'stun:stun.example.com:3478,turn:turn.example.com:3478', '-turn-secret', turnSecret,
    '-metrics', `127.0.0.1:${metricsPort}`] });
  const ice = (path, headers = {}) => httpRaw(srv, `GET ${path} HTTP/1.1\r\nHost: x\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`);
  const allowed = { Origin: 'https://game.example.com' };
  const token = mint({ sub: 'alice' });
  const expired = mint({ exp: now() - 120 });
  const userOf = (res) => JSON.parse(res.body).iceServers[1].username.split(':')[1];

  for (const [what, path, headers] of [
    ['in the header', '/ice', { Authorization: `Bearer ${token}`, ...allowed }],
    ['in the query', `/ice?token=${token}`, allowed],
    ['without an Origin', `/ice?token=${token}`, {}]]) {
    const res = await ice(path, headers);
    assert.equal(res.status, 200, what);
    assert.equal(userOf(res), 'alice', what);
    assert.equal(res.get('Access-Control-Allow-Origin'), headers.Origin, what);
  }
  // A token without sub gets a random user of its own.
  const anonymous = await ice('/ice', { Authorization: `Bearer ${mint({ sub: undefined })}` });
  assert.equal(anonymous.status, 200);
  assert.match(userOf(anonymous), /^[0-9a-f]{32}$/);

  for (const [what, headers, reason] of [
    ['no token', allowed, 'unauthorized: no token'],
    ['an expired token', { Authorization: `Bearer ${expired}`, ...allowed }, 'unauthorized: token expired'],
    ['a wrong key', { Authorization: `Bearer ${mint({}, { k: 'another secret' })}` }, 'unauthorized: bad signature']]) {
    const from = srv.log.mark();
    const res = await ice('/ice', headers);
    assert.equal(res.status, 401, what);
    assert.equal(res.get('Access-Control-Allow-Origin'), headers.Origin, `${what}: a page can read its refusal`);
    const line = await srv.waitLog('ice: refused with 401', { from });
    assert.match(line.replace(LOG_PREFIX, ''), new RegExp(`^ice: refused with 401 for 127\\.0\\.0\\.1:\\d+: ${reason}$`), what);
  }
  assert.ok(!srv.log.text.includes(token) && !srv.log.text.includes(expired), 'a token in the log');

  const forbidden = await ice(`/ice?token=${token}`, { Origin: 'https://evil.example.com' });
  assert.equal(forbidden.status, 403);
  assert.equal(forbidden.get('Access-Control-Allow-Origin'), undefined);
  const preflight = await httpRaw(srv, 'OPTIONS /ice HTTP/1.1\r\nHost: x\r\nOrigin: https://game.example.com\r\nAccess-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: authorization\r\n\r\n');
  assert.equal(preflight.status, 204, 'a preflight needs no token');
  assert.equal(preflight.get('Access-Control-Allow-Headers'), 'Authorization');

  const page = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
  assert.match(page, /\nswitchboard_rejected_total\{reason="unauthorized"\} 3\n/);
  assert.match(page, /\nswitchboard_rejected_total\{reason="forbidden_origin"\} 1\n/);
});

// ------------------------------------------------------------------ per-address limits

stest('-conns-per-ip: the N+1st connection gets 429 before the upgrade, both listeners counted; a closed, refused or cut connection gives its slot back', async () => {
  // Long enough for the checks below to run while the silent connection is open.
  process.env.SWITCHBOARD_TEST_LIMITS = `request_head=${T(1500)}`;
  let srv;
  try { srv = await start({ extraArgs: ['-conns-per-ip', '2'] }); } finally { delete process.env.SWITCHBOARD_TEST_LIMITS; }
  // The fixture's own probes of the ports count until the server sees them go.
  const connectWhenRoom = async (opts) => {
    let c;
    await until(async () => { c = await connect(srv, opts).catch(() => null); return c; }, 'room for a connection');
    return c;
  };
  const a = await connectWhenRoom();
  const b = await connectWhenRoom({ secure: true });
  await join(a);
  const from = srv.log.mark();
  for (const secure of [false, true]) {
    const res = await upgrade(srv, { secure });
    assert.equal(res.status, 429, secure ? 'tls' : 'plain');
    assert.equal(res.body, 'too many connections from your address\n');
    assert.equal(res.get('Connection'), 'close');
  }
  const line = await srv.waitLog('upgrade: refused with 429', { from });
  assert.equal(line.replace(LOG_PREFIX, ''), 'upgrade: refused with 429, too many connections from 127.0.0.1:' + line.match(/127\.0\.0\.1:(\d+)/)[1] + ' (2 open)');
  // The refusals held nothing: closing one session makes room for exactly one.
  b.close();
  await b.closed;
  // (A probe that got 101 would hold the slot until the server sees it go.)
  const c = await connectWhenRoom();
  assert.equal((await upgrade(srv)).status, 429);
  // A connection that sends nothing holds a slot until its deadline cuts it.
  c.close();
  await c.closed;
  const silent = new Raw(srv.wsPort);
  await silent.connected;
  // Its session starts on its core while the test goes on: give it a moment
  // to take its slot before the next connection could.
  await new Promise((r) => setTimeout(r, T(100)));
  assert.equal((await upgrade(srv)).status, 429, 'the silent connection is counted');
  await silent.waitEnded(T(5000));
  await until(async () => (await upgrade(srv)).status === 101, 'room after the cut');
  a.close();
  await srv.stop();
});

stest('-rate: a flooding session is closed with 1008 "rate limit" and its id released; a steady one on the same address goes on', async () => {
  const metricsPort = await freePort();
  const srv = await start({ extraArgs: ['-rate', '20', '-metrics', `127.0.0.1:${metricsPort}`] });
  const steady = await connect(srv);
  const flood = await connect(srv);
  await join(steady);
  const floodId = await join(flood);
  // Ten times the burst, still arriving when the server closes: the close
  // frame must not be lost to a reset.
  for (let i = 0; i < 400; i++) flood.send({ mtype: 'echo', payload: i });
  const info = await flood.waitClosed();
  assert.deepEqual(info, { code: 1008, reason: 'rate limit' });
  await until(() => steady.json.some((m) => m?.mtype === 'D' && m.id === floodId), 'the flooder\'s id released');
  await srv.waitLog('rate limit: more than 20 messages a second; closing with 1008');
  await srv.waitLog(' removing WSPeer ');
  const page = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
  assert.match(page, /\nswitchboard_rejected_total\{reason="rate_limited"\} 1\n/);
  assert.match(page, /\nswitchboard_sessions_ended_total\{reason="rate_limited"\} 1\n/);
  assert.match(page, /\nswitchboard_rejected_total\{reason="unauthorized"\} 0\n/);
  for (let i = 0; i < 10; i++) {
    steady.send({ mtype: 'echo', payload: `s${i}` });
    await until(() => steady.json.some((m) => m?.payload === `s${i}`), `echo s${i}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(steady.closeInfo, undefined);
  await srv.stop();
});

// ------------------------------------------------------------------ client addresses

// A raw upgrade from a given local address (127.0.0.2 is not trusted below).
async function upgradeFrom(srv, localAddress, { headers = {}, before = '' } = {}) {
  const sock = net.connect({ port: srv.wsPort, host: '127.0.0.1', localAddress });
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  const port = sock.localPort;
  let buf = Buffer.alloc(0);
  const ended = new Promise((resolve) => sock.once('close', resolve));
  sock.on('data', (d) => { buf = Buffer.concat([buf, d]); });
  sock.on('error', () => {});
  const lines = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  sock.write(before + upgradeRequest({ extra: lines }));
  await until(() => parseHttp(buf) || sock.destroyed || sock.readableEnded, 'an answer or the end');
  const res = parseHttp(buf);
  sock.destroy();
  await ended;
  return { res, port };
}

stest('X-Forwarded-For: believed from a trusted peer (right-most untrusted hop), ignored from any other; limits count the real address', async () => {
  const srv = await start({ extraArgs: ['-trusted-proxies', '127.0.0.1/32,10.0.0.0/8', '-conns-per-ip', '1'] });
  let from = srv.log.mark();
  let { res } = await upgradeFrom(srv, '127.0.0.1', { headers: { 'X-Forwarded-For': '6.6.6.6, 203.0.113.7, 10.1.2.3' } });
  assert.equal(res.status, 101);
  assert.equal((await srv.waitLog('request on /ws from', { from })).replace(LOG_PREFIX, ''), 'request on /ws from 203.0.113.7');
  from = srv.log.mark();
  const untrusted = await upgradeFrom(srv, '127.0.0.2', { headers: { 'X-Forwarded-For': '203.0.113.8' } });
  assert.equal(untrusted.res.status, 101);
  assert.equal((await srv.waitLog('request on /ws from', { from })).replace(LOG_PREFIX, ''), `request on /ws from 127.0.0.2:${untrusted.port}`);
  // Two clients behind the one proxy each have their own allowance.
  const viaProxy = (client) => {
    const c = new Client(srv.url(), { headers: { 'X-Forwarded-For': client } });
    return c.opened.then(() => c, () => c);
  };
  const first = await viaProxy('203.0.113.10');
  const second = await viaProxy('203.0.113.11');
  assert.equal(first.ws.readyState, 1);
  assert.equal(second.ws.readyState, 1);
  const third = await viaProxy('203.0.113.10');
  assert.notEqual(third.ws.readyState, 1, 'a second connection of 203.0.113.10');
  await srv.waitLog('upgrade: refused with 429, too many connections from 203.0.113.10 (1 open)');
  first.close(); second.close();
  await srv.stop();
});

const PROXY_V2 = (src, srcPort) => {
  const head = Buffer.from([0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0x00, 12]);
  const body = Buffer.alloc(12);
  src.split('.').forEach((b, i) => { body[i] = Number(b); });
  [127, 0, 0, 1].forEach((b, i) => { body[4 + i] = b; });
  body.writeUInt16BE(srcPort, 8); body.writeUInt16BE(8080, 10);
  return Buffer.concat([head, body]);
};

stest('PROXY headers: v1 and v2 from a trusted peer give the client on both listeners; from any other peer, or missing, the connection is cut with a log line', async () => {
  process.env.SWITCHBOARD_TEST_LIMITS = `request_head=${T(500)}`;
  let srv;
  try { srv = await start({ extraArgs: ['-trusted-proxies', '127.0.0.1', '-proxy-protocol'] }); } finally { delete process.env.SWITCHBOARD_TEST_LIMITS; }
  // Plain, version 1.
  let from = srv.log.mark();
  let r = await upgradeFrom(srv, '127.0.0.1', { before: 'PROXY TCP4 203.0.113.7 127.0.0.1 4711 8080\r\n' });
  assert.equal(r.res.status, 101);
  assert.equal((await srv.waitLog('request on /ws from', { from })).replace(LOG_PREFIX, ''), 'request on /ws from 203.0.113.7:4711');
  // TLS, version 2: the header comes before the TLS handshake.
  from = srv.log.mark();
  const sock = net.connect({ port: srv.wssPort, host: '127.0.0.1' });
  await new Promise((resolve) => sock.once('connect', resolve));
  sock.write(PROXY_V2('198.51.100.9', 5050));
  const secure = tls.connect({ socket: sock, ca: readFileSync(certificate().cert), servername: 'localhost' });
  await new Promise((resolve, reject) => { secure.once('secureConnect', resolve); secure.once('error', reject); });
  let buf = Buffer.alloc(0);
  secure.on('data', (d) => { buf = Buffer.concat([buf, d]); });
  secure.write(upgradeRequest());
  await until(() => parseHttp(buf), 'the TLS answer');
  assert.equal(parseHttp(buf).status, 101);
  assert.equal((await srv.waitLog('request on /ws from', { from })).replace(LOG_PREFIX, ''), 'request on /ws from 198.51.100.9:5050');
  secure.destroy();
  // An untrusted peer's header is not believed: the connection is cut.
  from = srv.log.mark();
  r = await upgradeFrom(srv, '127.0.0.2', { before: 'PROXY TCP4 203.0.113.7 127.0.0.1 4711 8080\r\n' });
  assert.equal(r.res, undefined);
  assert.equal((await srv.waitLog('PROXY header from', { from })).replace(LOG_PREFIX, ''),
    `PROXY header from 127.0.0.2:${r.port}, which is not a trusted proxy: connection cut`);
  // An untrusted peer without one is served as usual.
  assert.equal((await upgradeFrom(srv, '127.0.0.2')).res.status, 101);
  // A trusted peer that sends a request instead of the header is cut.
  from = srv.log.mark();
  r = await upgradeFrom(srv, '127.0.0.1');
  assert.equal(r.res, undefined);
  assert.equal((await srv.waitLog('PROXY header from', { from })).replace(LOG_PREFIX, ''),
    `PROXY header from 127.0.0.1:${r.port}: not a PROXY protocol header: connection cut`);
  // One that sends nothing is cut by the request head's deadline, without a line.
  from = srv.log.mark();
  const quiet = new Raw(srv.wsPort);
  await quiet.connected;
  await quiet.waitEnded(T(3000));
  assert.deepEqual(logSince(srv, from).filter((l) => l), []);
  await srv.stop();
});
