// Control: the button and the host's grant, user and safety stops, and the recovery of
// control across a reconnection (a cut connection, a host restart, final closes, the
// outer page's tunnel report).
'use strict';
const assert = require('node:assert/strict');
const { suite, scriptedHostPeer, allowSameOriginFrames, openPage, TINY_JPEG, HOST_RESTARTING, test } = require('./harness');
const { PASSWORD, controlDesktop, recordSends, sent, signIn, pictureShown, takeControl, until, loopbackProxy } =
  require('./control_support');

const title = (page) => page.getAttribute('#controlButton', 'title');
const buttonText = (page) => page.textContent('#controlButton');

const granted = controlDesktop('grant');
suite('control on a host that grants it', { password: PASSWORD, fps: 20, args: granted.args, env: granted.env }, (env) => {
  test('the button asks, the grant shows, a stop sends control off and then release', async (t) => {
    const page = await env.open(t, '/', { before: recordSends });
    await signIn(page);
    await pictureShown(page);
    assert.equal(await buttonText(page), '开始控制');
    await takeControl(page);
    assert.deepEqual((await sent(page, 'control')).map((e) => e.m.enabled), [true]);
    assert.equal(await page.getAttribute('#screen', 'class'), 'remote-view controlling');
    assert.equal(await page.evaluate(() => document.getElementById('videoScreen').classList.contains('controlling')), true);
    assert.equal(await title(page), '鼠标移动按画面帧率发送，最高 30 次/秒');
    assert.equal(await page.isVisible('#controlBadge'), true);
    assert.equal(await page.isEnabled('#pasteButton'), true);

    const before = (await sent(page)).length;
    await page.click('#controlButton');
    await page.waitForFunction(() => document.getElementById('controlButton').textContent === '开始控制');
    const after = (await sent(page)).slice(before).map((e) => e.m).filter((m) => m.type !== 'ping' && m.type !== 'frame');
    assert.deepEqual(after.slice(0, 2), [{ type: 'control', enabled: false }, { type: 'release' }]);
    assert.equal(await title(page), '控制停止原因: user-stop');
    assert.equal(await page.getAttribute('#screen', 'class'), 'remote-view');
    assert.equal(await page.isVisible('#controlBadge'), false);
  });

  test('a hidden page stops control with "page-hidden" and tells the host', async (t) => {
    const page = await env.open(t, '/', { before: recordSends });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal(await title(page), '控制停止原因: page-hidden');
    assert.equal(await buttonText(page), '开始控制');
    assert.deepEqual((await sent(page, 'control')).map((e) => e.m.enabled), [true, false]);
  });
});

// Through a proxy on 127.0.0.2 with the host's own port, which the test cuts.
const dropped = controlDesktop('drop');
suite('control across a cut connection', { password: PASSWORD, fps: 20, args: dropped.args, env: dropped.env }, (env) => {
  test('after the first new frame the enable goes out again by itself, within 15 s', async (t) => {
    const proxy = await loopbackProxy(env.host.port);
    t.after(() => proxy.close());
    const page = await openPage(t, env.browser, proxy.url, '/', { before: recordSends });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    const cutAt = await page.evaluate(() => performance.now());
    proxy.cut();
    await page.waitForFunction(() => document.getElementById('stateText').textContent === '等待重连', null, { timeout: 20000 });
    assert.equal(await buttonText(page), '取消重连恢复');
    await page.waitForFunction(() => document.getElementById('controlButton').textContent === '停止控制', null,
      { timeout: 20000 });
    const enables = (await sent(page, 'control')).filter((e) => e.m.enabled === true);
    assert.equal(enables.length, 2);
    assert.ok(enables[1].at - cutAt < 15000, `resumed ${Math.round(enables[1].at - cutAt)} ms after the cut`);
    assert.ok(enables[1].socket >= 1, 'the enable went out on the new connection');
    // Not before the new connection drew a frame: a frame request on it came first.
    const frames = (await sent(page, 'frame')).filter((e) => e.socket === enables[1].socket);
    assert.ok(frames.length >= 1 && frames[0].at < enables[1].at);
    assert.equal(await page.getAttribute('#screen', 'class'), 'remote-view controlling');
  });
});

