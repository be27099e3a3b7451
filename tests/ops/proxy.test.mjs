// Debian's nginx, configured with exactly the site that docs/deployment.md
// shows (ports and certificate paths swapped for the test's own), terminates
// TLS in front of a real switchboard on loopback; WebSocket clients join,
// relay and leave through it.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Client, WebSocket, join as joinAs, startServer, stest, until } from '../integration/lib/server.mjs';
import { Proc, T, accepting, freePort, makeCert, root, tempDir } from './lib.mjs';

const NGINX = process.env.NGINX || '/usr/sbin/nginx';
const cert = makeCert();
const ca = readFileSync(cert.cert);

// The nginx block of the deployment guide that proxies /play.
function documentedSite() {
  const doc = readFileSync(join(root, 'docs/deployment.md'), 'utf8');
  const blocks = [...doc.matchAll(/```nginx\n([\s\S]*?)```/g)].map((m) => m[1]);
  const site = blocks.find((b) => b.includes('location = /play'));
  assert.ok(site, 'docs/deployment.md has an nginx block with "location = /play"');
  return site;
}

// Swaps each pattern for its replacement, each exactly once, so that a
// change to the document that the test no longer fits is an error here.
function substitute(text, swaps) {
  for (const [pattern, replacement] of swaps) {
    const hits = text.match(new RegExp(pattern.source, 'g')) || [];
    assert.equal(hits.length, 1, `the documented nginx site has ${pattern} once (found ${hits.length}); update this test's substitutions`);
    text = text.replace(pattern, replacement);
  }
  return text;
}

