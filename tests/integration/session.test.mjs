// The session loop: envelope decoding and encoding, unknown types, session
// end, control frames and protocol violations, and the per-message lines.
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import {
  stest, startServer, connect, rawWs, settled, closeCode, LOG_PREFIX, UUID_RE, T,
} from './lib/server.mjs';

let srv;
before(async () => { srv = await startServer(); });
after(async () => { await srv.stop(); });

const OP = { cont: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };
const LISTENERS = [['plain', false], ['TLS', true]];

// Sends `msg` on a fresh connection and waits for the session to end; gives
// what the client received and the log written meanwhile.
async function endsSession(msg, { secure = false, binary = false, keep = 0 } = {}) {
  await settled(srv, { keep });
  const from = srv.log.mark();
  const c = await connect(srv, { secure });
  c.send(msg, { binary });
  const closeInfo = await c.waitClosed();
  await srv.waitLog('removing WSPeer', { from });
  return { c, closeInfo, log: srv.logTexts(from) };
}

stest('an unregistered type is answered "UNKNOWN" (binary frame) and ends the session', async () => {
  const cases = [
    ['{"mtype":"nope","id":3,"payload":{"x":1}}', 'nope'],
    ['{"Mtype":"echo","ID":1}', ''],
    ['null', ''],
    ['{}', ''],
    ['{"mtype":"ECHO"}', 'ECHO'],
    ['{"mtype":"echo ","payload":1}', 'echo '],
    ['{"mtype":"echo","mtype":"nope"}', 'nope'],
  ];
  for (const [listener, secure] of LISTENERS) {
    for (const [msg, type] of cases) {
      const what = `${listener}: ${msg}`;
      const { c, closeInfo, log } = await endsSession(msg, { secure });
      assert.equal(c.messages.length, 1, what);
      assert.equal(c.messages[0].binary, true, what);
      assert.equal(c.messages[0].data.toString(), '{"mtype":"UNKNOWN","payload":""}', what);
      assert.equal(closeInfo.code, 1006, `${what}: the server closes without a close frame`);
      assert.ok(log.includes(`unknown MType ${type}`), `${what}: ${JSON.stringify(log)}`);
      // "available MTypes:", a line with one space, one line per type, the last one ending " ----".
      const at = log.indexOf('available MTypes:');
      assert.ok(at >= 0, what);
      assert.equal(log[at + 1], ' ', what);
      const types = log.slice(at + 2, at + 7);
      assert.match(types[4], / ----$/, what);
      types[4] = types[4].replace(/ ----$/, '');
      assert.deepEqual(types.sort(), ['A', 'C', 'J', 'O', 'echo'], what);
      assert.ok(!log.includes('message handled'), what);
    }
  }
});

stest('envelope members of the wrong type end the session without a reply', async () => {
  const cases = [
    '{"mtype":5}',
    '{"mtype":null,"payload":1}',
    '{"mtype":["echo"]}',
    '{"mtype":"echo","id":"1"}',
    '{"mtype":"echo","id":null}',
    '{"mtype":"echo","id":true}',
    '{"mtype":"echo","id":1e400}',
    // The wrong type wins over an error remembered while reading the payload.
    '{"mtype":"echo","id":"x","payload":1e400}',
  ];
  for (const msg of cases) {
    const { c, log } = await endsSession(msg);
    assert.equal(c.messages.length, 0, msg);
    assert.ok(log.some((l) => /^invalid envelope member: \S/.test(l)), `${msg}: ${JSON.stringify(log)}`);
    assert.ok(!log.some((l) => l.startsWith('error unmarshalling message:')), msg);
    assert.ok(!log.some((l) => l.startsWith('unknown MType')), msg);
  }
});

