// GET /ice: the STUN and TURN servers with short-lived TURN credentials
// (-ice-urls, -turn-secret, -turn-ttl), the route's methods, paths and CORS
// headers, the secret's reload on SIGHUP, the start-up errors, and a server
// without -ice-urls answering as it always did.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach } from 'node:test';
import { Server, stest, startServer, freePort, certificate, httpRaw, Raw, parseHttp, T } from './lib/server.mjs';

const dir = mkdtempSync(join(tmpdir(), 'sb-ice-'));
after(() => rmSync(dir, { recursive: true, force: true }));
let files = 0;
function secretFile(content) {
  const path = join(dir, `secret-${files++}`);
  writeFileSync(path, content);
  return path;
}

let servers = [];
afterEach(async () => { for (const s of servers) await s.stop(); servers = []; });
async function start(extraArgs) {
  const metricsPort = await freePort();
  const srv = await startServer({ extraArgs: ['-metrics', `127.0.0.1:${metricsPort}`, ...extraArgs] });
  srv.metricsPort = metricsPort;
  servers.push(srv);
  return srv;
}

const STUN = 'stun:stun.example.com:3478';
const TURN = ['turn:turn.example.com:3478?transport=udp', 'turns:turn.example.com:5349'];
const URLS = [STUN, ...TURN].join(',');
const LISTENERS = [['plain', false], ['TLS', true]];
const request = (method, path, extra = '') => `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${extra}\r\n`;
const password = (secret, username) => createHmac('sha1', secret).update(username).digest('base64');

function scrape(srv) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: srv.metricsPort, path: '/metrics', agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8').on('data', (d) => { body += d; }).on('end', () => resolve(body));
    }).on('error', reject);
  });
}
const count = (page, result) => Number(page.match(new RegExp(`^switchboard_ice_requests_total\\{result="${result}"\\} (\\d+)$`, 'm'))?.[1]);

// Checks one answer to GET /ice against the secret and the life it was made with.
function checkAnswer(res, { secret, ttl, before, after: later }) {
  assert.equal(res.status, 200);
  assert.equal(res.get('Content-Type'), 'application/json');
  assert.equal(res.get('Cache-Control'), 'no-store');
  const answer = JSON.parse(res.body);
  assert.deepEqual(Object.keys(answer), ['iceServers', 'ttl', 'expires']);
  assert.equal(answer.ttl, ttl);
  assert.ok(answer.expires >= before + ttl && answer.expires <= later + ttl, `expires ${answer.expires}`);
  const [stun, turn] = answer.iceServers;
  assert.deepEqual(stun, { urls: [STUN] });
  assert.deepEqual(Object.keys(turn), ['urls', 'username', 'credential']);
  assert.deepEqual(turn.urls, TURN);
  const [, expiry, user] = turn.username.match(/^(\d+):(.+)$/);
  assert.equal(Number(expiry), answer.expires, 'the username expires with the answer');
  assert.equal(turn.credential, password(secret, turn.username));
  return { answer, user };
}

stest('without -ice-urls /ice is an unknown path, and the metrics page has no ice family', async () => {
  const srv = await start([]);
  for (const [name, secure] of LISTENERS) {
    for (const method of ['GET', 'POST', 'OPTIONS']) {
      const res = await httpRaw(srv, request(method, '/ice', 'Origin: https://a.example\r\nAccess-Control-Request-Method: GET\r\n'), { secure });
      assert.equal(res.status, 404, `${name} ${method}`);
      assert.equal(res.body, '404 page not found\n');
      assert.equal(res.get('Access-Control-Allow-Origin'), undefined);
    }
  }
  assert.doesNotMatch(await scrape(srv), /ice/);
});

