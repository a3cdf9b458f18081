// Geometry and gesture rules of the WebXR view, free of three.js and of any headset so that
// they can be exercised on their own. Units are metres and radians; desktop points are
// fractions of the remote screen (top left 0, 0).

export const LIMITS = Object.freeze({
  radius: 2.4, // the monitor's distance from the eye
  angle: (120 * Math.PI) / 180, // swing of ±120° around the user, 240° in all
  pitch: Math.PI / 4, // tilt of ±45°
  width: 3.2, // largest screen size
  height: 1.8,
  pointerMs: 1000 / 30, // at most 30 pointer moves per second
  scrollMs: 40, // at most one scroll message per 40 ms
  deadzone: 0.18, // thumbstick dead zone
});

const SCROLL_STEP = 120; // the page's largest scroll amount per message
const THUMB_SPEED = 650; // scroll pixels per second at full deflection
const THUMB_ELAPSED_MAX = 80; // a late frame never scrolls more than 80 ms worth
const PINCH_GAIN = 1200; // scroll pixels per unit of desktop travel
const PINCH_MIN = 0.002;

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export function wrapAngle(angle) {
  return Math.atan2(Math.sin(angle), Math.cos(angle));
}

export function uvPoint(u, v) {
  return { x: clamp(u, 0, 1), y: 1 - clamp(v, 0, 1) };
}

// The screen keeps the source's aspect inside 3.2 wide and `largest` high, so portrait and
// ultra-wide desktops are never stretched.
export function screenSize(width, height, largest = LIMITS.height) {
  const aspect = width > 0 && height > 0 ? width / height : 16 / 9;
  return {
    width: Math.min(LIMITS.width, largest * aspect),
    height: Math.min(largest, LIMITS.width / aspect),
  };
}

export function screenTransform(angle, height, pitch = 0) {
  const a = clamp(angle, -LIMITS.angle, LIMITS.angle);
  const p = clamp(pitch, -LIMITS.pitch, LIMITS.pitch);
  const horizontal = LIMITS.radius * Math.cos(p);
  return {
    x: horizontal * Math.sin(a),
    y: height + LIMITS.radius * Math.sin(p),
    z: -horizontal * Math.cos(a),
    yaw: -a,
    pitch: p,
  };
}

// Where a ray meets the monitor's circle around the vertical axis, elevation ignored.
export function rayArcAngle(origin, direction) {
  const a = direction.x * direction.x + direction.z * direction.z;
  if (!(a >= 1e-8)) return null;
  const b = 2 * (origin.x * direction.x + origin.z * direction.z);
  const c = origin.x * origin.x + origin.z * origin.z - LIMITS.radius * LIMITS.radius;
  const disc = b * b - 4 * a * c;
  if (!(disc >= 0)) return null;
  const root = Math.sqrt(disc);
  const t = [(-b - root) / (2 * a), (-b + root) / (2 * a)].filter((r) => r >= 0).sort((p, q) => p - q)[0];
  if (t === undefined) return null;
  return Math.atan2(origin.x + direction.x * t, -(origin.z + direction.z * t));
}

export function dragAngle(startAngle, startRayAngle, rayAngle) {
  if (rayAngle === null || rayAngle === undefined) return startAngle;
  return clamp(startAngle + wrapAngle(rayAngle - startRayAngle), -LIMITS.angle, LIMITS.angle);
}

// Adds up the wrapped change between successive ray angles, so a grab can cross the arc
// tangent's seam at ±π and still swing over the whole 240°.
export class ArcDrag {
  constructor(angle, rayAngle) {
    this.angle = angle;
    this.rayAngle = rayAngle;
  }

  update(rayAngle) {
    if (rayAngle === null || rayAngle === undefined) return this.angle;
    if (this.rayAngle === null || this.rayAngle === undefined) {
      this.rayAngle = rayAngle;
      return this.angle;
    }
    this.angle = clamp(this.angle + wrapAngle(rayAngle - this.rayAngle), -LIMITS.angle, LIMITS.angle);
    this.rayAngle = rayAngle;
    return this.angle;
  }
}

function shapeAxis(value) {
  const v = clamp(Number.isFinite(value) ? value : 0, -1, 1);
  const magnitude = Math.abs(v);
  if (magnitude <= LIMITS.deadzone) return 0;
  return Math.sign(v) * Math.pow((magnitude - LIMITS.deadzone) / (1 - LIMITS.deadzone), 1.5);
}

// The A button and the thumbstick of a right-hand xr-standard controller. The trigger
// (button 0) is never read here: it is the select gesture.
export function readRightGamepad(source) {
  const none = { a: false, x: 0, y: 0 };
  const pad = source && source.gamepad;
  if (!source || source.handedness !== 'right' || !pad || pad.mapping !== 'xr-standard') return none;
  const buttons = pad.buttons || [];
  const axes = pad.axes || [];
  const enough = axes.length >= 4;
  return {
    a: !!(buttons[4] && buttons[4].pressed),
    x: enough ? shapeAxis(axes[2]) : 0,
    y: enough ? shapeAxis(axes[3]) : 0,
  };
}

const hasPoint = (point) => !!point && Number.isFinite(point.x) && Number.isFinite(point.y);

