// Three headless Chromium pages running the demo page connect to each other
// over WebRTC data channels, signalled through a real switchboard process.
// Everything listens on 127.0.0.1; the pages get no STUN or TURN server and
// forward only 127.0.0.1 candidates (loopback=1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, normalize, resolve, delimiter, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
// The demo page imports the client package from clients/js/: both are
// served from the repository's root.
const WEB_FOLDERS = ['examples/web', 'clients/js'].map((f) => join(root, f));
const BIN = process.env.SWITCHBOARD_BIN || join(root, 'build/switchboard');
const SCALE = Math.max(1, Number(process.env.TEST_TIMEOUT_SCALE) || 1);
const WAIT = 15_000 * SCALE;
const NAMES = ['A', 'B', 'C'];

// ------------------------------------------------------------------ helpers

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('chromium not found on PATH; set CHROMIUM or run scripts/install-deps with WITH_BROWSER=1');
}

function canBind(port) {
  return new Promise((ok) => {
    const s = net.createServer();
    s.once('error', () => ok(false));
    s.listen({ port, host: '127.0.0.1', exclusive: true }, () => s.close(() => ok(true)));
  });
}

const taken = new Set();
async function freePort() {
  for (let i = 0; i < 500; i++) {
    const port = 40000 + Math.floor(Math.random() * 10000);
    if (!taken.has(port) && (await canBind(port))) {
      taken.add(port);
      return port;
    }
  }
  throw new Error('no free port in 40000-49999');
}

function canConnect(port) {
  return new Promise((ok) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); ok(true); });
    s.once('error', () => ok(false));
  });
}

// Polls `probe` until `ok` holds for its result; fails naming the step and
// showing the last result.
async function until(step, probe, ok, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (ok(last)) return last;
    if (Date.now() > deadline) {
      throw new Error(`${step}: not reached within ${timeout} ms; last state:\n${JSON.stringify(last, null, 1)}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ------------------------------------------------------------------ switchboard

let certDir;

async function startSwitchboard(extraArgs = []) {
  for (let attempt = 0; ; attempt++) {
    const ws = await freePort();
    const wss = await freePort();
    const proc = spawn(BIN, [
      '-ws', `127.0.0.1:${ws}`, '-wss', `127.0.0.1:${wss}`,
      '-cert', join(certDir, 'cert.pem'), '-key', join(certDir, 'key.pem'), ...extraArgs,
    ], { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    proc.stdout.on('data', (d) => { log += d; });
    proc.stderr.on('data', (d) => { log += d; });
    let exited = null;
    const exit = new Promise((r) => proc.once('exit', (code, sig) => { exited = sig || code; r(); }));
    proc.once('error', (err) => { log += `spawn ${BIN}: ${err.message}\n`; exited = 'not started'; });
    const ready = async () => (await canConnect(ws)) && (await canConnect(wss));
    try {
      await until(`switchboard on ${ws}/${wss} accepts connections`, async () => exited === null && (await ready()),
        (up) => up || exited !== null);
    } catch (err) {
      proc.kill('SIGKILL');
      throw new Error(`${err.message}\n--- switchboard output ---\n${log}`);
    }
    if (exited !== null) {
      // Most likely a port was taken in the meantime; try others.
      if (attempt < 3) continue;
      throw new Error(`switchboard exited (${exited})\n--- switchboard output ---\n${log}`);
    }
    return {
      ws, wss,
      log: () => log,
      async stop() {
        if (exited === null) { proc.kill('SIGTERM'); await exit; }
      },
    };
  }
}

// A throw-away redis-server for the nodes of one lobby, nothing saved to disk.
async function startRedis() {
  const port = await freePort();
  const proc = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'],
    { stdio: 'ignore' });
  const exit = new Promise((r) => proc.once('exit', r));
  await until(`redis-server on ${port} accepts connections`, () => canConnect(port), (up) => up);
  return { url: `redis://127.0.0.1:${port}`, async stop() { proc.kill('SIGKILL'); await exit; } };
}

// ------------------------------------------------------------------ static files

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function serveWeb() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(root, path);
    if (!WEB_FOLDERS.some((f) => file.startsWith(f + '/')) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end('not found\n');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(readFileSync(file));
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    freePort().then((port) => server.listen(port, '127.0.0.1', () => ok({ server, port })));
  });
}