const restarted = controlDesktop('restart');
suite('control across a host restart (development mode without login)', {
  password: PASSWORD, fps: 20, args: restarted.args, env: Object.assign({ LARKSPIRE_DEV_NO_AUTH: '1' }, restarted.env),
}, (env) => {
  test('a new host run gets no enable; the button offers control again', async (t) => {
    const page = await env.open(t, '/', { before: recordSends, allow: [HOST_RESTARTING] });
    await pictureShown(page);
    await takeControl(page);
    await env.restartHost({ samePort: true });
    await page.waitForFunction(() => window.__sockets.length >= 2 && document.getElementById('screen').src.startsWith('blob:') &&
      !document.getElementById('screen').classList.contains('hidden'), null, { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal((await sent(page, 'control')).filter((e) => e.m.enabled === true).length, 1);
    assert.equal(await buttonText(page), '开始控制');
    assert.equal(await page.isEnabled('#controlButton'), true);
  });
});

const JPEG = TINY_JPEG;
const IDENTITY = { build: 'test-build', hostInstance: 'a'.repeat(64), sessionId: 'b'.repeat(64), transport: 'websocket' };

// A host that streams the tiny JPEG at about 20 fps and grants control when asked.
// `peer.log` holds what the page sent with the number of the connection it came on.
async function grantingPeer(page) {
  const log = [];
  let peer = null;
  peer = await scriptedHostPeer(page, {
    // The identity of the real host's session check, so a reconnection can be recognised.
    onOpen: async (ws) => {
      let identity = IDENTITY;
      const res = await page.context().request.get('/api/session');
      if (res.ok()) identity = await res.json();
      ws.send(JSON.stringify({ type: 'hello', formats: ['jpeg'], identity,
        status: { capture: true, control: false, input: true, ready: true } }));
    },
    onMessage: (m, ws) => {
      log.push({ conn: peer.connections, m });
      if (m.type === 'stream') ws.send(JSON.stringify({ type: 'stream', format: m.format }));
      if (m.type === 'frame') setTimeout(() => { try { ws.send(JPEG); } catch (_) { /* closed */ } }, 50);
      if (m.type === 'control') ws.send(JSON.stringify({ type: 'control', enabled: m.enabled }));
    },
  });
  peer.log = log;
  return peer;
}
const enablesOf = (peer) => peer.log.filter((e) => e.m.type === 'control' && e.m.enabled === true);

suite('control against a scripted host', { password: PASSWORD }, (env) => {
  test('a close of 1001 resumes control on the next connection; a close of 1008 does not', async (t) => {
    let peer;
    const page = await env.open(t, '/', { before: async (p) => { peer = await grantingPeer(p); } });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    peer.close(1001, 'going away');
    await until(() => peer.connections === 2, 20000, 'a second connection');
    await page.waitForFunction(() => document.getElementById('controlButton').textContent === '停止控制', null, { timeout: 20000 });
    const again = enablesOf(peer);
    assert.deepEqual(again.map((e) => e.conn), [1, 2]);
    const firstFrame = peer.log.findIndex((e) => e.conn === 2 && e.m.type === 'frame');
    assert.ok(firstFrame >= 0 && firstFrame < peer.log.indexOf(again[1]), 'the enable waited for a frame');

    peer.close(1008, 'policy');
    await until(() => peer.connections === 3, 20000, 'a third connection');
    await pictureShown(page);
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(enablesOf(peer).length, 2);
    assert.equal(await buttonText(page), '开始控制');
  });

  test('a grant that arrives after the user stopped is answered with a disable at once', async (t) => {
    let peer;
    const page = await env.open(t, '/', { before: async (p) => { peer = await grantingPeer(p); } });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    await page.click('#controlButton');
    await page.waitForFunction(() => document.getElementById('controlButton').textContent === '开始控制');
    const controls = () => peer.log.filter((e) => e.m.type === 'control');
    const count = controls().length;
    peer.send({ type: 'control', enabled: true });
    await until(() => controls().length > count, 20000, 'the answer');
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(controls().slice(count).map((e) => e.m.enabled), [false]);
    assert.equal(await buttonText(page), '开始控制');
    assert.equal(await page.getAttribute('#screen', 'class'), 'remote-view');
  });
});

// The viewer in a frame of a same-origin outer page, as a tunnel page would hold it.
const OUTER = '<!doctype html><title>outer</title><iframe id="viewer" src="/" style="width:1000px;height:700px"></iframe>';
// The outer page with the viewer signed in inside its frame and in control.
async function controlInFrame(env, t) {
  let peer;
  const page = await env.open(t, '/outer.html', {
    before: async (p, c) => {
      await allowSameOriginFrames(c, { '/outer.html': OUTER });
      peer = await grantingPeer(p);
    },
  });
  const frame = page.frameLocator('#viewer');
  const viewer = () => page.frames().find((f) => f !== page.mainFrame());
  await frame.locator('#loginView:not(.hidden)').waitFor();
  await frame.locator('#password').fill(PASSWORD);
  await frame.locator('#loginButton').click();
  await viewer().waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 20000 });
  await frame.locator('#controlButton:not([disabled])').click();
  await viewer().waitForFunction(() => document.getElementById('controlButton').textContent === '停止控制');
  return { page, frame, viewer, peer };
}

