// Start-up and command line: option errors, usage text, listener start and failure,
// signals before serving begins.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after } from 'node:test';
import { BIN, Server, stest, startServer, certificate, freePort, connect, until, LOG_PREFIX, T } from './lib/server.mjs';
import { Redis } from './lib/redis.mjs';

const usage = `Usage of ${BIN}:
  -auth-audience string
    \taudience that join tokens must name
  -auth-key string
    \tfile with the key that join tokens are signed with
  -cert string
    \twesocker secure server certificate
  -conns-per-ip int
    \topen connections allowed per client address
  -ice-urls string
    \tSTUN and TURN URLs handed out on /ice, comma-separated
  -key string
    \twesocker secure server key
  -metrics string
    \tmetrics and health listen address
  -origins string
    \tcomma-separated origins allowed to connect, or *
  -proxy-protocol
    \ttrusted proxies send a PROXY protocol header first
  -rate int
    \tmessages a second allowed per session
  -redis string
    \tredis URL shared by the nodes of one lobby
  -redis-heartbeat string
    \tlife of a node's heartbeat in redis, such as 5s or 30s: longer than a fail-over (default "5s")
  -trusted-proxies string
    \tcomma-separated CIDRs of proxies whose client address is believed
  -turn-secret string
    \tfile holding the secret shared with the TURN servers
  -turn-ttl string
    \tlife of a TURN credential, such as 90s or 2h30m (default "24h")
  -version
    \tprint the version and exit
  -ws string
    \twebsocket listen port (default ":8080")
  -wsaddr string
    \twebsocket service address (default "localhost:12345")
  -wss string
    \twesocker secure listen port (default ":8443")
`;

const started = [];
after(async () => { for (const s of started) await s.stop(); });
function run(args) { const s = new Server(args); started.push(s); return s; }

function portBindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port }, () => s.close(() => resolve(true)));
  });
}

stest('without options: registers five handlers, logs both listeners, fails on the empty certificate path', async () => {
  const tlsFree = await portBindable(8443);
  const srv = run([]);
  const { code } = await srv.exit();
  assert.equal(code, 1, 'a TLS listener that cannot start ends the process with status 1');
  for (const l of srv.stderr.lines.filter((x) => x)) assert.match(l, LOG_PREFIX);
  // If :8080 is taken on this machine, the plain listener's failure adds one line.
  const all = srv.logTexts().filter((l) => l);
  const texts = all.filter((l) => !(l.includes('8080') && l !== 'websocket listening on :8080'));
  assert.ok(all.length - texts.length <= 1, srv.stderr.text);
  assert.deepEqual(texts, [
    'Registrering handler for MType:  echo',
    'Registrering handler for MType:  J',
    'Registrering handler for MType:  O',
    'Registrering handler for MType:  A',
    'Registrering handler for MType:  C',
    'websocket listening on :8080',
    'websocket listening on :8443',
  ]);
  const out = srv.stdout.lines.filter((l) => l);
  assert.equal(out.length, 1, `one error line on stdout: ${JSON.stringify(out)}`);
  if (tlsFree) assert.match(out[0], /^open : /);
});

stest('-h and -help print the usage alone and exit 2', async () => {
  for (const args of [['-h'], ['-help'], ['--h'], ['--help'], ['-h=1'], ['-ws', ':1', '-help']]) {
    const srv = run(args);
    const { code } = await srv.exit();
    assert.equal(code, 2, args.join(' '));
    assert.equal(srv.stderr.text.replace(/\n$/, ''), usage, `usage text for ${args.join(' ')}`);
    assert.equal(srv.stdout.text.trim(), '');
  }
});

stest('option errors print one line and the usage, exit 2', async () => {
  const cases = [
    [['-port'], 'flag provided but not defined: -port'],
    [['--port=1'], 'flag provided but not defined: -port'],
    [['-ws=:1', '-nope', 'x'], 'flag provided but not defined: -nope'],
    [['-ws'], 'flag needs an argument: -ws'],
    [['-cert', 'a', '--key'], 'flag needs an argument: -key'],
    [['---x'], 'bad flag syntax: ---x'],
    [['-=x'], 'bad flag syntax: -=x'],
    // Values that can never work: ports out of range or not numbers, a -redis URL that does not parse.
    [['-wss', '127.0.0.1:99999'], 'invalid value "127.0.0.1:99999" for flag -wss: the port is not a number from 1 to 65535'],
    [['-ws', '127.0.0.1:70000'], 'invalid value "127.0.0.1:70000" for flag -ws: the port is not a number from 1 to 65535'],
    [['-ws=:http'], 'invalid value ":http" for flag -ws: the port is not a number from 1 to 65535'],
    [['-metrics', '127.0.0.1:0'], 'invalid value "127.0.0.1:0" for flag -metrics: the port is not a number from 1 to 65535'],
    [['-wss', '8443'], 'invalid value "8443" for flag -wss: missing port in address'],
    [['-redis', 'redis://u:hunter2@127.0.0.1:x'], 'invalid value "redis://u:***@127.0.0.1:x" for flag -redis: the port is not a number from 1 to 65535'],
  ];
  for (const [args, line] of cases) {
    const srv = run(args);
    const { code } = await srv.exit();
    assert.equal(code, 2, args.join(' '));
    assert.equal(srv.stderr.text.replace(/\n$/, ''), `${line}\n${usage}`, args.join(' '));
  }
});

