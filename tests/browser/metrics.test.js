// Media and transport metrics of the viewer: the clock-corrected latency, the input pacing
// read-out, the diagnostics getters and events, and the transport line for a direct
// socket, the relay tunnel and an outer data-channel page (posted and collected statistics).
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { suite, scriptedHostPeer, allowSameOriginFrames, TINY_JPEG, test } = require('./harness');
const { makeH264Pieces, withHevcShim } = require('./video_pieces');

const PASSWORD = 'secret123';

function fakeDesktop(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `lk-metrics-${name}-`));
  const script = path.join(dir, 'script.json');
  fs.writeFileSync(script, JSON.stringify({
    replies: {
      status: { json: { capture: true, input: true, ready: true, control: false } },
      frame: { jpeg: { width: 160, height: 100, rgb: [30, 90, 200] } },
    },
    default: { json: { ok: true } },
  }));
  return { args: ['--desktop', `fake:${script}`], env: { LK_FAKE_DESKTOP_LOG: path.join(dir, 'desktop.log'), LK_TUNNEL_LOG: '' } };
}

const signIn = (env, t, query, opts) => env.signIn(t, query, opts);

const pictureShown = (page, timeout = 30000) =>
  page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:') &&
    !document.getElementById('screen').classList.contains('hidden'), null, { timeout });

// Counts the pictures the page actually puts on screen, whatever the diagnostics say.
async function countDrawn(page) {
  await page.evaluate(() => {
    window.__drawn = 0;
    window.__renders = 0;
    window.addEventListener('quorvel:render', () => { window.__renders += 1; });
    new MutationObserver(() => { window.__drawn += 1; })
      .observe(document.getElementById('screen'), { attributes: true, attributeFilter: ['src'] });
  });
}

const desk30 = fakeDesktop('fps30');
suite('metrics against the host at 30 fps', { password: PASSWORD, fps: 30, args: desk30.args, env: desk30.env }, (env) => {
  test('JPEG paces continuous input at 20/s, the ping brings write timings, the getters hand out copies', async (t) => {
    const page = await signIn(env, t);
    await pictureShown(page);
    assert.equal(await page.textContent('#transportInfo'), '直接 WebSocket（非 DataChannel）');
    assert.equal(await page.textContent('#bufferInfo'), '');
    // Read in the same turn as a one-second window that drew at least 20 frames (the host
    // sends 30; a loaded machine may draw fewer for a while, and then the limit is lower).
    const input = await (await page.waitForFunction(() => {
      const m = /· (\d+\.\d) ·/.exec(document.getElementById('frameInfo').textContent);
      return m && Number(m[1]) >= 20 ? window.__qvrInputDiagnostics : null;
    }, null, { timeout: 20000 })).jsonValue();
    assert.equal(input.continuousLimit, 20);
    assert.deepEqual(Object.keys(input.sent).sort(), ['button', 'key', 'pointer', 'release', 'scroll', 'text']);
    assert.equal(input.sent.pointer, 0);

    await page.waitForFunction(() => window.__qvrPerformanceDiagnostics.transport !== null, null, { timeout: 20000 });
    const perf = await page.evaluate(() => window.__qvrPerformanceDiagnostics);
    assert.equal(typeof perf.transport.writeMs, 'number');
    assert.equal(typeof perf.input.continuousLimit, 'number');

    const untouched = await page.evaluate(() => {
      const a = window.__qvrPerformanceDiagnostics;
      a.transport.writeMs = -1;
      a.input.sent.pointer = 99;
      const i = window.__qvrInputDiagnostics;
      i.sent.key = 7;
      i.continuousLimit = 0;
      const events = window.__qvrTransportDiagnostics;
      events.push({ kind: 'forged' });
      const controls = window.__qvrControlDiagnostics;
      controls.push({ enabled: true });
      return {
        writeMs: window.__qvrPerformanceDiagnostics.transport.writeMs,
        sent: window.__qvrInputDiagnostics.sent,
        limit: window.__qvrInputDiagnostics.continuousLimit,
        forged: window.__qvrTransportDiagnostics.some((e) => e.kind === 'forged'),
        controls: window.__qvrControlDiagnostics.some((c) => c.enabled === true),
        fresh: window.__qvrTransportDiagnostics !== window.__qvrTransportDiagnostics,
      };
    });
    assert.ok(untouched.writeMs >= 0);
    assert.equal(untouched.sent.pointer, 0);
    assert.equal(untouched.sent.key, 0);
    assert.ok(untouched.limit >= 1, 'an edit of a read-out reached the page');
    assert.equal(untouched.forged, false);
    assert.equal(untouched.controls, false);
    assert.equal(untouched.fresh, true);
  });

  test('render events: one per drawn frame with diagnostics on, none without', async (t) => {
    for (const [query, perFrame] of [['/?diagnostics=1', true], ['/', false]]) {
      const page = await signIn(env, t, query);
      await pictureShown(page);
      await countDrawn(page);
      // Ten frames, however long a busy machine takes to draw them.
      await page.waitForFunction(() => window.__drawn >= 10, null, { timeout: 30000 })
        .catch(async () => assert.fail(`${query}: only ${await page.evaluate(() => window.__drawn)} frames drawn`));
      const { drawn, renders } = await page.evaluate(() => ({ drawn: window.__drawn, renders: window.__renders }));
      // The count and the observer may straddle one frame.
      if (perFrame) assert.ok(Math.abs(renders - drawn) <= 1, `${query}: ${renders} events for ${drawn} frames`);
      else assert.equal(renders, 0, `${query}: ${renders} events without diagnostics`);
      await page.context().close();
    }
  });
});

