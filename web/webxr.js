// The WebXR view: the remote desktop as a floating monitor in the room (immersive-ar with
// passthrough), pointed at with controllers or tracked hands, or a plain 3D preview in the
// page. Every input goes through window.LarkspireXR, so the page's control state always
// decides what reaches the host.
import * as THREE from './vendor/three.module.js';
import { PinchScroll, SphericalDrag, XRMouse, raySphereAngles, readRightGamepad, uvPoint } from './xr-core.js';
import { createDisplay } from './xr-display.js';

const $ = (id) => document.getElementById(id);
const el = {
  button: $('xrButton'), preview: $('xrPreviewButton'), quality: $('xrQuality'), stage: $('xrStage'),
  canvas: $('xrCanvas'), bar: $('xrPreviewBar'), left: $('xrLookLeft'), right: $('xrLookRight'),
  close: $('xrClosePreview'), notice: $('xrNotice'), video: $('videoScreen'), image: $('screen'),
};

const NO_STATE = { connected: false, hasFrame: false, controlling: false, inputGranted: false, mediaFormat: 'jpeg', language: 'zh', inputEpoch: 0 };
const page = () => window.LarkspireXR || null;
const pageState = () => (page() ? page().getState() : NO_STATE);
const t = (zh, en) => (pageState().language === 'en' ? en : zh);

const DARK_SCREEN = 0x172421;
const BEAM_LENGTH = 5;
const JOINTS = ['thumb-tip', 'index-finger-tip', 'wrist'];
const MARKER = { on: 0x4cd97b, off: 0xe0a93a, other: 0x3cc6c0 };
const PREVIEW_TURN = Math.PI / 6;

const st = {
  renderer: null, scene: null, camera: null, display: null, session: null,
  preview: false, starting: false, supported: false, supportKnown: false, supportAsked: false,
  calibrated: false, recalibrate: false, floorBased: true, scale: 1.5,
  videoTexture: null, imageTexture: null, lastImage: '', lastVideoTime: -1, mediaKey: '', forceUpload: false,
  inputEpoch: null, inputWasEnabled: false, statusText: '', previewAngle: 0,
  rightArmed: false, scrollMode: false, grab: null, pinch: null,
  controllers: [], owned: [],
};
const mouse = new XRMouse((message) => !!page() && page().sendInput(message) === true);
const raycaster = new THREE.Raycaster();

// ---- Reporting and the page's buttons ------------------------------------------------

function report(message, err) {
  el.notice.textContent = err ? `${message} (${err.name || 'Error'}: ${err.message})` : message;
  el.notice.classList.remove('hidden');
  console.error('Larkspire XR:', message, err || '');
}

function hideNotice() {
  el.notice.classList.add('hidden');
  el.notice.textContent = '';
}

const hasXr = () => !!(navigator.xr && typeof navigator.xr.isSessionSupported === 'function');

// A refusal by the permissions policy is the page's embedding choice, not a fault.
function policyRefusal(err) {
  const text = String((err && err.message) || '').toLowerCase();
  return (err && err.name === 'SecurityError') || text.includes('permissions policy') || text.includes('access to the feature');
}

function checkSupport() {
  if (st.supportAsked || st.supportKnown) return;
  if (!window.isSecureContext || !hasXr()) {
    st.supportKnown = true;
    st.supported = false;
    return;
  }
  st.supportAsked = true;
  navigator.xr.isSessionSupported('immersive-ar').then((ok) => {
    st.supported = ok === true;
  }, (err) => {
    st.supported = false;
    if (!policyRefusal(err)) report(t('无法检查 WebXR 支持', 'Could not check WebXR support'), err);
  }).finally(() => {
    st.supportKnown = true;
    updateButtons();
  });
}

function missingCondition(s) {
  if (!window.isSecureContext) return t('WebXR 需要可信的 HTTPS 安全上下文', 'WebXR requires a trusted HTTPS secure context');
  if (!hasXr()) return t('此浏览器没有 WebXR API', 'This browser has no WebXR API');
  if (!st.supportKnown) return t('正在检查头显支持', 'Checking headset support');
  if (!st.supported) return t('未检测到透视 AR 设备，可使用 3D 预览', 'No immersive AR device; use 3D preview');
  if (!s.connected || !s.hasFrame) return t('连接并收到桌面后可进入', 'Connect and wait for a desktop frame');
  return '';
}