// Runs nginx in the foreground with the documented site inside a minimal
// http block; every path it writes is in a temporary folder.
async function startNginx(upstreamPort, { readTimeout } = {}) {
  const dir = tempDir('sb-ops-nginx-');
  const port = await freePort();
  const swaps = [
    [/listen 443 ssl;/, `listen 127.0.0.1:${port} ssl;`],
    [/\n\s*listen \[::\]:443 ssl;/, ''],
    [/ssl_certificate\s+\S+;/, `ssl_certificate ${cert.cert};`],
    [/ssl_certificate_key\s+\S+;/, `ssl_certificate_key ${cert.key};`],
    [/127\.0\.0\.1:8080/, `127.0.0.1:${upstreamPort}`],
  ];
  if (readTimeout) swaps.push([/proxy_read_timeout \S+;/, `proxy_read_timeout ${readTimeout};`]);
  const site = substitute(documentedSite(), swaps);
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((t) => { mkdirSync(join(dir, t)); return `    ${t}_temp_path ${join(dir, t)};`; }).join('\n');
  const conf = join(dir, 'nginx.conf');
  writeFileSync(conf, `pid ${join(dir, 'nginx.pid')};
worker_processes 1;
events { worker_connections 256; }
http {
    access_log ${join(dir, 'access.log')};
${temp}
${site}
}
`);
  const args = ['-p', dir, '-c', conf, '-e', join(dir, 'error.log')];
  try {
    execFileSync(NGINX, [...args, '-t', '-q'], { stdio: 'pipe' });
  } catch (err) {
    throw new Error(`nginx -t rejects the documented site:\n${err.stderr}\n---- configuration\n${readFileSync(conf, 'utf8')}`);
  }
  const proc = new Proc('nginx', NGINX, [...args, '-g', 'daemon off;']);
  proc.port = port;
  proc.errorLog = () => { try { return readFileSync(join(dir, 'error.log'), 'utf8'); } catch { return ''; } };
  const deadline = Date.now() + T(10000);
  while (!(await accepting(port))) {
    if (proc.status !== undefined || Date.now() > deadline) throw new Error(`nginx did not start\n${proc.dump()}\n${proc.errorLog()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return proc;
}

// Waits for a message that `pred` accepts; gives it.
async function received(client, what, pred, from = 0) {
  await until(() => client.json.slice(from).some(pred) || client.closeInfo, what, T(10000));
  const m = client.json.slice(from).find(pred);
  assert.ok(m, `${what}; got ${JSON.stringify(client.json)}, closed ${JSON.stringify(client.closeInfo)}`);
  return m;
}

async function connectThrough(proxy) {
  const c = new Client(`wss://127.0.0.1:${proxy.port}/play`, { ca });
  await c.opened;
  return c;
}

let nginx;
after(async () => { await nginx?.stop(); });

stest('join, relay and leave through nginx with the documented site', async () => {
  const sb = await startServer();
  nginx = await startNginx(sb.wsPort);
  try {
    const one = await connectThrough(nginx);
    const two = await connectThrough(nginx);
    assert.equal(await joinAs(one), 1);
    assert.equal(await joinAs(two), 2);

    const offer = { type: 'offer', sdp: 'v=0\r\n', b: [1, 2], a: '<&>' };
    two.send({ mtype: 'O', id: 1, payload: offer });
    const got = await received(one, 'the offer', (m) => m.mtype === 'O');
    assert.deepEqual(got, { mtype: 'O', id: 2, payload: offer }, 'the offer reaches id 1 stamped with id 2');
    one.send({ mtype: 'A', id: 2, payload: { type: 'answer' } });
    const answer = await received(two, 'the answer', (m) => m.mtype === 'A');
    assert.deepEqual(answer, { mtype: 'A', id: 1, payload: { type: 'answer' } });

    // The holder of id 1 leaves: the other is told and moved onto id 1.
    const mark = two.json.length;
    one.close(1000);
    await received(two, '"D" for id 1', (m) => m.mtype === 'D' && m.id === 1, mark);
    await received(two, '"I" with id 1', (m) => m.mtype === 'I' && m.id === 1 && m.payload === '1', mark);
    two.close(1000);
    await two.waitClosed();
  } catch (err) {
    err.message += `\n${nginx.dump()}\n-- nginx error log:\n${nginx.errorLog()}`;
    throw err;
  } finally {
    await nginx.stop();
    nginx = null;
    await sb.stop();
  }
});

stest('with -trusted-proxies, the log shows the client\'s address that nginx sends in X-Forwarded-For', async () => {
  const sb = await startServer({ extraArgs: ['-trusted-proxies', '127.0.0.1/32'] });
  nginx = await startNginx(sb.wsPort);
  try {
    const ws = new WebSocket(`wss://127.0.0.1:${nginx.port}/play`, { ca, localAddress: '127.0.0.2', perMessageDeflate: false });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const line = await sb.waitLog('request on /ws from ');
    assert.match(line, / request on \/ws from 127\.0\.0\.2$/);
    ws.close();
  } catch (err) {
    err.message += `\n${nginx.dump()}\n-- nginx error log:\n${nginx.errorLog()}`;
    throw err;
  } finally {
    await nginx.stop();
    nginx = null;
    await sb.stop();
  }
});

// The guide's read timeout holds only because the server pings a silent
// client well within it; here both are shortened to show the mechanism.
stest('the server\'s pings keep a silent session open past the proxy\'s read timeout', { timeout: T(30000) }, async (t) => {
  process.env.SWITCHBOARD_TEST_LIMITS = 'ping_after_silence=300';
  let sb;
  try { sb = await startServer(); } finally { delete process.env.SWITCHBOARD_TEST_LIMITS; }
  const direct = new Client(sb.url());
  await direct.opened;
  const pinged = await new Promise((ok) => {
    direct.ws.once('ping', () => ok(true));
    setTimeout(() => ok(false), T(1500));
  });
  direct.close(1000);
  if (!pinged) {
    await sb.stop();
    t.skip('this server build sends no pings');
    return;
  }
  nginx = await startNginx(sb.wsPort, { readTimeout: '1s' });
  try {
    const c = await connectThrough(nginx);
    assert.equal(await joinAs(c), 1);
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(c.closeInfo, undefined, 'still open after three read timeouts of silence');
    c.send({ mtype: 'echo', payload: 'still here' });
    await received(c, 'the echo', (m) => m.mtype === 'echo' && m.payload === 'still here');
  } finally {
    await nginx.stop();
    nginx = null;
    await sb.stop();
  }
});