// ------------------------------------------------------------------ browser

let browser;
let web;

before(async () => {
  certDir = mkdtempSync(join(tmpdir(), 'sb-e2e-'));
  execFileSync(join(root, 'scripts/make-cert'), [certDir]);
  web = await serveWeb();
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      '--headless', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-quic', '--disable-default-apps', '--disable-extensions',
      '--ignore-certificate-errors',
      // Gather 127.0.0.1 host candidates (see grantPermissions below) and
      // show real addresses, not mDNS names.
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
});

after(async () => {
  await browser?.close();
  web?.server.close();
  if (certDir) rmSync(certDir, { recursive: true, force: true });
});

// One page of the demo with a name for messages, its console errors and a
// snapshot of its state.
class DemoPage {
  constructor(name, page) {
    this.name = name;
    this.page = page;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(`pageerror: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error') this.errors.push(`console: ${m.text()}`); });
  }

  get label() { return `page ${this.name}`; }

  state() {
    return this.page.evaluate(() => window.demo?.snapshot() ?? null).catch((e) => ({ error: e.message }));
  }

  async waitState(step, ok) {
    return until(`${this.label}: ${step}`, () => this.state(), (s) => s && !s.error && ok(s));
  }

  async send(text) {
    await this.page.fill('#line', text);
    await this.page.press('#line', 'Enter');
  }

  selectedPairs() {
    return this.page.evaluate(() => window.demo.selectedPairs());
  }
}

// Runs a scenario with its own switchboard and browser context; on failure
// the message gets the pages' errors and the server's output. `serverArgs`
// gives the switchboard's extra options, once the web server runs.
function scenario(name, fn, serverArgs = () => []) {
  test(name, { timeout: 120_000 * SCALE }, async () => {
    const sb = await startSwitchboard(serverArgs());
    const context = await browser.newContext({ viewport: { width: 900, height: 600 }, ignoreHTTPSErrors: true });
    // Without camera or microphone permission Chromium gathers candidates only
    // on the interface of the default route, which a loopback-only namespace
    // lacks; with it, every interface, and with the flag above, loopback too.
    await context.grantPermissions(['camera', 'microphone'], { origin: `http://127.0.0.1:${web.port}` });
    const pages = [];
    try {
      await fn({ sb, context, pages });
    } catch (err) {
      const errors = pages.flatMap((p) => p.errors.map((e) => `${p.label}: ${e}`));
      err.message += (errors.length ? `\n--- page errors ---\n${errors.join('\n')}` : '') +
        `\n--- switchboard output ---\n${sb.log()}`;
      throw err;
    } finally {
      await context.close();
      await sb.stop();
    }
  });
}

// `serverUrl`: one for every page, or one per page, in page order; `tokens`
// the join token of each page, if any.
async function openPages(context, pages, serverUrl, tokens = []) {
  for (const [i, name] of NAMES.entries()) {
    const page = new DemoPage(name, await context.newPage());
    pages.push(page);
    const server = Array.isArray(serverUrl) ? serverUrl[i] : serverUrl;
    let url = `http://127.0.0.1:${web.port}/examples/web/index.html?loopback=1&server=${encodeURIComponent(server)}`;
    if (tokens[i]) url += `&token=${encodeURIComponent(tokens[i])}`;
    await page.page.goto(url);
    // One after the other, so the ids follow the page order.
    const s = await page.waitState('joins and gets an id', (s) => s.id !== null);
    page.id = s.id;
  }
}

// Every page has an open data channel to each of the others.
async function waitForMesh(pages) {
  for (const p of pages) {
    const others = pages.filter((o) => o !== p).map((o) => o.id).sort((a, b) => a - b);
    await p.waitState(`open data channels to ids ${others.join(', ')}`, (s) =>
      JSON.stringify(s.peers) === JSON.stringify(others) &&
      s.links.length === others.length &&
      s.links.every((l) => others.includes(l.id) && l.channel === 'open' && l.connection === 'connected'));
  }
}