// Written only on change: the 400 ms refresh must not dirty the page's layout while the
// desktop is being drawn.
function assign(target, key, value) {
  if (target[key] !== value) target[key] = value;
}

function updateButtons() {
  checkSupport();
  const s = pageState();
  const inSession = !!st.session;
  assign(el.button, 'disabled', st.starting || !st.supported || !s.connected || !s.hasFrame);
  assign(el.button, 'textContent', inSession ? t('退出 WebXR', 'Exit WebXR')
    : st.starting ? t('正在进入…', 'Entering…') : t('进入 WebAR 透视', 'Enter WebAR passthrough'));
  assign(el.button, 'title', missingCondition(s));
  assign(el.preview, 'disabled', st.starting || inSession || !s.connected);
  assign(el.quality, 'disabled', st.starting || inSession || st.preview);
}

// ---- Renderer, scene and controllers ---------------------------------------------------

function renderScale() {
  const value = Number(el.quality.value);
  return value === 1 || value === 1.25 || value === 1.5 ? value : 1.5;
}

function setUp(xr) {
  const renderer = new THREE.WebGLRenderer({ canvas: el.canvas, antialias: true, alpha: true, powerPreference: 'high-performance' });
  st.renderer = renderer;
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 1.5));
  renderer.setSize(window.innerWidth, window.innerHeight, false);
  renderer.outputColorSpace = THREE.SRGBColorSpace;
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1;
  renderer.setClearColor(0x000000, 0);
  renderer.xr.enabled = xr;
  st.scale = renderScale();
  // The headset's render resolution; three.js reads it only when the session is attached.
  renderer.xr.setFramebufferScaleFactor(st.scale);
  renderer.xr.setFoveation(0); // no blurring of desktop text at the edges
  st.scene = new THREE.Scene();
  st.camera = new THREE.PerspectiveCamera(68, window.innerWidth / Math.max(1, window.innerHeight), 0.05, 40);
  st.display = createDisplay();
  st.scene.add(st.display.root);
  st.controllers = xr ? [0, 1].map((i) => makeController(i)) : [];
  Object.assign(st, {
    calibrated: false, recalibrate: false, grab: null, pinch: null, rightArmed: false, scrollMode: false,
    mediaKey: '', lastImage: '', lastVideoTime: -1, forceUpload: true, inputEpoch: null, inputWasEnabled: false, statusText: '',
  });
  mouse.reset();
}

function keep(thing) {
  st.owned.push(thing);
  return thing;
}

function makeController(index) {
  const xr = st.renderer.xr;
  const ray = xr.getController(index);
  const grip = xr.getControllerGrip(index);
  const hand = xr.getHand(index);
  const beamGeometry = keep(new THREE.BufferGeometry().setFromPoints([new THREE.Vector3(0, 0, 0), new THREE.Vector3(0, 0, -1)]));
  const beam = new THREE.Line(beamGeometry, keep(new THREE.LineBasicMaterial({ color: 0xd8f3ec, transparent: true, opacity: 0.7 })));
  beam.scale.z = BEAM_LENGTH;
  ray.add(beam);
  const model = new THREE.Mesh(keep(new THREE.BoxGeometry(0.03, 0.03, 0.12)),
    keep(new THREE.MeshStandardMaterial({ color: 0x39423f, roughness: 0.6, metalness: 0.3 })));
  grip.add(model);
  const marker = new THREE.Mesh(keep(new THREE.CircleGeometry(0.018, 24)),
    keep(new THREE.MeshBasicMaterial({ color: MARKER.other, toneMapped: false, depthTest: false })));
  marker.visible = false;
  marker.renderOrder = 10;
  const dotGeometry = keep(new THREE.SphereGeometry(0.008, 12, 8));
  const dotMaterial = keep(new THREE.MeshBasicMaterial({ color: 0xd8f3ec, toneMapped: false }));
  const dots = JOINTS.map(() => {
    const dot = new THREE.Mesh(dotGeometry, dotMaterial);
    dot.visible = false;
    return dot;
  });
  st.scene.add(ray, grip, hand, marker, ...dots);
  const c = {
    index, ray, grip, hand, beam, model, marker, dots,
    source: null, hover: null, aLatched: false, trigger: false, squeeze: false, action: null,
    button: null, aHeld: false, tracked: false, handValid: false,
  };
  ray.addEventListener('connected', (e) => {
    releaseController(c);
    c.source = e.data;
    c.aLatched = readRightGamepad(c.source).a;
  });
  ray.addEventListener('disconnected', () => {
    releaseController(c);
    c.source = null;
  });
  ray.addEventListener('selectstart', () => {
    if (!interactive() || c.trigger) return;
    c.trigger = true;
    startAction(c, 'trigger');
  });
  ray.addEventListener('selectend', () => {
    if (!c.trigger) return;
    c.trigger = false;
    finishAction(c, 'trigger');
  });
  ray.addEventListener('squeezestart', () => {
    if (!interactive() || c.squeeze) return;
    c.squeeze = true;
    startAction(c, 'squeeze');
  });
  ray.addEventListener('squeezeend', () => {
    if (!c.squeeze) return;
    c.squeeze = false;
    finishAction(c, 'squeeze');
  });
  return c;
}

