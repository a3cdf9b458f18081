// Internet mode as a remote viewer meets it: lkhost with the real engine in internet mode
// against the relay doubles, the page loaded from the gateway double's https origin (whose
// Host and Origin rewriting the host's admission relies on), signed in, the screen drawn.
'use strict';
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startXvfb, startHost, launchBrowser, openPage, centrePixel, startRelayDoubles, waitRelayReady, test,
  HOOK_TIMEOUT, requireBuilt, requirePlaywright } = require('./harness');

requireBuilt({ 'tools/lkhost': 'lkhost', 'tests/doubles/relay/relay-double': 'relay_double' });
requirePlaywright();

const PASSWORD = 'secret123';
const env = {};

before(async () => {
  env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-internet-'));
  env.doubles = await startRelayDoubles(env.dir);
  env.xvfb = await startXvfb();
  env.host = await startHost({
    config: { port: 8787, lan: false, password: PASSWORD, fps: 30, frp: {} },
    env: Object.assign({ DISPLAY: env.xvfb.display }, env.doubles.hostEnv),
    args: ['--desktop', 'x11'],
  });
  env.browser = await launchBrowser();
}, { timeout: HOOK_TIMEOUT });

after(async () => {
  if (env.browser) await env.browser.close();
  if (env.host) await env.host.stop();
  if (env.xvfb) await env.xvfb.stop();
  if (env.doubles) await env.doubles.stop();
  fs.rmSync(env.dir, { recursive: true, force: true });
}, { timeout: HOOK_TIMEOUT });

test('through the gateway and the relay, a red screen is drawn red', { timeout: 120000 }, async (t) => {
  const frp = await waitRelayReady(env.host);
  assert.equal(frp.publicUrl, `https://127.0.0.1:${env.doubles.ports.control}/p2p/${frp.deviceId}/`);
  const x = { env: Object.assign({}, process.env, { DISPLAY: env.xvfb.display }) };
  execFileSync('xsetroot', ['-solid', '#ff0000'], x);
  execFileSync('xdotool', ['mousemove', '0', '0'], x);

  // The share link redirects to the gateway, whose certificate is the doubles' own CA.
  const page = await openPage(t, env.browser, env.doubles.gatewayUrl, null, { contextOptions: { ignoreHTTPSErrors: true } });
  const socket = page.waitForEvent('websocket');
  await page.goto(frp.publicUrl);
  assert.equal(new URL(page.url()).origin, env.doubles.gatewayUrl);
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.fill('#password', PASSWORD);
  await page.click('#loginButton');
  await page.locator('#deskView:not(.hidden)').waitFor();
  await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 20000 });
  assert.equal((await socket).url(), `wss://127.0.0.1:${env.doubles.ports.gateway}/ws`);
  const [r, g, b] = await centrePixel(page);
  assert.ok(r > 200 && g < 60 && b < 60, `centre pixel ${r},${g},${b} is not red`);
  // The host counts the viewer.
  for (let i = 0; i < 100 && !env.host.status().connected; ++i) await new Promise((res) => setTimeout(res, 100));
  assert.equal(env.host.status().frp.viewersConnected, true);
});
