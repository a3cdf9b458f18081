#!/usr/bin/env node
// The viewer's HEVC path end to end in headless Chromium: lkhost with the scripted fake
// desktop replaying H.264 fMP4 pieces framed as video packets (Chromium decodes no HEVC;
// the codec shim of tests/browser/video_pieces.js stands in), the page's whole MSE
// pipeline (batched pulls, buffer target, rate control, pruning) running for real.
// Prints per frame rate and buffer profile: frames presented per second, the time from a
// piece's arrival on the socket to its frame's presentation (p50, p95), the buffer ahead
// of the play position (median), bytes per frame and the host's CPU seconds per frame.
//
//   LK_BUILD=build node bench/viewer_e2e/hevc_e2e.js [SECONDS] [FPS ...]   (15 s; 30 60)
//
// Needs tests/browser's node modules (npm ci there), ffmpeg with libx264 and chromium.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startHost, launchBrowser } = require('../../tests/browser/harness');
const { makeH264Pieces, withHevcShim } = require('../../tests/browser/video_pieces');

const PASSWORD = 'bench-password';
const CLK_TCK = 100;

const args = process.argv.slice(2).map(Number);
const seconds = args[0] > 0 ? args[0] : 15;
const rates = args.length > 1 ? args.slice(1) : [30, 60];

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function runOnce(browser, dir, fps, profile) {
  const clip = makeH264Pieces(path.join(dir, `clip-${fps}`), { seconds: seconds + 10, fps, width: 1280, height: 720 });
  const script = path.join(dir, `script-${fps}.json`);
  fs.writeFileSync(script, JSON.stringify({
    replies: {
      status: { json: { capture: true, input: true, ready: true, control: false } },
      video_packet: clip.files.map((file) => ({ file })),
    },
    default: { json: { ok: true } },
  }));
  const host = await startHost({ config: { fps, password: PASSWORD }, env: { LK_TUNNEL_LOG: '' },
    args: ['--desktop', `fake:${script}`] });
  const context = await browser.newContext({ baseURL: host.url });
  try {
    await withHevcShim(context);
    // Arrival time of each binary piece (piece i holds media time i / fps), and each
    // presented frame with its media time, beside the page's own handling.
    await context.addInitScript(() => {
      const Native = window.WebSocket;
      window.__bench = { arrivals: [], bytes: 0, renders: [] };
      window.WebSocket = function (...a) {
        const s = new Native(...a);
        s.addEventListener('message', (e) => {
          if (typeof e.data === 'string') return;
          window.__bench.arrivals.push(performance.now());
          window.__bench.bytes += e.data.byteLength;
        });
        return s;
      };
      Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
      window.addEventListener('quorvel:render', (e) => {
        window.__bench.renders.push({ at: performance.now(), mediaTime: e.detail.mediaTime, ahead: e.detail.ahead });
      });
    });
    const page = await context.newPage();
    await page.goto(`/?diagnostics=1&latency=${profile}`);
    await page.fill('#password', PASSWORD);
    await page.click('#loginButton');
    await page.locator('#emptyState').waitFor({ state: 'hidden', timeout: 15000 });
    await page.waitForTimeout(1000);
    const start = await page.evaluate(() => ({ renders: window.__bench.renders.length, arrivals: window.__bench.arrivals.length,
      bytes: window.__bench.bytes }));
    const cpu0 = cpuSeconds(host.pid);
    await page.waitForTimeout(seconds * 1000);
    const cpu1 = cpuSeconds(host.pid);
    const b = await page.evaluate(() => window.__bench);
    const renders = b.renders.slice(start.renders);
    const latencies = [];
    for (const r of renders) {
      const arrival = b.arrivals[Math.round(r.mediaTime * fps)];
      if (arrival !== undefined) latencies.push(r.at - arrival);
    }
    latencies.sort((x, y) => x - y);
    const ahead = renders.map((r) => r.ahead).filter(Number.isFinite).sort((x, y) => x - y);
    const pieces = b.arrivals.length - start.arrivals;
    return {
      fps,
      profile,
      presented: renders.length / seconds,
      p50: percentile(latencies, 0.5),
      p95: percentile(latencies, 0.95),
      ahead: percentile(ahead, 0.5) * 1000,
      bytesPerFrame: pieces ? (b.bytes - start.bytes) / pieces : NaN,
      cpuMsPerFrame: renders.length ? ((cpu1 - cpu0) * 1000) / renders.length : NaN,
    };
  } finally {
    await context.close();
    await host.stop();
  }
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-hevc-bench-'));
  const browser = await launchBrowser();
  try {
    console.log(`HEVC path in the browser (H.264 pieces behind the codec shim), 1280x720, ${seconds} s per run`);
    console.log('fps  buffer  presented/s  arrival→present p50 / p95 ms  ahead ms  bytes/frame  host CPU ms/frame');
    for (const fps of rates) {
      for (const profile of ['low', 'stable']) {
        const r = await runOnce(browser, dir, fps, profile);
        console.log(`${String(r.fps).padStart(3)}  ${r.profile.padEnd(6)}  ${r.presented.toFixed(1).padStart(11)}  ` +
          `${r.p50.toFixed(1).padStart(14)} / ${r.p95.toFixed(1).padEnd(12)}  ${r.ahead.toFixed(0).padStart(8)}  ` +
          `${r.bytesPerFrame.toFixed(0).padStart(11)}  ${r.cpuMsPerFrame.toFixed(3).padStart(17)}`);
      }
    }
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