// ---- Interaction ------------------------------------------------------------------------

const interactive = () => !!st.session && st.calibrated && st.session.visibilityState === 'visible';

function inputEnabled(s = pageState()) {
  return interactive() && s.controlling && s.connected && s.hasFrame && s.inputGranted;
}

function jointTracked(c, name) {
  const joint = c.hand && c.hand.joints && c.hand.joints[name];
  return !!joint && joint.visible;
}

function ray(c) {
  c.ray.updateMatrixWorld(true);
  const origin = new THREE.Vector3().setFromMatrixPosition(c.ray.matrixWorld);
  const direction = new THREE.Vector3(0, 0, -1).transformDirection(c.ray.matrixWorld);
  return { origin, direction };
}

// A ray beside the screen, while it drags a button or a pinch, still lands on its edge.
function projectOnScreen(origin, direction) {
  const screen = st.display.screen;
  const normal = new THREE.Vector3(0, 0, 1).transformDirection(screen.matrixWorld);
  const centre = new THREE.Vector3().setFromMatrixPosition(screen.matrixWorld);
  const facing = direction.dot(normal);
  if (facing >= -1e-6 || origin.clone().sub(centre).dot(normal) <= 0) return null;
  const distance = centre.clone().sub(origin).dot(normal) / facing;
  if (distance < 0) return null;
  const local = screen.worldToLocal(origin.clone().addScaledVector(direction, distance));
  return uvPoint(Math.min(0.5, Math.max(-0.5, local.x)) + 0.5, Math.min(0.5, Math.max(-0.5, local.y)) + 0.5);
}

function targets() {
  const d = st.display;
  return [d.screen, d.handle, d.top, ...Object.values(d.buttons)];
}

function hitTest(c, project) {
  if (!c.source || !c.ray.visible) return null;
  if (c.source.hand && !(jointTracked(c, 'thumb-tip') && jointTracked(c, 'index-finger-tip'))) return null;
  st.display.root.updateMatrixWorld(true);
  const { origin, direction } = ray(c);
  raycaster.set(origin, direction);
  const hit = raycaster.intersectObjects(targets(), false)[0] || null;
  let point = null;
  if (hit && hit.object === st.display.screen && hit.uv) point = uvPoint(hit.uv.x, hit.uv.y);
  else if (project) point = projectOnScreen(origin, direction);
  return { hit, action: hit ? hit.object.userData.action : null, point, origin, direction };
}

// The ray's yaw and pitch on the monitor's sphere, in the display's own frame.
function sphereAngles(c) {
  const { origin, direction } = ray(c);
  const root = st.display.root;
  root.updateMatrixWorld(true);
  const inverse = root.quaternion.clone().invert();
  return raySphereAngles(root.worldToLocal(origin.clone()), direction.clone().applyQuaternion(inverse), st.display.eye);
}

function ownsPointer(c) {
  return mouse.owner === c.index || (!!st.pinch && st.pinch.controller === c);
}

function updateModes() {
  if (st.display) st.display.modes(st.rightArmed, st.scrollMode);
}