suite('control in a frame of the outer page', { password: PASSWORD }, (env) => {
  test('"tunnel-down" 4001 stops control as "viewer-replaced" and offers no recovery', async (t) => {
    const { page, frame, viewer, peer } = await controlInFrame(env, t);

    // A message from anyone but the parent is ignored.
    await viewer().evaluate(() => window.postMessage({ k: 'tunnel-down', code: 4001 }, window.location.origin));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await frame.locator('#controlButton').textContent(), '停止控制');

    await page.evaluate(() => document.getElementById('viewer').contentWindow.postMessage({ k: 'tunnel-down', code: 4001 },
      window.location.origin));
    await viewer().waitForFunction(() => document.getElementById('controlButton').title === '控制停止原因: viewer-replaced');
    peer.close(1001, 'tunnel');
    await viewer().waitForFunction(() => document.getElementById('stateText').textContent === '等待重连');
    assert.equal(await frame.locator('#controlButton').textContent(), '开始控制');
    assert.equal(await page.evaluate(() => window.__quorvelControlReconnect), undefined);
  });

  test('"tunnel-down" 1006 publishes a recovery to the outer page, which a reloaded frame resumes', async (t) => {
    const { page, frame, viewer, peer } = await controlInFrame(env, t);
    await page.evaluate(() => document.getElementById('viewer').contentWindow.postMessage({ k: 'tunnel-down' },
      window.location.origin));
    await viewer().waitForFunction(() => document.getElementById('controlButton').textContent === '取消重连恢复');
    const record = await page.evaluate(() => {
      const r = window.__quorvelControlReconnect;
      return r && { src: r.src, path: r.path, same: r.frame === document.getElementById('viewer'),
        session: r.identity.sessionId, left: r.expires - performance.now() };
    });
    assert.equal(record.src, '/');
    assert.equal(record.path, '/outer.html');
    assert.equal(record.same, true);
    assert.match(record.session, /^[0-9a-f]{64}$/);
    assert.ok(record.left > 10000 && record.left <= 15000, `${record.left} ms left`);

    // The outer page reloads the frame: the new viewer takes the record over and, once the
    // next connection shows a frame, takes control back by itself.
    await page.evaluate(() => document.getElementById('viewer').contentWindow.location.reload());
    await page.waitForFunction(() => window.__quorvelControlReconnect === undefined, null, { timeout: 20000 });
    await viewer().waitForFunction(() => document.getElementById('controlButton').textContent === '停止控制', null,
      { timeout: 20000 });
    assert.equal(enablesOf(peer).length, 2);
  });
});
