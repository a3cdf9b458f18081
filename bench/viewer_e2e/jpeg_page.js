#!/usr/bin/env node
// The viewer page's JPEG path at the host's rate, builds side by side: lkhost with the real
// X11 engine at fps 60 on a 1920x1080 Xvfb, headless Chromium signed in, two workloads (the
// whole screen changing; a 200x200 square moving on a still background with the paint time
// in the pixels, see repaint.cpp), each run for a while with the build's own lkhost and page
// script ("host") and with each other variant given, interleaved round by round so that a
// loaded machine weighs on all alike. A variant is a page script (an older build of app.js,
// named by its folder, served in place of the host's), or a folder named after the variant
// holding an lkhost to run in place of the build's, an app.js to serve, or both.
// Prints per workload and variant: frames drawn per second (the page's render events) and
// shown per second (new pictures in the screen element at an animation frame: what the
// browser paints), capture-to-draw latency p50/p95 (the JPEG comment's capture time against
// the page's clock offset, as the page shows it) and capture-to-shown (the same carried on
// to the animation frame that shows the picture), paint-to-shown latency p50/p95 (square
// only: the time read back from the shown picture), bytes per drawn frame, and the
// browser's and the host's CPU milliseconds per shown frame.
//
//   LK_BUILD=build node bench/viewer_e2e/jpeg_page.js [SECONDS] [ROUNDS] [APP_JS|FOLDER ...]
//   (10 s, 2 rounds; without a variant only the build's own host and page run)
//
// The paint time is read with a canvas read of just the 768x16 strip, on every tenth shown
// picture; its mean time is printed beside the figure (it may include a decode, when the page
// shows pictures that were not decoded yet) and is not subtracted. An animation frame comes
// before its raster: a picture decoded only there is painted later than "shown" says.
//
// Needs tests/browser's node modules (npm ci there), Xvfb and Debian's chromium.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startXvfb, startHost, launchBrowser } = require('../../tests/browser/harness');
const { cpuOf, chromiumProcesses } = require('./proc_cpu');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.LK_BUILD || path.join(ROOT, 'build');
const REPAINT = path.join(BUILD, 'bench', 'viewer_e2e_repaint');
const PASSWORD = 'bench-password';
const FPS = 60;

const args = process.argv.slice(2);
const seconds = Number(args[0]) > 0 ? Number(args[0]) : 10;
const rounds = Number(args[1]) > 0 ? Number(args[1]) : 2;
// Variant name -> {script served in place of the host's, lkhost to run} (null: the build's own).
const pages = new Map([['host', { script: null, binary: null }]]);
for (const file of args.slice(2)) {
  const full = path.resolve(file);
  if (fs.statSync(full).isDirectory()) {
    const script = path.join(full, 'app.js');
    const binary = path.join(full, 'lkhost');
    pages.set(path.basename(full), { script: fs.existsSync(script) ? fs.readFileSync(script) : null,
      binary: fs.existsSync(binary) ? binary : null });
  } else {
    pages.set(path.basename(path.dirname(full)), { script: fs.readFileSync(full), binary: null });
  }
}

// CPU seconds of every Chromium process under this one, by pid.
function browserCpu() {
  return new Map([...chromiumProcesses()].map(([pid, p]) => [pid, p.cpu]));
}

function cpuSince(before, after) {
  let sum = 0;
  for (const [pid, cpu] of after) sum += cpu - (before.get(pid) || 0);
  return sum;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

// In the page: the render diagnostics, and at each animation frame whether a new picture
// is on show (loaded in the screen element: it is painted in that frame) with, on every
// tenth, the paint time read from its strip. A page may report more pictures drawn than
// the browser paints: pictures replaced before an animation frame came are never seen.
function instrument() {
  window.__bench = { drawn: 0, shown: 0, bytes: 0, latencies: [], shownLatencies: [], painted: [], reads: 0, readMs: 0 };
  let lastRender = null;
  window.addEventListener('quorvel:render', (e) => {
    const b = window.__bench;
    b.drawn += 1;
    b.bytes += e.detail.bytes || 0;
    if (typeof e.detail.latency === 'number') b.latencies.push(e.detail.latency);
    lastRender = e.detail;
  });
  let lastSrc = '';
  let shown = 0;
  let canvas = null;
  const look = () => {
    requestAnimationFrame(look);
    const img = document.getElementById('screen');
    if (!img || !img.complete || !img.currentSrc.startsWith('blob:') || img.currentSrc === lastSrc) return;
    lastSrc = img.currentSrc;
    const b = window.__bench;
    b.shown += 1;
    const now = Date.now();
    // The page's latency at its render event, carried on to this frame.
    if (lastRender && typeof lastRender.latency === 'number') b.shownLatencies.push(lastRender.latency + now - lastRender.wallTime);
    if (!window.__benchStrip || ++shown % 10) return;
    const t0 = performance.now();
    if (!canvas) {
      canvas = document.createElement('canvas');
      canvas.width = 768;
      canvas.height = 16;
    }
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const kx = img.naturalWidth / 1920;
    const ky = img.naturalHeight / 1080;
    g.drawImage(img, 0, 0, 768 * kx, 16 * ky, 0, 0, 768, 16);
    const px = g.getImageData(0, 0, 768, 16).data;
    let ms = 0;
    for (let i = 0; i < 48; ++i) {
      const o = (8 * 768 + i * 16 + 8) * 4;
      ms = ms * 2 + ((px[o] + px[o + 1] + px[o + 2]) / 3 > 128 ? 1 : 0);
    }
    b.reads += 1;
    b.readMs += performance.now() - t0;
    if (Math.abs(now - ms) < 10000) b.painted.push(now - ms);
  };
  requestAnimationFrame(look);
}

async function runOnce(workload, variant, xvfb, browser) {
  const { script, binary } = pages.get(variant);
  const host = await startHost({ config: { fps: FPS, password: PASSWORD }, env: { DISPLAY: xvfb.display }, args: ['--desktop', 'x11'],
    binary: binary || undefined });
  const context = await browser.newContext({ baseURL: host.url, viewport: { width: 1920, height: 1080 } });
  try {
    if (script) {
      await context.route('**/app.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: script }));
    }
    await context.addInitScript(instrument);
    const page = await context.newPage();
    await page.goto('/?diagnostics=1&format=jpeg');
    await page.locator('#loginView:not(.hidden)').waitFor();
    await page.fill('#password', PASSWORD);
    await page.click('#loginButton');
    await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 15000 });
    await new Promise((r) => setTimeout(r, 2000)); // the clock settles, the pipeline warms up
    await page.evaluate((strip) => {
      window.__benchStrip = strip;
      Object.assign(window.__bench, { drawn: 0, shown: 0, bytes: 0, latencies: [], shownLatencies: [], painted: [], reads: 0, readMs: 0 });
    }, workload === 'square');
    const host0 = cpuOf(host.pid).cpu;
    const browser0 = browserCpu();
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const b = await page.evaluate(() => Object.assign({}, window.__bench, {
      state: ['stateText', 'emptyTitle', 'emptyDetail', 'frameInfo'].map((id) => document.getElementById(id).textContent).join(' | ') }));
    if (b.drawn === 0) console.log(`  (${workload} ${variant} drew nothing; the page says: ${b.state})`);
    const host1 = cpuOf(host.pid).cpu;
    const browser1 = browserCpu();
    const elapsed = (Date.now() - t0) / 1000;
    return {
      elapsed,
      drawn: b.drawn,
      shown: b.shown,
      bytes: b.bytes,
      latencies: b.latencies,
      shownLatencies: b.shownLatencies,
      painted: b.painted,
      reads: b.reads,
      readMs: b.readMs,
      hostCpu: host1 - host0,
      browserCpu: cpuSince(browser0, browser1),
    };
  } finally {
    await context.close();
    await host.stop();
  }
}