stest('GET /ice on both listeners: STUN and TURN servers, credentials over the secret that expire after the ttl', async () => {
  const srv = await start(['-ice-urls', URLS, '-turn-secret', secretFile('north\n'), '-turn-ttl', '1h30m']);
  const users = new Set();
  for (const [name, secure] of LISTENERS) {
    for (const path of ['/ice', '/ice?token=x&y']) {
      const before = Math.floor(Date.now() / 1000);
      const res = await httpRaw(srv, request('GET', path), { secure });
      const { user } = checkAnswer(res, { secret: 'north', ttl: 5400, before, after: Math.ceil(Date.now() / 1000) });
      assert.match(user, /^[0-9a-f]{32}$/, `${name}: a random user id`);
      users.add(user);
    }
  }
  assert.equal(users.size, 4, 'a user id per request');
  const log = srv.logTexts().join('\n');
  assert.match(log, /ice servers on \/ice: 1 STUN and 2 TURN URLs, credentials valid for 5400 s/);
  assert.match(log, /ice: TURN credentials for 127\.0\.0\.1:\d+ as user [0-9a-f]{32}, until \d+/);
  assert.doesNotMatch(log + srv.stdout.lines.join('\n'), /north/, 'the secret is never logged');
});

stest('/ice is an exact route: clean-path redirects, 404 for its neighbours, 405 for other methods', async () => {
  const srv = await start(['-ice-urls', URLS, '-turn-secret', secretFile('north')]);
  const cases = [
    // request, status, Location or body
    [request('GET', '//ice'), 301, '/ice'],
    [request('GET', '/x/../ice?a=1'), 301, '/ice?a=1'],
    [request('GET', '/./ice'), 301, '/ice'],
    [request('GET', '/ice/'), 404, '404 page not found\n'],
    [request('GET', '/ICE'), 404, '404 page not found\n'],
    [request('GET', '/icey'), 404, '404 page not found\n'],
    [request('POST', '/ice', 'Content-Length: 2\r\n') + '{}', 405, '405 method not allowed\n'],
    [request('PUT', '/ice', 'Content-Length: 0\r\n'), 405, '405 method not allowed\n'],
    [request('DELETE', '/ice'), 405, '405 method not allowed\n'],
    [request('OPTIONS', '/ice'), 405, '405 method not allowed\n'],
  ];
  for (const [name, secure] of LISTENERS) {
    for (const [req, status, expected] of cases) {
      const what = `${name}: ${req.split('\r\n')[0]}`;
      const res = await httpRaw(srv, req, { secure });
      assert.equal(res.status, status, what);
      if (status === 301) assert.equal(res.get('Location'), expected, what);
      else assert.equal(res.body, expected, what);
      if (status === 405) assert.equal(res.get('Allow'), 'GET, OPTIONS', what);
    }
  }
  // HEAD too: the head of the 405, and no body.
  const head = new Raw(srv.wsPort);
  await head.connected;
  head.write(request('HEAD', '/ice'));
  const text = await head.waitFor((buf) => (buf.includes('\r\n\r\n') ? buf.toString('latin1') : undefined), 'the head');
  assert.match(text, /^HTTP\/1\.1 405 Method Not Allowed\r\n[^]*\r\nAllow: GET, OPTIONS\r\n/);
  assert.ok(text.endsWith('\r\n\r\n'), 'no body after the head');
  head.destroy();

  // Answers keep the connection, as any other route's do.
  const raw = new Raw(srv.wsPort);
  await raw.connected;
  raw.write(request('POST', '/ice', 'Content-Length: 0\r\n') + request('GET', '/ice'));
  const both = await raw.waitFor((buf) => {
    const first = parseHttp(buf);
    const second = first && parseHttp(first.rest);
    return second && [first, second];
  }, 'two answers');
  assert.deepEqual(both.map((r) => r.status), [405, 200]);
  raw.destroy();
});