function startAction(c, kind) {
  if (st.grab || st.pinch || mouse.owner !== null || st.controllers.some((o) => o !== c && o.action)) return;
  const found = hitTest(c, false);
  if (!found || !found.hit) return;
  const now = performance.now();
  if (found.action === 'grab') {
    st.grab = { controller: c, kind, drag: new SphericalDrag(st.display.angle, st.display.pitch, sphereAngles(c)) };
    const actuator = c.source.gamepad && c.source.gamepad.hapticActuators && c.source.gamepad.hapticActuators[0];
    if (actuator && typeof actuator.pulse === 'function') Promise.resolve(actuator.pulse(0.25, 35)).catch(() => {});
    return;
  }
  if (kind === 'squeeze') return; // a squeeze can only grab
  if (Object.prototype.hasOwnProperty.call(st.display.buttons, found.action)) {
    c.action = found.action; // runs on release, if still pointed at
    return;
  }
  if (found.action !== 'screen' || !found.point || !inputEnabled()) return;
  if (st.scrollMode && !st.rightArmed) {
    mouse.move(c.index, found.point, now, true);
    st.pinch = { controller: c, scroll: new PinchScroll(found.point, now) };
    return;
  }
  const button = st.rightArmed ? 2 : 0;
  if (mouse.down(c.index, button, found.point, now)) {
    c.button = button;
    st.rightArmed = false;
    updateModes();
  }
}

function finishAction(c, kind) {
  if (st.grab && st.grab.controller === c && st.grab.kind === kind) st.grab = null;
  if (kind === 'squeeze') return;
  if (st.pinch && st.pinch.controller === c) st.pinch = null;
  if (c.button !== null) {
    const found = hitTest(c, true);
    mouse.up(c.index, c.button, found && found.point);
    c.button = null;
  }
  if (c.action) {
    const action = c.action;
    c.action = null;
    const found = interactive() ? hitTest(c, false) : null;
    if (found && found.action === action) runAction(action);
  }
}

function runAction(action) {
  const bridge = page();
  switch (action) {
    case 'control':
      if (bridge) bridge.requestControl(!pageState().controlling);
      break;
    case 'exit':
      exit();
      break;
    case 'recenter':
      releaseAll();
      st.recalibrate = true;
      break;
    case 'right':
      st.rightArmed = !st.rightArmed;
      updateModes();
      break;
    case 'scroll':
      releaseAll();
      st.scrollMode = !st.scrollMode;
      st.rightArmed = false;
      updateModes();
      break;
    default:
      break;
  }
}

function releaseController(c) {
  if (st.pinch && st.pinch.controller === c) st.pinch = null;
  for (const dot of c.dots) dot.visible = false;
  c.marker.visible = false;
  mouse.release(c.index);
  c.action = null;
  c.trigger = false;
  c.squeeze = false;
  c.button = null;
  c.aHeld = false;
  c.tracked = false;
  c.handValid = false;
  c.aLatched = readRightGamepad(c.source).a; // a held A never becomes a press on return
  if (st.grab && st.grab.controller === c) st.grab = null;
}

function releaseAll() {
  for (const c of st.controllers) releaseController(c);
  mouse.reset();
  st.grab = null;
  st.pinch = null;
  st.rightArmed = false;
  updateModes();
}

function showHover(c, found, enabled) {
  const target = found && found.hit;
  c.beam.visible = true;
  c.beam.scale.z = target ? Math.max(0.01, target.distance) : BEAM_LENGTH;
  if (!target) {
    c.marker.visible = false;
    return;
  }
  const normal = target.face ? target.face.normal.clone().transformDirection(target.object.matrixWorld) : found.direction.clone().negate();
  c.marker.position.copy(target.point).addScaledVector(normal, 0.004);
  c.marker.lookAt(target.point.clone().add(normal));
  const onScreen = target.object === st.display.screen;
  c.marker.material.color.setHex(onScreen ? (enabled ? MARKER.on : MARKER.off) : MARKER.other);
  c.marker.visible = true;
}

