// Test fixture: a fake Redis on a free loopback port that speaks just enough
// RESP for a node to join a lobby, and can be told to leave any command
// unanswered. Replies on one connection go out in the order of the
// commands, as Redis sends them: a command never answered holds back every
// later reply on its connection.
import net from 'node:net';
import { freePort } from './server.mjs';

// A handler's answer meaning "never answer".
export const NEVER = Symbol('never');

export const status = (text) => ({ status: text });
export const error = (text) => ({ error: text });

function encode(v) {
  if (v === null || v === undefined) return '$-1\r\n';
  if (typeof v === 'number') return `:${v}\r\n`;
  if (typeof v === 'string') return `$${Buffer.byteLength(v)}\r\n${v}\r\n`;
  if (Array.isArray(v)) return `*${v.length}\r\n${v.map(encode).join('')}`;
  if ('status' in v) return `+${v.status}\r\n`;
  return `-${v.error}\r\n`;
}

// The commands complete in `buf` (arrays of bulk strings, as hiredis sends
// them), and the bytes they took.
function parse(buf) {
  const commands = [];
  let at = 0;
  for (;;) {
    const line = (from) => {
      const end = buf.indexOf('\r\n', from);
      return end < 0 ? null : { text: buf.toString('latin1', from, end), next: end + 2 };
    };
    const head = line(at);
    if (!head || head.text[0] !== '*') break;
    let p = head.next;
    const args = [];
    let complete = true;
    for (let i = 0; i < Number(head.text.slice(1)); i++) {
      const len = line(p);
      if (!len) { complete = false; break; }
      const n = Number(len.text.slice(1));
      if (len.next + n + 2 > buf.length) { complete = false; break; }
      args.push(buf.toString('utf8', len.next, len.next + n));
      p = len.next + n + 2;
    }
    if (!complete) break;
    commands.push(args);
    at = p;
  }
  return { commands, used: at };
}

// Which of the node's scripts a SCRIPT LOAD carries; its "sha" is that name.
function scriptName(text) {
  if (text.includes('node presumed dead')) return 'join';
  if (text.includes('local released')) return 'release';
  if (text.includes("return 'lost'")) return 'beat';
  if (text.includes("return {'lost'}")) return 'resume';
  if (text.includes("'SET', 'sb:epoch'")) return 'hello';
  return 'reap';
}

export class FakeRedis {
  // `handlers` override the defaults, by command name in capitals
  // (EVALSHA's by script name: "EVALSHA hello"); each takes the command's
  // arguments and gives the reply, a Promise of it, or NEVER.
  static async start(handlers = {}) {
    const f = new FakeRedis(handlers);
    f.port = await freePort();
    await new Promise((resolve) => f.server.listen(f.port, '127.0.0.1', resolve));
    return f;
  }

  constructor(handlers) {
    this.clients = new Set();
    this.received = []; // every command, as its arguments
    this.handlers = {
      AUTH: () => status('OK'),
      SELECT: () => status('OK'),
      PING: () => status('PONG'),
      SCRIPT: (args) => scriptName(args[2] ?? ''),
      SUBSCRIBE: (args, client) => {
        for (const [i, channel] of args.slice(1).entries()) {
          client.subscribed.add(channel);
          if (i < args.length - 2) client.write(encode(['subscribe', channel, i + 1]));
        }
        return ['subscribe', args.at(-1), args.length - 1];
      },
      PUBLISH: () => 0,
      'EVALSHA hello': () => ['epoch', '0', [], 0],
      'EVALSHA beat': () => 'ok',
      'EVALSHA release': (args) => args.slice(5).map(() => 0),
      'EVALSHA reap': () => 'ok',
      // Every room's table empty, no other node.
      'EVALSHA resume': (args) => ['epoch', 0, Array.from({ length: Number(args[6]) }, () => ['0', [], []]), [], 0],
      'EVALSHA join': () => error('ERR not in this fake'),
      ...handlers,
    };
    this.server = net.createServer((sock) => this.serve(sock));
  }

  get url() { return `redis://127.0.0.1:${this.port}`; }
  // Changes how a command is answered from now on.
  on(name, handler) { this.handlers[name] = handler; }
  count(name) { return this.received.filter((a) => a[0].toUpperCase() === name).length; }

  serve(sock) {
    const client = { sock, subscribed: new Set(), write: (s) => sock.write(s) };
    this.clients.add(client);
    sock.on('error', () => {});
    sock.on('close', () => this.clients.delete(client));
    let buf = Buffer.alloc(0);
    let queue = Promise.resolve(); // the replies, in order
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      const { commands, used } = parse(buf);
      buf = buf.subarray(used);
      for (const args of commands) {
        this.received.push(args);
        const name = args[0].toUpperCase();
        const handler = this.handlers[name === 'EVALSHA' ? `EVALSHA ${args[1]}` : name] ?? (() => error(`ERR unknown command '${args[0]}'`));
        queue = queue.then(async () => {
          const reply = await handler(args, client);
          if (reply === NEVER) return new Promise(() => {});
          if (!sock.destroyed) sock.write(encode(reply));
        });
      }
    });
  }

  // Drops every connection, as a Redis that restarts would.
  dropAll() { for (const c of this.clients) c.sock.destroy(); }

  async stop() {
    this.dropAll();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
