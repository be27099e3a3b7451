// A native single-threaded forwarder, the second yardstick of bench/run: the
// same protocol subset as bench/forwarder.cpp on a C++ WebSocket server driven
// from one Node thread.
//
//   {"mtype":"J"...}                 -> {"mtype":"J","payload":"default"},
//                                       {"mtype":"I","id":N,"payload":"N"},
//                                       one {"mtype":"N","payload":"<id>"} per other
//                                       client, and an "N" with N to each of them
//   {"mtype":"O"|"A"|"C","id":T,...} -> the same bytes to T, with the sender's id
//                                       written in place of T
//
// Messages are never decoded as JSON, nothing is logged, every frame sent is
// binary. Nothing is dropped for a slow reader and no connection times out.
//
// usage: node forwarder.mjs --port P [--host H] [--tls-port Q --cert C --key K]
//        node forwarder.mjs --check    (only loads the addon)
// Exits with status 3 when the native addon does not load on this machine.

import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

function loadNative() {
  // The package falls back to a JavaScript server when its addon does not
  // load; that would measure something else, so the addon is loaded directly.
  const { platform, arch, versions } = process;
  const name = `uws_${platform}_${arch}_${versions.modules}.node`;
  try {
    return require(`@trufflesuite/uws-js-unofficial/binaries/${name}`);
  } catch (e) {
    console.error(`uws forwarder: no native addon ${name}: ${e.message}`);
    process.exit(3);
  }
}

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: 0, tlsPort: 0, cert: '', key: '' };
  const names = { '--host': 'host', '--port': 'port', '--tls-port': 'tlsPort', '--cert': 'cert', '--key': 'key' };
  for (let i = 0; i + 1 < argv.length; i += 2) {
    const field = names[argv[i]];
    if (!field) throw new Error(`unknown option ${argv[i]}`);
    opts[field] = typeof opts[field] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!opts.port) throw new Error('--port is required');
  if (opts.tlsPort && !(opts.cert && opts.key)) throw new Error('--tls-port needs --cert and --key');
  return opts;
}

const MTYPE = Buffer.from('"mtype":"');
const ID = Buffer.from('"id":');
const JOINED = Buffer.from('{"mtype":"J","payload":"default"}');

const sessions = new Map(); // network id -> WebSocket
let nextId = 1;

function join(ws, me) {
  if (me.id) return;
  const id = nextId++;
  me.id = id;
  me.idText = Buffer.from(String(id));
  me.notice = Buffer.from(`{"mtype":"N","payload":"${id}"}`);
  ws.send(JOINED, true);
  ws.send(`{"mtype":"I","id":${id},"payload":"${id}"}`, true);
  for (const other of sessions.values()) {
    other.send(me.notice, true);
    ws.send(other.getUserData().notice, true);
  }
  sessions.set(id, ws);
}

// Finds the target id after "id": in the first 64 bytes and sends the message
// on with the sender's id in its place.
function relay(msg, me) {
  if (!me.id) return;
  const at = msg.subarray(0, 64).indexOf(ID);
  if (at < 0) return;
  const begin = at + ID.length;
  let end = begin;
  let target = 0;
  while (end < msg.length && msg[end] >= 0x30 && msg[end] <= 0x39) target = target * 10 + (msg[end++] - 0x30);
  const peer = end > begin ? sessions.get(target) : undefined;
  if (!peer) return;
  peer.send(Buffer.concat([msg.subarray(0, begin), me.idText, msg.subarray(end)]), true);
}

const behavior = {
  maxPayloadLength: 64 * 1024 * 1024,
  maxBackpressure: 1024 * 1024 * 1024,
  closeOnBackpressureLimit: false,
  idleTimeout: 0,
  sendPingsAutomatically: false,
  message(ws, data) {
    const msg = Buffer.from(data);
    const at = msg.subarray(0, 32).indexOf(MTYPE);
    if (at < 0 || msg.length < at + MTYPE.length + 2) return;
    const type = msg[at + MTYPE.length];
    if (msg[at + MTYPE.length + 1] !== 0x22) return;
    const me = ws.getUserData();
    if (type === 0x4a) join(ws, me);
    else if (type === 0x4f || type === 0x41 || type === 0x43) relay(msg, me);
  },
  close(ws) {
    const me = ws.getUserData();
    if (me.id) sessions.delete(me.id);
    me.id = 0;
  },
};

function listen(app, host, port, what) {
  app.ws('/*', behavior).listen(host, port, (socket) => {
    if (!socket) {
      console.error(`uws forwarder: cannot listen on ${host}:${port}`);
      process.exit(1);
    }
    console.log(`uws forwarder listening on ${host}:${port} (${what})`);
  });
}

const uws = loadNative();
if (process.argv[2] === '--check') process.exit(0);
const opts = parseArgs(process.argv.slice(2));
listen(uws.App(), opts.host, opts.port, 'plain');
if (opts.tlsPort) {
  listen(uws.SSLApp({ cert_file_name: opts.cert, key_file_name: opts.key }), opts.host, opts.tlsPort, 'TLS');
}