// `timed` puts the capture-time comment right after the start marker of the small JPEG.
const PLAIN_JPEG = TINY_JPEG;

function timed(captureMs) {
  const comment = Buffer.alloc(16);
  comment.set([0xFF, 0xFE, 0x00, 0x0E]);
  comment.write('QVRT', 4, 'latin1');
  comment.writeBigUInt64BE(BigInt(captureMs), 8);
  return Buffer.concat([PLAIN_JPEG.subarray(0, 2), comment, PLAIN_JPEG.subarray(2)]);
}

const STATUS = { capture: true, control: false, input: true, ready: true };

// A host whose clock is this process's: it answers pings and sends frames captured 40 ms
// before they leave, at about 20 per second.
function scriptedHost(page, { transport = 'websocket' } = {}) {
  return scriptedHostPeer(page, {
    onOpen: (ws) => ws.send(JSON.stringify({
      type: 'hello',
      formats: ['jpeg'],
      identity: { build: 'metrics', hostInstance: 'a'.repeat(64), sessionId: 'b'.repeat(64), transport },
      status: STATUS,
    })),
    onMessage: (m, ws) => {
      if (m.type === 'stream') ws.send(JSON.stringify({ type: 'stream', format: m.format }));
      if (m.type === 'ping') ws.send(JSON.stringify({ type: 'status', clientTime: m.clientTime, serverTime: Date.now(), status: STATUS }));
      if (m.type === 'frame') setTimeout(() => ws.send(timed(Date.now() - 40)), 50);
    },
  });
}

// Parent pages for the frame tests: the viewer in a same-origin frame.
const OUTER = '<!doctype html><title>outer</title><iframe id="viewer" src="/" width="800" height="600"></iframe>';

async function framedViewer(env, t, { shim = false, dc } = {}) {
  const page = await env.open(t, null, {
    before: async (_p, context) => {
      await allowSameOriginFrames(context, { '/outer.html': OUTER });
      if (shim) await context.addInitScript(() => { if (window.parent !== window) window.__tunnelWsShim = true; });
      if (dc) await context.addInitScript(dc);
    },
  });
  await page.goto('/outer.html');
  const frame = page.frameLocator('#viewer');
  await frame.locator('#loginView:not(.hidden)').waitFor({ state: 'attached' });
  return { page, frame };
}

