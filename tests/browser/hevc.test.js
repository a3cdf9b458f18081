// HEVC playback in the viewer: the whole pipeline against lkhost with the scripted fake
// desktop serving H.264 fMP4 pieces framed as video packets (with the codec shim of
// video_pieces.js), the choice of JPEG without HEVC support, and the faults that only a
// scripted host peer can inject.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { suite, scriptedHostPeer, test } = require('./harness');
const { makeH264Pieces, framePacket, withHevcShim } = require('./video_pieces');

const PASSWORD = 'secret123';
const READY = { capture: true, input: true, ready: true, control: false, format: 'auto' };

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-hevc-browser-'));
process.on('exit', () => fs.rmSync(workDir, { recursive: true, force: true }));
const video = makeH264Pieces(path.join(workDir, 'pieces'), { seconds: 30, fps: 30 });

// The fake desktop for the real host: `packets` is the video_packet reply list.
function fakeDesktop(name, packets) {
  const dir = fs.mkdtempSync(path.join(workDir, `${name}-`));
  const script = path.join(dir, 'script.json');
  const log = path.join(dir, 'desktop.log');
  fs.writeFileSync(script, JSON.stringify({
    replies: {
      status: { json: READY },
      frame: { jpeg: { width: 320, height: 200, rgb: [30, 160, 60] } },
      video_packet: packets,
    },
    default: { json: { ok: true } },
  }));
  return {
    args: ['--desktop', `fake:${script}`],
    env: { LK_FAKE_DESKTOP_LOG: log, LK_TUNNEL_LOG: '' },
  };
}

const signIn = (env, t, query, opts) => env.signIn(t, query, opts);

// Every text message the page sends on its sockets, parsed.
function recordSent(page) {
  const sent = [];
  page.on('websocket', (ws) => ws.on('framesent', ({ payload }) => {
    if (typeof payload !== 'string') return;
    try { sent.push(Object.assign(JSON.parse(payload), { at: Date.now() })); } catch (_) { /* not JSON */ }
  }));
  return sent;
}

// An init script: the page's own times (performance.now()) of the "video_ready" it sends.
function recordVideoReady() {
  window.__readyAt = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.startsWith('{"type":"video_ready"')) window.__readyAt.push(performance.now());
    return send.call(this, data);
  };
}

// The video packets the host delivers to the page (the binary messages on its sockets). The
// waits of the reset test count them rather than time: a busy machine plays the stream more
// slowly, and each step is still due within the same share of it.
function recordReceived(page) {
  const received = { packets: 0, at: Date.now() };
  page.on('websocket', (ws) => ws.on('framereceived', ({ payload }) => {
    if (typeof payload === 'string') return;
    received.packets += 1;
    received.at = Date.now();
  }));
  return received;
}

// A stream at 30 packets a second that delivers none for this long has stopped.
const STREAM_STOPPED_MS = 60000;

