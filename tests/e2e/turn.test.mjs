// Relayed connections through a real TURN server (Debian's coturn, with the
// shared-secret scheme): headless Chromium pages running the demo page with
// iceTransportPolicy "relay" fetch /ice from a real switchboard process and
// connect their data channels through coturn; with a wrong secret, or a
// credential past its expiry, the allocation is refused and no channel opens.
// Everything listens on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startServer } from '../integration/lib/server.mjs';
import { T, freePort, launchChromium, root, serveFolder } from '../ops/lib.mjs';
import { startTurnServer } from './turnserver.mjs';

let browser;
let web;
let dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'sb-e2e-turn-'));
  web = await serveFolder(root); // the demo page and the client package it imports
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  web?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function until(what, probe, ok, timeout = T(20000)) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const last = await probe();
    if (ok(last)) return last;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms; last: ${JSON.stringify(last, null, 1)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A coturn with `turnSecret` and a switchboard handing out its URL with
// credentials made over `serverSecret`; on failure the error gets the
// output of both and the pages' errors.
function relayCase(name, { turnSecret = 'north', serverSecret = turnSecret, ttl = '1h' } = {}, fn) {
  test(name, { timeout: T(120000) }, async () => {
    const turn = await startTurnServer({ secret: turnSecret, freePort });
    const secretPath = join(dir, `secret-${Math.random().toString(16).slice(2)}`);
    writeFileSync(secretPath, `${serverSecret}\n`);
    let sb;
    const context = await browser.newContext();
    // Chromium gathers candidates on every interface, loopback included, only
    // with this permission (see demo.test.mjs); it reaches coturn on 127.0.0.1.
    await context.grantPermissions(['camera', 'microphone'], { origin: `http://127.0.0.1:${web.port}` });
    const pages = [];
    try {
      sb = await startServer({ extraArgs: ['-ice-urls', turn.url, '-turn-secret', secretPath, '-turn-ttl', ttl] });
      await fn({ sb, turn, context, pages });
    } catch (err) {
      const errors = pages.flatMap((p) => p.errors.map((e) => `page ${p.name}: ${e}`));
      err.message += (errors.length ? `\n--- page errors ---\n${errors.join('\n')}` : '') +
        `\n${sb ? sb.dump() : ''}\n${turn.dump()}`;
      throw err;
    } finally {
      await context.close();
      await sb?.stop();
      await turn.stop();
    }
  });
}

// One demo page, relayed only, seen through its window.demo snapshot.
async function openPage(context, pages, name, serverUrl) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  await page.goto(`http://127.0.0.1:${web.port}/examples/web/index.html?relay=1&server=${encodeURIComponent(serverUrl)}`);
  const self = {
    name,
    page,
    errors,
    state: () => page.evaluate(() => window.demo.snapshot()),
    waitState(what, ok, timeout) { return until(`page ${name}: ${what}`, self.state, ok, timeout); },
    async send(text) { await page.fill('#line', text); await page.press('#line', 'Enter'); },
    selectedPairs: () => page.evaluate(() => window.demo.selectedPairs()),
  };
  pages.push(self);
  self.id = (await self.waitState('joins', (s) => s.id !== null)).id;
  return self;
}

// Both pages have an open channel to each other, running over a relay pair,
// and a line sent on each arrives on the other.
async function talkThroughTurn(a, b) {
  for (const [p, o] of [[a, b], [b, a]]) {
    await p.waitState(`open data channel to id ${o.id}`,
      (s) => s.links.some((l) => l.id === o.id && l.channel === 'open' && l.connection === 'connected'));
  }
  for (const p of [a, b]) {
    const pairs = await p.selectedPairs();
    assert.equal(pairs.length, 1, `page ${p.name}: one connection: ${JSON.stringify(pairs)}`);
    assert.match(pairs[0].local, /^relay /, `page ${p.name}: the local candidate is relayed: ${JSON.stringify(pairs[0])}`);
    assert.match(pairs[0].remote, /^relay /, `page ${p.name}: the remote candidate is relayed: ${JSON.stringify(pairs[0])}`);
  }
  for (const [p, o] of [[a, b], [b, a]]) {
    const text = `hello from ${p.name} through TURN`;
    await p.send(text);
    await o.waitState(`receives "${text}"`, (s) => s.received.some((r) => r.from === p.id && r.text === text));
  }
}

