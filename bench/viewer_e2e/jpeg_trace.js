#!/usr/bin/env node
// Where the browser's time goes on the viewer's JPEG path: the same host, screen and
// workloads as jpeg_page.js, with Chromium's own tracing over a window of the pull loop.
// Prints the frames drawn in the window, each Chromium process's CPU per drawn frame (by
// its --type), and per thread the trace events with the most time of their own (wall and
// thread CPU, per drawn frame, and how many of them per drawn frame), so a second decode,
// a layout or a raster per frame shows as a count near 1.
//
//   LK_BUILD=build node bench/viewer_e2e/jpeg_trace.js [full|square] [SECONDS] [APP_JS] [TRACE_OUT]
//   (square, 5 s, the host's own page script; TRACE_OUT keeps the raw trace)
//
// Needs what jpeg_page.js needs.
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
const CATEGORIES = ['toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'viz',
  'gpu', 'loading', 'benchmark', 'v8.execute', 'disabled-by-default-devtools.timeline.frame', 'mojom', 'renderer',
  'renderer.scheduler', 'blink.image_decoding'];

const workload = process.argv[2] === 'full' ? 'full' : 'square';
const seconds = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 5;
const script = process.argv[4] ? fs.readFileSync(process.argv[4]) : null;
const traceOut = process.argv[5] || null;

// Self time (wall and thread CPU) and count of every complete event, per thread.
function analyse(events) {
  const threadNames = new Map();
  const processNames = new Map();
  for (const e of events) {
    if (e.ph !== 'M') continue;
    if (e.name === 'thread_name') threadNames.set(`${e.pid}:${e.tid}`, e.args.name);
    if (e.name === 'process_name') processNames.set(e.pid, e.args.name);
  }
  const byThread = new Map();
  const open = new Map(); // B/E pairs, per thread
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    let span = null;
    if (e.ph === 'X' && typeof e.dur === 'number') {
      span = { name: e.name, ts: e.ts, dur: e.dur, tdur: typeof e.tdur === 'number' ? e.tdur : null };
    } else if (e.ph === 'B') {
      (open.get(key) || open.set(key, []).get(key)).push(e);
    } else if (e.ph === 'E') {
      const b = (open.get(key) || []).pop();
      if (b) span = { name: b.name, ts: b.ts, dur: e.ts - b.ts,
        tdur: typeof b.tts === 'number' && typeof e.tts === 'number' ? e.tts - b.tts : null };
    }
    if (span) (byThread.get(key) || byThread.set(key, []).get(key)).push(span);
  }
  const threads = [];
  for (const [key, spans] of byThread) {
    spans.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const stats = new Map();
    const stack = [];
    const close = (s) => {
      const st = stats.get(s.name) || stats.set(s.name, { self: 0, cpu: 0, count: 0 }).get(s.name);
      st.self += s.dur - s.childDur;
      if (s.tdur !== null) st.cpu += Math.max(0, s.tdur - s.childCpu);
      st.count += 1;
    };
    let top = 0;
    let topCpu = 0;
    for (const s of spans) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= s.ts) close(stack.pop());
      s.childDur = 0;
      s.childCpu = 0;
      const parent = stack[stack.length - 1];
      if (parent) {
        parent.childDur += s.dur;
        if (s.tdur !== null) parent.childCpu += s.tdur;
      } else {
        top += s.dur;
        if (s.tdur !== null) topCpu += s.tdur;
      }
      stack.push(s);
    }
    while (stack.length) close(stack.pop());
    const pid = Number(key.split(':')[0]);
    threads.push({ name: `${processNames.get(pid) || pid}/${threadNames.get(key) || key}`, top, topCpu, stats });
  }
  threads.sort((a, b) => b.top - a.top);
  return threads;
}

