// The WebXR view's floating monitor: a bezel, the desktop screen, a grab handle on top, five
// labelled buttons below and two lights. Nothing else goes into the scene, so walls and
// furniture of the real room stay visible through passthrough.
import * as THREE from './vendor/three.module.js';
import { LIMITS, clamp, screenSize, screenTransform } from './xr-core.js';

const LABEL_WIDTH_PX = 1536;
const LABEL_COLOUR = '#e8e5d6';
const BODY = { width: 3.3, height: 1.9, depth: 0.105, margin: 0.1 };
const RIM = { width: 3.33, height: 1.93, depth: 0.045, margin: 0.13, z: -0.018 };
const HIT_WIDTH = 2.9;
const BUTTON_HEIGHT = 0.16;
const BUTTON_DEPTH = 0.04;

const BUTTONS = [
  // action, label, x, width, row (0 upper, 1 lower)
  ['control', '开始控制 / CONTROL', -0.91, 1.15, 0],
  ['recenter', '居中 / RESET', 0.14, 0.82, 0],
  ['exit', '退出 / EXIT', 1.04, 0.82, 0],
  ['right', '下次右键 / RIGHT', -0.73, 1.38, 1],
  ['scroll', '捏合滚动 / SCROLL', 0.73, 1.38, 1],
];