const post = (page, stats) => page.evaluate((s) => {
  document.getElementById('viewer').contentWindow.postMessage({ k: 'quorvel-transport-stats', stats: s }, location.origin);
}, stats);

suite('metrics against scripted hosts', { password: PASSWORD }, (env) => {
  test('latency is corrected for a page clock 5 s ahead of the host', async (t) => {
    const page = await signIn(env, t, '/?diagnostics=1', {
      before: async (p, context) => {
        await context.addInitScript(() => {
          const real = Date.now.bind(Date);
          Date.now = () => real() + 5000;
        });
        await scriptedHost(p);
      },
    });
    await pictureShown(page);
    await page.waitForFunction(() => /^延迟≈\d+ ms$/.test(document.getElementById('latencyInfo').textContent),
      null, { timeout: 20000 });
    // The clock's error is bounded by half the best round trip: wait for a ping that came
    // back quickly (the first one meets a page still busy starting).
    await page.waitForFunction(() => {
      const m = / RTT (\d+\.\d)±/.exec(document.getElementById('latencyInfo').title);
      return m && Number(m[1]) < 20;
    }, null, { timeout: 20000 });
    // Each picture's figure against its true age: the capture time the host wrote and the
    // page's render time with its 5 s taken off. Both are stamped where they happen, so a busy
    // machine that delays the delivery makes both larger alike; a wrong correction is off by
    // seconds.
    const samples = await page.evaluate(() => new Promise((resolve) => {
      const got = [];
      window.addEventListener('quorvel:render', function onRender(e) {
        if (e.detail.latency === null) return;
        got.push(e.detail);
        if (got.length === 10) {
          window.removeEventListener('quorvel:render', onRender);
          resolve(got);
        }
      });
    }));
    for (const d of samples) {
      const age = d.wallTime - 5000 - d.captureTime;
      // Quiet, the figure is within 5 ms of the age; a stalled page may read its clock later.
      assert.ok(Math.abs(d.latency - age) <= 250, `latency ${d.latency.toFixed(1)} ms for a picture ${age} ms old`);
    }
    const ages = samples.map((d) => d.wallTime - 5000 - d.captureTime);
    t.diagnostic(`pictures ${Math.min(...ages)}-${Math.max(...ages)} ms old, figures off by at most ` +
      `${Math.max(...samples.map((d, i) => Math.abs(d.latency - ages[i]))).toFixed(1)} ms`);
    const text = await page.textContent('#latencyInfo');
    const n = Number(/^延迟≈(\d+) ms$/.exec(text)[1]);
    assert.ok(n >= 30 && n < 5000, text); // pictures leave 40 ms after their capture
    assert.match(await page.getAttribute('#latencyInfo', 'title'), /^经时钟校正的媒体时间轴→浏览器渲染估算；.* RTT \d+\.\d±\d+\.\d ms/);
  });

  test('the relay tunnel identity names FRP', async (t) => {
    const page = await signIn(env, t, '/', { before: async (p) => { await scriptedHost(p, { transport: 'frp' }); } });
    await pictureShown(page);
    await page.waitForFunction(() => document.getElementById('transportInfo').textContent.startsWith('FRP · HTTPS / WebSocket'));
    assert.match(await page.textContent('#transportInfo'), /^FRP · HTTPS \/ WebSocket( · RTT \d+ ms)?$/);
    assert.equal(await page.getAttribute('#transportInfo', 'data-path'), 'frp');
    assert.equal(await page.textContent('#trafficInfo'), '');
  });

  test('an outer page posts statistics; a path it cannot have or negative bytes are ignored', async (t) => {
    const { page, frame } = await framedViewer(env, t);
    const info = frame.locator('#transportInfo');
    assert.equal(await info.textContent(), 'DataChannel · 未连接/等待统计');
    await post(page, { path: 'p2p', connected: true, rttMs: 12.4, upBytes: 1024, downBytes: 2048, totalBytes: 3072 });
    await frame.locator('#transportInfo[data-path="p2p"]').waitFor({ state: 'attached' });
    assert.equal(await info.textContent(), 'DataChannel · P2P 直连 · RTT 12 ms');
    assert.equal(await frame.locator('#trafficInfo').textContent(), '本次 DC ↑1.0 KiB ↓2.0 KiB · 合计 3.0 KiB');
    assert.match(await frame.locator('#trafficInfo').getAttribute('title'), /^DataChannel 应用数据/);

    await post(page, { path: 'turn', connected: true, upBytes: 1, downBytes: 1, totalBytes: 2 });
    await post(page, { path: 'relay', connected: true, upBytes: -5, downBytes: 1, totalBytes: 2 });
    await post(page, { path: 'relay', connected: true, upBytes: 1, downBytes: 1.5, totalBytes: 2 });
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(await info.textContent(), 'DataChannel · P2P 直连 · RTT 12 ms');
    assert.equal(await frame.locator('#trafficInfo').textContent(), '本次 DC ↑1.0 KiB ↓2.0 KiB · 合计 3.0 KiB');

    await post(page, { path: 'relay', connected: true, upBytes: 2 * 1048576, downBytes: 0, totalBytes: 2 * 1048576, accounting: 'ice-pair-stats' });
    await frame.locator('#transportInfo[data-path="relay"]').waitFor({ state: 'attached' });
    assert.equal(await info.textContent(), 'DataChannel · TURN 转发');
    assert.equal(await frame.locator('#trafficInfo').textContent(), '本次 DC ↑2.00 MiB ↓0 B · 合计 2.00 MiB');
    assert.match(await frame.locator('#trafficInfo').getAttribute('title'), /^按实际选中 ICE 传输统计累计/);
  });

  test('without posted statistics the page reads the parent\'s peer connection and keeps totals across counter restarts', async (t) => {
    // The parent's peer connection: its data channel's counters climb, then restart.
    const dc = () => {
      if (window.parent !== window) return;
      const readings = [[100, 40], [150, 60], [20, 5]];
      let n = 0;
      const report = (sent, received) => new Map([
        ['T1', { id: 'T1', type: 'transport', selectedCandidatePairId: 'P1', dtlsState: 'connected' }],
        ['P1', { id: 'P1', type: 'candidate-pair', state: 'succeeded', localCandidateId: 'L1', remoteCandidateId: 'R1',
          currentRoundTripTime: 0.031, bytesSent: 9999, bytesReceived: 9999 }],
        ['L1', { id: 'L1', type: 'local-candidate', candidateType: 'host' }],
        ['R1', { id: 'R1', type: 'remote-candidate', candidateType: 'srflx' }],
        ['D1', { id: 'D1', type: 'data-channel', label: 'tunnel', bytesSent: sent, bytesReceived: received }],
      ]);
      const pc = { getStats: async () => {
        const [s, r] = readings[Math.min(n, readings.length - 1)];
        n += 1;
        return report(s, r);
      } };
      window.__dc = { pc, dc: { id: 1, readyState: 'open' } };
    };
    const { frame } = await framedViewer(env, t, { shim: true, dc });
    const traffic = frame.locator('#trafficInfo');
    await frame.locator('#transportInfo[data-path="p2p"]').waitFor({ state: 'attached', timeout: 20000 });
    assert.equal(await frame.locator('#transportInfo').textContent(), 'DataChannel · P2P 直连 · RTT 31 ms');
    // 100/40, then 150/60, then a restart at 20/5 that counts whole: 170 up, 65 down.
    await frame.locator('#trafficInfo', { hasText: '合计 235 B' }).waitFor({ state: 'attached', timeout: 20000 });
    assert.equal(await traffic.textContent(), '本次 DC ↑170 B ↓65 B · 合计 235 B');
    assert.match(await traffic.getAttribute('title'), /^DataChannel 应用数据/);
  });
});