stest('a message that is not an envelope is logged and ends the session', async () => {
  const cases = [
    'garbage', '', ' ', '[1]', '[]', '"echo"', '1', 'true',
    '{"mtype":"echo"} x', '{"mtype":"echo"}{}', '{"mtype":"echo"}//c', '/*c*/{"mtype":"echo"}',
    '{"mtype":"echo",}', '{"mtype":"echo","payload":[1,]}', '{"mtype":"echo","payload":NaN}',
    '{"mtype":"echo","payload":01}', '{"mtype":"echo","payload":"a\tb"}', "{'mtype':'echo'}",
    '{"mtype":"echo","payload":1e400}', '{"mtype":"echo","payload":-1e999}', '{"mtype":"echo"',
    '\v{"mtype":"echo"}', '{"mtype":"echo","payload":+1}', '{"mtype":"echo","payload":.5}',
  ];
  for (const msg of cases) {
    for (const binary of [false, true]) {
      const { c, log } = await endsSession(msg, { binary });
      assert.equal(c.messages.length, 0, `${JSON.stringify(msg)} binary=${binary}`);
      assert.ok(log.some((l) => /^error unmarshalling message: \S/.test(l)), `${JSON.stringify(msg)}: ${JSON.stringify(log)}`);
    }
  }
});

stest('payloads are re-encoded: sorted members, shortest numbers, escapes', async () => {
  // [payload as sent, payload as the server writes it]
  const cases = [
    ['{"b":1,"a":2}', '{"a":2,"b":1}'],
    ['{"ab":1,"b":{"d":[3,{"z":0,"y":1}],"c":null},"a":2,"":0}', '{"":0,"a":2,"ab":1,"b":{"c":null,"d":[3,{"y":1,"z":0}]}}'],
    ['{"a":1,"a":2}', '{"a":2}'],
    ['1.0', '1'], ['1E2', '100'], ['0.1', '0.1'], ['-0', '-0'], ['-0.0', '-0'], ['0', '0'],
    ['1e21', '1e+21'], ['999999999999999900000', '999999999999999900000'], ['123456789012345678901', '123456789012345680000'],
    ['0.000001', '0.000001'], ['1e-7', '1e-7'], ['0.00000123', '0.00000123'], ['1.5e-10', '1.5e-10'],
    ['-2.5e+300', '-2.5e+300'], ['1e-400', '0'], ['9007199254740993', '9007199254740992'], ['3.14159', '3.14159'],
    ['"<>&"', '"\\u003c\\u003e\\u0026"'],
    ['{"<a>":"&"}', '{"\\u003ca\\u003e":"\\u0026"}'],
    ['"\\u0008\\f\\n\\r\\t\\"\\\\\\/"', '"\\u0008\\u000c\\n\\r\\t\\"\\\\/"'],
    ['"\\u0000\\u001f\\u007f"', '"\\u0000\\u001f\u007f"'],
    ['"\\u2028\u2029"', '"\\u2028\\u2029"'],
    ['"é€😀\\u00e9\\ud83d\\ude00"', '"é€😀é😀"'],
    ['"\\ud800"', '"\ufffd"'], ['"\\udc00x"', '"\ufffdx"'], ['"\\ud800\\u0041"', '"\ufffdA"'],
    ['[true,false,null,[],{}]', '[true,false,null,[],{}]'],
    [' \t\r\n[ 1 , 2 ]\n', '[1,2]'],
    ['"default"', '"default"'],
  ];
  for (const [listener, secure] of LISTENERS) {
    const c = await connect(srv, { secure });
    let n = 0;
    for (const [sent, want] of cases) {
      c.send(`{"mtype":"echo","payload":${sent}}`, { binary: n % 2 === 1 });
      await c.waitMessages(++n);
      const got = c.messages[n - 1];
      assert.equal(got.binary, true, `${listener}: every server message is a binary frame`);
      assert.equal(got.data.toString(), `{"mtype":"echo","payload":${want}}`, `${listener}: payload ${sent}`);
    }
    c.close();
  }
});

