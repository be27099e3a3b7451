// The Debian package from scripts/package, installed with apt on this
// machine: its files, user and unit; the installed server started the way
// its unit starts it (as its user, with the options of the packaged defaults
// file), joined over both listeners; then removal and purge.
//
// Needs root and SWITCHBOARD_DEB (the .deb to install); tests/ops/run gives
// both on CI. It installs and purges the package "switchboard", so it leaves
// alone a machine where that package is installed already, unless an earlier
// run of this test left it there.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, existsSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { basename, dirname } from 'node:path';

import { Client, join as joinAs, until } from '../integration/lib/server.mjs';
import { Proc, T, accepting, freePort, makeCert, showing } from './lib.mjs';

const DEB = process.env.SWITCHBOARD_DEB;
const UNIT = '/usr/lib/systemd/system/switchboard.service';
const DEFAULTS = '/etc/default/switchboard';
const CERT = '/etc/switchboard/cert.pem';
const KEY = '/etc/switchboard/key.pem';
const WANTS = '/etc/systemd/system/multi-user.target.wants/switchboard.service';
const MARK = '/var/lib/switchboard-ops-test';

const isRoot = process.getuid?.() === 0;
const installed = () => spawnSync('dpkg-query', ['-W', '-f=${Status}', 'switchboard'], { encoding: 'utf8' })
  .stdout.includes('install ok installed');
const skip = !isRoot ? 'needs root' : !DEB ? 'SWITCHBOARD_DEB not set'
  : (installed() || existsSync('/etc/switchboard')) && !existsSync(MARK)
    ? 'switchboard is (or was) installed here already; not touching it' : false;

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  return { status: r.status, output: `${r.stdout}${r.stderr}` };
}

function apt(...args) {
  const r = run('apt-get', ['-y', '-q', ...args]);
  assert.equal(r.status, 0, `apt-get ${args.join(' ')}:\n${r.output}`);
  return r.output;
}

// MARK says that what is installed, or left in /etc/switchboard, is this
// test's own, from this run or an interrupted earlier one.
function install() {
  writeFileSync(MARK, 'installed by tests/ops/package.test.mjs\n');
  // apt takes a local package by a path with a slash in it.
  apt('install', '--no-install-recommends', `./${basename(DEB)}`);
}
const purge = () => apt('purge', 'switchboard');

function cleanUp() {
  if (!existsSync(MARK)) return;
  if (installed()) purge();
  rmSync('/etc/switchboard', { recursive: true, force: true });
  rmSync(MARK, { force: true });
}

after(() => { if (!skip) cleanUp(); });

// ------------------------------------------------------- the unit's command

// The variables of an EnvironmentFile: KEY=VALUE lines, comments left out.
function environmentFile(text) {
  const env = {};
  for (const line of text.split('\n').map((l) => l.trim())) {
    const m = line.match(/^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/);
    if (!m || line.startsWith('#')) continue;
    env[m[1]] = m[2].replace(/^"(.*)"$/, '$1').replace(/^'(.*)'$/, '$1');
  }
  return env;
}

function serviceSetting(unit, key) {
  const values = [...unit.matchAll(new RegExp(`^${key}=(.*)$`, 'gm'))].map((m) => m[1].trim());
  assert.equal(values.length, 1, `the unit sets ${key} once`);
  return values[0];
}

// ExecStart as systemd expands it: "${VAR}" as a word of its own is one
// argument, "$VAR" is split at white space. Quotes are not handled: the
// unit uses none.
function execStart(unit, env) {
  const line = serviceSetting(unit, 'ExecStart');
  assert.doesNotMatch(line, /["'\\]/, 'ExecStart without quotes or escapes (this test does not expand them)');
  return line.split(/\s+/).flatMap((word) => {
    let m = word.match(/^\$\{(\w+)\}$/);
    if (m) return [env[m[1]] ?? ''];
    m = word.match(/^\$(\w+)$/);
    if (m) return (env[m[1]] ?? '').split(/\s+/).filter(Boolean);
    return [word.replace(/\$\{(\w+)\}/g, (_, k) => env[k] ?? '')];
  });
}

function canBind(port) {
  return new Promise((ok) => {
    const s = net.createServer().once('error', () => ok(false));
    s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => ok(true)));
  });
}