stest('arguments after the first non-option, a lone dash or "--" are ignored', async () => {
  for (const stop of [['serve'], ['-'], ['--']]) {
    const srv = await startServer({ extraArgs: [...stop, '-port', '-h', '-wss', 'nonsense'] });
    started.push(srv);
    const c = await connect(srv, { secure: true });
    c.send({ mtype: 'echo', payload: 1 });
    assert.deepEqual(await c.waitMessages(1), [{ mtype: 'echo', payload: 1 }]);
    c.close();
    await srv.stop();
  }
});

stest('options: "=" form, double dash, a value that begins with a dash, and the last value counts', async () => {
  const { cert, key } = certificate();
  const ws = await freePort(); const wss = await freePort();
  const srv = run(['--ws', '127.0.0.1:1', '-ws=127.0.0.1:' + ws, '--wss=127.0.0.1:' + wss,
    '-wsaddr', '-anything', '-cert', cert, '--key', key]);
  srv.wsPort = ws; srv.wssPort = wss;
  await srv.waitLog(`websocket listening on 127.0.0.1:${wss}`);
  assert.ok(srv.log.find(`websocket listening on 127.0.0.1:${ws}`).length);
  for (const secure of [false, true]) {
    let c;
    for (let i = 0; ; i++) {
      try { c = await connect(srv, { secure }); break; } catch (e) { if (i > 100) throw e; await new Promise((r) => setTimeout(r, 20)); }
    }
    c.send({ mtype: 'echo', payload: secure });
    assert.deepEqual(await c.waitMessages(1), [{ mtype: 'echo', payload: secure }]);
    c.close();
  }
});

stest('a taken plain port is logged in one line and TLS is still served', async () => {
  const blocker = net.createServer();
  const port = await freePort();
  await new Promise((r) => blocker.listen({ port, host: '127.0.0.1' }, r));
  try {
    const { cert, key } = certificate();
    const wss = await freePort();
    const srv = run(['-ws', `127.0.0.1:${port}`, '-wss', `127.0.0.1:${wss}`, '-cert', cert, '-key', key]);
    srv.wssPort = wss;
    await srv.waitLog(`websocket listening on 127.0.0.1:${wss}`);
    const failure = await srv.waitLog(new RegExp(`${port}\\D.*\\S`));
    assert.match(failure, LOG_PREFIX);
    assert.equal(srv.log.count(String(port)), 2, 'the "listening on" line and exactly one failure line');
    let c;
    for (let i = 0; ; i++) {
      try { c = await connect(srv, { secure: true }); break; } catch (e) { if (i > 100) throw e; await new Promise((r) => setTimeout(r, 20)); }
    }
    c.send({ mtype: 'echo', payload: 'still here' });
    assert.deepEqual(await c.waitMessages(1), [{ mtype: 'echo', payload: 'still here' }]);
    c.close();
    assert.equal(srv.exitCode, undefined);
  } finally {
    blocker.close();
  }
});