// Resolves with the first truthy value of `check()` (polled). Gives up once `packets` more
// video packets have arrived without it, or when the stream has stopped, saying what it waited
// for and, with `detail`, what it saw.
async function untilPackets(received, packets, check, what, detail = async () => '') {
  const first = received.packets;
  const since = Date.now();
  for (;;) {
    const hit = await check();
    if (hit) return hit;
    const n = received.packets - first;
    const quiet = Date.now() - Math.max(received.at, since);
    if (n > packets || quiet > STREAM_STOPPED_MS) {
      const why = n > packets ? `${n} video packets arrived` : `no video packet came for ${quiet} ms (${n} since the wait began)`;
      throw new Error(`${why} without ${what}${await detail()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts counting the frames the video element presents, in window.__presented.
function countPresented(page) {
  return page.evaluate(() => {
    const v = document.getElementById('videoScreen');
    window.__presented = 0;
    const onFrame = () => {
      window.__presented += 1;
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  });
}

const playing = { ...fakeDesktop('playing', video.files.map((file) => ({ file }))), password: PASSWORD };

suite('HEVC playback against the host', playing, (env) => {
  test('with the shim the page plays the video stream, batched and paced', { timeout: 120000 }, async (t) => {
    let sent;
    let received;
    const page = await signIn(env, t, '/', { before: async (p, context) => {
      await withHevcShim(context);
      await context.addInitScript(recordVideoReady);
      sent = recordSent(p);
      received = recordReceived(p);
    } });
    await page.locator('#videoScreen:not(.hidden)').waitFor({ timeout: 20000 });
    await page.locator('#emptyState').waitFor({ state: 'hidden', timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('frameInfo').textContent.includes(' FPS · HEVC / fMP4 · '),
      null, { timeout: 20000 });
    const info = await page.textContent('#frameInfo');
    assert.match(info, /^320×240 · \d+\.\d FPS \/ 30 FPS · HEVC \/ fMP4 · \d+\.\d\d Mbps · 目标 2\.0 Mbps$/);
    assert.equal(await page.textContent('#mediaNotice'), '');

    // Frames presented against packets delivered (one frame each): a busy machine slows
    // both alike, a page that stops presenting or drops most frames falls behind.
    await countPresented(page);
    await untilPackets(received, 150, () => page.evaluate(() => window.__presented >= 60), '60 presented frames',
      async () => ` (${await page.evaluate(() => window.__presented)} presented)`);

    // "video_ready" goes out on presented frames, at most once per 800 ms: counted, and spaced
    // by the page's own clock (a busy machine delays what this process hears of each send).
    const READY_COUNT = 12; // about 10 s of playing
    const readyFrom = await page.evaluate(() => window.__readyAt.length);
    await page.waitForFunction((n) => window.__readyAt.length >= n, readyFrom + READY_COUNT, { timeout: 60000 })
      .catch(async () => assert.fail(`waited for ${READY_COUNT} video_ready, ${await page.evaluate(() => window.__readyAt.length) - readyFrom} sent`));
    const readyAt = await page.evaluate(() => window.__readyAt);
    // The page notes the time of the frame that sent one, a little before the send itself.
    const readyGaps = readyAt.slice(1).map((ms, i) => ms - readyAt[i]);
    // Counted over the span they cover: no more than the 800 ms rule lets out (with room for
    // the frame times being a little before each send), however a busy machine bunches them.
    const span = readyAt.at(-1) - readyAt[0];
    assert.ok(readyAt.length - 1 <= Math.floor(span / 700), `${readyAt.length} video_ready in ${span.toFixed(0)} ms`);
    t.diagnostic(`video_ready at least ${Math.min(...readyGaps).toFixed(0)} ms apart, at most ${Math.max(...readyGaps).toFixed(0)}`);
    assert.ok(sent.filter((m) => m.type === 'video_ready').every((m) => m.generation === 1));
    const pulls = sent.filter((m) => m.type === 'frame');
    assert.ok(pulls.length > 100, `${pulls.length} pulls`);
    assert.ok(pulls.every((m) => m.batch === true));
    assert.deepEqual(sent.filter((m) => m.type === 'stream').map((m) => m.format), ['hevc-fmp4']);
  });
});

const withJpeg = { ...fakeDesktop('no-shim', [{ file: video.files[0] }]), password: PASSWORD };

suite('a browser without HEVC support', withJpeg, (env) => {
  test('selects JPEG with the notice', async (t) => {
    let sent;
    const page = await signIn(env, t, '/', { before: async (p) => { sent = recordSent(p); } });
    await page.locator('#screen:not(.hidden)').waitFor({ timeout: 20000 });
    assert.equal(await page.textContent('#mediaNotice'), '浏览器无可用 HEVC 支持，使用 JPEG');
    assert.deepEqual(sent.filter((m) => m.type === 'stream').map((m) => m.format), ['jpeg']);
    assert.ok(await page.locator('#videoScreen.hidden').count() === 1);
  });
});

// ---- Faults the real host refuses first, from a scripted host peer

const HELLO_HEVC = {
  type: 'hello',
  formats: ['hevc-fmp4', 'jpeg'],
  identity: { build: 'test-build', hostInstance: 'a'.repeat(64), sessionId: 'b'.repeat(64), transport: 'websocket',
    mediaPull: 'batch-v1' },
  status: READY,
};

// A host peer that says hello with HEVC, echoes every stream selection and hands each frame
// request (1, 2, ...) to `onFrame`.
function videoPeer(page, onFrame) {
  let pulls = 0;
  return scriptedHostPeer(page, {
    onOpen: (ws) => ws.send(JSON.stringify(HELLO_HEVC)),
    onMessage: (m, ws) => {
      if (m && m.type === 'stream') ws.send(JSON.stringify({ type: 'stream', format: m.format }));
      if (m && m.type === 'frame' && onFrame) onFrame(ws, ++pulls, m);
    },
  });
}

function sendVideo(ws, header, generation, media) {
  ws.send(JSON.stringify(Object.assign({ type: 'video', generation }, header)));
  ws.send(media);
}

// An init script: a MediaSource whose "sourceopen" never reaches the page; counts the sources.
function neverOpens() {
  const Base = window.MediaSource;
  window.__sourcesMade = 0;
  window.__sourcesMadeAt = [];
  class Stuck extends Base {
    constructor() {
      super();
      window.__sourcesMade += 1;
      window.__sourcesMadeAt.push(performance.now());
    }
    addEventListener(type, listener, options) {
      if (type !== 'sourceopen') super.addEventListener(type, listener, options);
    }
    get readyState() { return 'closed'; }
  }
  window.MediaSource = Stuck;
}

// An init script: every text the empty state's detail line takes, in order. The fallback's
// text stands only until the JPEG stream's first answer replaces it, which a busy page may
// do before a poll of the line sees it.
// Each text's time (performance.now()) is in window.__emptyDetailsAt.
function recordEmptyDetails() {
  window.__emptyDetails = [];
  window.__emptyDetailsAt = [];
  document.addEventListener('DOMContentLoaded', () => {
    const line = document.getElementById('emptyDetail');
    const note = () => {
      window.__emptyDetails.push(line.textContent);
      window.__emptyDetailsAt.push(performance.now());
    };
    note();
    new MutationObserver(note).observe(line, { childList: true, characterData: true, subtree: true });
  });
}

async function fallbackShown(page, text, timeout = 60000) {
  await page.waitForFunction((want) => window.__emptyDetails.includes(want),
    text + '，已自动切换 JPEG', { timeout });
  assert.equal(await page.textContent('#mediaNotice'), text + '，已回退 JPEG');
}

suite('HEVC faults from a scripted host', { password: PASSWORD }, (env) => {
  const reset = video.header(true);
  const cases = [
    // Once: each 8 MiB goes to the page through the browser's protocol, slowly, and a page that
    // pulls again before the first has come would get another one for every pull. That
    // transfer is the test's own work, which a busy machine stretches past the local path's
    // 8 s frame wait (the page would close the socket and pull again on a new one): the page
    // runs as behind the tunnel, where the request stays pending however long the answer
    // takes, and the size check is the same on both paths.
    { name: 'a piece of 8 MiB + 1 byte', text: 'HEVC 视频分片大小无效', wait: 300000, tunnel: true,
      onFrame: (ws, n) => { if (n === 1) sendVideo(ws, reset, 1, Buffer.alloc(8388609)); } },
    { name: 'the codec "hvc1" without a dotted part', text: '浏览器不支持服务端 HEVC 格式 hvc1',
      onFrame: (ws) => sendVideo(ws, Object.assign({}, reset, { codec: 'hvc1' }), 1, video.pieces[0]) },
    { name: 'a fifth queued piece on a local path', text: '浏览器处理 HEVC 速度不足', stuck: true,
      onFrame: (ws, n) => {
        if (n !== 1) return;
        sendVideo(ws, reset, 1, video.pieces[0]);
        for (let i = 1; i <= 4; i++) sendVideo(ws, video.header(false), 1, video.pieces[i]);
        ws.send(JSON.stringify({ type: 'frame_end' }));
      } },
    { name: 'a piece of another generation without reset', text: 'HEVC 视频时间线无效',
      onFrame: (ws, n) => {
        if (n !== 1) return;
        sendVideo(ws, reset, 1, video.pieces[0]);
        sendVideo(ws, video.header(false), 2, video.pieces[1]);
      } },
  ];
  for (const c of cases) {
    test(`${c.name} falls back to JPEG on the same connection`, { timeout: 60000 + (c.wait || 60000) }, async (t) => {
      let peer;
      const page = await signIn(env, t, '/', { before: async (p, context) => {
        await withHevcShim(context);
        await context.addInitScript(recordEmptyDetails);
        if (c.stuck) await context.addInitScript(neverOpens);
        if (c.tunnel) await context.addInitScript(() => { window.__tunnelWsShim = true; });
        peer = await videoPeer(p, c.onFrame);
      } });
      await fallbackShown(page, c.text, c.wait);
      await peer.waitFor((m) => m.type === 'stream' && m.format === 'jpeg');
      assert.equal(peer.connections, 1);
      const events = await page.evaluate(() => window.__qvrTransportDiagnostics);
      assert.ok(events.some((e) => e.kind === 'media-fallback'));
    });
  }

  test('a second header before its piece is recorded and ignored', async (t) => {
    let peer;
    const page = await signIn(env, t, '/', { before: async (p, context) => {
      await withHevcShim(context);
      peer = await videoPeer(p, (ws, n) => {
        if (n !== 1) return;
        ws.send(JSON.stringify(Object.assign({ type: 'video', generation: 1 }, reset)));
        ws.send(JSON.stringify(Object.assign({ type: 'video', generation: 1 }, video.header(false))));
        ws.send(video.pieces[0]);
        ws.send(JSON.stringify({ type: 'frame_end' }));
      });
    } });
    await page.waitForFunction(() => window.__qvrTransportDiagnostics.some((e) => e.kind === 'invalid-video-header'));
    // The first header kept its piece: the reset started the pipeline.
    await page.waitForFunction(() => window.__qvrTransportDiagnostics.some((e) => e.kind === 'video-reset'));
    await page.locator('#videoScreen:not(.hidden)').waitFor();
    assert.ok(!peer.messages.some((m) => m.type === 'stream' && m.format === 'jpeg'));
  });

  test('a source that never opens is built twice, then falls back', { timeout: 120000 }, async (t) => {
    let peer;
    const page = await signIn(env, t, '/', { before: async (p, context) => {
      await withHevcShim(context);
      await context.addInitScript(recordEmptyDetails);
      await context.addInitScript(neverOpens);
      peer = await videoPeer(p, (ws, n) => {
        if (n !== 1) return;
        sendVideo(ws, reset, 1, video.pieces[0]);
        ws.send(JSON.stringify({ type: 'frame_end' }));
      });
    } });
    await page.waitForFunction(() => window.__sourcesMade === 1, null, { timeout: 30000 });
    await page.waitForFunction(() => window.__sourcesMade === 2, null, { timeout: 30000 });
    await fallbackShown(page, 'HEVC 播放器初始化超时');
    // Timed by the page's own clock from the first source's creation, where the open timer
    // starts: this process hears of each step late on a busy machine, the page's timers do not.
    const { made, details, detailsAt } = await page.evaluate(() =>
      ({ made: window.__sourcesMadeAt, details: window.__emptyDetails, detailsAt: window.__emptyDetailsAt }));
    assert.equal(made.length, 2);
    const rebuilt = made[1] - made[0];
    // A page timer never fires early, but a busy machine can run it late: the lower bounds are
    // the page's 5 s and 10 s, the upper ones many times them.
    assert.ok(rebuilt >= 4990 && rebuilt < 30000, `rebuilt ${rebuilt.toFixed(0)} ms after the first source`);
    const failed = detailsAt[details.indexOf('HEVC 播放器初始化超时，已自动切换 JPEG')] - made[0];
    assert.ok(failed >= 9990 && failed > rebuilt && failed < 60000, `fell back ${failed.toFixed(0)} ms after the first source`);
    t.diagnostic(`rebuilt ${rebuilt.toFixed(0)} ms, fell back ${failed.toFixed(0)} ms after the first source`);
    await peer.waitFor((m) => m.type === 'stream' && m.format === 'jpeg');
  });
});

// ---- A new generation while in control, and the managed media source

function grantingDesktop(name, packets) {
  const d = fakeDesktop(name, packets);
  const script = d.args[1].slice('fake:'.length);
  const s = JSON.parse(fs.readFileSync(script, 'utf8'));
  s.replies.status = { json: Object.assign({}, READY, { control: true }) };
  fs.writeFileSync(script, JSON.stringify(s));
  return d;
}

// Ten seconds of generation 1, then the encoder restarts: a reset packet and its stream. The
// lead leaves room for a slow first frame, so control is on before the reset comes.
const restarting = grantingDesktop('restart', video.files.slice(0, 300).concat(video.files).map((file) => ({ file })));

// The page's picture watchdogs stop control when no frame is rendered for 2.5 s, or when the
// new generation is not shown within 2.5 s of its reset. A busy machine can trip either, and
// then this run cannot show the resume: the host starts again and the run is repeated.
const PICTURE_STALLS = ['video-render-timeout', 'video-resync-timeout'];
const RESET_ATTEMPTS = 5;
// Generation 1's 300 packets, then ten seconds of generation 2: where a run decides at the
// latest (the watchdogs give the resume 2.5 s, 75 packets, after the reset).
const RESET_DECIDED_PACKETS = 600;
// Five seconds of the stream: ample for one step of the page (a picture shown, a message out).
const STEP_PACKETS = 150;

// One run: control taken in generation 1, then what became of it after generation 2's
// reset: the page and what it sent, with `stall` the watchdog's stop when one stopped it.
async function controlAcrossReset(env, t) {
  let sent;
  let received;
  const page = await signIn(env, t, '/?diagnostics=1', { before: async (p, context) => {
    await withHevcShim(context);
    sent = recordSent(p);
    received = recordReceived(p);
  } });
  await untilPackets(received, STEP_PACKETS,
    () => page.evaluate(() => !document.getElementById('videoScreen').classList.contains('hidden')), 'the video shown');
  await untilPackets(received, STEP_PACKETS,
    () => page.evaluate(() => !document.getElementById('controlButton').disabled), 'the control button enabled');
  await page.click('#controlButton');
  // The reset comes ten seconds into generation 1, control comes back within 2.5 s of it.
  const outcome = await untilPackets(received, RESET_DECIDED_PACKETS, () => page.evaluate((stalls) => {
    const changes = window.__qvrControlDiagnostics;
    const stall = changes.find((c) => stalls.includes(c.reason));
    if (stall) return { stall };
    const reset = changes.findIndex((c) => c.reason === 'video-generation-reset');
    const resumed = reset >= 0 && changes.slice(reset + 1).some((c) => c.enabled === true) &&
      window.__qvrTransportDiagnostics.some((e) => e.kind === 'video-reset' && e.generation === 2);
    return resumed ? { resumed } : null;
  }, PICTURE_STALLS), 'control back after the reset', async () => {
    const changes = await page.evaluate(() => window.__qvrControlDiagnostics);
    const events = await page.evaluate(() => window.__qvrTransportDiagnostics.slice(-20));
    return `\ncontrol changes: ${JSON.stringify(changes)}\ntransport events: ${JSON.stringify(events)}`;
  });
  return { page, sent, received, stall: outcome.stall };
}

suite('a video reset while in control', { ...restarting, password: PASSWORD }, (env) => {
  // Its waits count packets; the time-out only stops a hang, at four minutes a run.
  test('generation 2 plays and control resumes within 2.5 s without a click', { timeout: RESET_ATTEMPTS * 240000 }, async (t) => {
    let run;
    for (let attempt = 1; ; ++attempt) {
      run = await controlAcrossReset(env, t);
      if (!run.stall) break;
      assert.ok(attempt < RESET_ATTEMPTS, `the picture stalled in all ${RESET_ATTEMPTS} runs, the last: ${JSON.stringify(run.stall)}`);
      t.diagnostic(`run ${attempt}: a picture watchdog stopped control (${JSON.stringify(run.stall)}); the host starts again`);
      await run.page.context().close();
      await env.restartHost();
    }
    const { page, sent, received } = run;
    await countPresented(page);
    await untilPackets(received, STEP_PACKETS, () => sent.some((m) => m.type === 'video_ready' && m.generation === 2),
      'video_ready for generation 2');
    const changes = await page.evaluate(() => window.__qvrControlDiagnostics);
    const reset = changes.findIndex((c) => c.reason === 'video-generation-reset');
    const back = changes.slice(reset + 1).find((c) => c.enabled === true);
    assert.ok(back.at - changes[reset].at < 2500, `control back after ${back.at - changes[reset].at} ms`);
    assert.equal(await page.textContent('#controlButton'), '停止控制');
    // The readiness of the new generation went out before the enable.
    const readyAt = sent.findIndex((m) => m.type === 'video_ready' && m.generation === 2);
    const enableAt = sent.findIndex((m, i) => i > readyAt && m.type === 'control' && m.enabled === true);
    assert.ok(readyAt >= 0 && enableAt > readyAt);
    // Generation 2 plays: half a second of its frames presented while the host delivers ten
    // seconds of them (a busy machine presents them more slowly than the host's 30 a second;
    // a stuck pipeline presents none).
    await untilPackets(received, 2 * STEP_PACKETS, () => page.evaluate(() => window.__presented >= 16),
      '16 frames of generation 2 presented', async () => ` (${await page.evaluate(() => window.__presented)} presented)`);
  });
});

// A ManagedMediaSource (the standard one removed): pulls wait for "startstreaming".
function managedOnly() {
  const Base = window.MediaSource;
  class Managed extends Base {
    constructor() {
      super();
      window.__managed = this;
    }
  }
  window.ManagedMediaSource = Managed;
  window.MediaSource = undefined;
}

const managed = { ...fakeDesktop('managed', video.files.map((file) => ({ file }))), password: PASSWORD };

suite('a managed media source', managed, (env) => {
  test('streams only between startstreaming and endstreaming, without remote playback', { timeout: 120000 }, async (t) => {
    let sent;
    const page = await signIn(env, t, '/', { before: async (p, context) => {
      await withHevcShim(context);
      await context.addInitScript(managedOnly);
      sent = recordSent(p);
    } });
    await page.waitForFunction(() => window.__managed && window.__managed.readyState === 'open', null, { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 1000));
    const pullsBefore = sent.filter((m) => m.type === 'frame').length;
    assert.equal(pullsBefore, 1, 'only the first pull before startstreaming');
    assert.equal(await page.getAttribute('#videoScreen', 'disableremoteplayback'), '');
    await page.evaluate(() => window.__managed.dispatchEvent(new Event('startstreaming')));
    await page.locator('#emptyState').waitFor({ state: 'hidden', timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('frameInfo').textContent.includes(' FPS · HEVC / fMP4 · '),
      null, { timeout: 20000 });
    await page.evaluate(() => window.__managed.dispatchEvent(new Event('endstreaming')));
    await new Promise((r) => setTimeout(r, 300));
    const pullsAtEnd = sent.filter((m) => m.type === 'frame').length;
    await new Promise((r) => setTimeout(r, 1000));
    assert.ok(sent.filter((m) => m.type === 'frame').length <= pullsAtEnd + 1, 'no pulls after endstreaming');
  });
});
