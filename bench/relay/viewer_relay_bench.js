#!/usr/bin/env node
// The viewer through the relay against the same viewer on the direct local listener, in one
// run on one Xvfb workload: lkhost with the real X11 engine on a 1920x1080 Xvfb that a
// small X program repaints every frame; headless Chromium signed in either at
// http://127.0.0.1:PORT (direct) or at the gateway double's https origin (relay: gateway,
// frps double, the host's bridge, the in-memory server). The two modes alternate ROUNDS
// times. Prints per run and per mode: frames drawn per second, capture-to-draw latency p50
// and p95, bytes per frame, host CPU per frame (the host process, its bridge included).
//
//   LK_BUILD=build-cc node bench/relay/viewer_relay_bench.js [SECONDS] [FPS] [ROUNDS]   (15 s, 60, 2)
//
// Needs tests/browser's node modules (npm ci there), Xvfb, Debian's chromium and the relay
// doubles (built by the CMake target relay_double). Everything stays on loopback.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startXvfb, startHost, launchBrowser, startRelayDoubles, waitRelayReady } = require('../../tests/browser/harness');
const { measureViewer, describe, PASSWORD, REPAINT } = require('../viewer_e2e/viewer_e2e');


const args = process.argv.slice(2).map(Number);
const seconds = args[0] > 0 ? args[0] : 15;
const fps = args[1] > 0 ? args[1] : 60;
const rounds = args[2] > 0 ? args[2] : 2;

async function run(mode, xvfb, browser, doubles) {
  const env = { DISPLAY: xvfb.display };
  const config = { fps, password: PASSWORD };
  if (mode === 'relay') {
    Object.assign(config, { port: 8787, frp: {} });
    Object.assign(env, doubles.hostEnv);
  }
  const host = await startHost({ config, env, args: ['--desktop', 'x11'] });
  try {
    let baseURL = host.url;
    const contextOptions = {};
    if (mode === 'relay') {
      await waitRelayReady(host);
      baseURL = doubles.gatewayUrl;
      contextOptions.ignoreHTTPSErrors = true; // the gateway double's own test CA
    }
    return await measureViewer({ browser, baseURL, pid: host.pid, seconds, contextOptions });
  } finally {
    await host.stop();
  }
}

function mean(rs, key) {
  return rs.reduce((a, r) => a + r[key], 0) / rs.length;
}

async function main() {
  if (!fs.existsSync(REPAINT)) throw new Error(`no ${REPAINT} (build the bench targets)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-relay-bench-'));
  const doubles = await startRelayDoubles(dir);
  const xvfb = await startXvfb({ size: '1920x1080x24' });
  const painter = spawn(REPAINT, ['120'], { env: Object.assign({}, process.env, { DISPLAY: xvfb.display }), stdio: 'inherit' });
  const browser = await launchBrowser();
  const results = { direct: [], relay: [] };
  try {
    console.log(`viewer_relay_bench: 1920x1080 Xvfb repainted at 120 Hz, JPEG at fps ${fps}, ${seconds} s per run, ` +
      `${rounds} rounds of direct and relay`);
    for (let i = 0; i < rounds; ++i) {
      for (const mode of ['direct', 'relay']) {
        const r = await run(mode, xvfb, browser, doubles);
        results[mode].push(r);
        console.log(`${mode.padEnd(6)} #${i + 1}: ${describe(r)}`);
      }
    }
    const d = results.direct;
    const r = results.relay;
    console.log(`mean direct: drawn ${mean(d, 'drawnPerSecond').toFixed(1)}/s, p50 ${mean(d, 'p50').toFixed(1)} ms, ` +
      `p95 ${mean(d, 'p95').toFixed(1)} ms, CPU ${(mean(d, 'cpuPerFrame') * 1000).toFixed(2)} ms/frame`);
    console.log(`mean relay:  drawn ${mean(r, 'drawnPerSecond').toFixed(1)}/s, p50 ${mean(r, 'p50').toFixed(1)} ms, ` +
      `p95 ${mean(r, 'p95').toFixed(1)} ms, CPU ${(mean(r, 'cpuPerFrame') * 1000).toFixed(2)} ms/frame`);
    console.log(`relay/direct frame rate ${(100 * mean(r, 'drawnPerSecond') / mean(d, 'drawnPerSecond')).toFixed(1)} %, ` +
      `p50 ${(mean(r, 'p50') - mean(d, 'p50')).toFixed(1)} ms more`);
  } finally {
    await browser.close();
    painter.kill('SIGTERM');
    await xvfb.stop();
    await doubles.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error('viewer_relay_bench:', err.message);
  process.exit(1);
});