function updateControllers(now, s) {
  const enabled = inputEnabled(s);
  // A page-side release (a dialog, a control stop) drops everything the headset holds.
  if ((st.inputEpoch !== null && s.inputEpoch !== st.inputEpoch) || (st.inputWasEnabled && !enabled)) releaseAll();
  st.inputEpoch = s.inputEpoch;
  st.inputWasEnabled = enabled;
  const candidates = [];
  for (const c of st.controllers) {
    if (!c.source || !c.ray.visible) {
      if (c.tracked) releaseController(c);
      c.beam.visible = false;
      c.marker.visible = false;
      continue;
    }
    if (!c.tracked) {
      c.tracked = true;
      c.aLatched = readRightGamepad(c.source).a;
    }
    const isHand = !!c.source.hand;
    c.model.visible = !isHand;
    JOINTS.forEach((name, i) => {
      const joint = c.hand.joints && c.hand.joints[name];
      c.dots[i].visible = !!joint && joint.visible;
      if (c.dots[i].visible) c.dots[i].position.setFromMatrixPosition(joint.matrixWorld);
    });
    if (isHand) {
      c.handValid = jointTracked(c, 'thumb-tip') && jointTracked(c, 'index-finger-tip');
      if (!c.handValid) {
        releaseController(c);
        c.tracked = true;
        c.beam.visible = false;
        continue;
      }
    }
    const found = hitTest(c, ownsPointer(c));
    c.hover = found;
    showHover(c, found, enabled);
    const point = found ? found.point : null;
    if (st.pinch && st.pinch.controller === c && point) {
      mouse.move(c.index, point, now, true);
      const message = st.pinch.scroll.update(point, now);
      if (message && page()) page().sendInput(message);
    }
    if (enabled && !st.grab && point) candidates.push({ c, point });

    const pad = readRightGamepad(c.source);
    if (pad.a && !c.aLatched) {
      if (enabled && !st.grab && !st.pinch && found && found.action === 'screen' && point && mouse.down(c.index, 2, point, now)) {
        c.aHeld = true;
      }
    } else if (!pad.a && c.aHeld) {
      mouse.up(c.index, 2, point);
      c.aHeld = false;
    }
    c.aLatched = pad.a;

    const free = mouse.owner === null || mouse.owner === c.index;
    if ((pad.x || pad.y) && enabled && !st.grab && !st.pinch && point && free && now - mouse.lastScroll >= 40) {
      mouse.move(c.index, point, now, true);
      mouse.scroll(pad.x, pad.y, now);
    }
  }

  if (st.grab) {
    const c = st.grab.controller;
    if (interactive() && c.source && c.ray.visible) {
      const next = st.grab.drag.update(sphereAngles(c));
      st.display.position(next.yaw, next.pitch);
    } else {
      st.grab = null;
    }
  }

  const lead = st.pinch ? st.pinch.controller.index : mouse.owner;
  let target = null;
  if (lead !== null) target = candidates.find((x) => x.c.index === lead) || null;
  else target = candidates.find((x) => x.c.source.handedness === 'right') || candidates[0] || null;
  if (target) mouse.move(target.c.index, target.point, now);
}

// ---- The monitor's picture and labels ---------------------------------------------------

function pictureTexture(source) {
  const texture = new THREE.Texture(source);
  texture.generateMipmaps = false;
  texture.minFilter = THREE.LinearFilter;
  texture.magFilter = THREE.LinearFilter;
  texture.colorSpace = THREE.SRGBColorSpace;
  texture.anisotropy = Math.min(8, st.renderer.capabilities.getMaxAnisotropy());
  return texture;
}

// A plain texture re-uploaded once per decoded media time (no frame callbacks to leave
// behind) or whenever the JPEG's address changes.
function updatePicture(s) {
  const screen = st.display.screen;
  const material = screen.material;
  const video = s.mediaFormat === 'hevc-fmp4';
  let width = 0;
  let height = 0;
  let valid = false;
  if (s.connected && s.hasFrame) {
    if (video) {
      valid = el.video.readyState >= 2 && el.video.videoWidth > 0;
      width = el.video.videoWidth;
      height = el.video.videoHeight;
    } else {
      valid = el.image.complete && el.image.naturalWidth > 0;
      width = el.image.naturalWidth;
      height = el.image.naturalHeight;
    }
  }
  if (!valid) {
    if (material.map) {
      material.map = null;
      material.needsUpdate = true;
    }
    material.color.setHex(DARK_SCREEN);
    return null;
  }
  material.color.setHex(0xffffff);
  let texture;
  if (video) {
    if (!st.videoTexture) st.videoTexture = pictureTexture(el.video);
    texture = st.videoTexture;
    if (st.forceUpload || el.video.currentTime !== st.lastVideoTime) {
      st.lastVideoTime = el.video.currentTime;
      texture.needsUpdate = true;
    }
  } else {
    if (!st.imageTexture) st.imageTexture = pictureTexture(el.image);
    texture = st.imageTexture;
    if (st.forceUpload || el.image.src !== st.lastImage) {
      st.lastImage = el.image.src;
      texture.needsUpdate = true;
    }
  }
  st.forceUpload = false;
  if (material.map !== texture) {
    material.map = texture;
    material.needsUpdate = true;
  }
  const key = `${s.mediaFormat}|${width}x${height}`;
  if (key !== st.mediaKey) {
    st.mediaKey = key;
    st.display.resize(width, height);
  }
  return { width, height };
}

