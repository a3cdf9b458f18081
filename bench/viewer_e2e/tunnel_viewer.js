#!/usr/bin/env node
// The viewer's JPEG pull through the peer-to-peer tunnel beside the same pull on the host's
// direct local listener, in one run on one workload: lkhost with the real X11 engine and a
// tunnel section, a 1920x1080 Xvfb whose whole screen repaint.cpp redraws at 120 Hz, the
// signaling relay double serving the tunnel's outer page, and headless Chromium. Each page
// runs the same pull loop (one {"type":"frame"} in flight, as the viewer page keeps it; the
// JPEG decoded and drawn on a canvas before the next request; "waiting" asked again after
// 50 ms), the two paths taking turns round by round so that a loaded machine weighs on both.
// Prints per path: frames drawn per second, capture-to-draw latency p50/p95 (the JPEG
// comment's capture time against the page's clock: one machine), the host's CPU
// milliseconds per frame, and bytes per frame (on the channel: the frames' headers included).
//
//   bash tests/tunnel/in_netns.sh env LK_BUILD=build node bench/viewer_e2e/tunnel_viewer.js [SECONDS] [ROUNDS] [FPS]
//   (10 s, 2 rounds, fps 30; root, for the namespace with the veth pair the data channel needs)
//
// Needs tests/browser's node modules (npm ci there), Xvfb and Debian's chromium.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { firstLine } = require('../first_line');
const { startXvfb } = require('../../tests/browser/harness');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.LK_BUILD || path.join(ROOT, 'build');
const CHROMIUM = process.env.LK_CHROMIUM || '/usr/bin/chromium';
const { chromium } = require(path.join(ROOT, 'tests', 'browser', 'node_modules', 'playwright-core'));
const REPAINT = path.join(BUILD, 'bench', 'viewer_e2e_repaint');
const PASSWORD = 'bench-password';
const CLK_TCK = 100; // Linux's USER_HZ for /proc/PID/stat

const args = process.argv.slice(2).map(Number);
const seconds = args[0] > 0 ? args[0] : 10;
const rounds = args[1] > 0 ? args[1] : 2;
const fps = args[2] > 0 ? args[2] : 30;

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK; // utime, stime
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}


// In the page: `open()` gives {send(text), onText, onBinary, close()} and `bytes()` the bytes
// taken so far; pulls for `ms` after a warm-up and returns the counts.
async function pullIn(page, ms, pathName) {
  return page.evaluate(async ({ ms, pathName }) => {
    const link = await window.__openLink();
    const canvas = document.createElement('canvas');
    canvas.width = 1920;
    canvas.height = 1080;
    const ctx = canvas.getContext('2d');
    const capture = (b) => {
      const head = [0xff, 0xfe, 0x00, 0x0e, 0x51, 0x56, 0x52, 0x54]; // "QVRT"
      if (b.length < 18) return null;
      for (let i = 0; i < head.length; ++i) if (b[2 + i] !== head[i]) return null;
      return Number(new DataView(b.buffer, b.byteOffset + 10, 8).getBigUint64(0, false));
    };
    let counting = false, drawn = 0, frames = 0, bytes0 = 0, t0 = 0;
    const latencies = [];
    const ask = () => link.send('{"type":"frame"}');
    link.onText = (t) => {
      const m = JSON.parse(t);
      if (m.type === 'hello' || m.type === 'waiting') setTimeout(ask, m.type === 'waiting' ? 50 : 0);
    };
    link.onBinary = async (b) => {
      const c = capture(b);
      const bitmap = await createImageBitmap(new Blob([b], { type: 'image/jpeg' }));
      ctx.drawImage(bitmap, 0, 0);
      bitmap.close();
      if (counting) {
        drawn += 1;
        frames += 1;
        if (c !== null) latencies.push(Date.now() - c);
      }
      ask();
    };
    await new Promise((r) => setTimeout(r, 2000)); // the capture starts, the path warms up
    counting = true;
    bytes0 = link.bytes();
    t0 = performance.now();
    await new Promise((r) => setTimeout(r, ms));
    counting = false;
    const elapsed = (performance.now() - t0) / 1000;
    const bytes = link.bytes() - bytes0;
    link.close();
    return { drawn, frames, elapsed, bytes, latencies, pathName };
  }, { ms, pathName });
}

// The direct path: the host's own origin, a login and the viewer's WebSocket.
const DIRECT_LINK = `window.__openLink = async () => {
  const r = await fetch('/api/login', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ password: ${JSON.stringify(PASSWORD)} }) });
  const token = (await r.json()).sessionToken;
  const ws = new WebSocket('ws://' + location.host + '/ws', ['larkspire.v1', 'auth.' + token]);
  ws.binaryType = 'arraybuffer';
  let bytes = 0;
  const link = { send: (t) => ws.send(t), close: () => ws.close(), bytes: () => bytes, onText() {}, onBinary() {} };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') { bytes += e.data.length; link.onText(e.data); }
    else { bytes += e.data.byteLength; link.onBinary(new Uint8Array(e.data)); }
  };
  await new Promise((res, rej) => { ws.onopen = res; ws.onerror = rej; });
  return link;
};`;

