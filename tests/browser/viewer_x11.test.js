// The viewer against the real desktop engine on the suite's own Xvfb: the drawn picture is
// the screen, over plain HTTP and over the host's HTTPS port.
'use strict';
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const { suite, openPage, centrePixel, test } = require('./harness');

const PASSWORD = 'secret123';

async function signIn(page) {
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.fill('#password', PASSWORD);
  await page.click('#loginButton');
  await page.locator('#deskView:not(.hidden)').waitFor();
  await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 20000 });
}

function assertRed([r, g, b]) {
  assert.ok(r > 200 && g < 60 && b < 60, `centre pixel ${r},${g},${b} is not red`);
}

suite('the viewer on the real engine', { password: PASSWORD, xvfb: true, args: ['--desktop', 'x11'] }, (env) => {
  test('a red root window is drawn red, over ws and over wss', async (t) => {
    const x = { env: Object.assign({}, process.env, { DISPLAY: env.xvfb.display }) };
    execFileSync('xsetroot', ['-solid', '#ff0000'], x);
    // The capture draws the pointer, which Xvfb starts at the centre.
    execFileSync('xdotool', ['mousemove', '0', '0'], x);
    const page = await env.open(t, '/');
    await signIn(page);
    assert.equal(await page.textContent('#stateText'), '仅查看');
    assertRed(await centrePixel(page));

    const tls = env.host.status().tlsPort;
    assert.equal(tls, 8443);
    const secure = await openPage(t, env.browser, `https://127.0.0.1:${tls}`, null, { contextOptions: { ignoreHTTPSErrors: true } });
    const socket = secure.waitForEvent('websocket');
    await secure.goto('/');
    await signIn(secure);
    assert.equal((await socket).url(), `wss://127.0.0.1:${tls}/ws`);
    assertRed(await centrePixel(secure));
  });

  // A still screen is served again with its old capture time; the latency line must not
  // count that age. A changing one gives real samples.
  test('the latency line: no growing figure on a still screen, a figure on a changing one', { timeout: 60000 }, async (t) => {
    const x = { env: Object.assign({}, process.env, { DISPLAY: env.xvfb.display }) };
    execFileSync('xsetroot', ['-solid', '#203040'], x);
    execFileSync('xdotool', ['mousemove', '0', '0'], x);
    const page = await env.open(t, '/');
    await signIn(page);
    const latencyText = () => page.textContent('#latencyInfo');
    const figure = (text) => { const m = /^延迟≈(\d+) ms$/.exec(text); return m ? Number(m[1]) : null; };
    await new Promise((r) => setTimeout(r, 5000));
    const still = await latencyText();
    assert.ok(still === '延迟：校时中…' || figure(still) <= 1000, still);

    let colour = 0;
    let painting = true;
    const paint = () => {
      if (!painting) return;
      colour = (colour + 1) % 2;
      execFile('xsetroot', ['-solid', colour ? '#405060' : '#506070'], x, () => setTimeout(paint, 50));
    };
    paint();
    t.after(() => { painting = false; });
    await page.waitForFunction(() => /^延迟≈\d+ ms$/.test(document.getElementById('latencyInfo').textContent),
      null, { timeout: 20000 });
    painting = false;
    // Still again: the last measured figure stays; it does not climb with the picture's age.
    await new Promise((r) => setTimeout(r, 4000));
    const after = figure(await latencyText());
    assert.ok(after !== null && after <= 1000, `latency ${after} ms after the screen stood still`);
  });
});
