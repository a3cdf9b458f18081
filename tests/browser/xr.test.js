// The WebXR view: the button without a headset and the 3D preview, then immersive-ar on an
// emulated runtime (npm iwer, injected before the page loads): entering, controller clicks
// and the right-click arm, a hidden session, the grab handle, A and the thumbstick, a
// page-side release, a pinching hand, the opaque-only device, a module that fails to load.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { suite, test } = require('./harness');
const { PASSWORD, controlDesktop, recordSends, sent, signIn, pictureShown, takeControl, until } = require('./control_support');

// playwright-core's own PNG reader (pinned with it by the lock file).
const { PNG } = require('playwright-core/lib/utilsBundle');

function colours(png) {
  const { data } = PNG.sync.read(png);
  const seen = new Map();
  for (let i = 0; i < data.length; i += 4) {
    const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    seen.set(key, (seen.get(key) || 0) + 1);
  }
  return seen;
}

// How many pixels are within `tolerance` of the colour [r, g, b].
function pixelsNear(seen, [r, g, b], tolerance = 6) {
  let count = 0;
  for (const [key, n] of seen) {
    if (Math.abs((key >> 16) - r) <= tolerance && Math.abs(((key >> 8) & 255) - g) <= tolerance &&
      Math.abs((key & 255) - b) <= tolerance) count += n;
  }
  return count;
}

const IWER = fs.readFileSync(require.resolve('iwer/build/iwer.js'), 'utf8');

// Installs the emulated headset before any page script runs; `blend` overrides the
// immersive-ar environment blend mode of the Quest 3 profile.
function emulatedHeadset({ blend } = {}) {
  return async (page, context) => {
    await recordSends(page, context);
    const config = blend ? { 'immersive-ar': blend } : null;
    await context.addInitScript({
      content: `${IWER}\n;(() => {
        const profile = Object.assign({}, IWER.metaQuest3);
        const blend = ${JSON.stringify(config)};
        if (blend) profile.environmentBlendModes = Object.assign({}, profile.environmentBlendModes, blend);
        window.__xrDevice = new IWER.XRDevice(profile);
        window.__xrDevice.installRuntime({ forceInstall: true });
      })();`,
    });
  };
}

const XR_CONSOLE = [{ text: /^Larkspire XR/ }];

async function openSettings(page) {
  if (await page.isHidden('#toolbarExtras')) await page.click('#toolbarToggle');
  await page.click('#settingsButton');
  await page.locator('#settingsDialog[open]').waitFor();
}

async function enterXr(page) {
  await page.waitForFunction(() => !document.getElementById('xrButton').disabled, null, { timeout: 5000 });
  await openSettings(page);
  await page.click('#xrButton');
  await page.waitForFunction(() => document.body.classList.contains('xr-presenting') &&
    document.getElementById('xrButton').textContent === '退出 WebXR', null, { timeout: 10000 });
}

// Points the right controller from `at` straight ahead (-z) and sets its trigger.
const aim = (page, at) => page.evaluate((p) => {
  const c = window.__xrDevice.controllers.right;
  c.position.set(p.x, p.y, p.z);
  c.quaternion.set(0, 0, 0, 1);
}, at);
// Points the right controller from `at`, turned `right` radians to the right and `up`
// radians up (yaw, then pitch).
const point = (page, at, right, up) => page.evaluate(([p, yaw, pitch]) => {
  const c = window.__xrDevice.controllers.right;
  const sy = Math.sin(-yaw / 2), cy = Math.cos(-yaw / 2), sx = Math.sin(pitch / 2), cx = Math.cos(pitch / 2);
  c.position.set(p.x, p.y, p.z);
  c.quaternion.set(cy * sx, sy * cx, -sy * sx, cy * cx);
}, [at, right, up]);
async function click(page, at, right, up) {
  await point(page, at, right, up);
  await frames(page, 5);
  await trigger(page, 1);
  await frames(page, 5);
  await trigger(page, 0);
  await frames(page, 5);
}
const trigger = (page, value) => page.evaluate((v) => window.__xrDevice.controllers.right.updateButtonValue('trigger', v), value);
const buttons = async (page) => (await sent(page, 'button')).map((e) => e.m);
const frames = (page, n) => page.evaluate((count) => new Promise((resolve) => {
  // The session's own frame loop drives the view; a few page frames let it run.
  let left = count;
  const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
  requestAnimationFrame(step);
}), n);

