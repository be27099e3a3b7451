// The client's real address behind Debian's haproxy (PROXY protocol v1 to
// the plain listener, v2 before TLS to the TLS listener), configured with
// exactly the block that docs/deployment.md shows, ports swapped for the
// test's own. Clients connect from 127.0.0.2; the proxy reaches the server
// from 127.0.0.1, the one trusted address.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WebSocket, startServer, stest, until } from '../integration/lib/server.mjs';
import { Proc, T, accepting, freePort, root, tempDir } from './lib.mjs';

const HAPROXY = process.env.HAPROXY || '/usr/sbin/haproxy';

function documentedHaproxy() {
  const doc = readFileSync(join(root, 'docs/deployment.md'), 'utf8');
  const block = [...doc.matchAll(/```haproxy\n([\s\S]*?)```/g)].map((m) => m[1])[0];
  assert.ok(block, 'docs/deployment.md has a haproxy block');
  return block;
}

function substitute(text, swaps) {
  for (const [pattern, replacement] of swaps) {
    const hits = text.match(new RegExp(pattern.source, 'g')) || [];
    assert.equal(hits.length, 1, `the documented haproxy block has ${pattern} once (found ${hits.length})`);
    text = text.replace(pattern, replacement);
  }
  return text;
}

async function startHaproxy(sb) {
  const dir = tempDir('sb-ops-haproxy-');
  const tlsPort = await freePort();
  const plainPort = await freePort();
  const conf = join(dir, 'haproxy.cfg');
  writeFileSync(conf, substitute(documentedHaproxy(), [
    [/bind :443/, `bind 127.0.0.1:${tlsPort}`],
    [/bind :80\b/, `bind 127.0.0.1:${plainPort}`],
    [/127\.0\.0\.1:8443/, `127.0.0.1:${sb.wssPort}`],
    [/127\.0\.0\.1:8080/, `127.0.0.1:${sb.wsPort}`],
  ]));
  try {
    execFileSync(HAPROXY, ['-c', '-q', '-f', conf], { stdio: 'pipe' });
  } catch (err) {
    throw new Error(`haproxy -c rejects the documented block:\n${err.stderr}\n${readFileSync(conf, 'utf8')}`);
  }
  const proc = new Proc('haproxy', HAPROXY, ['-db', '-f', conf]);
  Object.assign(proc, { tlsPort, plainPort });
  const deadline = Date.now() + T(10000);
  while (!(await accepting(tlsPort)) || !(await accepting(plainPort))) {
    if (proc.status !== undefined || Date.now() > deadline) throw new Error(`haproxy did not start\n${proc.dump()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return proc;
}

async function connectFrom(url, ca) {
  const ws = new WebSocket(url, { localAddress: '127.0.0.2', ca, perMessageDeflate: false });
  const c = { ws, json: [], closed: false };
  ws.on('message', (d) => c.json.push(JSON.parse(d.toString())));
  ws.on('close', () => { c.closed = true; });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  c.port = ws._socket.localPort;
  c.send = (m) => ws.send(JSON.stringify(m));
  return c;
}

let haproxy;
after(async () => { await haproxy?.stop(); });

stest('behind haproxy with PROXY v1 and v2, the log shows the client\'s own address on both listeners', async () => {
  const sb = await startServer({ extraArgs: ['-trusted-proxies', '127.0.0.1/32', '-proxy-protocol'] });
  haproxy = await startHaproxy(sb);
  try {
    const ca = readFileSync(sb.args[sb.args.indexOf('-cert') + 1]);
    const plain = await connectFrom(`ws://127.0.0.1:${haproxy.plainPort}/play`);
    await sb.waitLog(`request on /ws from 127.0.0.2:${plain.port}`);
    const secure = await connectFrom(`wss://127.0.0.1:${haproxy.tlsPort}/play`, ca);
    await sb.waitLog(`request on /ws from 127.0.0.2:${secure.port}`);
    // Signalling goes on through the proxy as usual.
    plain.send({ mtype: 'J' });
    secure.send({ mtype: 'J' });
    await until(() => plain.json.some((m) => m.mtype === 'I') && secure.json.some((m) => m.mtype === 'I'), 'both ids');
    // The two joins race: the offer goes to whichever id the plain client got.
    const plainId = plain.json.find((m) => m.mtype === 'I').id;
    secure.send({ mtype: 'O', id: plainId, payload: 'hello' });
    await until(() => plain.json.some((m) => m.mtype === 'O' && m.payload === 'hello'), 'the offer through haproxy');
    assert.equal(sb.log.count('request on /ws from 127.0.0.1'), 0, 'no session logged with the proxy\'s address');
    plain.ws.close(); secure.ws.close();
  } catch (err) {
    err.message += `\n${haproxy.dump()}\n${sb.dump()}`;
    throw err;
  } finally {
    await haproxy.stop();
    haproxy = null;
    await sb.stop();
  }
});