// HEVC: H.264 pieces behind the codec shim (headless Chromium decodes no HEVC), sent in
// real time from a host clock whose media time 0 is the first piece's departure.
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-metrics-video-'));
process.on('exit', () => fs.rmSync(workDir, { recursive: true, force: true }));
const video = makeH264Pieces(workDir, { seconds: 10, fps: 30 });

function liveVideoHost(page) {
  let epochMs = null;
  const status = () => Object.assign({}, STATUS, epochMs === null ? {} : { mediaEpoch: epochMs });
  return scriptedHostPeer(page, {
    onOpen: (ws) => ws.send(JSON.stringify({
      type: 'hello',
      formats: ['hevc-fmp4', 'jpeg'],
      identity: { build: 'metrics', hostInstance: 'a'.repeat(64), sessionId: 'b'.repeat(64), transport: 'websocket',
        mediaPull: 'batch-v1' },
      status: STATUS,
    })),
    onMessage: (m, ws) => {
      if (m.type === 'stream') ws.send(JSON.stringify({ type: 'stream', format: m.format }));
      if (m.type === 'ping') ws.send(JSON.stringify({ type: 'status', clientTime: m.clientTime, serverTime: Date.now(), status: status() }));
      if (m.type !== 'frame' || !m.batch) return;
      const i = ws.nextPiece || 0;
      if (i >= video.pieces.length) return;
      ws.nextPiece = i + 1;
      if (epochMs === null) epochMs = Date.now();
      setTimeout(() => {
        ws.send(JSON.stringify(Object.assign({ type: 'video', generation: 1 }, video.header(i === 0))));
        ws.send(video.pieces[i]);
        ws.send(JSON.stringify({ type: 'frame_end' }));
      }, Math.max(0, epochMs + i * 1000 / 30 - Date.now()));
    },
  });
}

