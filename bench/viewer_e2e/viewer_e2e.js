#!/usr/bin/env node
// The viewer end to end: lkhost with the real X11 engine on a 1920x1080 Xvfb whose whole
// screen a small X program repaints every frame, headless Chromium signed in, each frame
// rate run for a while. Prints per rate: frames drawn per second in the page, the
// capture-to-draw latency (the JPEG comment's capture time against the page's clock
// offset) at p50 and p95, bytes per frame, and the host process's CPU seconds per frame.
//
//   LK_BUILD=build node bench/viewer_e2e/viewer_e2e.js [SECONDS] [FPS ...]   (20 s; 30 60)
//
// Needs tests/browser's node modules (npm ci there), Xvfb and Debian's chromium.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startXvfb, startHost, launchBrowser } = require('../../tests/browser/harness');
const { cpuOf } = require('./proc_cpu');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.LK_BUILD || path.join(ROOT, 'build');
const REPAINT = path.join(BUILD, 'bench', 'viewer_e2e_repaint');
const PASSWORD = 'bench-password';

const args = process.argv.slice(2).map(Number);
const seconds = args[0] > 0 ? args[0] : 20;
const rates = args.length > 1 ? args.slice(1) : [30, 60];

function cpuSeconds(pid) {
  return cpuOf(pid).cpu;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

// Signs in at `baseURL` and measures the viewer for `seconds` against the host process `pid`.
async function measureViewer({ browser, baseURL, pid, seconds, contextOptions = {} }) {
  const context = await browser.newContext(Object.assign({ baseURL }, contextOptions));
  try {
    // Counts the frames' bytes as they arrive, beside the page's own handling.
    await context.addInitScript(() => {
      const Native = window.WebSocket;
      window.__bench = { bytes: 0, frames: 0, drawn: 0, latencies: [] };
      window.WebSocket = function (...a) {
        const s = new Native(...a);
        s.addEventListener('message', (e) => {
          if (typeof e.data !== 'string') {
            window.__bench.bytes += e.data.byteLength;
            window.__bench.frames += 1;
          }
        });
        return s;
      };
      Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
      window.addEventListener('quorvel:render', (e) => {
        window.__bench.drawn += 1;
        if (typeof e.detail.latency === 'number') window.__bench.latencies.push(e.detail.latency);
      });
    });
    const page = await context.newPage();
    await page.goto('/?diagnostics=1&format=jpeg');
    await page.locator('#loginView:not(.hidden)').waitFor();
    await page.fill('#password', PASSWORD);
    await page.click('#loginButton');
    await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 2000)); // the clock settles, the pipeline warms up
    const reset = () => { window.__bench = Object.assign(window.__bench, { bytes: 0, frames: 0, drawn: 0, latencies: [] }); };
    await page.evaluate(reset);
    const cpu0 = cpuSeconds(pid);
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const b = await page.evaluate(() => window.__bench);
    const cpu1 = cpuSeconds(pid);
    const elapsed = (Date.now() - t0) / 1000;
    const lat = b.latencies.slice().sort((x, y) => x - y);
    return {
      drawnPerSecond: b.drawn / elapsed,
      p50: percentile(lat, 0.5),
      p95: percentile(lat, 0.95),
      samples: lat.length,
      bytesPerFrame: b.frames ? b.bytes / b.frames : NaN,
      cpuPerFrame: b.frames ? (cpu1 - cpu0) / b.frames : NaN,
      hostCpu: (cpu1 - cpu0) / elapsed,
    };
  } finally {
    await context.close();
  }
}

// One line of figures.
function describe(r) {
  return `drawn ${r.drawnPerSecond.toFixed(1)}/s, ` +
    `latency p50 ${r.p50.toFixed(1)} ms p95 ${r.p95.toFixed(1)} ms (${r.samples} samples), ` +
    `${Math.round(r.bytesPerFrame)} bytes/frame, host CPU ${(r.cpuPerFrame * 1000).toFixed(2)} ms/frame ` +
    `(${(r.hostCpu * 100).toFixed(0)}% of a core)`;
}

async function runAt(fps, xvfb, browser) {
  const host = await startHost({ config: { fps, password: PASSWORD }, env: { DISPLAY: xvfb.display }, args: ['--desktop', 'x11'] });
  try {
    return Object.assign({ fps }, await measureViewer({ browser, baseURL: host.url, pid: host.pid, seconds }));
  } finally {
    await host.stop();
  }
}

async function main() {
  if (!fs.existsSync(REPAINT)) throw new Error(`no ${REPAINT} (build the bench targets)`);
  const xvfb = await startXvfb({ size: '1920x1080x24' });
  const painter = spawn(REPAINT, ['120'], { env: Object.assign({}, process.env, { DISPLAY: xvfb.display }), stdio: 'inherit' });
  const browser = await launchBrowser();
  try {
    console.log(`viewer_e2e: 1920x1080 Xvfb repainted at 120 Hz, ${seconds} s per rate, JPEG over ws://127.0.0.1`);
    for (const fps of rates) {
      const r = await runAt(fps, xvfb, browser);
      console.log(`fps ${String(r.fps).padStart(2)}: ${describe(r)}`);
    }
  } finally {
    await browser.close();
    painter.kill('SIGTERM');
    await xvfb.stop();
  }
}

module.exports = { measureViewer, describe, PASSWORD, REPAINT };

if (require.main === module) {
  main().catch((err) => {
    console.error('viewer_e2e:', err.message);
    process.exit(1);
  });
}
