// Whatever a test starts (a node, a Redis, a proxy), stopped once the test
// is over, the last started first.
import { afterEach } from 'node:test';

export function stoppedAfterEach() {
  let started = [];
  afterEach(async () => {
    for (const what of started.reverse()) await what.stop();
    started = [];
  });
  return async (starting) => {
    const what = await starting;
    started.push(what);
    return what;
  };
}