stest('TLS listener failures print their text on stdout and exit 1', async () => {
  const { cert, key } = certificate();
  const dir = mkdtempSync(join(tmpdir(), 'sb-bad-'));
  const junk = join(dir, 'junk.pem');
  writeFileSync(junk, 'not a certificate\n');
  const taken = net.createServer();
  const takenPort = await freePort();
  await new Promise((r) => taken.listen({ port: takenPort, host: '127.0.0.1' }, r));
  try {
    const cases = [
      ['missing certificate', ['-cert', join(dir, 'none.pem'), '-key', key]],
      ['missing key', ['-cert', cert, '-key', join(dir, 'none.pem')]],
      ['certificate not PEM', ['-cert', junk, '-key', key]],
      ['key not PEM', ['-cert', cert, '-key', junk]],
      ['TLS port taken', ['-cert', cert, '-key', key, '-wss', `127.0.0.1:${takenPort}`]],
    ];
    for (const [name, args] of cases) {
      const ws = await freePort(); const wss = await freePort();
      const srv = run(['-ws', `127.0.0.1:${ws}`, '-wss', `127.0.0.1:${wss}`, ...args]);
      const { code } = await srv.exit(T(10000));
      assert.equal(code, 1, name);
      assert.ok(srv.stdout.text.trim().length > 0, `${name}: error text on stdout`);
    }
  } finally {
    taken.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

// scripts/package builds with the commit after a "+".
stest('-version prints the version from CMakeLists.txt on stdout and exits 0', async () => {
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const version = cmake.match(/set\(SWITCHBOARD_VERSION "([^"]+)"/)[1];
  const line = new RegExp(`^switchboard ${version.replaceAll('.', '\\.')}(\\+\\S+)?$`);
  for (const args of [['-version'], ['--version'], ['-ws', ':1', '-version']]) {
    const srv = run(args);
    const { code } = await srv.exit();
    assert.equal(code, 0, args.join(' '));
    assert.match(srv.stdout.text.trim(), line);
    assert.equal(srv.stderr.text.trim(), '');
  }
});

// A TCP server of the test's own that takes connections and never answers:
// a node's start-up waits on it.
async function silentRedis() {
  const sockets = new Set();
  const server = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  const port = await freePort();
  await new Promise((r) => server.listen({ port, host: '127.0.0.1' }, r));
  return {
    url: `redis://127.0.0.1:${port}`,
    accepted: () => sockets.size,
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  };
}

async function node(args, limits) {
  const { cert, key } = certificate();
  const ws = await freePort(); const wss = await freePort();
  if (limits) process.env.SWITCHBOARD_TEST_LIMITS = limits;
  try {
    return run(['-cert', cert, '-key', key, '-ws', `127.0.0.1:${ws}`, '-wss', `127.0.0.1:${wss}`, ...args]);
  } finally { delete process.env.SWITCHBOARD_TEST_LIMITS; }
}

stest('a start-up waiting on redis: SIGHUP leaves it waiting, SIGTERM and SIGINT end it at once', async () => {
  const redis = await silentRedis();
  try {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const before = redis.accepted();
      // Redis's deadlines far beyond the test: only the signal can end the wait.
      const srv = await node(['-redis', redis.url], 'cluster_command_timeout=60000');
      await until(() => redis.accepted() > before, 'the node to connect to redis', T(5000));
      srv.proc.kill('SIGHUP');
      await new Promise((r) => setTimeout(r, T(300)));
      assert.equal(srv.exitCode, undefined, `SIGHUP ended the start-up (${srv.exitSignal})`);
      const sent = Date.now();
      srv.proc.kill(signal);
      const { code, signal: killedBy } = await srv.exit(T(2000));
      assert.deepEqual({ code, killedBy }, { code: 0, killedBy: null }, signal);
      assert.ok(Date.now() - sent < T(1000), `${signal}: exit took ${Date.now() - sent} ms`);
      assert.deepEqual(srv.logTexts().filter((l) => l.startsWith('stopping')), [`stopping on ${signal} during start-up`]);
      assert.equal(srv.log.count('websocket listening on'), 0, 'it never began serving');
    }
  } finally {
    redis.close();
  }
});

stest('with -redis, a node that cannot serve exits 1 before it joins: certificate, TLS port, metrics address', async () => {
  const redis = await Redis.start();
  const { key } = certificate();
  const taken = net.createServer();
  const takenPort = await freePort();
  await new Promise((r) => taken.listen({ port: takenPort, host: '127.0.0.1' }, r));
  const keys = () => execFileSync('redis-cli', ['-p', String(redis.port), '--raw', 'KEYS', '*'], { encoding: 'utf8' }).trim();
  try {
    const cases = [
      ['missing certificate', ['-cert', '/nonexistent/cert.pem', '-key', key], /^open \/nonexistent\/cert\.pem: /],
      ['TLS port taken', ['-wss', `127.0.0.1:${takenPort}`], new RegExp(`^listen tcp 127\\.0\\.0\\.1:${takenPort}: `)],
      ['metrics address taken', ['-metrics', `127.0.0.1:${takenPort}`], new RegExp(`^listen tcp 127\\.0\\.0\\.1:${takenPort}: `)],
    ];
    for (const [name, args, error] of cases) {
      const srv = await node(['-redis', redis.url, ...args]);
      const { code } = await srv.exit(T(10000));
      assert.equal(code, 1, name);
      assert.match(srv.stdout.text.trim(), error, name);
      assert.equal(keys(), '', `${name}: the node left keys in redis`);
      assert.equal(srv.log.count('cluster: joined'), 0, name);
      // The log keeps its order: the handlers, then both listeners, then (for metrics) its own line.
      const texts = srv.logTexts().filter((l) => l && !l.startsWith('cluster: lobby shared'));
      assert.deepEqual(texts.slice(0, 7).map((l) => l.replace(/ 127\.0\.0\.1:\d+$/, '')), [
        'Registrering handler for MType:  echo', 'Registrering handler for MType:  J', 'Registrering handler for MType:  O',
        'Registrering handler for MType:  A', 'Registrering handler for MType:  C',
        'websocket listening on', 'websocket listening on',
      ], name);
    }
  } finally {
    taken.close();
    await redis.stop();
  }
});