export function createDisplay() {
  const owned = new Set(); // every geometry, material and texture, freed by dispose
  const shared = new Map();
  const keep = (thing) => { owned.add(thing); return thing; };

  // One material per colour, roughness and metalness.
  function surface(color, roughness, metalness) {
    const key = `${color}|${roughness}|${metalness}`;
    if (!shared.has(key)) shared.set(key, keep(new THREE.MeshStandardMaterial({ color, roughness, metalness })));
    return shared.get(key);
  }

  function box(width, height, depth, material) {
    return new THREE.Mesh(keep(new THREE.BoxGeometry(width, height, depth)), material);
  }

  // A text plane drawn on a canvas that keeps the plane's aspect; redrawn only on change.
  function label(text, width, height) {
    const canvas = document.createElement('canvas');
    canvas.width = LABEL_WIDTH_PX;
    canvas.height = Math.max(48, Math.round((LABEL_WIDTH_PX * height) / width));
    const texture = keep(new THREE.CanvasTexture(canvas));
    texture.colorSpace = THREE.SRGBColorSpace;
    const material = keep(new THREE.MeshBasicMaterial({ map: texture, transparent: true, toneMapped: false, depthWrite: false }));
    const mesh = new THREE.Mesh(keep(new THREE.PlaneGeometry(width, height)), material);
    mesh.raycast = () => {}; // the button or surface behind it is the target
    let shown = null;
    mesh.userData.setText = (value) => {
      if (value === shown) return;
      shown = value;
      const ctx = canvas.getContext('2d');
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      let size = Math.round(canvas.height * 0.62);
      ctx.font = `500 ${size}px sans-serif`;
      const room = canvas.width - 24;
      const measured = ctx.measureText(value).width;
      if (measured > room) {
        size = Math.max(1, Math.floor((size * room) / measured));
        ctx.font = `500 ${size}px sans-serif`;
      }
      ctx.fillStyle = LABEL_COLOUR;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(value, canvas.width / 2, canvas.height / 2);
      texture.needsUpdate = true;
    };
    mesh.userData.text = () => shown;
    mesh.userData.setText(text);
    return mesh;
  }

  const root = new THREE.Group();
  root.name = 'Larkspire · Passthrough display';
  root.add(new THREE.HemisphereLight(0xe8f1ef, 0x5d625f, 2.5));
  const sun = new THREE.DirectionalLight(0xffffff, 1.6);
  sun.position.set(2, 3, 1);
  root.add(sun);

  const monitor = new THREE.Group();
  root.add(monitor);
  const body = box(BODY.width, BODY.height, BODY.depth, surface(0x1d2422, 0.45, 0.7));
  const rim = box(RIM.width, RIM.height, RIM.depth, surface(0x56605c, 0.5, 0.4));
  rim.position.z = RIM.z;
  const screen = new THREE.Mesh(keep(new THREE.PlaneGeometry(1, 1)),
    keep(new THREE.MeshBasicMaterial({ color: 0xffffff, toneMapped: false })));
  screen.position.z = 0.055;
  screen.userData.action = 'screen';
  const handle = box(1, 0.09, 0.09, surface(0xc9cfc8, 0.35, 0.2));
  handle.position.y = 1.01;
  handle.userData.action = 'grab';
  const top = box(HIT_WIDTH, 0.18, 0.15, keep(new THREE.MeshBasicMaterial({ visible: false })));
  top.position.y = 1.01;
  top.visible = false; // rays still find it; the eye does not
  top.userData.action = 'grab';
  monitor.add(body, rim, screen, handle, top);

  const buttonMaterial = surface(0x2f4a43, 0.6, 0.15);
  const buttons = {};
  const rows = [[], []];
  for (const [action, text, x, width, row] of BUTTONS) {
    const button = box(width, BUTTON_HEIGHT, BUTTON_DEPTH, buttonMaterial);
    button.position.set(x, -1.14, 0);
    button.userData.action = action;
    const face = label(text, width - 0.04, BUTTON_HEIGHT - 0.03);
    face.position.z = BUTTON_DEPTH / 2 + 0.002;
    button.add(face);
    button.userData.label = face;
    buttons[action] = button;
    rows[row].push(button);
    monitor.add(button);
  }
  const help = label('捏合 / 扳机：点击或抓顶部 · A 右键 · 右摇杆滚动 · 240° × 90°', 3.24, 0.13);
  const qualityLabel = label('SOURCE → XR', 3.15, 0.12);
  const statusLabel = label('LARKSPIRE  /  WEBAR', 3.15, 0.12);
  for (const l of [help, qualityLabel, statusLabel]) l.position.z = 0.06;
  monitor.add(help, qualityLabel, statusLabel);

  const view = {
    angle: 0,
    pitch: 0,
    eye: 1.6,
    layout: screenSize(16, 9),
    largest: LIMITS.height,
    source: { width: 16, height: 9 },
    status: null,
    controlling: null,
    modes: null,
  };

  // A fixed-width bezel around a screen of the source's aspect: the picture is never
  // stretched for portrait or ultra-wide desktops.
  function resize(width, height) {
    view.source = { width, height };
    const layout = screenSize(width, height, view.largest);
    view.layout = layout;
    const half = layout.height / 2;
    screen.scale.set(layout.width, layout.height, 1);
    body.scale.set((layout.width + BODY.margin) / BODY.width, (layout.height + BODY.margin) / BODY.height, 1);
    rim.scale.set((layout.width + RIM.margin) / RIM.width, (layout.height + RIM.margin) / RIM.height, 1);
    top.scale.x = Math.min(HIT_WIDTH, layout.width) / HIT_WIDTH;
    handle.position.y = top.position.y = half + 0.12;
    statusLabel.position.y = half + 0.3;
    qualityLabel.position.y = half + 0.45;
    for (const b of rows[0]) b.position.y = -half - 0.22;
    for (const b of rows[1]) b.position.y = -half - 0.43;
    help.position.y = -half - 0.62;
  }

  function position(angle, tilt = 0) {
    const t = screenTransform(angle, view.eye, tilt);
    view.angle = -t.yaw;
    view.pitch = t.pitch;
    monitor.position.set(t.x, t.y, t.z);
    monitor.rotation.set(t.pitch, t.yaw, 0, 'YXZ'); // yaw first, then the tilt toward the eye
  }

  // Puts the display's frame under the viewer, facing where the viewer looks; a short or
  // seated user gets a lower and smaller screen.
  function calibrate(pose, floorBased = true) {
    const transform = pose && pose.transform ? pose.transform : pose;
    const p = transform.position;
    const o = transform.orientation;
    root.position.set(p.x, floorBased ? 0 : p.y - 1.6, p.z);
    const forward = new THREE.Vector3(0, 0, -1).applyQuaternion(new THREE.Quaternion(o.x, o.y, o.z, o.w));
    const yaw = Math.hypot(forward.x, forward.z) > 1e-6 ? Math.atan2(-forward.x, -forward.z) : 0;
    root.rotation.set(0, yaw, 0);
    view.eye = clamp(p.y - root.position.y, 0.85, 2.3) - 0.04;
    view.largest = Math.min(LIMITS.height, Math.max(0.6, 2 * (view.eye - 0.52)));
    resize(view.source.width, view.source.height);
    position(0);
    root.updateMatrixWorld(true);
  }

  function state(text, controlling) {
    if (text === view.status && controlling === view.controlling) return;
    view.status = text;
    view.controlling = controlling;
    statusLabel.userData.setText(text);
    buttons.control.userData.label.userData.setText(controlling ? '停止控制 / STOP' : '开始控制 / CONTROL');
  }

  function modes(rightArmed, scrollMode) {
    const key = `${!!rightArmed}|${!!scrollMode}`;
    if (key === view.modes) return;
    view.modes = key;
    buttons.right.userData.label.userData.setText(rightArmed ? '已选右键 / RIGHT ARMED' : '下次右键 / RIGHT');
    buttons.scroll.userData.label.userData.setText(scrollMode ? '滚动开启 / SCROLL ON' : '捏合滚动 / SCROLL');
  }

  function quality(text) {
    qualityLabel.userData.setText(text);
  }

  function dispose() {
    root.removeFromParent();
    for (const thing of owned) {
      thing.dispose();
    }
    owned.clear();
    shared.clear();
  }

  return {
    root, monitor, screen, handle, top, buttons,
    resize, position, calibrate, state, modes, quality, dispose,
    get size() { return { width: view.layout.width, height: view.layout.height }; },
    get angle() { return view.angle; },
    get pitch() { return view.pitch; },
    get eye() { return view.eye; },
  };
}