async function main() {
  if (!fs.existsSync(REPAINT)) throw new Error(`no ${REPAINT} (build the bench targets)`);
  const xvfb = await startXvfb({ size: '1920x1080x24' });
  const painter = spawn(REPAINT, ['60', workload], { env: Object.assign({}, process.env, { DISPLAY: xvfb.display }), stdio: 'inherit' });
  const browser = await launchBrowser();
  const host = await startHost({ config: { fps: FPS, password: PASSWORD }, env: { DISPLAY: xvfb.display }, args: ['--desktop', 'x11'] });
  try {
    const context = await browser.newContext({ baseURL: host.url, viewport: { width: 1920, height: 1080 } });
    if (script) await context.route('**/app.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: script }));
    await context.addInitScript(() => {
      window.__drawn = 0;
      window.__shown = 0;
      window.addEventListener('quorvel:render', () => { window.__drawn += 1; });
      let last = '';
      const look = () => {
        const img = document.getElementById('screen');
        if (img && img.currentSrc !== last) {
          last = img.currentSrc;
          window.__shown += 1;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    const page = await context.newPage();
    await page.goto('/?diagnostics=1&format=jpeg');
    await page.locator('#loginView:not(.hidden)').waitFor();
    await page.fill('#password', PASSWORD);
    await page.click('#loginButton');
    await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 15000 });
    await new Promise((r) => setTimeout(r, 2000));
    await browser.startTracing(page, { categories: CATEGORIES });
    const [drawn0, shown0] = await page.evaluate(() => [window.__drawn, window.__shown]);
    const cpu0 = chromiumProcesses();
    const host0 = cpuOf(host.pid).cpu;
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const [drawn1, shown1] = await page.evaluate(() => [window.__drawn, window.__shown]);
    const drawn = drawn1 - drawn0;
    const shown = shown1 - shown0;
    const elapsed = (Date.now() - t0) / 1000;
    const cpu1 = chromiumProcesses();
    const host1 = cpuOf(host.pid).cpu;
    const trace = await browser.stopTracing();
    if (traceOut) fs.writeFileSync(traceOut, trace);
    const per = (ms) => (drawn ? (ms / drawn).toFixed(2) : '—');

    console.log(`jpeg_trace: ${workload}, ${elapsed.toFixed(1)} s traced, ${drawn} frames drawn (${(drawn / elapsed).toFixed(1)}/s), ` +
      `${shown} shown at an animation frame (${(shown / elapsed).toFixed(1)}/s), ` +
      `page ${process.argv[4] || 'host'}; load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    console.log(`host CPU ${per((host1 - host0) * 1000)} ms/frame`);
    const byType = new Map();
    for (const [pid, p] of cpu1) byType.set(p.type, (byType.get(p.type) || 0) + p.cpu - ((cpu0.get(pid) || {}).cpu || 0));
    console.log('Chromium CPU ms/frame (with tracing on): ' + [...byType].map(([t, c]) => `${t} ${per(c * 1000)}`).join(', '));

    const events = JSON.parse(trace.toString('utf8')).traceEvents;
    for (const th of analyse(events).slice(0, 10)) {
      console.log(`${th.name}: busy ${per(th.top / 1000)} ms/frame wall, ${per(th.topCpu / 1000)} ms/frame CPU`);
      const rows = [...th.stats].sort((a, b) => b[1].self - a[1].self).slice(0, 12);
      for (const [name, st] of rows) {
        if (st.self / 1000 / Math.max(drawn, 1) < 0.2) continue;
        console.log(`    ${name.padEnd(48)} self ${per(st.self / 1000).padStart(6)} ms, CPU ${per(st.cpu / 1000).padStart(6)} ms, ` +
          `${(st.count / Math.max(drawn, 1)).toFixed(2)}×/frame`);
      }
    }
    await context.close();
  } finally {
    await host.stop();
    await browser.close();
    painter.kill('SIGTERM');
    await xvfb.stop();
  }
}

main().catch((err) => {
  console.error('jpeg_trace:', err.message);
  process.exit(1);
});
