// The idle limit: a viewer that says nothing for 46 s is let go at the next tick; 45 s still
// passes; ping frames count as messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WsClient, login } from './ws_client.mjs';
import { startHost, sleep, waitFor } from './host.mjs';

test('idle limit', async () => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    // The session's clock starts just before its hello: after the connection was asked for,
    // before the hello was seen. It lets go at most a tick past 45 s.
    const asked = performance.now();
    const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
    assert.equal((await c.nextJson()).type, 'hello');
    const greeted = performance.now();
    const m = await c.nextJson(50000);
    const now = performance.now();
    assert.deepEqual(m, { message: '连接超时，已释放鼠标键盘', type: 'error' });
    assert.ok(now - asked >= 45000 && now - greeted < 48500,
      `${Math.round(now - asked)} ms after the connection was asked for, ${Math.round(now - greeted)} ms after the hello`);
    await c.waitClosed();
    await waitFor(() => host.requests().at(-1)?.type === 'end', 20000, "the session's end at the desktop");
  } finally {
    await host.stop();
  }
});

// WebSocket ping frames alone keep a viewer: 60 s by the session's clock (which the test
// host moves ahead 15 s at a time) with nothing but pings, 15 s apart. Without them the
// same clock lets it go after 45 s.
test('ping frames alone keep the viewer', async () => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
    assert.equal((await c.nextJson()).type, 'hello');
    for (let i = 0; i < 4; i++) {
      await host.advanceSessionClock();
      await c.pingPong();
    }
    // A few ticks at the moved clock (one a second): none lets the viewer go.
    for (let i = 0; i < 6; i++) {
      await sleep(500);
      await c.pingPong();
    }
    assert.deepEqual(c.messages, []);
    for (let i = 0; i < 4; i++) await host.advanceSessionClock();
    assert.deepEqual(await c.nextJson(20000), { message: '连接超时，已释放鼠标键盘', type: 'error' });
    await c.waitClosed();
  } finally {
    await host.stop();
  }
});
