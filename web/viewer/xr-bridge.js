// The page object of the WebXR view: the only interface of the WebXR view to the page; it
// never bypasses the control state.

import { S } from './state.js';
import { send, sendReliable } from './sending.js';
import { pageInactive } from './control-rules.js';
import { SCROLL_STEP, dropQueuedPointer, queuePointer, queueScroll, releaseInput } from './input.js';
import { stopControl } from './control.js';

function sendXrInput(message) {
  if (!S.controlling || !S.connected || !S.hasFrame || !S.inputGranted || !message || typeof message !== 'object') return false;
  const unit = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 1;
  const step = (v) => typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= SCROLL_STEP;
  switch (message.type) {
    case 'release':
      releaseInput();
      return true;
    case 'pointer':
      if (!unit(message.x) || !unit(message.y)) return false;
      queuePointer({ x: message.x, y: message.y });
      return true;
    case 'button': {
      if (!unit(message.x) || !unit(message.y) || !Number.isInteger(message.button) || message.button < 0 ||
        message.button > 2 || typeof message.down !== 'boolean') return false;
      dropQueuedPointer(); // a button carries its own position; an older hover must not follow it
      const clicks = Number.isInteger(message.clicks) ? Math.min(3, Math.max(1, message.clicks)) : 1;
      const out = { type: 'button', x: message.x, y: message.y, button: message.button, down: message.down, clicks: clicks };
      return message.down ? send(out) : sendReliable(out);
    }
    case 'scroll':
      if (!step(message.dx) || !step(message.dy)) return false;
      queueScroll(message.dx, message.dy);
      return true;
    default:
      return false;
  }
}

function requestXrControl(flag) {
  if (flag !== true) {
    stopControl('user-stop');
    return true;
  }
  if (!S.connected || !S.hasFrame || !S.inputGranted || pageInactive()) return false;
  S.resumeCancelled = false;
  return send({ type: 'control', enabled: true });
}

// The only interface of the WebXR view to the page; it never bypasses the control state.
export function installXrBridge() {
  const bridge = Object.freeze({
    getState: () => ({ connected: S.connected, hasFrame: S.hasFrame, controlling: S.controlling,
      inputGranted: S.inputGranted, mediaFormat: S.mediaFormat, language: S.lang, inputEpoch: S.inputEpoch }),
    release: () => { releaseInput(); },
    setImmersive: (flag) => { S.immersive = flag === true; },
    requestControl: (flag) => requestXrControl(flag),
    sendInput: (message) => sendXrInput(message),
  });
  Object.defineProperty(window, 'LarkspireXR', { value: bridge, configurable: false, writable: false });
}
