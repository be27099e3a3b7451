// Test fixture: runs the real switchboard binary on loopback ports and
// gives tests handles on its output, WebSocket clients and raw sockets.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join as pathJoin } from 'node:path';
import net from 'node:net';
import tls from 'node:tls';
import { test } from 'node:test';
import WebSocket from 'ws';

export { WebSocket };

export const BIN = process.env.SWITCHBOARD_BIN || '/work/main/build/switchboard';
export const SCALE = Math.max(1, Number(process.env.TEST_TIMEOUT_SCALE) || 1);
export const T = (ms) => Math.round(ms * SCALE);

// Log and stdout lines: the log carries a "YYYY/MM/DD HH:MM:SS " prefix.
export const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
export const UUID_RE = /[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/;

// ---------------------------------------------------------------- certificate

let certDir = null;
export function certificate() {
  if (!certDir) {
    certDir = mkdtempSync(pathJoin(tmpdir(), 'sb-cert-'));
    const dir = certDir;
    process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-days', '2', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
      '-keyout', pathJoin(certDir, 'key.pem'), '-out', pathJoin(certDir, 'cert.pem'),
    ], { stdio: 'ignore' });
  }
  return { cert: pathJoin(certDir, 'cert.pem'), key: pathJoin(certDir, 'key.pem'), dir: certDir };
}

// ---------------------------------------------------------------- ports

function canBind(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => resolve(true)));
  });
}

const handedOut = new Set();
export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const port = 20000 + Math.floor(Math.random() * 10000);
    if (handedOut.has(port)) continue;
    if (await canBind(port)) { handedOut.add(port); return port; }
  }
  throw new Error('no free port in 20000-29999');
}

// ---------------------------------------------------------------- output capture

// Collects a stream's text as complete lines; waiters are checked on every
// new line and time out on their own.
class Lines {
  constructor(name) { this.name = name; this.lines = []; this.times = []; this.partial = ''; this.waiters = new Set(); }
  push(chunk) {
    this.partial += chunk;
    const parts = this.partial.split('\n');
    this.partial = parts.pop();
    const now = Date.now();
    for (const l of parts) { this.lines.push(l); this.times.push(now); }
    if (parts.length) for (const w of [...this.waiters]) w.check();
  }
  get text() { return this.lines.map((l) => l + '\n').join('') + this.partial; }
  // The number of lines read so far. Lines written earlier may still be on
  // their way through the pipe: a test that must not see an earlier step's
  // lines takes `markAfter` of a line that step is known to write last.
  mark() { return this.lines.length; }
  // Waits for the n-th line at or after `from` matching `pattern` and gives
  // the index just past it: every line written before that one has arrived.
  async markAfter(pattern, { from = 0, n = 1, timeout } = {}) {
    await this.wait(pattern, { from, n, timeout });
    const m = typeof pattern === 'string' ? (l) => l.includes(pattern) : (l) => pattern.test(l);
    let seen = 0;
    for (let i = from; i < this.lines.length; i++) if (m(this.lines[i]) && ++seen === n) return i + 1;
    throw new Error('unreachable');
  }
  // Lines from index `from` matching `pattern` (RegExp or substring).
  find(pattern, from = 0) {
    const m = typeof pattern === 'string' ? (l) => l.includes(pattern) : (l) => pattern.test(l);
    return this.lines.slice(from).filter(m);
  }
  count(pattern, from = 0) { return this.find(pattern, from).length; }
  // Resolves with the first line at or after `from` matching; with `n`, waits for n matches.
  wait(pattern, { from = 0, n = 1, timeout = T(5000) } = {}) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          const found = this.find(pattern, from);
          if (found.length >= n) { this.waiters.delete(w); clearTimeout(w.timer); resolve(n === 1 ? found[0] : found); }
        },
      };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        reject(new Error(`timed out after ${timeout} ms waiting for ${n} ${this.name} line(s) matching ${pattern}` +
          ` (found ${this.find(pattern, from).length})`));
      }, timeout);
      this.waiters.add(w);
      w.check();
    });
  }
}

// ---------------------------------------------------------------- server process