stest('invalid UTF-8 inside strings becomes U+FFFD, in text and binary frames', async () => {
  const c = await connect(srv);
  const msg = Buffer.concat([Buffer.from('{"mtype":"echo","payload":{"k'), Buffer.from([0xff]), Buffer.from('":"a'),
    Buffer.from([0xc3]), Buffer.from('b'), Buffer.from([0xed, 0xa0, 0x80]), Buffer.from('"}}')]);
  c.ws.send(msg, { binary: false });
  c.ws.send(msg, { binary: true });
  await c.waitMessages(2);
  for (const m of c.messages) {
    const s = m.data.toString('utf8');
    assert.match(s, /^\{"mtype":"echo","payload":\{"k\ufffd":"a\ufffdb(\ufffd)+"\}\}$/);
  }
  c.close();
});

stest('"echo": envelope forms, with text and binary frames alike', async () => {
  const cases = [
    ['{"mtype":"echo","payload":null}', '{"mtype":"echo","payload":null}'],
    ['{"mtype":"echo"}', '{"mtype":"echo","payload":null}'],
    ['{"mtype":"echo","id":5,"payload":"x"}', '{"mtype":"echo","payload":"x"}'],
    ['{"payload":2,"extra":[1],"mtype":"echo","ID":9}', '{"mtype":"echo","payload":2}'],
    ['{"m\\u0074ype":"echo","p\\u0061yload":3}', '{"mtype":"echo","payload":3}'],
    ['{"mtype":"nope","mtype":"echo","payload":4}', '{"mtype":"echo","payload":4}'],
    ['{"mtype":"echo","id":-0.5,"payload":5}', '{"mtype":"echo","payload":5}'],
    ['{"mtype":"echo","id":1e19,"payload":6}', '{"mtype":"echo","payload":6}'],
    ['\r\n {"mtype":"echo","payload":7}\t ', '{"mtype":"echo","payload":7}'],
  ];
  const c = await connect(srv);
  let n = 0;
  for (const [sent, want] of cases) {
    for (const binary of [false, true]) {
      c.send(sent, { binary });
      await c.waitMessages(++n);
      assert.equal(c.messages[n - 1].binary, true);
      assert.equal(c.messages[n - 1].data.toString(), want, `${sent} binary=${binary}`);
    }
  }
  c.close();
});

stest('log and stdout lines of a session: request, echo, message handled, sending on, read, removing', async () => {
  await settled(srv);
  const from = srv.log.mark();
  const outFrom = srv.stdout.mark();
  const c = await connect(srv);
  const port = c.localPort;
  for (let i = 0; i < 3; i++) c.send({ mtype: 'echo', payload: i });
  await c.waitMessages(3);
  c.close();
  const removing = await srv.waitLog('removing WSPeer', { from });
  const log = srv.logTexts(from);
  for (const l of srv.stderr.lines.slice(from)) assert.match(l, LOG_PREFIX);
  const uuid = removing.match(UUID_RE)?.[0];
  assert.ok(uuid, removing);
  assert.equal(removing.replace(LOG_PREFIX, ''), `removing WSPeer ${uuid}`);
  assert.equal(log.indexOf(`request on /ws from 127.0.0.1:${port}`), 0, JSON.stringify(log));
  assert.equal(log.filter((l) => l === `echo from "${uuid}"`).length, 3);
  assert.equal(log.filter((l) => l === 'message handled').length, 3);
  assert.ok(log.some((l) => /^read: \S/.test(l)), JSON.stringify(log));
  assert.ok(log.indexOf(`removing WSPeer ${uuid}`) > log.findIndex((l) => l.startsWith('read: ')));
  // Standard output is a pipe of its own: its lines may come after the log's.
  await srv.waitStdout(`sending on:  ${uuid}`, { from: outFrom, n: 3 });
  const out = srv.stdout.lines.slice(outFrom).filter((l) => l.includes(uuid));
  assert.deepEqual(out, [`sending on:  ${uuid}`, `sending on:  ${uuid}`, `sending on:  ${uuid}`]);
});