suite('video metrics against a scripted host', { password: PASSWORD }, (env) => {
  test('HEVC: latency against the media epoch, the buffer line and render events with the video fields', { timeout: 120000 }, async (t) => {
    const page = await signIn(env, t, '/?diagnostics=1', { before: async (p, context) => {
      await withHevcShim(context);
      await liveVideoHost(p);
    } });
    await page.locator('#videoScreen:not(.hidden)').waitFor({ timeout: 20000 });
    const detail = await page.evaluate(() => new Promise((resolve) => {
      window.addEventListener('quorvel:render', (e) => resolve(e.detail), { once: true });
    }));
    assert.equal(detail.format, 'hevc-fmp4');
    assert.equal(detail.generation, 1);
    assert.equal(typeof detail.mediaTime, 'number');
    assert.equal(typeof detail.ahead, 'number');

    await page.waitForFunction(() => /^延迟≈\d+ ms$/.test(document.getElementById('latencyInfo').textContent),
      null, { timeout: 20000 });
    // The page shows a frame a few frame times after it left: the buffer target (two
    // frames at 30 fps), the delivery and the decode; a loaded machine adds up to a second
    // or so, a wrong time base (the epoch or the media time left out) far more.
    const n = Number(/^延迟≈(\d+) ms$/.exec(await page.textContent('#latencyInfo'))[1]);
    assert.ok(n >= 0 && n < 3000, `latency ${n} ms`);
    await page.waitForFunction(() => /^缓冲 \d+ ms$/.test(document.getElementById('bufferInfo').textContent),
      null, { timeout: 20000 });
    assert.match(await page.getAttribute('#bufferInfo', 'title'), /^缓冲目标 67 ms · 解码 (\d+\.\d|—) ms$/);
    const input = await page.evaluate(() => window.__qvrInputDiagnostics);
    assert.ok(input.continuousLimit >= 1 && input.continuousLimit <= 30, `limit ${input.continuousLimit}`);
  });
});
