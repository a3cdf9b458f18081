// The debug video stream against lkhost: the checks before the slot, the chunked MP4 body
// (read by curl and ffprobe), the engine's end of it, a player that stops reading, and the
// real engine's HEVC on an Xvfb display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { WsClient, login } from './ws_client.mjs';
import { needBuilt } from '../support/built.js';
import { build, startHost, sleep, waitFor } from './host.mjs';

needBuilt(build, { 'desktop/hevc-packets': 'hevc-packets' });

const run = promisify(execFile);
const MEDIA_HEADERS = {
  'content-type': 'video/mp4',
  'cache-control': 'no-store',
  'accept-ranges': 'none',
  'x-accel-buffering': 'no',
  'content-disposition': 'inline; filename=larkspire-debug.mp4',
};
const BAD_ADDRESS = '播放地址无效，请从 Mac App 重新复制';

let dir;
let encoded = [];  // packets of the real x265 encoder, 64×48

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-debug-'));
  execFileSync(path.join(build, 'desktop/hevc-packets'), ['64', '48', '30', '12', dir]);
  encoded = Array.from({ length: 12 }, (_, i) => path.join(dir, `packet-${i + 1}.bin`));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const readyStatus = { capture: true, input: true, ready: true, control: false };

function script(videoPackets, status = readyStatus) {
  return {
    replies: {
      begin: { json: { ok: true } },
      status: { json: status },
      video_packet: videoPackets,
      end: { json: { ok: true } },
    },
    default: { json: { ok: true } },
  };
}

// A packet whose boxes have the right order and sizes (the host reads no further), with an
// mdat of `mdatBytes`: large ones fill a player's socket quickly.
function syntheticPacket(file, { reset, mdatBytes = 64 }) {
  const header = Buffer.from(JSON.stringify({ reset, codec: 'hvc1.1.6.L93.B0', width: 64, height: 48, fps: 30,
    bitrate: 2000000, hardware: false }));
  const box = (type, n) => {
    const b = Buffer.alloc(n);
    b.writeUInt32BE(n, 0);
    b.write(type, 4, 'latin1');
    return b;
  };
  const boxes = reset ? [box('ftyp', 16), box('moov', 32), box('moof', 24), box('mdat', mdatBytes)]
    : [box('moof', 24), box('mdat', mdatBytes)];
  const len = Buffer.alloc(4);
  len.writeUInt32BE(header.length, 0);
  fs.writeFileSync(file, Buffer.concat([len, header, ...boxes]));
  return file;
}

function media(file) {
  const b = fs.readFileSync(file);
  return b.subarray(4 + b.readUInt32BE(0));
}

function streamUrl(host, suffix = '') {
  return `http://127.0.0.1:${host.port}${host.statuses[0].debugStreamPath}${suffix}`;
}

// curl's answer: status, headers (lower-case names) and the body bytes.
async function curl(url, args = []) {
  const out = path.join(dir, `body-${process.hrtime.bigint()}`);
  const { stdout } = await run('curl', ['-s', '-D', '-', '-o', out, '--max-time', '20', ...args, url],
    { encoding: 'utf8' });
  const body = fs.existsSync(out) ? fs.readFileSync(out) : Buffer.alloc(0);
  fs.rmSync(out, { force: true });
  const blocks = stdout.split('\r\n\r\n').filter((b) => b.startsWith('HTTP/'));
  const lines = blocks.at(-1).split('\r\n');
  const headers = {};
  for (const line of lines.slice(1)) {
    const i = line.indexOf(':');
    if (i > 0) headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status: Number(lines[0].split(' ')[1]), headers, body };
}

function assertMediaHeaders(headers) {
  for (const [name, value] of Object.entries(MEDIA_HEADERS)) assert.equal(headers[name], value, name);
}

async function viewer(host) {
  const token = await login(host.port);
  const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
  assert.equal(c.status, 101);
  assert.equal((await c.nextJson()).type, 'hello');
  return c;
}