stest('a client that connects and closes without sending: request, read and removing lines', async () => {
  for (const how of ['close', 'terminate']) {
    await settled(srv);
    const from = srv.log.mark();
    const c = await connect(srv, { secure: how === 'terminate' });
    const port = c.localPort;
    if (how === 'close') c.close(); else c.terminate();
    const removing = await srv.waitLog('removing WSPeer', { from });
    const log = srv.logTexts(from);
    const req = log.indexOf(`request on /ws from 127.0.0.1:${port}`);
    const read = log.findIndex((l) => /^read: \S/.test(l));
    const rem = log.indexOf(removing.replace(LOG_PREFIX, ''));
    assert.ok(req >= 0 && read > req && rem > read, `${how}: ${JSON.stringify(log)}`);
    assert.match(log[rem], new RegExp(`^removing WSPeer ${UUID_RE.source}$`), how);
  }
});

stest('every connection gets its own random version-4 UUID', async () => {
  await settled(srv);
  const from = srv.log.mark();
  const clients = await Promise.all(Array.from({ length: 20 }, () => connect(srv)));
  for (const c of clients) c.close();
  const lines = await srv.waitLog('removing WSPeer', { from, n: 20 });
  const ids = lines.map((l) => l.replace(LOG_PREFIX, '').replace('removing WSPeer ', ''));
  for (const id of ids) assert.match(id, new RegExp(`^${UUID_RE.source}$`));
  assert.equal(new Set(ids).size, 20);
});

stest('ping is answered with a pong carrying the same data, and the session goes on', async () => {
  for (const [listener, secure] of LISTENERS) {
    const r = await rawWs(srv, { secure });
    r.send(OP.ping, 'hello ping');
    r.send(OP.ping, '');
    r.send(OP.pong, 'ignored');
    r.send(OP.text, '{"mtype":"echo","payload":"after"}');
    const f = (await r.waitFrames(3)).map((x) => [x.opcode, x.fin, x.masked, x.payload.toString()]);
    // Pongs keep their order; where the echo reply falls among them is open.
    assert.deepEqual(f.filter((x) => x[0] === OP.pong), [[OP.pong, true, false, 'hello ping'], [OP.pong, true, false, '']], listener);
    assert.deepEqual(f.filter((x) => x[0] !== OP.pong), [[OP.binary, true, false, '{"mtype":"echo","payload":"after"}']], listener);
    r.destroy();
  }
});

stest('frames sent together with the upgrade request are read after the handshake', async () => {
  const { Raw, upgradeRequest, frame, parseHttp, parseFrames } = await import('./lib/server.mjs');
  const r = new Raw(srv.wsPort);
  await r.connected;
  r.write(Buffer.concat([Buffer.from(upgradeRequest()), frame(OP.text, '{"mtype":"echo","payload":"early"}'), frame(OP.ping, 'p')]));
  const [res, frames] = await r.waitFor((b) => {
    const h = parseHttp(b);
    if (!h) return undefined;
    const f = parseFrames(h.rest);
    return f.length >= 2 ? [h, f] : undefined;
  }, 'reply to frames sent with the request');
  assert.equal(res.status, 101);
  // The pong and the echo reply leave on different paths: their order is open.
  assert.deepEqual(frames.map((f) => [f.opcode, f.payload.toString()]).sort(), [[OP.binary, '{"mtype":"echo","payload":"early"}'], [OP.pong, 'p']].sort());
  r.destroy();
});

stest('a frame announcing more than the size limit ends the session at once; the server stays up', async () => {
  const cases = [
    ['64-bit length of 8 GiB', Buffer.from([0x82, 0xff, 0, 0, 0, 2, 0, 0, 0, 0, 1, 2, 3, 4])],
    ['64-bit length of 17 MiB', Buffer.from([0x82, 0xff, 0, 0, 0, 0, 0x01, 0x10, 0, 0, 1, 2, 3, 4])],
    ['64-bit length with the top bit set', Buffer.from([0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4])],
  ];
  for (const [name, bytes] of cases) {
    await settled(srv);
    const from = srv.log.mark();
    const r = await rawWs(srv);
    r.write(bytes);
    await r.waitEnded();
    await srv.waitLog('removing WSPeer', { from });
    assert.ok(srv.log.find(/ read: \S/, from).length, `${name}: read line`);
  }
  const c = await connect(srv);
  c.send({ mtype: 'echo', payload: 'up' });
  assert.deepEqual(await c.waitMessages(1), [{ mtype: 'echo', payload: 'up' }]);
  c.close();
});