// A line typed on each page reaches every other page, marked with the sender's id.
async function exchangeLines(pages, tag) {
  for (const p of pages) {
    const text = `hello from ${p.name} over ${tag}`;
    await p.send(text);
    for (const o of pages.filter((o) => o !== p)) {
      await o.waitState(`receives "${text}" from id ${p.id}`, (s) =>
        s.received.some((r) => r.text === text && r.from === p.id));
    }
  }
}

// Every connection runs between host candidates and reaches the other side
// at 127.0.0.1. Outside the test's own network namespace the other side may
// also be seen at one of this machine's other addresses, as a peer-reflexive
// candidate (whose address Chromium does not show): a check can only arrive
// on 127.0.0.1 from this machine, so that address is local too.
async function assertLoopbackRoutes(pages) {
  for (const p of pages) {
    const pairs = await p.selectedPairs();
    assert.equal(pairs.length, pages.length - 1, `${p.label}: one selected candidate pair per peer: ${JSON.stringify(pairs)}`);
    for (const pair of pairs) {
      const what = `${p.label}: connection to id ${pair.id} runs over ${JSON.stringify(pair)}`;
      assert.match(pair.local, /^host /, what);
      assert.match(pair.remote, /^(host 127\.0\.0\.1|prflx .*)$/, what);
    }
  }
}

// ------------------------------------------------------------------ scenarios

for (const secure of [false, true]) {
  const scheme = secure ? 'wss' : 'ws';
  scenario(`three pages over ${scheme}:// connect to each other and exchange lines`, async ({ sb, context, pages }) => {
    await openPages(context, pages, `${scheme}://127.0.0.1:${secure ? sb.wss : sb.ws}/play`);
    assert.deepEqual(pages.map((p) => p.id), [1, 2, 3], 'ids handed out in join order');
    await waitForMesh(pages);
    await assertLoopbackRoutes(pages);
    await exchangeLines(pages, scheme);
    if (!secure) {
      const shot = process.env.SWITCHBOARD_E2E_SCREENSHOT || join(certDir, 'demo.png');
      await pages[1].page.screenshot({ path: shot });
    }
  });
}

scenario('two rooms of two pages each: each pair connects inside its room and hears nothing of the other', async ({ sb, context, pages }) => {
  const server = encodeURIComponent(`ws://127.0.0.1:${sb.ws}/play`);
  const rooms = { red: [], blue: [] };
  for (const [name, room] of [['red-1', 'red'], ['blue-1', 'blue'], ['red-2', 'red'], ['blue-2', 'blue']]) {
    const page = new DemoPage(name, await context.newPage());
    pages.push(page);
    await page.page.goto(`http://127.0.0.1:${web.port}/examples/web/index.html?loopback=1&room=${room}&server=${server}`);
    page.id = (await page.waitState('joins and gets an id', (s) => s.id !== null)).id;
    rooms[room].push(page);
  }
  for (const [room, members] of Object.entries(rooms)) {
    assert.deepEqual(members.map((p) => p.id), [1, 2], `ids from 1 in room ${room}`);
    await waitForMesh(members);
    await exchangeLines(members, `room ${room}`);
  }
  for (const [room, members] of Object.entries(rooms)) {
    for (const p of members) {
      const s = await p.state();
      assert.ok(s.received.every((r) => r.text.startsWith(`hello from ${room}-`)), `${p.label}: ${JSON.stringify(s.received)}`);
    }
  }
});