function eyeViewports() {
  const cameras = st.renderer.xr.getCamera().cameras || [];
  const sizes = cameras.filter((c) => c.viewport && c.viewport.z > 0).map((c) => `${c.viewport.z}×${c.viewport.w}`);
  return sizes.length ? sizes.join(' / ') : t('等待 XR 视口', 'waiting for XR viewport');
}

function updateLabels(s, source) {
  const parts = [`${t('源纹理', 'SOURCE')} ${source ? `${source.width}×${source.height}` : '—'}`];
  if (st.preview) parts.push('3D PREVIEW');
  else parts.push(`${t('每眼', 'EYE')} ${eyeViewports()}`, `${st.scale}×`, 'FF 0');
  let text = parts.join(' · ');
  const limit = st.renderer.capabilities.maxTextureSize;
  if (source && (source.width > limit || source.height > limit)) text += t(' · 超出 GPU 纹理上限', ' · exceeds GPU texture limit');
  st.display.quality(text);

  const status = !(s.connected && s.hasFrame) ? t('等待桌面画面 · 控制已暂停', 'WAITING FOR DESKTOP · INPUT PAUSED')
    : s.controlling ? t('控制已开启 · 顶部拖拽不会点击桌面', 'CONTROL ON · GRAB THE TOP TO REPOSITION')
      : t('仅查看 · 点击下方「开始控制」启用鼠标', 'VIEW ONLY · SELECT CONTROL BELOW');
  st.statusText = status;
  st.display.state(status, !!s.controlling);
}

// ---- The render loop ---------------------------------------------------------------------

function onFrame(_time, frame) {
  try {
    const s = pageState();
    const now = performance.now();
    if (st.session) {
      if (!frame) return;
      if (!s.connected) {
        exit();
        return;
      }
      const pose = frame.getViewerPose(st.renderer.xr.getReferenceSpace());
      if (!pose) {
        releaseAll();
        return;
      }
      if (!st.calibrated || st.recalibrate) {
        st.display.calibrate(pose.transform, st.floorBased);
        st.calibrated = true;
        st.recalibrate = false;
        st.mediaKey = '';
        st.forceUpload = true;
      }
      if (interactive()) updateControllers(now, s);
      else releaseAll();
    }
    const source = updatePicture(s);
    updateLabels(s, source);
    st.renderer.render(st.scene, st.camera);
  } catch (err) {
    report(t('XR 渲染失败', 'XR rendering failed'), err);
    exit();
  }
}

// ---- Entering, the preview and clean-up ----------------------------------------------------

function showStage(preview) {
  el.stage.classList.remove('hidden');
  el.bar.classList.toggle('hidden', !preview);
  document.body.classList.add('xr-presenting');
}

function cleanUp() {
  const bridge = page();
  if (st.display) releaseAll();
  mouse.reset();
  if (bridge) {
    bridge.release();
    bridge.setImmersive(false);
  }
  if (st.renderer) st.renderer.setAnimationLoop(null);
  if (st.display) st.display.dispose();
  for (const texture of [st.videoTexture, st.imageTexture]) if (texture) texture.dispose();
  for (const thing of st.owned.splice(0)) thing.dispose();
  for (const c of st.controllers) st.scene.remove(c.ray, c.grip, c.hand, c.marker, ...c.dots);
  if (st.renderer) st.renderer.dispose();
  Object.assign(st, {
    renderer: null, scene: null, camera: null, display: null, session: null, preview: false, starting: false,
    calibrated: false, recalibrate: false, videoTexture: null, imageTexture: null, lastImage: '', lastVideoTime: -1,
    mediaKey: '', inputEpoch: null, inputWasEnabled: false, statusText: '', rightArmed: false, scrollMode: false,
    grab: null, pinch: null, controllers: [],
  });
  el.stage.classList.add('hidden');
  el.bar.classList.add('hidden');
  document.body.classList.remove('xr-presenting');
  updateButtons();
}

