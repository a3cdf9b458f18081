// The viewer WebSocket against lkhost with the scripted fake desktop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WsClient, login, httpRequest } from './ws_client.mjs';
import { startHost, waitFor } from './host.mjs';

const securityHeaders = ['cache-control', 'x-content-type-options', 'x-frame-options', 'referrer-policy',
  'permissions-policy', 'content-security-policy'];

async function viewer(host, token, headers = {}) {
  const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}`, ...headers } });
  assert.equal(c.status, 101, c.head + (c.body ?? ''));
  const hello = await c.nextJson();
  assert.equal(hello.type, 'hello');
  return { c, hello };
}

test('upgrade, subprotocol, hello and the first requests', async () => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    const { c, hello } = await viewer(host, token);
    assert.deepEqual(c.headers['sec-websocket-protocol'], ['larkspire.v1']);
    for (const h of securityHeaders) assert.equal(c.headers[h]?.length, 1, h);
    assert.deepEqual(hello.formats, ['hevc-fmp4', 'jpeg']);
    assert.equal(hello.identity.transport, 'websocket');
    assert.equal(typeof hello.identity.build, 'string');
    assert.deepEqual(host.requests().slice(0, 2).map((r) => r.type), ['begin', 'status']);
    // The host's status line says so within its 500 ms period, later on a busy machine.
    await waitFor(() => host.statuses.at(-1).connected === true, 20000, 'a status line with the viewer connected');
    c.close();

    // The cookie alone, no protocol offered: no protocol named, and the session opens.
    const d = await WsClient.connect(host.port, { headers: { Cookie: `larkspire_session=${token}` } });
    assert.equal(d.status, 101);
    assert.equal(d.headers['sec-websocket-protocol'], undefined);
    assert.equal((await d.nextJson()).type, 'hello');
    d.close();

    const anon = await WsClient.connect(host.port);
    assert.equal(anon.status, 401);
    await waitFor(() => /请先登录/.test(anon.body ?? ''), 20000, 'the body of the 401');
    anon.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('frames are paced, control needs a picture, input needs control', async () => {
  const host = await startHost({ fps: 5 });
  try {
    const token = await login(host.port);
    const { c } = await viewer(host, token);
    c.send({ type: 'control', enabled: true });
    assert.deepEqual(await c.nextJson(), { enabled: false, error: '请先等待第一帧画面', type: 'control' });
    assert.equal(host.requests().filter((r) => r.type === 'control').length, 0);
    c.send({ type: 'pointer', x: 0.5, y: 0.5 });
    assert.deepEqual(await c.nextJson(), { message: '请先启用控制', type: 'input_error' });

    // The host paces by its monotonic clock, and so does this measure: the wall clock
    // (Date.now) is the machine's to set, and a step back shortens what it measures.
    c.send({ type: 'frame' });
    const t0 = performance.now(), wall0 = Date.now();
    const first = await c.next();
    const t1 = performance.now();
    c.send({ type: 'frame' });
    const second = await c.next();
    const gap = performance.now() - t0, wallGap = Date.now() - wall0;
    assert.ok(first.binary && second.binary);
    assert.equal(first.binary[0], 0xff); assert.equal(first.binary[1], 0xd8);  // a JPEG
    assert.ok(gap >= 195, `frames ${Math.round(gap)} ms apart (the first after ${Math.round(t1 - t0)} ms; ` +
      `${wallGap} ms by the wall clock)`);

    c.send({ type: 'control', enabled: true });
    assert.deepEqual(await c.nextJson(), { enabled: true, type: 'control' });
    c.send({ type: 'pointer', x: 0.25, y: 0.75 });
    c.send({ type: 'ping', clientTime: 1234 });
    // The fake's status reports control false: the host takes control back first.
    assert.deepEqual(await c.nextJson(), { enabled: false, reason: 'host-control-disabled', type: 'control' });
    const status = await c.nextJson();
    assert.equal(status.type, 'status');
    assert.equal(status.clientTime, 1234);
    assert.equal(typeof status.status.transportTimings.sentBytes, 'number');
    c.close();
    await waitFor(() => host.requests().at(-1)?.type === 'end', 20000, "the session's end at the desktop");
    assert.ok(host.requests().some((r) => r.type === 'pointer'));
  } finally {
    await host.stop();
  }
});

test('a newer viewer replaces the older one', async () => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    const { c: first } = await viewer(host, token);
    const secondP = viewer(host, token);
    assert.deepEqual(await first.nextJson(), { message: '已被新的连接取代', type: 'error' });
    await first.waitClosed();
    const { c: second } = await secondP;
    second.close();
  } finally {
    await host.stop();
  }
});

const FLOODED = { message: '输入请求过快，已断开连接', type: 'error' };
const RATE_LIMIT = 240;  // messages a second

// Floods the connection with bursts until the host refuses, and returns the host's message.
// The limit counts messages as the host handles them, in windows of at least a second, so a
// burst lets through when a window ends inside it or when the host handles it over more than
// a second (a ThreadSanitizer build takes a third of a second for the limit's count when
// quiet, and a loaded machine slows it further). A burst of twice the limit, sent a few
// seconds after the last, opens a window of its own: a host that handles the limit's rate
// refuses it. At most five bursts.
async function floodUntilRefused(c, sendOne) {
  for (let burst = 1; burst <= 5; ++burst) {
    for (let i = 0; i <= 2 * RATE_LIMIT; i++) sendOne();
    const m = await c.next(burst < 5 ? 3000 : 20000).catch(() => undefined);
    if (m !== undefined) return m && JSON.parse(m.text);
  }
  throw new Error('the host took five bursts of twice its rate limit without refusing them');
}

test('limits: message rate, binary, size, ping flood, logout', async () => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    let { c } = await viewer(host, token);
    // A video readiness under JPEG costs no desktop call.
    assert.deepEqual(await floodUntilRefused(c, () => c.send({ type: 'video_ready', generation: 0 })), FLOODED);
    await c.waitClosed();

    ({ c } = await viewer(host, token));
    c.sendBinary([1, 2, 3]);
    assert.deepEqual(await c.nextJson(), { message: '客户端只能发送 JSON 控制消息', type: 'error' });
    await c.waitClosed();

    ({ c } = await viewer(host, token));
    c.send('x'.repeat(8193));
    const closed = await c.waitClosed();
    assert.equal(closed?.code, 1009);

    ({ c } = await viewer(host, token));
    assert.deepEqual(await floodUntilRefused(c, () => c.ping()), FLOODED);
    await c.waitClosed();

    ({ c } = await viewer(host, token));
    await httpRequest(host.port, `POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n` +
      `Authorization: Bearer ${token}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    assert.deepEqual(await c.nextJson(6000), { message: '会话已退出或过期，请重新登录', type: 'error' });
    await c.waitClosed();
  } finally {
    await host.stop();
  }
});

test('SIGTERM with a viewer connected closes it and exits in time', async () => {
  const host = await startHost();
  const token = await login(host.port);
  const { c } = await viewer(host, token);
  const t0 = Date.now();
  host.kill('SIGTERM');
  await c.waitClosed(10000);
  const code = await host.exited;
  assert.equal(code, 0);
  assert.ok(Date.now() - t0 < 8000, `${Date.now() - t0} ms`);
  assert.equal(host.statuses.at(-1).connected, false);
  await host.stop();
});