relayCase('two pages fetch /ice and connect their data channel through the TURN server', {}, async ({ sb, turn, context, pages }) => {
  const a = await openPage(context, pages, 'A', sb.url());
  const b = await openPage(context, pages, 'B', sb.url());
  await talkThroughTurn(a, b);
  for (const p of [a, b]) {
    const s = await p.state();
    assert.ok(s.iceExpires > Date.now() / 1000 + 3000, `page ${p.name}: credentials for the hour: ${s.iceExpires}`);
    assert.deepEqual(s.iceErrors.filter((e) => e.errorCode === 401), [], `page ${p.name}: no allocation refused`);
  }
  // coturn saw the credentials the server made: <expiry>:<random user id>.
  assert.match(turn.output(), /user(name=)? ?<\d+:[0-9a-f]{32}>/);
});

relayCase('with a secret the TURN server does not share, the allocation is refused and no channel opens',
  { turnSecret: 'north', serverSecret: 'south' }, async ({ sb, context, pages }) => {
    const a = await openPage(context, pages, 'A', sb.url());
    const b = await openPage(context, pages, 'B', sb.url());
    for (const p of [a, b]) {
      await p.waitState('its allocation refused with 401', (s) => s.iceErrors.some((e) => e.errorCode === 401));
    }
    await sleep(T(3000));
    for (const p of [a, b]) {
      const s = await p.state();
      assert.ok(s.links.length === 1 && s.links.every((l) => l.channel !== 'open' && l.connection !== 'connected'),
        `page ${p.name}: no connection: ${JSON.stringify(s.links)}`);
    }
  });

// Outside the demo, which never keeps a credential that long: the answer of
// /ice used as it is, once at once and once after its expiry.
relayCase('a credential past its expiry is refused by the TURN server; a fresh one from the same route works',
  { ttl: '3s' }, async ({ sb, context }) => {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${web.port}/blank`);  // any page of the origin
    const attempt = (ice) => page.evaluate(async (config) => {
      const cfg = { iceServers: config.iceServers, iceTransportPolicy: 'relay' };
      const a = new RTCPeerConnection(cfg);
      const b = new RTCPeerConnection(cfg);
      const errors = [];
      for (const [from, to] of [[a, b], [b, a]]) {
        from.onicecandidate = (e) => e.candidate && to.addIceCandidate(e.candidate);
        from.onicecandidateerror = (e) => errors.push(e.errorCode);
      }
      const channel = a.createDataChannel('x');
      const open = new Promise((ok) => { channel.onopen = () => ok('open'); });
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      const result = await Promise.race([open, new Promise((ok) => setTimeout(() => ok('not open'), 5000))]);
      a.close();
      b.close();
      return { result, errors };
    }, ice);
    const fetchIce = () => page.evaluate(async (url) => (await fetch(url)).json(), `http://127.0.0.1:${sb.wsPort}/ice`);

    const fresh = await attempt(await fetchIce());
    assert.deepEqual(fresh, { result: 'open', errors: [] }, 'a fresh credential works');

    const stale = await fetchIce();
    assert.equal(stale.expires - stale.ttl <= Math.ceil(Date.now() / 1000), true);
    await until('the credential expires', () => Date.now() / 1000, (now) => now > stale.expires + 1, T(10000));
    const late = await attempt(stale);
    assert.equal(late.result, 'not open', 'an expired credential opens nothing');
    assert.ok(late.errors.includes(401), `the allocation is refused with 401: ${JSON.stringify(late)}`);
  });

relayCase('a page fetches new credentials before the old ones expire, and a later connection uses them',
  { ttl: '4s' }, async ({ sb, context, pages }) => {
    const a = await openPage(context, pages, 'A', sb.url());
    const first = (await a.state()).iceExpires;
    await until('the first credential expires', () => Date.now() / 1000, (now) => now > first + 1, T(15000));
    const b = await openPage(context, pages, 'B', sb.url());  // A offers to B now
    await talkThroughTurn(a, b);
    assert.ok((await a.state()).iceExpires > first, 'page A holds a later credential');
  });
