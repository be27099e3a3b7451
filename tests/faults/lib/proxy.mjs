// A node's link to one Redis: the holding proxy of the integration tests,
// which can also cut the link (every connection through it torn down, new
// ones refused) until restored.
import { HoldingProxy } from '../../integration/lib/holding-proxy.mjs';
import { freePort } from '../../integration/lib/server.mjs';

export class LinkProxy extends HoldingProxy {
  static async start(target) {
    const p = new LinkProxy(target, await freePort());
    await new Promise((resolve) => p.server.listen(p.port, '127.0.0.1', resolve));
    return p;
  }
  constructor(target, port) {
    super(target, port);
    this.cutting = false;
    const [accept] = this.server.listeners('connection');
    this.server.removeAllListeners('connection');
    this.server.on('connection', (client) => {
      if (this.cutting) { client.on('error', () => {}); client.destroy(); return; }
      this.prune();
      accept(client);
    });
  }
  prune() { this.pipes = this.pipes.filter((p) => !(p.client.destroyed && p.upstream.destroyed)); }
  cut() {
    this.cutting = true;
    for (const p of this.pipes) p.destroy();
    this.pipes = [];
  }
  restore() { this.cutting = false; }
  release() { super.release(); this.prune(); }
}