function exit() {
  if (!st.session) {
    cleanUp();
    return;
  }
  st.session.end().catch((err) => {
    report(t('退出 XR 失败', 'Could not end XR'), err);
    cleanUp();
  });
}

function opaqueError() {
  return new Error(t('此设备返回 opaque 模式，无法提供真实环境透视', 'This device returned opaque mode; passthrough is unavailable.'));
}

async function startSession(session) {
  if (session.environmentBlendMode === 'opaque') throw opaqueError();
  let space = 'local-floor';
  try {
    await session.requestReferenceSpace(space);
  } catch (_) {
    space = 'local';
    await session.requestReferenceSpace(space);
  }
  st.floorBased = space === 'local-floor';
  setUp(true);
  st.renderer.xr.setReferenceSpaceType(space);
  showStage(false);
  const bridge = page();
  if (bridge) {
    bridge.setImmersive(true);
    bridge.release();
  }
  st.session = session;
  session.addEventListener('visibilitychange', () => {
    if (session.visibilityState === 'visible' || st.session !== session) return;
    releaseAll();
    if (page()) page().requestControl(false);
  });
  await st.renderer.xr.setSession(session);
  if (st.session !== session) return; // ended while attaching
  const reference = st.renderer.xr.getReferenceSpace();
  if (reference && reference.addEventListener) {
    reference.addEventListener('reset', () => {
      releaseAll();
      st.recalibrate = true;
    });
  }
  st.renderer.xr.setFoveation(0);
  st.renderer.setAnimationLoop(onFrame);
}

function enter() {
  if (st.starting) return;
  if (st.preview) cleanUp();
  const s = pageState();
  if (!st.supported || !s.connected || !s.hasFrame) return;
  st.starting = true;
  hideNotice();
  updateButtons();
  let session = null;
  // Requested inside the click, before anything is awaited: the browser needs the gesture.
  navigator.xr.requestSession('immersive-ar', { optionalFeatures: ['local-floor', 'hand-tracking'] })
    .then((granted) => {
      session = granted;
      // three.js ends its own part of the session first; the view cleans up after it.
      session.addEventListener('end', () => setTimeout(() => {
        if (st.session === session) cleanUp(); // a failed start cleans up by itself
      }, 0));
      return startSession(session);
    })
    .then(() => {
      st.starting = false;
      updateButtons();
    }, (err) => {
      st.starting = false;
      if (session) session.end().catch(() => {});
      cleanUp();
      report(t('无法进入 WebAR 透视', 'Could not enter WebAR passthrough'), err);
    });
}

function placePreviewCamera() {
  st.camera.position.set(0, 1.6, 0.45);
  st.camera.rotation.set(0, st.previewAngle, 0);
}

function togglePreview() {
  if (st.preview) {
    cleanUp();
    return;
  }
  if (st.session || st.starting) return;
  try {
    setUp(false);
    st.preview = true;
    showStage(true);
    st.display.calibrate({ position: { x: 0, y: 1.6, z: 0 }, orientation: { x: 0, y: 0, z: 0, w: 1 } }, true);
    st.calibrated = true;
    st.previewAngle = 0;
    placePreviewCamera();
    st.renderer.setAnimationLoop(onFrame);
  } catch (err) {
    cleanUp();
    report(t('3D 预览失败', '3D preview failed'), err);
  }
  updateButtons();
}

function turnPreview(by) {
  if (!st.preview) return;
  st.previewAngle += by;
  placePreviewCamera();
}

el.button.addEventListener('click', () => (st.session ? exit() : enter()));
el.preview.addEventListener('click', togglePreview);
el.left.addEventListener('click', () => turnPreview(PREVIEW_TURN));
el.right.addEventListener('click', () => turnPreview(-PREVIEW_TURN));
el.close.addEventListener('click', () => { if (st.preview) cleanUp(); });
window.addEventListener('resize', () => {
  if (!st.renderer || st.session) return;
  st.renderer.setSize(window.innerWidth, window.innerHeight, false);
  st.camera.aspect = window.innerWidth / Math.max(1, window.innerHeight);
  st.camera.updateProjectionMatrix();
});
window.addEventListener('pagehide', () => {
  if (!st.session && !st.preview) return;
  releaseAll();
  exit();
});
setInterval(updateButtons, 400);
updateButtons();
