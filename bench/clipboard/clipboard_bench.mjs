#!/usr/bin/env node
// The clipboard API end to end on the real X11 engine: lkhost on a private Xvfb, a viewer
// WebSocket holding control, curl for the transfers. Prints per transfer the time from
// connecting to the last byte of the answer (curl's own figure, without its start-up):
// PUT and GET of a 4 MiB PNG (PUT through Expect: 100-continue) and of 1 MiB of text,
// and xclip's read of the 4 MiB image that the engine now owns (INCR chunks).
//
//   node bench/clipboard/clipboard_bench.mjs [BUILD_DIR]    (after cmake --build build)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
process.env.LK_BUILD = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const require = createRequire(import.meta.url);
const { startHost, startXvfb } = require('../../tests/browser/harness.js');
const { WsClient, login } = await import('../../tests/session/ws_client.mjs');
const { png } = await import('../../tests/clipboard/png_bytes.mjs');

const rounds = 5;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-clip-bench-'));
const xvfb = await startXvfb({ size: '1280x720x24' });
const host = await startHost({ env: { DISPLAY: xvfb.display }, args: ['--desktop', 'x11'] });
try {
  const token = await login(host.port);
  const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
  await c.nextJson();
  c.send({ type: 'frame' });
  for (let m = await c.next(10000); m && !m.binary; m = await c.next(10000)) c.send({ type: 'frame' });
  c.send({ type: 'control', enabled: true });
  for (;;) {
    const m = await c.next(10000);
    if (m?.text && JSON.parse(m.text).type === 'control') {
      if (!JSON.parse(m.text).enabled) throw new Error(`control refused: ${m.text}`);
      break;
    }
  }
  // Keep the session alive and in control while the transfers run.
  const keepAlive = setInterval(() => c.send({ type: 'ping', clientTime: Date.now() }), 1000);

  const curl = (args) => {
    const out = execFileSync('curl', ['-sS', '-o', path.join(tmp, 'answer'), '-w', '%{http_code} %{time_total}',
      '-H', `Authorization: Bearer ${token}`, '-H', `Origin: http://127.0.0.1:${host.port}`, ...args,
      `http://127.0.0.1:${host.port}/api/clipboard`]).toString().split(' ');
    if (out[0] !== '200') throw new Error(`HTTP ${out[0]}: ${fs.readFileSync(path.join(tmp, 'answer'), 'utf8')}`);
    return Number(out[1]) * 1000;
  };
  const figures = (label, ms) => {
    ms.sort((a, b) => a - b);
    console.log(`${label.padEnd(34)} median ${ms[ms.length >> 1].toFixed(1)} ms, best ${ms[0].toFixed(1)} ms, worst ${ms.at(-1).toFixed(1)} ms`);
  };

  const image = png(1024, 1020, { random: true });
  fs.writeFileSync(path.join(tmp, 'image.png'), image);
  fs.writeFileSync(path.join(tmp, 'text.txt'), Buffer.alloc(1_048_576, 'a'));
  console.log(`clipboard_bench: real X11 engine on ${xvfb.display}, ${rounds} rounds, PNG ${image.length} bytes`);
  const put = (file, type) => curl(['-X', 'PUT', '-H', `Content-Type: ${type}`, '--data-binary', `@${path.join(tmp, file)}`]);
  const xclip = () => {
    const t0 = process.hrtime.bigint();
    const got = execFileSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'image/png'], { env: { ...process.env, DISPLAY: xvfb.display }, maxBuffer: 8 << 20 });
    if (Buffer.compare(got, image) !== 0) throw new Error('xclip read other bytes');
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };
  const run = (f) => Array.from({ length: rounds }, f);
  figures('PUT 4 MiB PNG', run(() => put('image.png', 'image/png')));
  figures('GET 4 MiB PNG (own, from memory)', run(() => curl([])));
  figures('xclip -o 4 MiB PNG (with start-up)', run(xclip));
  figures('PUT 1 MiB text', run(() => put('text.txt', 'text/plain')));
  figures('GET 1 MiB text', run(() => curl([])));
  clearInterval(keepAlive);
  c.close();
} finally {
  await host.stop();
  await xvfb.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