function merge(runs) {
  const sum = (k) => runs.reduce((a, r) => a + r[k], 0);
  const cat = (k) => runs.flatMap((r) => r[k]).sort((x, y) => x - y);
  return { elapsed: sum('elapsed'), drawn: sum('drawn'), shown: sum('shown'), bytes: sum('bytes'), latencies: cat('latencies'),
    shownLatencies: cat('shownLatencies'), painted: cat('painted'),
    reads: sum('reads'), readMs: sum('readMs'), hostCpu: sum('hostCpu'), browserCpu: sum('browserCpu') };
}

function line(workload, variant, m) {
  const per = (v) => (m.shown ? (v * 1000 / m.shown).toFixed(1) : '—');
  const pct = (list) => `p50 ${percentile(list, 0.5).toFixed(0)} p95 ${percentile(list, 0.95).toFixed(0)} ms (${list.length})`;
  let text = `${workload.padEnd(6)} ${variant.padEnd(12)}: drawn ${(m.drawn / m.elapsed).toFixed(1)}/s, ` +
    `shown ${(m.shown / m.elapsed).toFixed(1)}/s, capture→draw ${pct(m.latencies)}, capture→shown ${pct(m.shownLatencies)}, `;
  if (workload === 'square') {
    text += `paint→shown ${pct(m.painted)} (read ${(m.reads ? m.readMs / m.reads : 0).toFixed(2)} ms), `;
  }
  text += `${m.drawn ? Math.round(m.bytes / m.drawn) : '—'} bytes/frame, per shown frame: browser CPU ${per(m.browserCpu)} ms ` +
    `(${(m.browserCpu * 100 / m.elapsed).toFixed(0)}%), host CPU ${per(m.hostCpu)} ms (${(m.hostCpu * 100 / m.elapsed).toFixed(0)}%)`;
  return text;
}

async function main() {
  if (!fs.existsSync(REPAINT)) throw new Error(`no ${REPAINT} (build the bench targets)`);
  const variants = [...pages.keys()];
  const xvfb = await startXvfb({ size: '1920x1080x24' });
  const browser = await launchBrowser();
  const results = {};
  try {
    console.log(`jpeg_page: 1920x1080 Xvfb painted at 60 Hz, host fps ${FPS}, ${seconds} s per run, ${rounds} rounds, ` +
      `pages: ${variants.join(', ')}; load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    for (let round = 0; round < rounds; ++round) {
      for (const workload of ['full', 'square']) {
        const painter = spawn(REPAINT, ['60', workload], { env: Object.assign({}, process.env, { DISPLAY: xvfb.display }), stdio: 'inherit' });
        try {
          // Alternate the order, so no page always meets the fresher machine.
          const order = round % 2 ? variants.slice().reverse() : variants;
          for (const variant of order) {
            const r = await runOnce(workload, variant, xvfb, browser);
            const key = `${workload} ${variant}`;
            (results[key] = results[key] || []).push(r);
            console.log(`  round ${round + 1} ${line(workload, variant, merge([r]))}`);
          }
        } finally {
          painter.kill('SIGTERM');
        }
      }
    }
    console.log('all rounds:');
    for (const workload of ['full', 'square']) {
      for (const variant of variants) console.log(line(workload, variant, merge(results[`${workload} ${variant}`])));
    }
  } finally {
    await browser.close();
    await xvfb.stop();
  }
}

main().catch((err) => {
  console.error('jpeg_page:', err.message);
  process.exit(1);
});