test('the address, the query and the slot are checked in order; HEAD needs no slot', async () => {
  const host = await startHost({ script: script([{ file: encoded[0] }, { empty: true }]) });
  try {
    const url = streamUrl(host);
    const token = host.statuses[0].debugStreamPath.split('token=')[1];
    assert.match(token, /^[0-9a-f]{64}$/);
    const extra = await curl(url + '&player=vlc');
    assert.equal(extra.status, 400);
    assert.match(extra.body.toString(), /unknown field `player`/);
    const repeated = await curl(url + '&token=' + token);
    assert.equal(repeated.status, 400);
    const base = `http://127.0.0.1:${host.port}/debug/stream.mp4`;
    const wrong = token.slice(0, 63) + (token[63] === '0' ? '1' : '0');
    for (const q of ['', '?token=', `?token=${wrong}`, `?token=${token.slice(0, 63)}`, `?token=${token}0`]) {
      const r = await curl(base + q);
      assert.equal(r.status, 401, q);
      assert.deepEqual(JSON.parse(r.body), { error: BAD_ADDRESS });
    }
    // Percent-encoding is decoded before the comparison.
    const encodedToken = [...token].map((c) => '%' + c.charCodeAt(0).toString(16)).join('');
    assert.equal((await curl(`${base}?token=${encodedToken}`, ['-I'])).status, 200);

    const c = await viewer(host);
    const head = await curl(url, ['-I']);
    assert.equal(head.status, 200);
    assertMediaHeaders(head.headers);
    const busy = await curl(url);
    assert.equal(busy.status, 409);
    assert.deepEqual(JSON.parse(busy.body), { error: '已有浏览器或播放器连接，请先断开后重试' });
    assert.ok(!host.requests().some((r) => r.type === 'begin' && r.format === 'hevc-fmp4'));
    c.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('a stream plays the engine packets as one MP4 and ends with the engine told', async () => {
  // Packet 7 starts a new initialization: the body ends after packet 6's fragment.
  const reset7 = path.join(dir, 'reset-7.bin');
  fs.copyFileSync(encoded[0], reset7);
  const list = encoded.slice(0, 6).map((file) => ({ file }));
  list.push({ file: reset7 });
  const host = await startHost({ script: script(list) });
  try {
    const r = await curl(streamUrl(host));
    assert.equal(r.status, 200);
    assertMediaHeaders(r.headers);
    assert.equal(r.headers['transfer-encoding'], 'chunked');
    assert.equal(r.headers['content-length'], undefined);
    assert.ok(r.body.equals(Buffer.concat(encoded.slice(0, 6).map(media))), 'the body is the six packets\' media');
    const file = path.join(dir, 'played.mp4');
    fs.writeFileSync(file, r.body);
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
      'stream=codec_name,nb_read_frames', '-of', 'json', file], { encoding: 'utf8' }));
    assert.equal(probe.streams[0].codec_name, 'hevc');
    assert.equal(Number(probe.streams[0].nb_read_frames), 6);

    const requests = host.requests();
    assert.deepEqual(requests.find((q) => q.type === 'begin'), { type: 'begin', format: 'hevc-fmp4' });
    assert.equal(requests.at(-1).type, 'end');
    await waitFor(() => host.statuses.at(-1).debugConnected === false, 20000, 'debugConnected false');
    // The slot is free again: a viewer gets in.
    const c = await viewer(host);
    c.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('failures before the answer are 503 with their texts, and the slot is given back', async () => {
  const cases = [
    { name: 'first packet without reset', packets: [{ file: encoded[1] }], text: 'HEVC 视频缺少有效初始化分片' },
    { name: 'capture off', packets: [{ file: encoded[0] }], status: { ...readyStatus, capture: false },
      text: '无法捕获 X 显示，调试流已停止' },
    { name: 'media error', packets: [{ file: encoded[0] }], status: { ...readyStatus, mediaError: 'HEVC 编码器不可用' },
      text: 'HEVC 编码器不可用' },
    { name: 'engine error on begin', packets: [{ file: encoded[0] }], begin: { error: '屏幕采集启动失败' },
      text: '屏幕采集启动失败' },
  ];
  for (const c of cases) {
    const s = script(c.packets, c.status);
    if (c.begin) s.replies.begin = c.begin;
    const host = await startHost({ script: s });
    try {
      const r = await curl(streamUrl(host));
      assert.equal(r.status, 503, c.name);
      assert.deepEqual(JSON.parse(r.body), { error: c.text }, c.name);
      assert.equal(host.requests().at(-1).type, 'end', c.name);
      const again = await curl(streamUrl(host));
      assert.equal(again.status, 503, `${c.name}: the slot was given back`);
    } finally {
      assert.equal(await host.stop(), 0);
    }
  }
});

test('no packet within 8 s is 503 with the first-frame text', { timeout: 90000 }, async () => {
  const host = await startHost({ script: script([{ empty: true }]) });
  try {
    const start = performance.now();
    const r = await curl(streamUrl(host));
    const waited = Math.round(performance.now() - start);
    assert.equal(r.status, 503);
    assert.deepEqual(JSON.parse(r.body), { error: 'HEVC 首帧不可用，请检查服务端能否打开并捕获 X 显示' });
    assert.ok(waited >= 7800 && waited < 12000, `answered after ${waited} ms`);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('a player that stops reading frees the slot about 3 s after the chunks back up', { timeout: 90000 }, async () => {
  const first = syntheticPacket(path.join(dir, 'big-reset.bin'), { reset: true, mdatBytes: 4 << 20 });
  const next = syntheticPacket(path.join(dir, 'big-fragment.bin'), { reset: false, mdatBytes: 4 << 20 });
  const host = await startHost({ script: script([{ file: first }, { file: next }]) });
  const socket = net.connect(host.port, '127.0.0.1');
  try {
    await new Promise((resolve) => socket.once('connect', resolve));
    const target = host.statuses[0].debugStreamPath;
    const requested = performance.now();
    socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\n\r\n`);
    await new Promise((resolve) => socket.once('data', resolve));
    socket.pause();  // reads nothing more
    await waitFor(() => host.statuses.at(-1).debugConnected === true, 20000, 'debugConnected');
    await waitFor(() => host.statuses.at(-1).debugConnected === false, 20000, 'the slot to be freed');
    // Measured from the request, which comes before the host's 3 s wait for room begins: a
    // status line seen late only lengthens the figure. (From the first status line with the
    // slot taken, itself up to a period and its delivery late, a busy machine showed 1.4 s.)
    const held = performance.now() - requested;
    assert.ok(held >= 3000, `the slot was freed ${Math.round(held)} ms after the request`);
    assert.ok(!socket.destroyed, 'the player is still connected');
    assert.equal(host.requests().at(-1).type, 'end');
    const c = await viewer(host);
    c.close();
  } finally {
    socket.destroy();
    assert.equal(await host.stop(), 0);
  }
});

test('stopping the host ends a running body promptly', { timeout: 90000 }, async () => {
  const host = await startHost({ script: script([{ file: encoded[0] }, { file: encoded[1] }, { empty: true }]) });
  const out = path.join(dir, 'stopped.mp4');
  const player = spawn('curl', ['-s', '-o', out, streamUrl(host)]);
  const ended = new Promise((resolve) => player.on('exit', () => resolve(Date.now())));
  try {
    await waitFor(() => host.statuses.at(-1).debugConnected === true, 20000, 'debugConnected');
    await sleep(300);
    const stopAt = Date.now();
    assert.equal(await host.stop(), 0);
    const endedAt = await ended;
    assert.ok(endedAt - stopAt < 6000, `the body ended ${endedAt - stopAt} ms after the stop`);
    assert.ok(fs.readFileSync(out).subarray(0, media(encoded[0]).length).equals(media(encoded[0])));
  } finally {
    player.kill();
  }
});

// ---- The real engine

async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '640x480x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(':' + out.trim());
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => new Promise((resolve) => { proc.once('exit', resolve); proc.kill('SIGTERM'); }) };
}

test('ffprobe reads HEVC from the real engine through the stream address', { timeout: 90000 }, async () => {
  const xvfb = await startXvfb();
  const host = await startHost({ desktop: 'x11', env: { DISPLAY: xvfb.display } });
  try {
    const { stdout } = await run('ffprobe', ['-v', 'error', '-rw_timeout', '15000000', '-show_entries',
      'stream=codec_name,width,height', '-of', 'json', streamUrl(host)], { encoding: 'utf8', timeout: 30000 });
    const stream = JSON.parse(stdout).streams[0];
    assert.equal(stream.codec_name, 'hevc');
    assert.ok(stream.width > 0 && stream.height > 0);
  } finally {
    await host.stop();
    await xvfb.stop();
  }
});