const running = new Set();
// Client sockets opened during the current test; dropped when it ends.
const sockets = new Set();
process.on('exit', () => { for (const s of running) try { s.proc.kill('SIGKILL'); } catch { /* gone */ } });

export class Server {
  // `wrapper`: a command line the binary runs under (its path and arguments follow it).
  // With `cpus` (a taskset list) the process may run on those CPUs only;
  // `limits` overrides Limits fields (SWITCHBOARD_TEST_LIMITS, "name=value,...").
  constructor(args, { cwd, wrapper = [], cpus, limits } = {}) {
    this.args = args;
    this.stdout = new Lines('stdout');
    this.stderr = new Lines('log');
    this.upgrades = 0; // WebSocket sessions the fixture's clients opened
    const pinned = cpus === undefined ? [] : ['taskset', '-c', String(cpus)];
    const [command, ...argv] = [...pinned, ...wrapper, BIN, ...args];
    const env = limits ? { ...process.env, SWITCHBOARD_TEST_LIMITS: limits } : process.env;
    this.proc = spawn(command, argv, { cwd: cwd || tmpdir(), env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('utf8').on('data', (d) => this.stdout.push(d));
    this.proc.stderr.setEncoding('utf8').on('data', (d) => this.stderr.push(d));
    this.exited = new Promise((resolve) => {
      const done = (code, signal) => {
        if (!running.has(this)) return;
        running.delete(this);
        this.exitCode = code; this.exitSignal = signal;
        this.stdout.push('\n'); this.stderr.push('\n');
        resolve({ code, signal });
      };
      this.proc.on('close', done);
      // The binary could not be started at all (missing, not executable).
      this.proc.on('error', (err) => { this.stderr.push(`[fixture] cannot run ${BIN}: ${err.message}\n`); done(null, 'spawn-error'); });
    });
    running.add(this);
  }
  get log() { return this.stderr; }
  waitLog(pattern, opts) { return this.stderr.wait(pattern, opts); }
  waitStdout(pattern, opts) { return this.stdout.wait(pattern, opts); }
  // Log entries without their date/time prefix.
  logTexts(from = 0) { return this.stderr.lines.slice(from).map((l) => l.replace(LOG_PREFIX, '')); }
  // Resolves with the exit status, or rejects when the process outlives `timeout`.
  async exit(timeout = T(5000)) {
    let timer;
    const limit = new Promise((_, rej) => { timer = setTimeout(() => rej(new Error('server did not exit')), timeout); });
    try { return await Promise.race([this.exited, limit]); } finally { clearTimeout(timer); }
  }
  async stop() {
    if (this.exitCode === undefined && this.exitSignal === undefined) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
  dump(maxLines = 300) {
    const tail = (l) => (l.lines.length > maxLines ? [`... ${l.lines.length - maxLines} lines before`, ...l.lines.slice(-maxLines)] : l.lines).join('\n');
    return `---- server ${this.args.join(' ')}\n-- stderr:\n${tail(this.stderr)}\n-- stdout:\n${tail(this.stdout)}\n----`;
  }
  url(path = '/play', secure = false) {
    return secure ? `wss://127.0.0.1:${this.wssPort}${path}` : `ws://127.0.0.1:${this.wsPort}${path}`;
  }
}

// Starts the server with a usable certificate on free loopback ports and
// waits until both listeners accept connections. Extra arguments go first,
// so they can override the defaults given here (the last value counts).
export async function startServer({ extraArgs = [], plain = true, cpus, limits } = {}) {
  const { cert, key } = certificate();
  for (let attempt = 0; ; attempt++) {
    const wsPort = plain ? await freePort() : null;
    const wssPort = await freePort();
    const args = ['-cert', cert, '-key', key, '-wss', `127.0.0.1:${wssPort}`];
    if (plain) args.push('-ws', `127.0.0.1:${wsPort}`);
    args.push(...extraArgs);
    const srv = new Server(args, { cpus, limits });
    srv.wsPort = wsPort; srv.wssPort = wssPort;
    const ok = await Promise.race([
      (async () => {
        await waitAccepting(wssPort, T(10000));
        if (plain) await waitAccepting(wsPort, T(10000));
        return true;
      })().catch(() => false),
      srv.exited.then(() => false),
    ]);
    if (ok && !srv.log.find('plain listener').length) return srv;
    await srv.stop();
    if (attempt >= 3) throw new Error(`server did not start\n${srv.dump()}`);
  }
}

async function waitAccepting(port, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect({ port, host: '127.0.0.1' });
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`port ${port} not accepting`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// ---------------------------------------------------------------- test wrapper

const SANITIZER_REPORT = /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error: /;

// Like node:test's `test`, but prints the log of every server still running,
// or started during the test, when the test fails.
export function stest(name, opts, fn) {
  if (typeof opts === 'function') { fn = opts; opts = {}; }
  return test(name, { timeout: T(30000), ...opts }, async (t) => {
    const seen = new Set(running);
    const track = setInterval(() => { for (const s of running) seen.add(s); }, 5);
    try {
      await fn(t);
      // A sanitizer build reports races and memory errors on its stderr
      // without necessarily changing what clients see.
      for (const s of running) seen.add(s);
      for (const s of seen) {
        const report = s.stderr.lines.find((l) => SANITIZER_REPORT.test(l));
        if (report) throw new Error(`sanitizer report in the server log: ${report}`);
      }
    } catch (err) {
      for (const s of running) seen.add(s);
      for (const s of seen) console.error(s.dump());
      throw err;
    } finally {
      clearInterval(track);
      for (const s of sockets) s.destroy();
      sockets.clear();
    }
  });
}

// ---------------------------------------------------------------- WebSocket client

// A `ws` client that records everything it receives.
export class Client {
  constructor(url, { headers, ca } = {}) {
    this.ws = new WebSocket(url, { headers, ca: ca || (url.startsWith('wss:') ? readCa() : undefined), perMessageDeflate: false });
    sockets.add({ destroy: () => this.ws.terminate() });
    this.messages = []; // { data: Buffer, binary: boolean, json: any }
    this.waiters = new Set();
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
      this.ws.once('unexpected-response', (_, res) => reject(new Error(`unexpected response ${res.statusCode}`)));
    });
    this.opened.catch(() => {});
    this.ws.on('error', () => {});
    this.ws.on('message', (data, binary) => {
      let json;
      try { json = JSON.parse(data.toString('utf8')); } catch { json = undefined; }
      this.messages.push({ data: Buffer.from(data), binary, json });
      for (const w of [...this.waiters]) w.check();
    });
    this.closed = new Promise((resolve) => this.ws.once('close', (code, reason) => {
      this.closeInfo = { code, reason: reason.toString() };
      for (const w of [...this.waiters]) w.check();
      resolve(this.closeInfo);
    }));
  }
  get localPort() { return this.ws._socket?.localPort; }
  get json() { return this.messages.map((m) => m.json); }
  send(obj, { binary = false } = {}) {
    const data = typeof obj === 'string' || Buffer.isBuffer(obj) ? obj : JSON.stringify(obj);
    this.ws.send(data, { binary });
  }
  // Waits until at least `n` messages have arrived in total.
  waitMessages(n, timeout = T(5000)) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          if (this.messages.length >= n) { done(); resolve(this.json.slice()); }
          else if (this.closeInfo) { done(); reject(new Error(`closed (${this.closeInfo.code}) with ${this.messages.length} of ${n} messages: ${JSON.stringify(this.json)}`)); }
        },
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out with ${this.messages.length} of ${n} messages: ${JSON.stringify(this.json)}`)); }, timeout);
      const done = () => { this.waiters.delete(w); clearTimeout(timer); };
      this.waiters.add(w);
      w.check();
    });
  }
  async waitClosed(timeout = T(5000)) {
    let timer;
    const limit = new Promise((_, rej) => { timer = setTimeout(() => rej(new Error('connection not closed')), timeout); });
    try { return await Promise.race([this.closed, limit]); } finally { clearTimeout(timer); }
  }
  close(code, reason) { this.ws.close(code, reason); }
  terminate() { this.ws.terminate(); }
}

let caText = null;
function readCa() {
  if (!caText) caText = readFileSync(certificate().cert);
  return caText;
}

export async function connect(srv, { secure = false, path = '/play' } = {}) {
  const c = new Client(srv.url(path, secure));
  await c.opened;
  srv.upgrades++;
  return c;
}

// Joins with "J" and waits for the "J" and "I" replies; gives the new id.
export async function join(client, timeout = T(10000)) {
  const start = client.messages.length;
  client.send({ mtype: 'J' });
  const i = () => client.json.slice(start).find((m) => m?.mtype === 'I');
  await until(() => i() || client.closeInfo, 'I message after join', timeout);
  if (!i()) throw new Error(`no I message after join: ${JSON.stringify(client.json.slice(start))}`);
  return i().id;
}

// Resolves when `pred()` holds, checked every few milliseconds.
export async function until(pred, what = 'condition', timeout = T(5000)) {
  const deadline = Date.now() + timeout;
  while (!(await pred())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Resolves once a sender is held up: the count of offers the log shows as
// handled since `from` has stopped growing short of `sent`.
export async function untilSenderHeldUp(srv, from, sent = 200) {
  let last = -1; let same = 0;
  await until(() => {
    const n = srv.log.count(' offer from ', from);
    same = n === last ? same + 1 : 0; last = n;
    return n >= 12 && n < sent && same >= 20;
  }, 'the sender to be held up', T(20000));
}

// Resolves when every session that got past the handshake has ended and the
// registry has logged its release, so that log lines of earlier sessions
// cannot be mistaken for those of the next one. `keep` is the number of
// sessions the caller holds open on purpose. Sessions are counted both from
// the log and from the upgrades the fixture's clients saw, as a request line
// still in the pipe would hide a session from the log.
const RELEASE = / (peer pointer already gone|peer already gone|removed peer: {2}\d+)$/;
export function settled(srv, { keep = 0, timeout = T(5000) } = {}) {
  const removed = () => srv.log.count(' removing WSPeer ');
  const open = () => srv.log.count(' request on /ws from ') - srv.log.count(' upgrade:') - removed();
  const releases = () => srv.log.count(RELEASE);
  return until(() => open() === keep && removed() >= srv.upgrades - keep && releases() >= removed(),
    'earlier sessions to end', timeout);
}

// ---------------------------------------------------------------- raw sockets

// A TCP or TLS socket that collects every byte it receives.
export class Raw {
  constructor(port, { secure = false } = {}) {
    this.buf = Buffer.alloc(0);
    this.waiters = new Set();
    this.sock = secure
      ? tls.connect({ port, host: '127.0.0.1', ca: readCa(), servername: 'localhost' })
      : net.connect({ port, host: '127.0.0.1' });
    sockets.add(this.sock);
    this.connected = new Promise((resolve, reject) => {
      this.sock.once(secure ? 'secureConnect' : 'connect', resolve);
      this.sock.once('error', reject);
    });
    this.connected.catch(() => {});
    this.sock.on('error', () => {});
    this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.poke(); });
    this.ended = new Promise((resolve) => this.sock.once('close', () => { this.isEnded = true; this.poke(); resolve(); }));
  }
  poke() { for (const w of [...this.waiters]) w.check(); }
  write(data) { this.sock.write(data); }
  // Waits until `pred(buf)` gives a non-undefined value, and gives that value.
  waitFor(pred, what = 'data', timeout = T(5000)) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          const v = pred(this.buf);
          if (v !== undefined) { done(); resolve(v); }
          else if (this.isEnded) { done(); reject(new Error(`connection ended waiting for ${what}; got ${JSON.stringify(this.buf.toString('latin1'))}`)); }
        },
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${what}; got ${JSON.stringify(this.buf.toString('latin1'))}`)); }, timeout);
      const done = () => { this.waiters.delete(w); clearTimeout(timer); };
      this.waiters.add(w);
      w.check();
    });
  }
  async waitEnded(timeout = T(5000)) {
    await this.waitFor(() => (this.isEnded ? true : undefined), 'end of connection', timeout).catch((e) => {
      if (!this.isEnded) throw e;
    });
  }
  destroy() { this.sock.destroy(); }
}

