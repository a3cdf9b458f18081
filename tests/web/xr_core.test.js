// The WebXR view's geometry and gesture rules (web/xr-core.js), run without a headset.
'use strict';
const { test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

// web/ holds classic scripts too, so the module is imported from its text.
let core;
before(async () => {
  const text = fs.readFileSync(path.join(__dirname, '../../web/xr-core.js'), 'utf8');
  core = await import('data:text/javascript;base64,' + Buffer.from(text).toString('base64'));
});

const near = (actual, want, what, eps = 1e-6) =>
  assert.ok(Math.abs(actual - want) < eps, `${what}: ${actual} is not about ${want}`);

test('screen size keeps the source aspect inside 3.2 x the largest height', () => {
  const cases = [
    [1920, 1080, undefined, 3.2, 1.8],
    [1080, 1920, undefined, 1.0125, 1.8],
    [0, 0, undefined, 3.2, 1.8], // unknown size: 16/9
    [3840, 1080, undefined, 3.2, 0.9], // ultra-wide is bounded by the width
    [1920, 1080, 1.2, 1.2 * 16 / 9, 1.2], // a seated user's smaller screen
  ];
  for (const [w, h, largest, ww, wh] of cases) {
    const s = core.screenSize(w, h, largest);
    near(s.width, ww, `${w}x${h} width`);
    near(s.height, wh, `${w}x${h} height`);
  }
});

test('screen transform clamps the swing to 120° and the tilt to 45° at the 2.4 m radius', () => {
  const { LIMITS, screenTransform } = core;
  assert.ok(Object.isFrozen(LIMITS));
  const ahead = screenTransform(0, 1.5);
  assert.deepEqual([ahead.x, ahead.y, ahead.z, ahead.pitch], [0, 1.5, -2.4, 0]);
  const far = screenTransform(3, 1.5);
  near(far.yaw, -LIMITS.angle, 'yaw at 120°');
  near(Math.atan2(far.x, -far.z), LIMITS.angle, 'placed at 120°');
  const up = screenTransform(0, 1.5, 1);
  near(up.pitch, Math.PI / 4, 'pitch');
  near(up.y, 1.5 + 2.4 * Math.SQRT1_2, 'height at 45°');
  near(Math.hypot(up.x, up.y - 1.5, up.z), 2.4, 'still on the sphere');
});

test('angles: wrap, uv to desktop points, the ray on the arc and on the sphere', () => {
  near(core.wrapAngle(3 * Math.PI / 2), -Math.PI / 2, 'wrap');
  assert.deepEqual(core.uvPoint(0.25, 0.75), { x: 0.25, y: 0.25 });
  assert.deepEqual(core.uvPoint(-1, 2), { x: 0, y: 0 });
  // From the centre looking at -z, right (+x), and a ray starting outside that points away.
  near(core.rayArcAngle({ x: 0, y: 1, z: 0 }, { x: 0, y: 0, z: -1 }), 0, 'ahead');
  near(core.rayArcAngle({ x: 0, y: 1, z: 0 }, { x: 1, y: 0.5, z: 0 }), Math.PI / 2, 'right, elevation ignored');
  assert.equal(core.rayArcAngle({ x: 0, y: 0, z: 0 }, { x: 0, y: 1, z: 0 }), null, 'straight up');
  assert.equal(core.rayArcAngle({ x: 0, y: 0, z: -5 }, { x: 0, y: 0, z: -1 }), null, 'outside, pointing away');
  const still = core.rayArcAngle({ x: 0.2, y: 1, z: -0.1 }, { x: 0.3, y: 0, z: -0.9 });
  assert.equal(core.rayArcAngle({ x: 0.2, y: 1, z: -0.1 }, { x: 0.3, y: 0, z: -0.9 }), still, 'a still ray');

  const s = core.raySphereAngles({ x: 0, y: 1.6, z: 0 }, { x: 0, y: 1, z: -1 }, 1.6);
  near(s.yaw, 0, 'sphere yaw');
  near(s.pitch, Math.PI / 4, 'sphere pitch');
  assert.equal(core.raySphereAngles({ x: 0, y: 1.6, z: 0 }, { x: 0, y: 0, z: 0 }, 1.6), null, 'degenerate');
  assert.equal(core.raySphereAngles({ x: 0, y: 1.6, z: -9 }, { x: 0, y: 0, z: -1 }, 1.6), null, 'missing');
});

test('drags: across the ±π seam by the short way, clamped, a lost ray keeps the angle', () => {
  const { ArcDrag, SphericalDrag, dragAngle, LIMITS } = core;
  const drag = new ArcDrag(0, 3.0);
  near(drag.update(-3.0), 2 * Math.PI - 6, 'across the seam (+0.28)');
  near(drag.update(null), 2 * Math.PI - 6, 'null keeps it');
  // Unwrapping successive samples swings the whole way, then stops at 120°.
  const swing = new ArcDrag(0, 0);
  for (let a = 0; a <= 4; a += 0.1) swing.update(core.wrapAngle(a));
  near(swing.angle, LIMITS.angle, 'clamped at 120°');
  near(dragAngle(0.5, 3.0, -3.0), 0.5 + 2 * Math.PI - 6, 'dragAngle wraps');
  assert.equal(dragAngle(0.5, 1, null), 0.5);

  const sphere = new SphericalDrag(0, 0, { yaw: 0, pitch: 0.1 });
  const turned = sphere.update({ yaw: 0.2, pitch: 0.3 });
  near(turned.yaw, 0.2, 'sphere yaw');
  near(turned.pitch, 0.2, 'pitch follows the change of the ray pitch');
  assert.deepEqual(sphere.update(null), turned);
  near(sphere.update({ yaw: 0.2, pitch: 1.5 }).pitch, Math.PI / 4, 'pitch clamp');
});

test('right gamepad: only a right xr-standard source, A is button 4, the stick has a dead zone', () => {
  const pad = (buttons, axes, mapping = 'xr-standard') => ({ mapping, buttons: buttons.map((p) => ({ pressed: p })), axes });
  const right = (gamepad) => ({ handedness: 'right', gamepad });
  const none = { a: false, x: 0, y: 0 };
  assert.deepEqual(core.readRightGamepad({ handedness: 'left', gamepad: pad([1, 0, 0, 0, 1], [0, 0, 1, 1]) }), none);
  assert.deepEqual(core.readRightGamepad(right(pad([0, 0, 0, 0, 1], [0, 0, 1, 1], ''))), none);
  assert.deepEqual(core.readRightGamepad(right(null)), none);
  assert.deepEqual(core.readRightGamepad(right(pad([true], [0, 0, 1, 1]))), { a: false, x: 1, y: 1 }, 'trigger is not A');
  assert.deepEqual(core.readRightGamepad(right(pad([0, 0, 0, 0, true], [0, 0]))), { a: true, x: 0, y: 0 }, 'two axes');
  const cases = [[0.1, 0], [0.18, 0], [-0.18, 0], [1, 1], [-1, -1], [5, 1], [0.59, Math.pow(0.5, 1.5)], [-0.59, -Math.pow(0.5, 1.5)]];
  for (const [v, want] of cases) near(core.readRightGamepad(right(pad([], [0, 0, v, 0]))).x, want, `axis ${v}`);
});

function recorder(result = true) {
  const sent = [];
  const send = (m) => { sent.push(m); return typeof result === 'function' ? result(m) : result; };
  return { sent, send };
}

test('mouse: pointer moves are paced to 30/s unless forced, and a refused send is not counted', () => {
  const { sent, send } = recorder();
  const mouse = new core.XRMouse(send);
  const p = { x: 0.5, y: 0.5 };
  assert.equal(mouse.move(0, p, 1000), true);
  assert.equal(mouse.move(0, p, 1020), false, 'within 20 ms');
  assert.equal(mouse.move(0, p, 1020, true), true, 'forced');
  assert.equal(mouse.move(0, p, 1054), true, 'one interval later');
  assert.equal(mouse.move(0, null, 5000), false, 'no point');
  assert.deepEqual(sent, [{ type: 'pointer', x: 0.5, y: 0.5 }, { type: 'pointer', x: 0.5, y: 0.5 }, { type: 'pointer', x: 0.5, y: 0.5 }]);

  let open = false;
  const closed = new core.XRMouse(recorder(() => open).send);
  assert.equal(closed.move(0, p, 0), false);
  open = true;
  assert.equal(closed.move(0, p, 1), true, 'a refused move does not hold back the next');
});

test('mouse: one owner at a time, up at the last point, release and reset', () => {
  const { sent, send } = recorder();
  const mouse = new core.XRMouse(send);
  assert.equal(mouse.owner, null);
  assert.equal(mouse.down(0, 0, { x: 0.5, y: 0.5 }, 0), true);
  assert.deepEqual(sent.splice(0), [{ type: 'pointer', x: 0.5, y: 0.5 },
    { type: 'button', x: 0.5, y: 0.5, button: 0, down: true, clicks: 1 }]);
  assert.equal(mouse.owner, 0);
  assert.equal(mouse.down(1, 2, { x: 0.1, y: 0.1 }, 10), false, 'second controller');
  assert.equal(mouse.move(1, { x: 0.1, y: 0.1 }, 100, true), false, 'second controller moves');
  assert.equal(mouse.down(0, 0, { x: 0.5, y: 0.5 }, 10), false, 'already held');
  assert.equal(mouse.up(1, 0, { x: 0.1, y: 0.1 }), false, 'not its button');
  assert.equal(mouse.move(0, { x: 0.7, y: 0.6 }, 200), true);
  sent.length = 0;
  assert.equal(mouse.up(0, 0, null), true, 'ray lost');
  assert.deepEqual(sent.splice(0), [{ type: 'button', x: 0.7, y: 0.6, button: 0, down: false, clicks: 1 }]);
  assert.equal(mouse.owner, null);

  // A press that did not go out is not held.
  const refused = new core.XRMouse(recorder((m) => m.type !== 'button').send);
  assert.equal(refused.down(0, 0, { x: 0.5, y: 0.5 }, 0), false);
  assert.equal(refused.owner, null);

  mouse.down(1, 0, { x: 0.2, y: 0.2 }, 300);
  mouse.down(1, 2, { x: 0.3, y: 0.3 }, 300);
  sent.length = 0;
  mouse.release(0);
  assert.deepEqual(sent, [], 'another controller holds nothing');
  mouse.release();
  assert.deepEqual(sent.map((m) => [m.button, m.down, m.x]), [[0, false, 0.3], [2, false, 0.3]]);
  mouse.down(0, 0, { x: 0.2, y: 0.2 }, 400);
  sent.length = 0;
  mouse.reset();
  assert.equal(mouse.owner, null);
  assert.deepEqual(sent, [], 'reset sends nothing');
  assert.equal(mouse.move(0, { x: 0.2, y: 0.2 }, 401), true, 'times forgotten');
});

test('mouse scroll: 650 px/s of deflection, at most one per 40 ms, 80 ms at most, ±120', () => {
  const { sent, send } = recorder();
  const mouse = new core.XRMouse(send);
  assert.equal(mouse.scroll(1, -1, 1000), true, 'first');
  assert.deepEqual(sent.pop(), { type: 'scroll', dx: 52, dy: -52 }, 'a first scroll counts 80 ms');
  assert.equal(mouse.scroll(1, 0, 1030), false, 'within 40 ms');
  assert.equal(mouse.scroll(0.5, 0, 1050), true);
  near(sent.pop().dx, 0.5 * 650 * 0.05, 'elapsed 50 ms');
  assert.equal(mouse.scroll(0, 0, 1100), false, 'no deflection');
  assert.equal(mouse.scroll(1, 0, 1125), false, 'the zero deflection still took the slot');
  assert.equal(mouse.scroll(1, 0, 1200), true);
  assert.ok(sent.every((m) => Math.abs(m.dx) <= 120 && Math.abs(m.dy) <= 120));
});

test('pinch scroll: 1200 px per unit, nothing under 0.002 or within 40 ms, clamped to ±120', () => {
  const pinch = new core.PinchScroll({ x: 0.5, y: 0.5 }, 0);
  assert.equal(pinch.update({ x: 0.4, y: 0.5 }, 30), null, 'within 40 ms');
  assert.equal(pinch.update({ x: 0.501, y: 0.499 }, 50), null, 'below 0.002');
  assert.equal(pinch.update(null, 60), null, 'no point');
  const m = pinch.update({ x: 0.49, y: 0.7 }, 60);
  assert.equal(m.type, 'scroll');
  near(m.dx, 12, 'dx');
  assert.equal(m.dy, -120, 'dy clamped');
  assert.equal(pinch.update({ x: 0.45, y: 0.7 }, 80), null, '40 ms since the accepted one');
  near(pinch.update({ x: 0.45, y: 0.7 }, 100).dx, 48, 'from the last accepted point');
});
