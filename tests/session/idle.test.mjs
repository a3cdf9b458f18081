// A viewer that says nothing for 46 s is let go at the next tick; 45 s still passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WsClient, login } from './ws_client.mjs';
import { startHost, sleep } from './host.mjs';

test('idle limit', async () => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
    assert.equal((await c.nextJson()).type, 'hello');
    const t0 = Date.now();
    const m = await c.nextJson(50000);
    const quiet = Date.now() - t0;
    assert.deepEqual(m, { message: '连接超时，已释放鼠标键盘', type: 'error' });
    // The session's clock starts just before its hello: at most a tick past 45 s.
    assert.ok(quiet > 44500 && quiet < 48500, `${quiet} ms`);
    await c.waitClosed();
    await sleep(200);
    assert.equal(host.requests().at(-1).type, 'end');
  } finally {
    await host.stop();
  }
});
