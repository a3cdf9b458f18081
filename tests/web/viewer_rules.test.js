// The page's pure rules, imported from the viewer's modules without a document: texts,
// pacing and budgets, control identities, key codes, the JPEG capture stamp and the wheel.
'use strict';
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const viewer = (name) => import(pathToFileURL(path.join(__dirname, '../../web/viewer', name)).href);
let S, i18n, budgets, rules, input, jpeg;

before(async () => {
  globalThis.window = {};
  globalThis.window.parent = globalThis.window;
  globalThis.WebSocket = { OPEN: 1 };
  ({ S } = await viewer('state.js'));
  i18n = await viewer('i18n.js');
  budgets = await viewer('budgets.js');
  rules = await viewer('control-rules.js');
  input = await viewer('input.js');
  jpeg = await viewer('jpeg.js');
});

test('texts: a pair follows the language, a known host message is translated only in English', () => {
  const cases = [
    ['zh', ['中', 'en'], '中'], ['en', ['中', 'en'], 'en'],
    ['zh', '访问密码不正确', '访问密码不正确'], ['en', '访问密码不正确', 'Incorrect access password.'],
    ['en', '没有的消息', '没有的消息'], ['en', undefined, ''], ['en', 42, ''], ['zh', null, ''],
  ];
  for (const [lang, text, want] of cases) {
    S.lang = lang;
    assert.equal(i18n.lt(text), want, `${lang} ${JSON.stringify(text)}`);
  }
  S.lang = 'zh';
});

test('continuous input: min(30, nominal, measured) per second, nominal 20 for JPEG and the stream fps for video', () => {
  const cases = [
    // format, stream fps, rendered fps, messages per second
    ['jpeg', null, 0, 20], ['jpeg', null, 12.2, 13], ['jpeg', null, 45, 20],
    ['hevc-fmp4', 60, 0, 30], ['hevc-fmp4', 24, 0, 24], ['hevc-fmp4', 0, 0, 30], ['hevc-fmp4', 'x', 0, 30],
    ['hevc-fmp4', 60, 9.5, 10], ['hevc-fmp4', 60, 0.2, 1],
  ];
  for (const [format, fps, rendered, want] of cases) {
    Object.assign(S, { mediaFormat: format, videoMeta: fps === null ? null : { fps }, renderedFps: rendered });
    assert.ok(Math.abs(1000 / budgets.inputInterval() - want) < 1e-9, `${format} ${fps} ${rendered}: ${1000 / budgets.inputInterval()}`);
  }
  Object.assign(S, { mediaFormat: 'jpeg', videoMeta: null, renderedFps: 0 });
});

test('budgets stretch with the round trip only behind a tunnel, within their bounds', () => {
  const clock = (rtt) => ({ best: () => (rtt === null ? null : { rtt }) });
  const cases = [
    // tunnelled, clock rtt, path rtt, frame wait, render stall
    [false, 5000, null, 8000, 2500],
    [true, null, null, 18000, 12000],
    [true, 2000, null, 20000, 16000],
    [true, 100, 3000, 24000, 19000],
    [true, 10000, null, 30000, 30000],
  ];
  for (const [tunnel, rtt, pathRtt, wait, stall] of cases) {
    window.__tunnelWsShim = tunnel ? {} : undefined;
    S.clock = clock(rtt);
    S.transportStats = pathRtt === null ? null : { path: 'p2p', rttMs: pathRtt };
    assert.equal(budgets.frameWaitBudget(), wait, `wait ${tunnel} ${rtt} ${pathRtt}`);
    assert.equal(budgets.renderStallBudget(), stall, `stall ${tunnel} ${rtt} ${pathRtt}`);
    assert.equal(budgets.videoFailureBudget(), tunnel ? 2 * wait : 8000);
  }
  window.__tunnelWsShim = undefined;
  S.clock = null;
  S.transportStats = null;
});

