// The viewer connection: the frame pull against the host with the scripted fake desktop,
// its pacing and object addresses, and the page's answers to lost or refused connections.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { suite, scriptedHostPeer, TINY_JPEG, HOST_RESTARTING, test } = require('./harness');

const PASSWORD = 'secret123';
const FRAME_INFO = /^\d+×\d+ · \d+\.\d · JPEG · \d+\.\d\d$/;

// A fake desktop script in a directory of its own, with the log the engine writes.
function fakeDesktop(name, frame = { jpeg: { width: 320, height: 200, rgb: [200, 30, 30] } }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `lk-viewer-${name}-`));
  const script = path.join(dir, 'script.json');
  const log = path.join(dir, 'desktop.log');
  fs.writeFileSync(script, JSON.stringify({
    replies: {
      status: { json: { capture: true, input: true, ready: true, control: false } },
      frame,
    },
    default: { json: { ok: true } },
  }));
  return {
    args: ['--desktop', `fake:${script}`],
    env: { LK_FAKE_DESKTOP_LOG: log, LK_TUNNEL_LOG: '' },
    log: () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)),
  };
}

const signIn = (env, t, query, opts) => env.signIn(t, query, opts);

const pictureShown = (page, timeout = 30000) =>
  page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:') &&
    !document.getElementById('screen').classList.contains('hidden'), null, { timeout });

// Counts the page's WebSocket openings and the times they happened.
function watchSockets(page) {
  const opened = [];
  page.on('websocket', () => opened.push(Date.now()));
  return opened;
}