// The tunnel path: the outer page's login and bridged WebSocket; bytes are the channel's.
const TUNNEL_LINK = `window.__openLink = async () => {
  const t = window.tunnel;
  const login = await t.http('POST', '/api/login', { 'content-type': 'application/json' },
    JSON.stringify({ password: ${JSON.stringify(PASSWORD)} }));
  const token = JSON.parse(login.text).sessionToken;
  const cookie = [].concat(login.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
  const ws = t.ws('/ws', ['larkspire.v1', 'auth.' + token], cookie);
  const link = { send: (s) => ws.text(s), close: () => ws.close(1000, 'done'), bytes: () => t.bytesIn(), onText() {}, onBinary() {} };
  ws.onText = (s) => link.onText(s);
  ws.onBinary = (b) => link.onBinary(b);
  return link;
};`;

async function main() {
  for (const f of [REPAINT, path.join(BUILD, 'tools', 'lkhost'), path.join(BUILD, 'tests', 'tunnel', 'signaling-relay-double')])
    if (!fs.existsSync(f)) throw new Error(`no ${f} (build it first)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-tunnel-bench-'));
  const procs = [];
  const xvfb = await startXvfb({ size: '1920x1080x24' });
  let browser;
  try {
    procs.push(spawn(REPAINT, ['120'], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'inherit' }));
    const relay = spawn(path.join(BUILD, 'tests', 'tunnel', 'signaling-relay-double'),
      ['--port', '0', '--www', path.join(ROOT, 'tests', 'tunnel', 'outer')], { stdio: ['ignore', 'pipe', 'inherit'] });
    procs.push(relay);
    const relayPort = await firstLine(relay, (l) => { const m = /^listening (\d+)$/.exec(l); return m ? Number(m[1]) : undefined; }, 'relay double');
    const config = { port: 0, lan: false, password: PASSWORD, fps, tunnel: { relay_url: `ws://127.0.0.1:${relayPort}` } };
    const host = spawn(path.join(BUILD, 'tools', 'lkhost'), ['--config', JSON.stringify(config), '--desktop', 'x11'], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, DISPLAY: xvfb.display, HOME: dir, LK_TUNNEL_LOG: path.join(dir, 'tunnel.log') },
    });
    procs.push(host);
    const status = await firstLine(host, (l) => {
      try { const s = JSON.parse(l); return s.tunnel && s.tunnel.authenticated ? s : undefined; } catch { return undefined; }
    }, 'lkhost');

    browser = await chromium.launch({
      executablePath: CHROMIUM, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns'],
    });
    const direct = await browser.newPage();
    await direct.goto(`http://127.0.0.1:${status.port}/`);
    await direct.evaluate(DIRECT_LINK);
    const tunneled = await browser.newPage();
    await tunneled.goto(`http://127.0.0.1:${relayPort}/?device=${status.tunnel.device_id}`);
    await tunneled.evaluate(() => window.tunnel.opened);
    await tunneled.evaluate(TUNNEL_LINK);

    const sums = new Map();
    for (let round = 0; round < rounds; round++) {
      for (const [name, page] of [['direct', direct], ['tunnel', tunneled]]) {
        const cpu0 = cpuSeconds(host.pid);
        const r = await pullIn(page, seconds * 1000, name);
        const cpu = cpuSeconds(host.pid) - cpu0;
        const s = sums.get(name) || { drawn: 0, elapsed: 0, bytes: 0, cpu: 0, latencies: [] };
        s.drawn += r.drawn;
        s.elapsed += r.elapsed;
        s.bytes += r.bytes;
        s.cpu += cpu;
        s.latencies.push(...r.latencies);
        sums.set(name, s);
      }
    }
    console.log(`tunnel_viewer: 1920x1080 Xvfb repainted at 120 Hz, host fps ${fps}, ${rounds} x ${seconds} s per path`);
    const rate = {};
    for (const [name, s] of sums) {
      const lat = s.latencies.sort((a, b) => a - b);
      rate[name] = s.drawn / s.elapsed;
      console.log(`${name.padEnd(6)}: drawn ${rate[name].toFixed(1)}/s, latency p50 ${percentile(lat, 0.5).toFixed(1)} ms ` +
        `p95 ${percentile(lat, 0.95).toFixed(1)} ms (${lat.length} samples), ` +
        `${Math.round(s.bytes / Math.max(1, s.drawn))} bytes/frame, host CPU ${(s.cpu * 1000 / Math.max(1, s.drawn)).toFixed(2)} ms/frame`);
    }
    console.log(`tunnel/direct frame rate: ${(100 * rate.tunnel / rate.direct).toFixed(0)} %`);
  } finally {
    if (browser) await browser.close();
    for (const p of procs.reverse()) if (p.exitCode === null) p.kill('SIGTERM');
    await xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
