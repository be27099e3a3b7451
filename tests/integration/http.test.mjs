// HTTP routing and the WebSocket handshake, seen through raw requests.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { before, after } from 'node:test';
import { stest, startServer, settled, httpRaw, upgradeRequest, Raw, parseHttp, LOG_PREFIX, KEY, ACCEPT, T } from './lib/server.mjs';

let srv;
before(async () => { srv = await startServer(); });
after(async () => { await srv.stop(); });

const get = (path, extra = '') => `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n${extra}\r\n`;
const LISTENERS = [['plain', false], ['TLS', true]];

stest('routing: only the exact clean path /play reaches the endpoint', async () => {
  const cases = [
    // request, status, body, Location
    [get('/'), 404, '404 page not found\n'],
    [get('/play/'), 404, '404 page not found\n'],
    [get('/playx'), 404, '404 page not found\n'],
    [get('/Play'), 404, '404 page not found\n'],
    [get('/nothing/here'), 404, '404 page not found\n'],
    [get('//play'), 301, undefined, '/play'],
    [get('/x/../play'), 301, undefined, '/play'],
    [get('/./play'), 301, undefined, '/play'],
    [get('/play'), 400, 'Bad Request\n'],
    [get('/play?room=1'), 400, 'Bad Request\n'],
    [`POST /play HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n`, 400, 'Bad Request\n'],
    [upgradeRequest({ path: '/play/' }), 404, '404 page not found\n'],
    [upgradeRequest({ path: '/play?a=b' }), 101],
  ];
  for (const [name, secure] of LISTENERS) {
    for (const [req, status, body, location] of cases) {
      const what = `${name}: ${req.split('\r\n')[0]}`;
      const res = await httpRaw(srv, req, { secure });
      assert.equal(res.status, status, what);
      if (body !== undefined) assert.equal(res.body, body, what);
      if (location !== undefined) assert.equal(res.get('Location'), location, what);
    }
  }
});

stest('a failed handshake answers its status, the reason phrase and Sec-Websocket-Version: 13', async () => {
  const base = 'Host: 127.0.0.1\r\n';
  const cases = [
    ['no upgrade headers', get('/play'), 400],
    ['Connection without upgrade', `GET /play HTTP/1.1\r\n${base}Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${KEY}\r\n\r\n`, 400],
    ['Upgrade not websocket', `GET /play HTTP/1.1\r\n${base}Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${KEY}\r\n\r\n`, 400],
    ['POST', upgradeRequest({ method: 'POST' }), 405],
    ['PUT', upgradeRequest({ method: 'PUT' }), 405],
    ['version 8', upgradeRequest({ version: '8' }), 400],
    ['no version', upgradeRequest({ version: null }), 400],
    ['no key', upgradeRequest({ key: null }), 400],
    ['blank key', upgradeRequest({ key: ' ' }), 400],
    // The checks run in a fixed order: Connection, Upgrade, method, version, key.
    ['POST without Connection upgrade', `POST /play HTTP/1.1\r\n${base}Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n`, 400],
    ['POST with version 8', upgradeRequest({ method: 'POST', version: '8' }), 405],
    ['POST without key', upgradeRequest({ method: 'POST', key: null }), 405],
  ];
  const reason = { 400: 'Bad Request\n', 405: 'Method Not Allowed\n' };
  for (const [listener, secure] of LISTENERS) {
    for (const [name, req, status] of cases) {
      const what = `${listener}: ${name}`;
      const res = await httpRaw(srv, req, { secure });
      assert.equal(res.status, status, what);
      assert.equal(res.body, reason[status], what);
      assert.equal(res.get('Sec-Websocket-Version'), '13', what);
    }
  }
});

stest('handshake failure logs the request with the client address and an "upgrade:" line', async () => {
  const r = new Raw(srv.wsPort);
  await r.connected;
  const port = r.sock.localPort;
  await settled(srv);  // sessions of earlier tests may still be logging their end
  const from = srv.log.mark();
  r.write(upgradeRequest({ version: '7' }));
  const res = await r.waitFor(parseHttp, 'response');
  assert.equal(res.status, 400);
  const req = await srv.waitLog(`request on /ws from 127.0.0.1:${port}`, { from });
  assert.equal(req.replace(LOG_PREFIX, ''), `request on /ws from 127.0.0.1:${port}`);
  const up = await srv.waitLog(/ upgrade:/, { from });
  assert.match(up.replace(LOG_PREFIX, ''), /^upgrade:\S/, 'the reason follows the colon directly');
  assert.equal(srv.log.count('removing WSPeer', from), 0, 'no peer is made for a failed handshake');
  r.destroy();
});

stest('the 101 response carries exactly Upgrade, Connection and Sec-WebSocket-Accept', async () => {
  const accept = (key) => createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  const cases = [
    ['sample key', upgradeRequest(), ACCEPT],
    ['key content is not examined', upgradeRequest({ key: 'not-base64-and-rather-longer-than-24-chars' }), accept('not-base64-and-rather-longer-than-24-chars')],
    ['token lists and case', `GET /play HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${KEY}\r\nOrigin: http://elsewhere.example\r\nSec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n`, ACCEPT],
  ];
  for (const [listener, secure] of LISTENERS) {
    for (const [name, req, acc] of cases) {
      const what = `${listener}: ${name}`;
      const r = new Raw(secure ? srv.wssPort : srv.wsPort, { secure });
      await r.connected;
      r.write(req);
      const head = await r.waitFor((b) => { const i = b.indexOf('\r\n\r\n'); return i < 0 ? undefined : b.subarray(0, i + 4).toString('latin1'); }, '101');
      assert.equal(head, `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${acc}\r\n\r\n`, what);
      r.destroy();
    }
  }
});

stest('an oversized request header is refused without harm to the server', async () => {
  for (const [listener, secure] of LISTENERS) {
    const r = new Raw(secure ? srv.wssPort : srv.wsPort, { secure });
    await r.connected;
    r.write(`GET /play HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(1 << 20)}\r\n\r\n`);
    // Either an error status or a closed connection; never a handshake, and
    // never silence (waitFor fails when neither comes in time).
    const res = await r.waitFor((b) => parseHttp(b) ?? (r.isEnded ? null : undefined), 'answer or close', T(10000));
    if (res) assert.ok(res.status >= 400, `${listener}: ${res.statusLine}`);
    r.destroy();
    const ok = await httpRaw(srv, get('/'), { secure });
    assert.equal(ok.status, 404, `${listener}: still serving`);
  }
});