stest('CORS: a page of any origin may read the answer; a preflight is answered; counted in metrics', async () => {
  const srv = await start(['-ice-urls', URLS, '-turn-secret', secretFile('north')]);
  const origin = 'https://game.example.com';
  const res = await httpRaw(srv, request('GET', '/ice', `Origin: ${origin}\r\n`));
  assert.equal(res.status, 200);
  assert.equal(res.get('Access-Control-Allow-Origin'), origin);
  assert.equal(res.get('Vary'), 'Origin');
  assert.equal((await httpRaw(srv, request('GET', '/ice'))).get('Access-Control-Allow-Origin'), undefined, 'no page, no CORS headers');

  const pre = await httpRaw(srv, request('OPTIONS', '/ice',
    `Origin: ${origin}\r\nAccess-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: authorization\r\n`), { secure: true });
  assert.equal(pre.status, 204);
  assert.equal(pre.get('Content-Length'), undefined);
  assert.equal(pre.get('Access-Control-Allow-Origin'), origin);
  assert.equal(pre.get('Access-Control-Allow-Methods'), 'GET');
  assert.equal(pre.get('Access-Control-Allow-Headers'), 'Authorization');

  await httpRaw(srv, request('PATCH', '/ice'));
  const page = await scrape(srv);
  assert.match(page, /^# TYPE switchboard_ice_requests_total counter$/m);
  assert.deepEqual(['answered', 'preflight', 'method_not_allowed', 'origin_refused'].map((r) => count(page, r)), [2, 1, 1, 0]);
});

stest('STUN URLs alone need no secret and are handed out without credentials', async () => {
  const srv = await start(['-ice-urls', `${STUN},stun:[::1]:3478`]);
  const res = await httpRaw(srv, request('GET', '/ice'), { secure: true });
  assert.equal(res.status, 200);
  const answer = JSON.parse(res.body);
  assert.deepEqual(answer.iceServers, [{ urls: [STUN, 'stun:[::1]:3478'] }]);
  assert.equal(answer.ttl, 86400, 'the default life, 24h');
});

stest('SIGHUP reads the secret again; a file that is empty or gone leaves the current one', async () => {
  const path = secretFile('north\n');
  const srv = await start(['-ice-urls', URLS, '-turn-secret', path]);
  const credentialWith = async (secret) => {
    const before = Math.floor(Date.now() / 1000);
    const res = await httpRaw(srv, request('GET', '/ice'));
    checkAnswer(res, { secret, ttl: 86400, before, after: Math.ceil(Date.now() / 1000) });
  };
  await credentialWith('north');

  writeFileSync(path, 'south\r\n');
  let from = srv.log.mark();
  srv.proc.kill('SIGHUP');
  await srv.waitLog(`turn secret reloaded from ${path}: new credentials use it`, { from });
  await credentialWith('south');

  for (const [change, why] of [[() => writeFileSync(path, '\n'), 'the file is empty'],
    [() => rmSync(path), 'no such file or directory']]) {
    change();
    from = srv.log.mark();
    srv.proc.kill('SIGHUP');
    await srv.waitLog(new RegExp(`turn secret reload failed, the current secret stays in use: .*${why}`), { from });
    await credentialWith('south');
  }
  assert.doesNotMatch(srv.logTexts().join('\n'), /north|south/, 'the secret is never logged');
});

stest('start-up: an unreadable or empty secret exits 1; option errors exit 2', async () => {
  for (const [path, why] of [[join(dir, 'none'), `turn secret: open ${join(dir, 'none')}: no such file or directory`],
    [secretFile(''), 'the file is empty'], [secretFile('\n'), 'the file is empty'], [dir, 'is a directory']]) {
    const { cert, key } = certificate();
    const srv = new Server(['-ws', `127.0.0.1:${await freePort()}`, '-wss', `127.0.0.1:${await freePort()}`,
      '-cert', cert, '-key', key, '-ice-urls', URLS, '-turn-secret', path]);
    servers.push(srv);
    const { code } = await srv.exit();
    assert.equal(code, 1, path);
    assert.ok(srv.stdout.lines.some((l) => l.includes(why)), `${why} on stdout: ${srv.stdout.lines}`);
  }
  const errors = [
    [['-ice-urls', URLS], 'flag -turn-secret is needed for the turn: and turns: URLs of -ice-urls'],
    [['-ice-urls', 'stun:a', '-turn-ttl', '1.5h'], 'invalid value "1.5h" for flag -turn-ttl: duration "1.5h": whole numbers only'],
    [['-turn-ttl', '0s'], 'invalid value "0s" for flag -turn-ttl: the life must be at least 1s'],
    [['-ice-urls', 'turn:a,http://b', '-turn-secret', '/s'], 'invalid value "turn:a,http://b" for flag -ice-urls: "http://b" is not a STUN or TURN URL: the scheme is not stun:, stuns:, turn: or turns:'],
  ];
  for (const [args, line] of errors) {
    const srv = new Server(args);
    servers.push(srv);
    const { code } = await srv.exit();
    assert.equal(code, 2, args.join(' '));
    assert.equal(srv.stderr.lines[0], line);
  }
});