scenario('when the holder of id 1 leaves, another page moves onto id 1 and the two still talk', async ({ sb, context, pages }) => {
  await openPages(context, pages, `ws://127.0.0.1:${sb.ws}/play`);
  await waitForMesh(pages);
  const holder = pages.find((p) => p.id === 1);
  assert.ok(holder, `a page holds id 1: ${pages.map((p) => `${p.label} has ${p.id}`).join(', ')}`);
  const rest = pages.filter((p) => p !== holder);
  const seen = new Map();
  for (const p of rest) seen.set(p, (await p.state()).signals.length);

  await holder.page.close();

  const later = (p, s) => s.signals.slice(seen.get(p));
  for (const p of rest) {
    await p.waitState('receives "D" for id 1', (s) => later(p, s).some((m) => m.mtype === 'D' && m.id === 1));
  }
  const states = await until('one remaining page is moved onto id 1',
    () => Promise.all(rest.map((p) => p.state())),
    (ss) => ss.filter((s) => s.id === 1).length === 1);
  const moved = rest[states.findIndex((s) => s.id === 1)];
  const stayed = rest.find((p) => p !== moved);
  const movedState = states[rest.indexOf(moved)];
  const stayedState = states[rest.indexOf(stayed)];
  assert.ok(later(moved, movedState).some((m) => m.mtype === 'I' && m.id === 1 && m.payload === '1'),
    `${moved.label}: got "I" with id 1 and payload "1"`);
  assert.equal(stayedState.id, stayed.id, `${stayed.label}: keeps its id`);
  await stayed.waitState(`receives "D" for id ${moved.id}, the old id of ${moved.label}`,
    (s) => later(stayed, s).some((m) => m.mtype === 'D' && m.id === moved.id));
  moved.id = 1;

  await waitForMesh(rest);
  await assertLoopbackRoutes(rest);
  await exchangeLines(rest, 'ws after the move');
});

// Each page joins with a token minted for it by Python's jwt, as a backend
// would; the server checks the tokens and the pages' Origin, on the upgrade
// and on /ice, which the client asks with the token in a header (a CORS
// preflight first, the page being on another origin).
const JOIN_SECRET = 'the demo backend\'s secret';
scenario('three pages join with signed tokens from an allowed origin and exchange lines', async ({ sb, context, pages }) => {
  const mint = `import json, sys, time, jwt
print(json.dumps([jwt.encode({"sub": n, "exp": int(time.time()) + 300}, sys.argv[1], algorithm="HS256") for n in sys.argv[2:]]))`;
  const tokens = JSON.parse(execFileSync(process.env.PYTHON || '/usr/bin/python3', ['-c', mint, JOIN_SECRET, ...NAMES]).toString());
  await openPages(context, pages, `ws://127.0.0.1:${sb.ws}/play`, tokens);
  await waitForMesh(pages);
  await exchangeLines(pages, 'ws with tokens');
  for (const name of NAMES) assert.match(sb.log(), new RegExp(` request on /ws from 127\\.0\\.0\\.1:\\d+ sub=${name}\n`));
  for (const token of tokens) assert.ok(!sb.log().includes(token), 'a token in the log');
  assert.equal(sb.log().match(/ ice: STUN servers for /g)?.length, NAMES.length, 'each page got /ice with its token');
  assert.doesNotMatch(sb.log(), /ice: refused/);
}, () => {
  writeFileSync(join(certDir, 'join.key'), `${JOIN_SECRET}\n`);
  return ['-auth-key', join(certDir, 'join.key'), '-origins', `http://127.0.0.1:${web.port}`,
    '-ice-urls', 'stun:127.0.0.1:3478'];
});

scenario('three pages on three nodes of one lobby connect to each other and exchange lines', async ({ context, pages }) => {
  const redis = await startRedis();
  const nodes = [];
  try {
    for (let i = 0; i < NAMES.length; i++) nodes.push(await startSwitchboard(['-redis', redis.url]));
    await openPages(context, pages, nodes.map((n) => `ws://127.0.0.1:${n.ws}/play`));
    assert.deepEqual(pages.map((p) => p.id), [1, 2, 3], 'ids handed out in join order across the nodes');
    await waitForMesh(pages);
    await assertLoopbackRoutes(pages);
    await exchangeLines(pages, 'three nodes');
  } catch (err) {
    err.message += nodes.map((n, i) => `\n--- node ${i} output ---\n${n.log()}`).join('');
    throw err;
  } finally {
    for (const n of nodes) await n.stop();
    await redis.stop();
  }
});