// Standing at the emulated 1.6 m, the eye is 1.56 m; a 640x400 desktop gets a 2.88 x 1.8
// screen 2.4 m ahead, its buttons below it.
const EYE = 1.56;
const SCREEN_CENTRE = { x: 0, y: EYE, z: -0.3 };
const RIGHT_BUTTON = { x: -0.73, y: EYE - 0.9 - 0.43, z: -0.3 };
const EXIT_BUTTON = { x: 1.04, y: EYE - 0.9 - 0.22, z: -0.3 };

const desktop = controlDesktop('xr');
suite('WebXR view', { password: PASSWORD, fps: 20, args: desktop.args, env: desktop.env }, (env) => {
  test('without a headset the button stays off with its reason, and the 3D preview draws', async (t) => {
    const page = await env.open(t, '/');
    await signIn(page);
    await pictureShown(page);
    await page.waitForFunction(() => document.getElementById('xrButton').title === '未检测到透视 AR 设备，可使用 3D 预览',
      null, { timeout: 5000 });
    assert.equal(await page.isDisabled('#xrButton'), true);
    await page.waitForFunction(() => !document.getElementById('xrPreviewButton').disabled, null, { timeout: 5000 });
    await openSettings(page);
    await page.click('#xrPreviewButton');
    await page.locator('#xrStage:not(.hidden)').waitFor();
    assert.equal(await page.isVisible('#xrPreviewBar'), true);
    assert.equal(await page.isDisabled('#xrQuality'), true, 'the render scale is fixed while previewing');
    // The desktop's solid colour (40, 90, 160) fills the monitor's screen, among the
    // bezel's and the labels' colours.
    await until(async () => {
      const seen = colours(await page.locator('#xrCanvas').screenshot());
      return seen.size > 8 && pixelsNear(seen, [40, 90, 160]) > 1000;
    }, 10000, 'the preview to draw the desktop');
    await page.click('#xrLookLeft');
    await page.click('#xrClosePreview');
    await page.locator('#xrStage.hidden').waitFor({ state: 'attached' });
    assert.equal(await page.evaluate(() => document.body.classList.contains('xr-presenting')), false);
  });

  test('entering on an emulated headset, then a click on the screen centre with the trigger', async (t) => {
    const page = await env.open(t, '/', { before: emulatedHeadset() });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    await enterXr(page);
    assert.equal(await page.isVisible('#xrStage'), true);
    await aim(page, SCREEN_CENTRE);
    await frames(page, 10);
    await trigger(page, 1);
    await until(async () => (await buttons(page)).length >= 1, 5000, 'the button down');
    await trigger(page, 0);
    await until(async () => (await buttons(page)).length >= 2, 5000, 'the button up');
    const [down, up] = await buttons(page);
    assert.deepEqual([down.button, down.down, up.button, up.down], [0, true, 0, false]);
    for (const m of [down, up]) {
      assert.ok(Math.abs(m.x - 0.5) < 0.02 && Math.abs(m.y - 0.5) < 0.02, `at ${m.x}, ${m.y}`);
    }

    // "下次右键" arms one right click.
    await aim(page, RIGHT_BUTTON);
    await frames(page, 5);
    await trigger(page, 1);
    await frames(page, 5);
    await trigger(page, 0);
    await frames(page, 5);
    assert.equal((await buttons(page)).length, 2, 'a toolbar button sends nothing to the desktop');
    for (let i = 0; i < 2; i += 1) {
      await aim(page, SCREEN_CENTRE);
      await frames(page, 5);
      await trigger(page, 1);
      await frames(page, 5);
      await trigger(page, 0);
      await until(async () => (await buttons(page)).length >= 4 + 2 * i, 5000, 'a click');
    }
    assert.deepEqual((await buttons(page)).slice(2).map((m) => [m.button, m.down]),
      [[2, true], [2, false], [0, true], [0, false]], 'right once, then left again');

    // Taking the headset off releases what it holds and stops control.
    await aim(page, SCREEN_CENTRE);
    await frames(page, 5);
    await trigger(page, 1);
    await until(async () => (await buttons(page)).length >= 7, 5000, 'a held button');
    const before = (await sent(page)).length;
    await page.evaluate(() => window.__xrDevice.updateVisibilityState('hidden'));
    await page.waitForFunction(() => document.getElementById('controlButton').textContent === '开始控制', null, { timeout: 5000 });
    const after = (await sent(page)).slice(before).map((e) => e.m);
    const released = after.find((m) => m.type === 'button');
    assert.deepEqual([released.button, released.down], [0, false], 'the held button goes up');
    assert.deepEqual(after.find((m) => m.type === 'control'), { type: 'control', enabled: false });
    assert.equal(await page.getAttribute('#controlButton', 'title'), '控制停止原因: user-stop');

    // The monitor's own exit button ends the session.
    await trigger(page, 0);
    await page.evaluate(() => window.__xrDevice.updateVisibilityState('visible'));
    await aim(page, EXIT_BUTTON);
    await frames(page, 5);
    await trigger(page, 1);
    await frames(page, 5);
    await trigger(page, 0);
    await page.waitForFunction(() => !document.body.classList.contains('xr-presenting'), null, { timeout: 5000 });
    assert.equal(await page.textContent('#xrButton'), '进入 WebAR 透视');
  });

  test('the top handle swings the monitor around the user without clicking the desktop', async (t) => {
    const page = await env.open(t, '/', { before: emulatedHeadset() });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    await enterXr(page);
    // From the eye, a ray's angles on the monitor's sphere are its own yaw and pitch.
    const handlePitch = Math.atan2(0.9 + 0.12, 2.4);
    await point(page, { x: 0, y: EYE, z: 0 }, 0, handlePitch);
    await frames(page, 10);
    await trigger(page, 1);
    for (let deg = 10; deg <= 60; deg += 10) {
      await point(page, { x: 0, y: EYE, z: 0 }, (deg * Math.PI) / 180, handlePitch);
      await frames(page, 4);
    }
    await trigger(page, 0);
    await frames(page, 4);
    assert.deepEqual(await buttons(page), [], 'the grab clicks nothing');
    // Straight ahead now misses; 60° to the right is the screen's centre.
    await click(page, { x: 0, y: EYE, z: 0 }, 0, 0);
    assert.deepEqual(await buttons(page), []);
    await click(page, { x: 0, y: EYE, z: 0 }, Math.PI / 3, 0);
    await until(async () => (await buttons(page)).length >= 2, 5000, 'a click on the moved screen');
    for (const m of await buttons(page)) assert.ok(Math.abs(m.x - 0.5) < 0.02 && Math.abs(m.y - 0.5) < 0.02, `at ${m.x}, ${m.y}`);
  });

  test('A right-clicks, the thumbstick scrolls, a page-side release lets go, a press dragged off the screen lets go on its edge', async (t) => {
    const page = await env.open(t, '/', { before: emulatedHeadset() });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    await enterXr(page);
    await aim(page, SCREEN_CENTRE);
    await frames(page, 10);
    const pad = (id, value) => page.evaluate(([i, v]) => window.__xrDevice.controllers.right.updateButtonValue(i, v), [id, value]);
    await pad('a-button', 1);
    await until(async () => (await buttons(page)).length >= 1, 5000, 'A down');
    await pad('a-button', 0);
    await until(async () => (await buttons(page)).length >= 2, 5000, 'A up');
    assert.deepEqual((await buttons(page)).map((m) => [m.button, m.down]), [[2, true], [2, false]]);

    await page.evaluate(() => window.__xrDevice.controllers.right.updateAxes('thumbstick', 0, 1));
    await until(async () => (await sent(page, 'scroll')).some((e) => e.m.dy > 0 && e.m.dx === 0), 5000, 'a scroll down');
    await page.evaluate(() => window.__xrDevice.controllers.right.updateAxes('thumbstick', 0, 0));

    await trigger(page, 1);
    await until(async () => (await buttons(page)).length >= 3, 5000, 'trigger down');
    await page.evaluate(() => window.LarkspireXR.release());
    await until(async () => (await buttons(page)).length >= 4, 5000, 'the held button let go');
    await trigger(page, 0);
    await frames(page, 10);
    assert.deepEqual((await buttons(page)).slice(2).map((m) => [m.button, m.down]), [[0, true], [0, false]],
      'the trigger\'s own release sends nothing more');

    // A press dragged off the right edge lets go on the edge.
    await aim(page, SCREEN_CENTRE);
    await frames(page, 5);
    await trigger(page, 1);
    await until(async () => (await buttons(page)).length >= 5, 5000, 'trigger down');
    await aim(page, { x: 2.2, y: EYE + 0.3, z: -0.3 });
    await frames(page, 5);
    await trigger(page, 0);
    await until(async () => (await buttons(page)).length >= 6, 5000, 'trigger up');
    const edge = (await buttons(page))[5];
    assert.deepEqual([edge.button, edge.down], [0, false]);
    assert.ok(Math.abs(edge.x - 1) < 0.01 && Math.abs(edge.y - (0.5 - 0.3 / 1.8)) < 0.02, `at ${edge.x}, ${edge.y}`);
  });

  test('a tracked hand pinches on the screen to click', async (t) => {
    const page = await env.open(t, '/', { before: emulatedHeadset() });
    await signIn(page);
    await pictureShown(page);
    await takeControl(page);
    await enterXr(page);
    await page.evaluate(([p]) => {
      const device = window.__xrDevice;
      device.primaryInputMode = 'hand';
      device.hands.right.position.set(p.x, p.y, p.z);
      device.hands.right.quaternion.set(0, 0, 0, 1);
    }, [SCREEN_CENTRE]);
    await frames(page, 10);
    const pinch = (v) => page.evaluate((value) => window.__xrDevice.hands.right.updatePinchValue(value), v);
    await pinch(1);
    await until(async () => (await buttons(page)).length >= 1, 5000, 'pinch down');
    await pinch(0);
    await until(async () => (await buttons(page)).length >= 2, 5000, 'pinch up');
    const [down, up] = await buttons(page);
    assert.deepEqual([down.button, down.down, up.button, up.down], [0, true, 0, false]);
    for (const m of [down, up]) assert.ok(Math.abs(m.x - 0.5) < 0.02 && Math.abs(m.y - 0.5) < 0.02, `at ${m.x}, ${m.y}`);
  });

  test('a headset that offers only an opaque environment ends the session with the opaque message', async (t) => {
    const page = await env.open(t, '/?lang=en', { before: emulatedHeadset({ blend: 'opaque' }), allow: XR_CONSOLE });
    await signIn(page);
    await pictureShown(page);
    await page.waitForFunction(() => !document.getElementById('xrButton').disabled, null, { timeout: 5000 });
    await openSettings(page);
    await page.click('#xrButton');
    await page.locator('#xrNotice:not(.hidden)').waitFor();
    assert.match(await page.textContent('#xrNotice'),
      /^Could not enter WebAR passthrough \(Error: This device returned opaque mode; passthrough is unavailable\.\)$/);
    assert.equal(await page.evaluate(() => !!window.__xrDevice.activeSession), false, 'the session ended');
    assert.equal(await page.evaluate(() => document.body.classList.contains('xr-presenting')), false);
    assert.equal(await page.isVisible('#xrStage'), false);
  });

  test('a WebXR module that fails to load disables the button and says so', async (t) => {
    const page = await env.open(t, '/', {
      before: async (p, context) => {
        await emulatedHeadset()(p, context);
        await context.route('**/webxr.js', (route) => route.fulfill({ status: 404, body: '' }));
      },
      allow: [{ text: /^Failed to load resource: the server responded with a status of 404 /, url: /\/webxr\.js$/ },
        { text: /^Larkspire XR module load failed/ }, { text: /webxr\.js/ }],
    });
    await signIn(page);
    await pictureShown(page);
    await page.locator('#xrNotice:not(.hidden)').waitFor();
    assert.match(await page.textContent('#xrNotice'), /^WebXR 模块加载失败：.+。请刷新页面重试。$/);
    await page.waitForTimeout(600); // past the view's 400 ms refresh, had it loaded
    assert.equal(await page.isDisabled('#xrButton'), true);
  });
});