async function until(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// An init script: the times, in the page's own clock (performance.now()), at which the page
// sends frame requests and opens sockets, and at which the empty state's detail changes. A
// busy machine delays what this process sees of the page by hundreds of milliseconds; the
// page's own records of its timers do not move. Registered after a scripted peer, it wraps
// the socket class that the peer's routing put in place.
function recordInPage() {
  window.__frameSentAt = [];
  window.__socketsAt = [];
  window.__detailAt = [];
  const Native = window.WebSocket;
  const send = Native.prototype.send;
  Native.prototype.send = function (data) {
    if (typeof data === 'string' && data.startsWith('{"type":"frame"')) window.__frameSentAt.push(performance.now());
    return send.call(this, data);
  };
  window.WebSocket = new Proxy(Native, {
    construct(target, args, newTarget) {
      window.__socketsAt.push(performance.now());
      return Reflect.construct(target, args, newTarget);
    },
  });
  document.addEventListener('DOMContentLoaded', () => {
    const detail = document.getElementById('emptyDetail');
    new MutationObserver(() => window.__detailAt.push({ at: performance.now(), text: detail.textContent }))
      .observe(detail, { childList: true, characterData: true, subtree: true });
  });
}

const fps10 = fakeDesktop('fps10');
suite('JPEG frames from the fake desktop at 10 fps', { password: PASSWORD, fps: 10, args: fps10.args, env: fps10.env }, (env) => {
  test('after login the picture, the frame line and the view-only state appear', async (t) => {
    const page = await signIn(env, t);
    await pictureShown(page);
    assert.equal(await page.textContent('#stateText'), '仅查看');
    assert.equal(await page.getAttribute('#stateDot', 'class'), 'dot online');
    await page.waitForFunction(() => document.getElementById('frameInfo').textContent !== '—', null, { timeout: 20000 });
    assert.match(await page.textContent('#frameInfo'), FRAME_INFO);
    assert.match(await page.textContent('#frameInfo'), /^320×200 /);
    assert.equal(await page.isVisible('#emptyState'), false);
  });

  test('one frame request at a time, drawn at the host rate', async (t) => {
    const page = await signIn(env, t, '/?diagnostics=1', { before: (p, context) => context.addInitScript(recordInPage) });
    await pictureShown(page);
    await page.evaluate(() => {
      window.__drawnAt = [];
      window.addEventListener('quorvel:render', () => { window.__drawnAt.push({ at: performance.now(), wall: Date.now() }); });
    });
    // Counted in pictures and timed by the page's own clock: a busy machine stretches the
    // time they take, not what the page's records of them show.
    const PICTURES = 101;
    await page.waitForFunction((n) => window.__drawnAt.length >= n, PICTURES, { timeout: 60000 })
      .catch(async () => assert.fail(`waited for ${PICTURES} pictures, ${await page.evaluate(() => window.__drawnAt.length)} drawn`));
    const { drawn, sentAt } = await page.evaluate((n) => ({ drawn: window.__drawnAt.slice(0, n), sentAt: window.__frameSentAt }), PICTURES);

    // The host serves at most one frame per 100 ms, so over the whole run the page draws no
    // faster than that.
    const span = drawn.at(-1).at - drawn[0].at;
    const rate = (drawn.length - 1) * 1000 / span;
    assert.ok(rate <= 10.5, `drawn ${rate.toFixed(2)} frames per second`);
    // A page that pulls as soon as it has drawn gets most pictures one host interval apart.
    // A loop that comes back late loses its tick for good, which a busy machine does now and
    // then (the rate over the whole run then falls below 10), but not to most pictures; a
    // page that waits after drawing, or draws every other frame, shows twice the interval.
    const gaps = drawn.slice(1).map((d, i) => d.at - drawn[i].at).sort((a, b) => a - b);
    const median = gaps[Math.floor(gaps.length / 2)];
    assert.ok(median >= 85 && median <= 150, `median ${median.toFixed(1)} ms between pictures (rate ${rate.toFixed(2)})`);
    // Each picture is followed by exactly one request before the next picture, sent at once:
    // the host's pacing alone would hide a page that waits less than an interval.
    const asked = [];
    for (let i = 1; i < drawn.length; ++i) {
      const between = sentAt.filter((ms) => ms >= drawn[i - 1].at && ms < drawn[i].at);
      assert.equal(between.length, 1, `${between.length} frame requests between pictures ${i - 1} and ${i}`);
      asked.push(between[0] - drawn[i - 1].at);
    }
    asked.sort((a, b) => a - b);
    const askedMedian = asked[Math.floor(asked.length / 2)];
    assert.ok(askedMedian < 30, `the next request went out a median ${askedMedian.toFixed(1)} ms after a picture`);
    t.diagnostic(`${rate.toFixed(2)} pictures a second, ${median.toFixed(1)} ms apart (median), next request ${askedMedian.toFixed(1)} ms after a picture (median)`);

    const from = drawn[0].wall;
    const to = drawn.at(-1).wall;
    let outstanding = false;
    let requested = 0;
    for (const e of fps10.log().filter((e) => e.ms >= from && e.ms <= to)) {
      if (e.event === 'request' && e.request.type === 'frame') {
        assert.equal(outstanding, false, `two frame requests without a reply between them at ${e.ms}`);
        outstanding = true;
        requested += 1;
      } else if (e.event === 'reply' && e.type === 'frame') {
        outstanding = false;
      }
    }
    // The host saw the requests the page sent: one per picture.
    assert.ok(Math.abs(requested - drawn.length) <= 2, `${requested} requested, ${drawn.length} drawn`);
  });
});

const fps60 = fakeDesktop('fps60', { jpeg: { width: 64, height: 48, rgb: [20, 200, 20] } });
suite('JPEG frames at 60 fps', { password: PASSWORD, fps: 60, args: fps60.args, env: fps60.env }, (env) => {
  test('object addresses are released on every path: 200 frames and a reconnect leave at most one', async (t) => {
    const page = await signIn(env, t, '/', {
      before: async (p, context) => {
        await context.addInitScript(() => {
          window.__urls = { created: 0, revoked: 0 };
          const create = URL.createObjectURL.bind(URL);
          const revoke = URL.revokeObjectURL.bind(URL);
          URL.createObjectURL = (b) => { window.__urls.created += 1; return create(b); };
          URL.revokeObjectURL = (u) => { window.__urls.revoked += 1; return revoke(u); };
          // Keeps the page's sockets within reach, so the test can cut one.
          const Native = window.WebSocket;
          window.__sockets = [];
          window.WebSocket = function (...args) {
            const s = new Native(...args);
            window.__sockets.push(s);
            return s;
          };
          Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
        });
      },
    });
    const opened = watchSockets(page);
    await pictureShown(page);
    await page.waitForFunction(() => window.__urls.created >= 200, null, { timeout: 60000 }); // a busy machine draws slowly
    await page.evaluate(() => window.__sockets.at(-1).close(4000 + 999));
    await page.waitForFunction(() => document.getElementById('stateText').textContent === '等待重连');
    assert.equal(await page.textContent('#emptyDetail'), '连接已断开，已停用控制。正在尝试重新连接…');
    await until(() => opened.length >= 1, 20000, 'a new socket');
    await page.waitForFunction(() => document.getElementById('stateText').textContent === '仅查看');
    await pictureShown(page);
    // While a frame decodes two addresses live; a leak never comes back down to one.
    await page.waitForFunction(() => window.__urls.created - window.__urls.revoked <= 1, null, { timeout: 20000 })
      .catch(async () => assert.fail('object addresses leak: ' + JSON.stringify(await page.evaluate(() => window.__urls))));
    assert.ok(await page.evaluate(() => window.__urls.created) > 200);
  });

  test('a host restart sends the page back to the login view', async (t) => {
    const page = await signIn(env, t, '/', { allow: [HOST_RESTARTING] });
    await pictureShown(page);
    await env.restartHost({ samePort: true });
    await page.locator('#loginView:not(.hidden)').waitFor({ timeout: 20000 });
    assert.equal(await page.textContent('#loginError'), '会话已过期或共享已重启，请重新登录');
  });
});

const takeover = fakeDesktop('takeover');
suite('two viewer pages', { password: PASSWORD, fps: 30, args: takeover.args, env: takeover.env }, (env) => {
  test('the replaced page keeps its message, stays off, and comes back once the slot is free', async (t) => {
    const first = await signIn(env, t);
    await pictureShown(first);
    const opened = watchSockets(first);
    const second = await signIn(env, t);
    await pictureShown(second);
    await first.waitForFunction(() => document.getElementById('stateText').textContent === '已被新的连接取代');
    assert.equal(await first.getAttribute('#stateDot', 'class'), 'dot offline');
    await new Promise((r) => setTimeout(r, 5500)); // past a retry and a poll of the session
    assert.equal(opened.length, 0, 'the replaced page opened a socket by itself');
    assert.equal(await first.textContent('#stateText'), '已被新的连接取代');
    assert.equal(await first.textContent('#emptyDetail'), '已被新的连接取代');

    await second.context().close();
    await until(() => opened.length === 1, 20000, 'the first page to reconnect');
    await pictureShown(first);
  });

  test('after a takeover a click on the screen reconnects', async (t) => {
    const first = await signIn(env, t);
    await pictureShown(first);
    const second = await signIn(env, t);
    await pictureShown(second);
    await first.waitForFunction(() => document.getElementById('stateText').textContent === '已被新的连接取代');
    await first.click('#screenStage');
    await pictureShown(first);
    await second.waitForFunction(() => document.getElementById('stateText').textContent === '已被新的连接取代');
  });
});

// A scripted host for what the real host cannot be made to do on cue.
const HELLO = {
  type: 'hello',
  formats: ['jpeg'],
  identity: { build: 'test-build', hostInstance: 'a'.repeat(64), sessionId: 'b'.repeat(64), transport: 'websocket' },
  status: { capture: true, control: false, input: true, ready: true },
};

function scriptedStream(page, { afterHello } = {}) {
  return scriptedHostPeer(page, {
    onOpen: (ws) => {
      ws.send(JSON.stringify(HELLO));
      if (afterHello) afterHello(ws);
    },
    onMessage: (m, ws) => {
      if (m && m.type === 'stream') ws.send(JSON.stringify({ type: 'stream', format: m.format }));
    },
  });
}

suite('the page against a scripted host', { password: PASSWORD }, (env) => {
  // Both time-outs are read from the page's own records: the request's send time, the moment
  // the text changed and the new socket's opening. Its timers hold to them however late this
  // process hears of it.
  test('frames withheld: the time-out text, then a new socket about 3 s later', async (t) => {
    let peer;
    const page = await signIn(env, t, '/', { before: async (p, context) => {
      peer = await scriptedStream(p);
      await context.addInitScript(recordInPage);
    } });
    await page.waitForFunction(() => document.getElementById('emptyDetail').textContent === '画面接收超时，已停用控制',
      null, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('stateText').textContent === '等待重连');
    assert.equal(await page.textContent('#emptyDetail'), '画面接收超时，已停用控制');
    await until(() => peer.connections === 2, 30000, 'a second socket');
    const seen = await page.evaluate(() => ({ sent: window.__frameSentAt, sockets: window.__socketsAt, details: window.__detailAt }));
    const timeoutAt = seen.details.find((d) => d.text === '画面接收超时，已停用控制').at;
    const asked = seen.sent.filter((ms) => ms < timeoutAt);
    assert.equal(asked.length, 1, 'frame requests before the time-out');
    const timedOut = timeoutAt - asked[0];
    assert.ok(timedOut >= 7990 && timedOut < 12000, `timed out ${timedOut.toFixed(0)} ms after the request`);
    assert.equal(seen.sockets.length, 2);
    const again = seen.sockets[1] - timeoutAt;
    assert.ok(again >= 2990 && again < 8000, `reconnected ${again.toFixed(0)} ms after the time-out`);
    t.diagnostic(`timed out ${timedOut.toFixed(0)} ms after the request, a new socket ${again.toFixed(0)} ms later`);
    const events = await page.evaluate(() => window.__qvrTransportDiagnostics);
    assert.equal(events.filter((e) => e.kind === 'socket-close' && e.frameTimeout === true).length, 1);
  });

  test('invalid JSON from the host closes the socket; the page reconnects after 3 s', async (t) => {
    let peer;
    const page = await signIn(env, t, '/', {
      before: async (p, context) => {
        peer = await scriptedStream(p, {
          afterHello: (ws) => {
            if (peer.connections === 1) ws.send('{"type":"status"');
          },
        });
        await context.addInitScript(recordInPage);
      },
    });
    await until(() => peer.connections === 2, 30000, 'a second socket');
    const events = await page.evaluate(() => window.__qvrTransportDiagnostics);
    assert.deepEqual(events.slice(0, 2).map((e) => e.kind), ['invalid-json', 'socket-close']);
    // The transport events carry the page's wall clock; the socket openings are converted to it.
    const opened = await page.evaluate(() => window.__socketsAt.map((ms) => ms + performance.timeOrigin));
    assert.equal(opened.length, 2);
    const waited = opened[1] - events[0].at;
    assert.ok(waited >= 2990 && waited < 8000, `reconnected ${waited.toFixed(0)} ms after the invalid message`);
    t.diagnostic(`a new socket ${waited.toFixed(0)} ms after the invalid message`);
  });

  test('hello writes the host build; a JPEG without the timing comment is still drawn', async (t) => {
    let peer;
    const page = await signIn(env, t, '/?diagnostics=1', {
      before: async (p, context) => {
        // The one picture may be drawn before the sign-in returns: its render event is
        // recorded from the page's start.
        await context.addInitScript(() => {
          window.__renders = [];
          window.addEventListener('quorvel:render', (e) => window.__renders.push(e.detail));
        });
        peer = await scriptedHostPeer(p, {
          onOpen: (ws) => ws.send(JSON.stringify(HELLO)),
          onMessage: (m, ws) => {
            if (m.type === 'stream') ws.send(JSON.stringify({ type: 'stream', format: m.format }));
            if (m.type === 'frame' && peer.messages.filter((x) => x.type === 'frame').length === 1) ws.send(TINY_JPEG);
          },
        });
      },
    });
    await page.waitForFunction(() => window.__renders.length > 0, null, { timeout: 30000 });
    const detail = await page.evaluate(() => window.__renders[0]);
    assert.equal(detail.captureTime, null);
    assert.equal(detail.width, 2);
    await pictureShown(page);
    assert.equal(await page.textContent('#buildInfo'), '客户端 control-v3-mac · 主机 test-build');
    await peer.waitFor((m) => m.type === 'frame' && peer.messages.filter((x) => x.type === 'frame').length === 2);
  });

  test('a host that cannot capture: the empty state names the X display, in both languages', async (t) => {
    const noCapture = { capture: false, control: false, input: true, ready: false };
    const cases = [
      { query: '/', waiting: '服务端无法打开或捕获 X 显示，请在服务端检查后重新连接',
        status: '正在等待画面，请检查服务端能否打开并捕获 X 显示' },
      { query: '/?lang=en', waiting: 'The host cannot open or capture its X display. Check it on the host, then reconnect',
        status: 'Waiting for a frame; check that the host can open and capture its X display' },
    ];
    const detailIs = (page, text, what) => page.waitForFunction((want) => document.getElementById('emptyDetail').textContent === want,
      text, { timeout: 20000 }).catch(async () => {
      throw new Error(`${what}: the detail stayed "${await page.textContent('#emptyDetail')}"`);
    });
    for (const c of cases) {
      let peer;
      const page = await signIn(env, t, c.query, { before: async (p) => { peer = await scriptedStream(p); } });
      await peer.waitFor((m) => m.type === 'frame');
      peer.send({ type: 'waiting', status: noCapture });
      await detailIs(page, c.waiting, `${c.query} waiting`);
      peer.send({ type: 'status', status: noCapture });
      await detailIs(page, c.status, `${c.query} status`);
    }
  });
});
