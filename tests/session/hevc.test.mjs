// The viewer session's HEVC path against lkhost with the scripted fake desktop replaying
// packets that the real encoder made.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WsClient, login } from './ws_client.mjs';
import { needBuilt } from '../support/built.js';
import { build, startHost, sleep } from './host.mjs';

needBuilt(build, { 'desktop/hevc-packets': 'hevc-packets' });

let dir;
const packets = [];

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-hevc-'));
  execFileSync(path.join(build, 'desktop/hevc-packets'), ['64', '48', '30', '3', dir]);
  for (let i = 1; i <= 3; i++) packets.push(path.join(dir, `packet-${i}.bin`));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const readyStatus = { capture: true, input: true, ready: true, control: false, media: 'hevc-fmp4' };

function script(videoPackets, status = readyStatus) {
  return {
    replies: {
      begin: { json: { ok: true } },
      status: { json: status },
      video_packet: videoPackets,
      control: { json: { ok: true } },
      stream: { json: { ok: true } },
      end: { json: { ok: true } },
    },
    default: { json: { ok: true } },
  };
}

// The media bytes of a packet file: everything after its JSON header.
function media(file) {
  const b = fs.readFileSync(file);
  return b.subarray(4 + b.readUInt32BE(0));
}
function header(file) {
  const b = fs.readFileSync(file);
  return JSON.parse(b.subarray(4, 4 + b.readUInt32BE(0)).toString('utf8'));
}

async function hevcViewer(host) {
  const token = await login(host.port);
  const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
  assert.equal(c.status, 101);
  assert.equal((await c.nextJson()).type, 'hello');
  c.send({ type: 'stream', format: 'hevc-fmp4' });
  assert.deepEqual(await c.nextJson(), { type: 'stream', format: 'hevc-fmp4' });
  return c;
}

test('a batch carries the reset packet with its generation, then frame_end; no packet gives video_wait', async () => {
  const host = await startHost({ script: script([{ file: packets[0] }, { file: packets[1] }, { empty: true }]) });
  try {
    const c = await hevcViewer(host);
    c.send({ type: 'frame', batch: true });
    const first = await c.nextJson();
    assert.deepEqual(first, { ...header(packets[0]), type: 'video', generation: 1 });
    assert.equal(first.reset, true);
    assert.equal(first.hardware, false);
    assert.match(first.codec, /^hvc1\.1\.6\.L\d+/);
    const firstBytes = (await c.next()).binary;
    assert.ok(firstBytes.equals(media(packets[0])));
    assert.equal(firstBytes.subarray(4, 8).toString(), 'ftyp');
    const second = await c.nextJson();
    assert.equal(second.reset, false);
    assert.equal(second.generation, 1);
    assert.ok((await c.next()).binary.equals(media(packets[1])));
    assert.deepEqual(await c.nextJson(), { type: 'frame_end' });
    // The reset took control away at the desktop, without telling the browser.
    const types = host.requests().map((r) => r.type);
    assert.deepEqual(types.filter((t) => t === 'video_packet').length, 3);
    assert.ok(host.requests().some((r) => r.type === 'control' && r.enabled === false));

    c.send({ type: 'frame', batch: true });
    const wait = await c.nextJson();
    assert.equal(wait.type, 'video_wait');
    assert.equal(wait.status.ready, true);
    assert.deepEqual(await c.nextJson(), { type: 'frame_end' });
    c.send({ type: 'frame' });
    assert.equal((await c.nextJson()).type, 'video_wait');
    c.send({ type: 'ping', clientTime: 1 });
    assert.equal((await c.nextJson()).type, 'status');  // no frame_end in between
    c.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('a confirmed video_ready allows control; 11 s without another ends the lease', { timeout: 90000 }, async () => {
  const host = await startHost({ script: script([{ file: packets[0] }, { empty: true }]) });
  try {
    const c = await hevcViewer(host);
    c.send({ type: 'control', enabled: true });
    assert.equal((await c.nextJson()).error, '请先等待第一帧画面');
    c.send({ type: 'frame', batch: true });
    assert.equal((await c.nextJson()).generation, 1);
    await c.next();
    assert.equal((await c.nextJson()).type, 'frame_end');
    c.send({ type: 'video_ready', generation: 2 });  // not this generation: ignored
    c.send({ type: 'control', enabled: true });
    assert.equal((await c.nextJson()).error, '请先等待第一帧画面');
    // The lease begins as the host reads this video_ready: no earlier than it was sent, no
    // later than the answer to the control that follows it was seen.
    const sent = performance.now();
    c.send({ type: 'video_ready', generation: 1 });
    c.send({ type: 'control', enabled: true });
    assert.deepEqual(await c.nextJson(), { type: 'control', enabled: true });
    const answered = performance.now();
    const expired = await c.nextJson(20000);
    const now = performance.now();
    assert.deepEqual(expired, { type: 'control', enabled: false, reason: 'video-lease-expired',
      error: '视频未继续显示，已停止控制' });
    assert.ok(now - sent >= 10000 && now - answered <= 14500,
      `lease ended ${Math.round(now - sent)} ms after the video_ready, ${Math.round(now - answered)} ms after the answer`);
    c.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('a first packet without reset ends the session', async () => {
  const host = await startHost({ script: script([{ file: packets[1] }]) });
  try {
    const c = await hevcViewer(host);
    c.send({ type: 'frame', batch: true });
    assert.deepEqual(await c.nextJson(), { type: 'error', message: 'HEVC 视频缺少初始化分片' });
    await c.waitClosed();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('a capture that is not ready takes control away with the resync reason', async () => {
  const resyncing = { ...readyStatus, ready: false, control: false, mediaTimings: { resyncPending: 1 } };
  const s = script([{ file: packets[0] }, { empty: true }]);
  // The session's start, the video_ready, then the pull that finds no packet.
  s.replies.status = [{ json: readyStatus }, { json: readyStatus }, { json: resyncing }];
  const host = await startHost({ script: s });
  try {
    const c = await hevcViewer(host);
    c.send({ type: 'frame', batch: true });
    await c.nextJson();
    await c.next();
    await c.nextJson();
    c.send({ type: 'video_ready', generation: 1 });
    c.send({ type: 'control', enabled: true });
    assert.deepEqual(await c.nextJson(), { type: 'control', enabled: true });
    c.send({ type: 'frame', batch: true });
    assert.deepEqual(await c.nextJson(), { type: 'control', enabled: false, reason: 'video-resync' });
    assert.equal((await c.nextJson()).type, 'video_wait');
    assert.deepEqual(await c.nextJson(), { type: 'frame_end' });
    c.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});