// Starts the installed server as the unit would: as its User and Group,
// with the options from its EnvironmentFile. The packaged ports are used
// when they are free here; otherwise free ones take their place.
async function startAsUnit(t) {
  const unit = readFileSync(UNIT, 'utf8');
  const env = environmentFile(readFileSync(serviceSetting(unit, 'EnvironmentFile'), 'utf8'));
  for (const name of ['SWITCHBOARD_WS', 'SWITCHBOARD_WSS']) {
    const port = Number(env[name].split(':').pop());
    if (!(await canBind(port))) {
      env[name] = `127.0.0.1:${await freePort()}`;
      t.diagnostic(`port ${port} is taken here: ${name}=${env[name]}`);
    }
  }
  const [bin, ...args] = execStart(unit, env);
  const user = serviceSetting(unit, 'User'), group = serviceSetting(unit, 'Group');
  const proc = new Proc('installed switchboard', 'setpriv',
    [`--reuid=${user}`, `--regid=${group}`, '--init-groups', '--no-new-privs', '--', bin, ...args]);
  await proc.waitFor(/websocket listening on .*\n.*websocket listening on /, 'both "websocket listening on" lines');
  const port = (name) => Number(env[name].split(':').pop());
  const ready = async () => (await accepting(port('SWITCHBOARD_WS'))) && (await accepting(port('SWITCHBOARD_WSS')));
  const deadline = Date.now() + T(10000);
  while (!(await ready())) {
    if (proc.status !== undefined || Date.now() > deadline) throw new Error(`the installed server does not accept\n${proc.dump()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  proc.ws = `ws://127.0.0.1:${port('SWITCHBOARD_WS')}/play`;
  proc.wss = `wss://127.0.0.1:${port('SWITCHBOARD_WSS')}/play`;
  return proc;
}

// A client on each listener joins, trusting `ca` for TLS; the second one's
// offer reaches the first; SIGTERM then stops the server.
async function serveAndStop(server, ca) {
  const secure = new Client(server.wss, { ca });
  await secure.opened;
  assert.equal(await joinAs(secure), 1, 'first join over TLS gets id 1');
  const plain = new Client(server.ws);
  await plain.opened;
  assert.equal(await joinAs(plain), 2, 'second join over the plain listener gets id 2');
  plain.send({ mtype: 'O', id: 1, payload: { sdp: 'x' } });
  await until(() => secure.json.some((m) => m.mtype === 'O' && m.id === 2), 'the offer relayed to id 1');
  const status = await server.stop('SIGTERM', T(10000));
  assert.ok(status === 0 || status === 'SIGTERM', `SIGTERM stops the server (status ${status})`);
}

// ------------------------------------------------------------------ tests

test('the package installs, serves as its unit would, and purges cleanly', { skip, timeout: T(180000) }, async (t) => {
  cleanUp(); // what an interrupted run left
  process.chdir(dirname(DEB));
  install();

  // Files, user, permissions, and the unit enabled by postinst.
  for (const f of ['/usr/bin/switchboard', UNIT, DEFAULTS, CERT, KEY]) assert.ok(existsSync(f), `${f} installed`);
  const passwd = execFileSync('getent', ['passwd', 'switchboard'], { encoding: 'utf8' }).trim().split(':');
  assert.ok(Number(passwd[2]) < 1000, `switchboard is a system user: ${passwd.join(':')}`);
  assert.match(passwd[6], /nologin|false/, 'without a login shell');
  const gid = Number(execFileSync('getent', ['group', 'switchboard'], { encoding: 'utf8' }).split(':')[2]);
  const key = statSync(KEY);
  assert.deepEqual([key.uid, key.gid, key.mode & 0o777], [0, gid, 0o640], 'key: root, group switchboard, 0640');
  assert.ok(existsSync(WANTS), 'postinst enabled the unit');

  // The unit as systemd reads it, and its hardening score.
  const verify = run('systemd-analyze', ['verify', UNIT]);
  assert.equal(verify.status, 0, `systemd-analyze verify:\n${verify.output}`);
  assert.deepEqual(verify.output.split('\n').filter((l) => l.includes('switchboard')), [],
    'systemd-analyze verify has nothing to say about the unit');
  const security = run('systemd-analyze', ['security', '--offline=yes', '--threshold=25', UNIT]);
  assert.equal(security.status, 0, `exposure above 2.5:\n${security.output}`);
  const unit = readFileSync(UNIT, 'utf8');
  assert.equal(serviceSetting(unit, 'ExecReload'), '/bin/kill -HUP $MAINPID', 'reload re-reads the certificate');
  assert.equal(serviceSetting(unit, 'KillSignal'), 'SIGTERM');

  // As installed: the self-signed certificate made by postinst.
  let server = await startAsUnit(t);
  await showing(() => [server], () => serveAndStop(server, readFileSync(CERT)));

  // With a certificate of the administrator's (a throw-away one here).
  const own = makeCert();
  copyFileSync(own.cert, CERT);
  copyFileSync(own.key, KEY);
  chownSync(KEY, 0, gid);
  chmodSync(KEY, 0o640);
  server = await startAsUnit(t);
  await showing(() => [server], () => serveAndStop(server, readFileSync(own.cert)));

  // Purge: the package's files and the unit's link go; a certificate the
  // administrator put in place stays, and so does the user.
  purge();
  for (const f of ['/usr/bin/switchboard', UNIT, DEFAULTS, WANTS]) assert.ok(!existsSync(f), `${f} removed`);
  assert.ok(existsSync(CERT) && existsSync(KEY), 'a replaced certificate survives purge');
  rmSync('/etc/switchboard', { recursive: true });
  assert.equal(run('getent', ['passwd', 'switchboard']).status, 0, 'the user stays');

  // A second installation reuses the user; purging it removes the
  // untouched self-signed certificate it made.
  install();
  assert.ok(existsSync(CERT), 'a new self-signed certificate');
  purge();
  assert.ok(!existsSync('/etc/switchboard'), 'purge removes the untouched self-signed certificate');
});