// Parses one HTTP/1.1 response (headers plus Content-Length body) from the
// front of `buf`; undefined while incomplete.
export function parseHttp(buf) {
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return undefined;
  const head = buf.subarray(0, end).toString('latin1').split('\r\n');
  const [, status] = head[0].match(/^HTTP\/1\.1 (\d{3})/) || [];
  const headers = head.slice(1).map((l) => { const i = l.indexOf(':'); return [l.slice(0, i), l.slice(i + 1).trim()]; });
  const get = (n) => headers.find(([k]) => k.toLowerCase() === n.toLowerCase())?.[1];
  const len = Number(get('content-length') ?? 0);
  if (buf.length < end + 4 + len) return undefined;
  return { statusLine: head[0], status: Number(status), headers, get, body: buf.subarray(end + 4, end + 4 + len).toString('utf8'), rest: buf.subarray(end + 4 + len) };
}

// Sends one raw HTTP request and gives the parsed response.
export async function httpRaw(srv, request, { secure = false } = {}) {
  const r = new Raw(secure ? srv.wssPort : srv.wsPort, { secure });
  await r.connected;
  r.write(request);
  try { return await r.waitFor(parseHttp, 'HTTP response'); } finally { r.destroy(); }
}

export const KEY = 'dGhlIHNhbXBsZSBub25jZQ==';
export const ACCEPT = 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=';
export function upgradeRequest({ method = 'GET', path = '/play', version = '13', key = KEY, extra = '' } = {}) {
  return `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    (version === null ? '' : `Sec-WebSocket-Version: ${version}\r\n`) +
    (key === null ? '' : `Sec-WebSocket-Key: ${key}\r\n`) + extra + '\r\n';
}

// Builds one client frame; masked unless told otherwise.
export function frame(opcode, payload = Buffer.alloc(0), { fin = true, mask = true } = {}) {
  payload = Buffer.from(payload);
  const len = payload.length;
  const head = [(fin ? 0x80 : 0) | opcode];
  const m = mask ? 0x80 : 0;
  if (len < 126) head.push(m | len);
  else if (len < 65536) head.push(m | 126, len >> 8, len & 255);
  else { head.push(m | 127, 0, 0, 0, 0, (len >>> 24) & 255, (len >>> 16) & 255, (len >>> 8) & 255, len & 255); }
  if (!mask) return Buffer.concat([Buffer.from(head), payload]);
  const key = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  const body = Buffer.from(payload.map((b, i) => b ^ key[i & 3]));
  return Buffer.concat([Buffer.from(head), key, body]);
}

// Parses the server frames in `buf` (which must start at a frame boundary).
export function parseFrames(buf) {
  const frames = [];
  let i = 0;
  while (i + 2 <= buf.length) {
    const b0 = buf[i]; const b1 = buf[i + 1];
    let len = b1 & 127; let p = i + 2;
    if (len === 126) { if (p + 2 > buf.length) break; len = buf.readUInt16BE(p); p += 2; }
    else if (len === 127) { if (p + 8 > buf.length) break; len = Number(buf.readBigUInt64BE(p)); p += 8; }
    const masked = (b1 & 128) !== 0;
    if (masked) p += 4;
    if (p + len > buf.length) break;
    frames.push({ fin: (b0 & 128) !== 0, rsv: (b0 >> 4) & 7, opcode: b0 & 15, masked, payload: buf.subarray(p, p + len) });
    i = p + len;
  }
  return frames;
}

// A raw WebSocket connection after a successful handshake; `frames()` gives
// every server frame received so far.
export async function rawWs(srv, { secure = false } = {}) {
  const r = new Raw(secure ? srv.wssPort : srv.wsPort, { secure });
  await r.connected;
  r.write(upgradeRequest());
  const res = await r.waitFor(parseHttp, '101 response');
  if (res.status !== 101) throw new Error(`handshake failed: ${res.statusLine}`);
  srv.upgrades++;
  const offset = r.buf.length - res.rest.length;
  r.response = res;
  r.frames = () => parseFrames(r.buf.subarray(offset));
  r.waitFrames = (n, timeout) => r.waitFor(() => { const f = r.frames(); return f.length >= n ? f : undefined; }, `${n} frame(s)`, timeout);
  r.send = (opcode, payload, opts) => r.write(frame(opcode, payload, opts));
  return r;
}

export function closeCode(f) { return f.payload.length >= 2 ? f.payload.readUInt16BE(0) : null; }