test('control identities match only on a non-empty host run and session', () => {
  const id = (hostInstance, sessionId) => ({ hostInstance, sessionId });
  const cases = [
    [id('h', 's'), id('h', 's'), true], [id('h', 's'), id('h', 't'), false], [id('h', 's'), id('g', 's'), false],
    [id('', ''), id('', ''), false], [id('h', ''), id('h', ''), false], [id(1, 's'), id(1, 's'), false],
    [null, id('h', 's'), false], [id('h', 's'), null, false],
  ];
  for (const [a, b, want] of cases) assert.equal(rules.identityMatches(a, b), want, JSON.stringify([a, b]));
  const original = { hostInstance: 'h', sessionId: 's', nested: { n: 1 } };
  const copy = rules.copyIdentity(original);
  assert.deepEqual(copy, original);
  copy.nested.n = 2;
  assert.equal(original.nested.n, 1, 'the copy is deep');
  assert.equal(rules.copyIdentity('h'), null);
});

test('only the listed key codes reach the host', () => {
  for (const code of ['KeyA', 'KeyZ', 'Digit0', 'F1', 'F12', 'Enter', 'MetaRight', 'ArrowUp']) {
    assert.equal(input.allowedCode(code), true, code);
  }
  for (const code of ['Keya', 'KeyAB', 'F13', 'F0', 'Numpad1', 'CapsLock', '', undefined, 65]) {
    assert.equal(input.allowedCode(code), false, String(code));
  }
});

test('the JPEG capture stamp: a "QVRT" comment right after the start marker, big-endian milliseconds', () => {
  const stamped = (ms, patch) => {
    const b = new Uint8Array(20);
    b.set([0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 0x51, 0x56, 0x52, 0x54]);
    new DataView(b.buffer).setBigUint64(10, BigInt(ms), false);
    if (patch) b[patch[0]] = patch[1];
    return b;
  };
  assert.equal(jpeg.captureTimeOf(stamped(1734567890123)), 1734567890123);
  assert.equal(jpeg.captureTimeOf(stamped(1734567890123).subarray(0, 18)), 1734567890123, 'exactly 18 bytes');
  assert.equal(jpeg.captureTimeOf(stamped(5).subarray(0, 17)), null, 'too short');
  assert.equal(jpeg.captureTimeOf(stamped(5, [3, 0xE1])), null, 'another segment');
  assert.equal(jpeg.captureTimeOf(stamped(5, [5, 0x0F])), null, 'another length');
  assert.equal(jpeg.captureTimeOf(stamped(5, [9, 0x55])), null, 'another tag');
  // The stamp is read where it lies in a larger buffer.
  const big = new Uint8Array(40);
  big.set(stamped(77), 8);
  assert.equal(jpeg.captureTimeOf(big.subarray(8)), 77);
});

test('the wheel: deltas add up to at most 960 each way and leave in steps of at most 120', async () => {
  const sent = [];
  let settle;
  const done = new Promise((resolve) => { settle = resolve; });
  Object.assign(S, {
    connected: true, controlling: true, hasFrame: true, mediaFormat: 'jpeg', videoMeta: null, renderedFps: 0,
    ws: { readyState: 1, bufferedAmount: 0, send: (text) => { sent.push(JSON.parse(text)); if (sent.length === 8) settle(); } },
  });
  // 300 a message is clamped to 120 on the way in; -5000 is clamped to 120 a message too.
  for (let i = 0; i < 10; ++i) input.queueScroll(300, i < 3 ? -5000 : 0);
  input.queueScroll(-2, 0);
  await done;
  await new Promise((resolve) => setTimeout(resolve, 200)); // nothing more may follow
  for (const m of sent) {
    assert.equal(m.type, 'scroll');
    assert.ok(Math.abs(m.dx) <= 120 && Math.abs(m.dy) <= 120, JSON.stringify(m));
  }
  assert.equal(sent.reduce((s, m) => s + m.dx, 0), 960 - 2, 'ten steps of 120 bounded to 960, then -2');
  assert.equal(sent.reduce((s, m) => s + m.dy, 0), -360, 'three steps of -120');
  assert.equal(sent.length, 8, "958 leaves as seven steps of 120 and one of 118");
  Object.assign(S, { connected: false, controlling: false, hasFrame: false, ws: null });
});