stest('fragments are joined, with control frames between them', async () => {
  const r = await rawWs(srv);
  r.send(OP.text, '{"mtype":', { fin: false });
  r.send(OP.ping, 'mid');
  r.send(OP.cont, '"echo","pay', { fin: false });
  r.send(OP.cont, 'load":[1,2]}');
  r.send(OP.binary, '{"mtype":"ec', { fin: false });
  r.send(OP.cont, 'ho"}');
  const f = (await r.waitFrames(3)).map((x) => [x.opcode, x.payload.toString()]);
  assert.deepEqual(f.filter((x) => x[0] === OP.pong), [[OP.pong, 'mid']]);
  assert.deepEqual(f.filter((x) => x[0] !== OP.pong), [
    [OP.binary, '{"mtype":"echo","payload":[1,2]}'],
    [OP.binary, '{"mtype":"echo","payload":null}'],
  ]);
  r.destroy();
});

stest('a client close is answered with its code and no reason; without a code, an empty close frame', async () => {
  const cases = [
    ['code 4000', Buffer.from([0x0f, 0xa0]), Buffer.from([0x0f, 0xa0])],
    ['code 4000 with reason', Buffer.concat([Buffer.from([0x0f, 0xa0]), Buffer.from('bye now')]), Buffer.from([0x0f, 0xa0])],
    ['code 1000', Buffer.from([0x03, 0xe8]), Buffer.from([0x03, 0xe8])],
    ['code 1001 with reason', Buffer.concat([Buffer.from([0x03, 0xe9]), Buffer.from('x')]), Buffer.from([0x03, 0xe9])],
    ['no code', Buffer.alloc(0), Buffer.alloc(0)],
  ];
  for (const [listener, secure] of LISTENERS) {
    for (const [name, sent, want] of cases) {
      await settled(srv);
      const from = srv.log.mark();
      const r = await rawWs(srv, { secure });
      r.send(OP.close, sent);
      const f = await r.waitFrames(1);
      assert.equal(f[0].opcode, OP.close, `${listener}: ${name}`);
      assert.deepEqual(f[0].payload, want, `${listener}: ${name}`);
      assert.equal(f[0].masked, false);
      await r.waitEnded();
      await srv.waitLog('removing WSPeer', { from });
      assert.ok(srv.log.find(/ read: \S/, from).length, `${listener}: ${name}: read line`);
    }
  }
  // The same through a third-party client.
  const c = await connect(srv);
  c.close(4000);
  assert.equal((await c.waitClosed()).code, 4000);
});

stest('protocol violations are answered with a 1002 close and end the session', async () => {
  const cases = [
    ['unmasked frame', (r) => r.send(OP.text, '{"mtype":"echo"}', { mask: false })],
    ['reserved bit set', (r) => r.write(Buffer.from([0xc1, 0x80, 1, 2, 3, 4]))],
    ['unknown data opcode', (r) => r.send(3, 'x')],
    ['unknown control opcode', (r) => r.send(0xb, 'x')],
    ['continuation without a start', (r) => r.send(OP.cont, 'x')],
    ['new message inside a fragmented one', (r) => { r.send(OP.text, '{', { fin: false }); r.send(OP.text, '}'); }],
    ['fragmented ping', (r) => r.send(OP.ping, 'x', { fin: false })],
    ['ping longer than 125 bytes', (r) => r.send(OP.ping, 'p'.repeat(126))],
    ['close with a one-byte payload', (r) => r.send(OP.close, 'x')],
  ];
  for (const [name, act] of cases) {
    await settled(srv);
    const from = srv.log.mark();
    const r = await rawWs(srv);
    act(r);
    const f = await r.waitFrames(1);
    assert.equal(f[0].opcode, OP.close, name);
    assert.equal(closeCode(f[0]), 1002, name);
    await r.waitEnded();
    await srv.waitLog('removing WSPeer', { from });
    assert.ok(srv.log.find(/ read: \S/, from).length, `${name}: read line`);
    assert.equal(srv.log.count('message handled', from), 0, name);
  }
});

