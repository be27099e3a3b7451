// Test fixture: a TCP proxy on a free loopback port in front of another
// port (a Redis), that can hold the bytes of every connection through it,
// both ways, as a stalled network would: nothing is lost, nothing passes
// until release(). A side that closes while held is closed on the other side
// only after what it sent before has been passed on.
import net from 'node:net';
import { freePort } from './server.mjs';

class Pipe {
  constructor(proxy, client) {
    this.proxy = proxy;
    this.client = client;
    this.upstream = net.connect({ port: proxy.target, host: '127.0.0.1' });
    // Per direction: the held chunks and whether the sending side has ended.
    this.held = { up: [], down: [] };
    this.ended = { up: false, down: false };
    for (const s of [client, this.upstream]) { s.on('error', () => {}); s.setNoDelay(true); }
    client.on('data', (d) => this.pass('up', d));
    this.upstream.on('data', (d) => this.pass('down', d));
    client.on('end', () => this.end('up'));
    this.upstream.on('end', () => this.end('down'));
    client.on('close', () => this.end('up'));
    this.upstream.on('close', () => this.end('down'));
  }
  to(direction) { return direction === 'up' ? this.upstream : this.client; }
  pass(direction, chunk) {
    if (this.proxy.holding) this.held[direction].push(chunk);
    else this.to(direction).write(chunk);
  }
  end(direction) {
    if (this.ended[direction]) return;
    this.ended[direction] = true;
    if (!this.proxy.holding) this.to(direction).end();
  }
  flush() {
    for (const direction of ['up', 'down']) {
      for (const chunk of this.held[direction]) this.to(direction).write(chunk);
      this.held[direction] = [];
      if (this.ended[direction]) this.to(direction).end();
    }
  }
  destroy() { this.client.destroy(); this.upstream.destroy(); }
}

export class HoldingProxy {
  static async start(target) {
    const p = new HoldingProxy(target, await freePort());
    await new Promise((resolve) => p.server.listen(p.port, '127.0.0.1', resolve));
    return p;
  }
  constructor(target, port) {
    this.target = target;
    this.port = port;
    this.url = `redis://127.0.0.1:${port}`;
    this.holding = false;
    this.pipes = [];
    this.server = net.createServer((client) => this.pipes.push(new Pipe(this, client)));
  }
  // The bytes of every connection, open or opened later, wait from now on.
  hold() { this.holding = true; }
  // Passes on what was held, in the order each connection sent it, then goes on as a plain proxy.
  release() {
    this.holding = false;
    for (const p of this.pipes) p.flush();
  }
  // Drops every connection through it and refuses new ones, as a Redis
  // that went away would; mend() takes connections again on the same port.
  async cut() {
    for (const p of this.pipes.splice(0)) p.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }
  async mend() {
    await new Promise((resolve) => this.server.listen(this.port, '127.0.0.1', resolve));
  }
  async stop() {
    for (const p of this.pipes) p.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }
}