// Turns controllers into one mouse: the first controller to hold a button owns it until
// every button it holds is up, pointer moves are paced to 30 per second and thumbstick
// scrolling to one message per 40 ms. `send` returns whether the message went out.
export class XRMouse {
  constructor(send) {
    this.send = send;
    this.held = new Map(); // button -> {id, point}
    this.lastMove = -Infinity;
    this.lastScroll = -Infinity;
  }

  get owner() {
    for (const hold of this.held.values()) return hold.id;
    return null;
  }

  ownedByOther(id) {
    const owner = this.owner;
    return owner !== null && owner !== id;
  }

  move(id, point, now, force = false) {
    if (!hasPoint(point) || this.ownedByOther(id)) return false;
    for (const hold of this.held.values()) if (hold.id === id) hold.point = { x: point.x, y: point.y };
    if (!force && now - this.lastMove < LIMITS.pointerMs) return false;
    const sent = this.send({ type: 'pointer', x: point.x, y: point.y });
    if (sent) this.lastMove = now;
    return sent;
  }

  down(id, button, point, now) {
    if (!hasPoint(point) || this.held.has(button) || this.ownedByOther(id)) return false;
    this.move(id, point, now, true);
    const sent = this.send({ type: 'button', x: point.x, y: point.y, button, down: true, clicks: 1 });
    if (sent) this.held.set(button, { id, point: { x: point.x, y: point.y } });
    return sent;
  }

  // A ray that misses the screen, or a lost controller, lets go where the button last was.
  up(id, button, point) {
    const hold = this.held.get(button);
    if (!hold || hold.id !== id) return false;
    const at = hasPoint(point) ? point : hold.point;
    this.held.delete(button);
    return this.send({ type: 'button', x: at.x, y: at.y, button, down: false, clicks: 1 });
  }

  release(id) {
    for (const [button, hold] of [...this.held]) {
      if (id === undefined || id === null || hold.id === id) this.up(hold.id, button, null);
    }
  }

  reset() {
    this.held.clear();
    this.lastMove = -Infinity;
    this.lastScroll = -Infinity;
  }

  scroll(x, y, now) {
    if (now - this.lastScroll < LIMITS.scrollMs) return false;
    const elapsed = Math.min(THUMB_ELAPSED_MAX, now - this.lastScroll);
    this.lastScroll = now;
    if (!x && !y) return false;
    const amount = (v) => clamp((v * THUMB_SPEED * elapsed) / 1000, -SCROLL_STEP, SCROLL_STEP);
    return this.send({ type: 'scroll', dx: amount(x), dy: amount(y) });
  }
}

// Where a ray meets the sphere of the monitor's radius around the eye, as yaw and pitch.
export function raySphereAngles(origin, direction, eyeHeight) {
  const ox = origin.x;
  const oy = origin.y - eyeHeight;
  const oz = origin.z;
  const a = direction.x * direction.x + direction.y * direction.y + direction.z * direction.z;
  if (!(a >= 1e-8)) return null;
  const b = 2 * (ox * direction.x + oy * direction.y + oz * direction.z);
  const c = ox * ox + oy * oy + oz * oz - LIMITS.radius * LIMITS.radius;
  const disc = b * b - 4 * a * c;
  if (!(disc >= 0)) return null;
  const root = Math.sqrt(disc);
  const t = [(-b - root) / (2 * a), (-b + root) / (2 * a)].filter((r) => r >= 0).sort((p, q) => p - q)[0];
  if (t === undefined) return null;
  const x = ox + direction.x * t;
  const y = oy + direction.y * t;
  const z = oz + direction.z * t;
  return { yaw: Math.atan2(x, -z), pitch: Math.asin(clamp(y / LIMITS.radius, -1, 1)) };
}

export class SphericalDrag {
  constructor(yaw, pitch, rayAngles) {
    this.arc = new ArcDrag(yaw, rayAngles ? rayAngles.yaw : null);
    this.pitch = pitch;
    this.rayPitch = rayAngles ? rayAngles.pitch : null;
  }

  update(rayAngles) {
    if (!rayAngles) return { yaw: this.arc.angle, pitch: this.pitch };
    const yaw = this.arc.update(rayAngles.yaw);
    if (this.rayPitch !== null) {
      this.pitch = clamp(this.pitch + (rayAngles.pitch - this.rayPitch), -LIMITS.pitch, LIMITS.pitch);
    }
    this.rayPitch = rayAngles.pitch;
    return { yaw, pitch: this.pitch };
  }
}

// A pinch dragged across the screen scrolls like a touch pad: the content follows the hand.
export class PinchScroll {
  constructor(point, now) {
    this.point = hasPoint(point) ? { x: point.x, y: point.y } : null;
    this.at = now;
  }

  update(point, now) {
    if (!hasPoint(point) || now - this.at < LIMITS.scrollMs) return null;
    if (!this.point) {
      this.point = { x: point.x, y: point.y };
      this.at = now;
      return null;
    }
    const dx = this.point.x - point.x;
    const dy = this.point.y - point.y;
    if (Math.abs(dx) < PINCH_MIN && Math.abs(dy) < PINCH_MIN) return null;
    this.point = { x: point.x, y: point.y };
    this.at = now;
    return {
      type: 'scroll',
      dx: clamp(dx * PINCH_GAIN, -SCROLL_STEP, SCROLL_STEP),
      dy: clamp(dy * PINCH_GAIN, -SCROLL_STEP, SCROLL_STEP),
    };
  }
}