stest('a message nested a million levels deep fails as not an envelope; others are still served', async () => {
  const other = await connect(srv);
  other.send({ mtype: 'echo', payload: 'before' });
  await other.waitMessages(1);
  for (const [open, close] of [['[', ']'], ['{"a":', '}']]) {
    const deep = `{"mtype":"echo","payload":${open.repeat(1e6)}1${close.repeat(1e6)}}`;
    const { c, log } = await endsSession(deep, { keep: 1 });
    assert.equal(c.messages.length, 0);
    assert.ok(log.some((l) => l.startsWith('error unmarshalling message: ')), JSON.stringify(log.slice(0, 5)));
    assert.ok(log.every((l) => l.length < 2000), 'the error text does not echo the message');
  }
  const n = other.messages.length;
  other.send({ mtype: 'echo', payload: 'after' });
  assert.deepEqual((await other.waitMessages(n + 1)).at(-1), { mtype: 'echo', payload: 'after' });
  other.close();
});

stest('large messages: a few MiB are echoed whole, over 16 MiB ends the session as a read failure with close code 1009', async () => {
  const c = await connect(srv);
  const big = 'x'.repeat(4 << 20);
  c.send({ mtype: 'echo', payload: big });
  const [m] = await c.waitMessages(1, T(15000));
  assert.equal(m.payload.length, big.length);
  c.close();

  await settled(srv);
  const from = srv.log.mark();
  const d = await connect(srv);
  d.send(JSON.stringify({ mtype: 'echo', payload: 'y'.repeat(17 << 20) }));
  // The close frame reaches a client still sending: its input is read until it stops.
  assert.equal((await d.waitClosed(T(15000))).code, 1009);
  await srv.waitLog('removing WSPeer', { from, timeout: T(15000) });
  assert.equal(d.messages.length, 0);
  assert.ok(srv.log.find(/ read: \S/, from).length, 'logged as a read failure');
  assert.equal(srv.log.count('error unmarshalling', from), 0);
});

stest('text from a client cannot forge log lines: control characters are escaped', async () => {
  const forged = 'x\n2026/01/01 00:00:00 removed peer:  1\r\n\u001b[2J';
  const escaped = 'x\\n2026/01/01 00:00:00 removed peer:  1\\r\\n\\x1b[2J';
  // An unknown type is logged with its text.
  const { log } = await endsSession(JSON.stringify({ mtype: forged }));
  assert.ok(log.includes(`unknown MType ${escaped}`), JSON.stringify(log));
  // A close frame's reason is logged with the read failure.
  await settled(srv);
  const from = srv.log.mark();
  const r = await rawWs(srv);
  r.send(OP.close, Buffer.concat([Buffer.from([0x0f, 0xa0]), Buffer.from(forged)]));
  await r.waitEnded();
  await srv.waitLog('removing WSPeer', { from });
  assert.ok(srv.logTexts(from).some((l) => l.endsWith(`code 4000: ${escaped}`)), JSON.stringify(srv.logTexts(from)));
  // No line of the log is made of what the client wrote.
  assert.equal(srv.log.find('removed peer:  1', 0).filter((l) => !l.includes(escaped)).length, 0);
  assert.equal(srv.log.find(/\[2J/, 0).filter((l) => !l.includes(escaped)).length, 0);
});
