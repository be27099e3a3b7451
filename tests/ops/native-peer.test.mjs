// The Python echo bot (examples/python/echo_bot.py) and headless Chromium
// pages running the browser demo meet through a real switchboard process and
// exchange data-channel messages. Everything stays on 127.0.0.1: at first
// with no STUN or TURN server and only 127.0.0.1 candidates on both sides,
// then once through a TURN server (coturn) only, credentials from /ice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startServer } from '../integration/lib/server.mjs';
import { Proc, T, freePort, launchChromium, root, serveFolder, showing } from './lib.mjs';
import { startTurnServer } from '../e2e/turnserver.mjs';

const PYTHON = process.env.PYTHON || '/usr/bin/python3';

let browser;
let web;

before(async () => {
  web = await serveFolder(root); // the demo page and the client package it imports
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  web?.close();
});

async function until(what, probe, ok, timeout = T(20000)) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const last = await probe();
    if (ok(last)) return last;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One demo page, seen through its window.demo snapshot.
async function openPage(context, name, serverUrl, { relay = false } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const url = `http://127.0.0.1:${web.port}/examples/web/index.html?${relay ? 'relay=1' : 'loopback=1'}&server=${encodeURIComponent(serverUrl)}`;
  await page.goto(url);
  const self = {
    name,
    page,
    errors,
    state: () => page.evaluate(() => window.demo.snapshot()),
    selectedPairs: () => page.evaluate(() => window.demo.selectedPairs()),
    async waitState(what, ok) { return until(`page ${name}: ${what}`, self.state, ok); },
    async send(text) { await page.fill('#line', text); await page.press('#line', 'Enter'); },
  };
  self.id = (await self.waitState('joins', (s) => s.id !== null)).id;
  return self;
}

// The page has an open data channel to `peer`, and a line it sends there
// comes back from `peer` unchanged.
async function echoes(page, peer, text) {
  await page.waitState(`open data channel to id ${peer}`,
    (s) => s.links.some((l) => l.id === peer && l.channel === 'open'));
  await page.send(text);
  await page.waitState(`"${text}" echoed by id ${peer}`,
    (s) => s.received.some((r) => r.from === peer && r.text === text));
}

test('the echo bot answers a lower id, offers to a higher one, and survives the move onto id 1', { timeout: T(120000) }, async (t) => {
  const sb = await startServer();
  const context = await browser.newContext();
  // Chromium gathers candidates on every interface, loopback too, only with
  // this permission (see tests/e2e).
  await context.grantPermissions(['camera', 'microphone'], { origin: `http://127.0.0.1:${web.port}` });
  let bot;
  try {
    await showing(() => [bot, { dump: () => sb.dump() }], async () => {
      const a = await openPage(context, 'A', sb.url());
      bot = new Proc('echo bot', PYTHON, [join(root, 'examples/python/echo_bot.py'), '--server', sb.url(), '--loopback']);
      const botId = Number((await bot.waitFor(/joined as id (\d+)/, '"joined as id"'))[1]);
      const b = await openPage(context, 'B', sb.url());
      assert.deepEqual([a.id, botId, b.id], [1, 2, 3], 'ids in join order');

      await echoes(a, botId, 'hello from A');        // A offered, the bot answered
      await echoes(b, botId, 'hello from B');        // the bot offered, B answered
      assert.deepEqual([...a.errors, ...b.errors], [], 'no page errors');

      // The holder of id 1 leaves: the bot or B is moved onto id 1, drops
      // its connection and offers again; the other takes that offer.
      await a.page.close();
      const s = await b.waitState('one peer left, whichever of B and the bot is on id 1',
        (s) => s.peers.length === 1 && [s.id, s.peers[0]].includes(1));
      const botNow = s.peers[0];
      t.diagnostic(`id 1 went to ${botNow === 1 ? 'the bot' : 'page B'}`);
      if (botNow === 1) await bot.waitFor(/moved from id 2 to id 1/, 'the move onto id 1');
      await echoes(b, botNow, 'hello again from B');
    });
  } finally {
    await context.close();
    await bot?.stop();
    await sb.stop();
  }
});

test('the echo bot fetches /ice and echoes through the TURN server alone', { timeout: T(120000) }, async () => {
  const turn = await startTurnServer({ secret: 'north', freePort });
  const dir = mkdtempSync(join(tmpdir(), 'sb-ops-turn-'));
  writeFileSync(join(dir, 'secret'), 'north\n');
  const sb = await startServer({ extraArgs: ['-ice-urls', turn.url, '-turn-secret', join(dir, 'secret')] });
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin: `http://127.0.0.1:${web.port}` });
  let bot;
  try {
    await showing(() => [bot, turn, { dump: () => sb.dump() }], async () => {
      bot = new Proc('echo bot', PYTHON, [join(root, 'examples/python/echo_bot.py'), '--server', sb.url(), '--relay']);
      await bot.waitFor(/ICE servers from http:\/\/127\.0\.0\.1:\d+\/ice until \d+/, 'the ICE servers');
      const botId = Number((await bot.waitFor(/joined as id (\d+)/, '"joined as id"'))[1]);
      const page = await openPage(context, 'A', sb.url(), { relay: true });
      await echoes(page, botId, 'hello through TURN');  // the bot offered, the page answered
      const [pair] = await page.selectedPairs();
      assert.match(pair.local, /^relay /, `the page's side is relayed: ${JSON.stringify(pair)}`);
      assert.match(pair.remote, /^relay /, `the bot's side is relayed: ${JSON.stringify(pair)}`);
    });
  } finally {
    await context.close();
    await bot?.stop();
    await sb.stop();
    await turn.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
