// Input while control is on: the picture's geometry, letting go of what is held, and pointer
// moves and scrolling paced to the picture's rate.

import { S } from './state.js';
import { $ } from './dom.js';
import { inputInterval } from './budgets.js';
import { send, sendReliable } from './sending.js';

export const SCROLL_STEP = 120;
const SCROLL_BOUND = 960;
const ALLOWED_KEYS = new Set(['Enter', 'Escape', 'Backspace', 'Tab', 'Space', 'Minus', 'Equal', 'BracketLeft',
  'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Backquote', 'Comma', 'Period', 'Slash', 'ArrowLeft',
  'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown', 'Delete', 'ShiftLeft', 'ShiftRight',
  'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight']);
let queuedPointer = null;      // the latest {x, y} not yet sent
let pointerTimer = null;
let scrollDx = 0;
let scrollDy = 0;
let scrollTimer = null;
let lastContinuousAt = -Infinity;
export const heldKeys = new Set();
export const heldButtons = new Set();
let lastBox = null;            // the last picture box with a usable size
let lastPoint = { x: 0.5, y: 0.5 };

export function allowedCode(code) {
  if (typeof code !== 'string') return false;
  if (/^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^F([1-9]|1[0-2])$/.test(code)) return true;
  return ALLOWED_KEYS.has(code);
}

export function shownPicture() {
  const image = $('screen');
  const video = $('videoScreen');
  if (!video.classList.contains('hidden')) return video;
  if (!image.classList.contains('hidden')) return image;
  return null;
}

// The event's position as fractions of the picture; a box or point that is not a number
// (a collapsed element during a layout change) never reaches the host.
export function normalisedPoint(event, element) {
  const rect = element.getBoundingClientRect();
  if (rect.width > 0 && rect.height > 0 && Number.isFinite(rect.left) && Number.isFinite(rect.top)) {
    lastBox = { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
  }
  if (!lastBox) return lastPoint;
  const x = (event.clientX - lastBox.left) / lastBox.width;
  const y = (event.clientY - lastBox.top) / lastBox.height;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return lastPoint;
  lastPoint = { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
  return lastPoint;
}

export function controlUsable() { return S.controlling && S.connected && S.hasFrame; }

// Lets go of everything held at the host with one message.
export function releaseInput() {
  S.inputEpoch += 1;
  queuedPointer = null;
  clearTimeout(pointerTimer);
  pointerTimer = null;
  scrollDx = scrollDy = 0;
  clearTimeout(scrollTimer);
  scrollTimer = null;
  heldKeys.clear();
  heldButtons.clear();
  if (S.connected) sendReliable({ type: 'release' });
}

// Pointer moves and scrolling, paced to the picture's rate.

function continuousDelay() {
  return Math.max(0, Math.ceil(inputInterval() - (performance.now() - lastContinuousAt)));
}

export function queuePointer(point) {
  queuedPointer = point;
  if (pointerTimer === null) pointerTimer = setTimeout(flushPointer, continuousDelay());
}

export function dropQueuedPointer() {
  queuedPointer = null;
  clearTimeout(pointerTimer);
  pointerTimer = null;
}

function flushPointer() {
  pointerTimer = null;
  if (!controlUsable() || !queuedPointer) {
    queuedPointer = null;
    return;
  }
  const rest = inputInterval() - (performance.now() - lastContinuousAt);
  if (rest > 0.01) {
    pointerTimer = setTimeout(flushPointer, Math.ceil(rest));
    return;
  }
  if (send({ type: 'pointer', x: queuedPointer.x, y: queuedPointer.y })) {
    lastContinuousAt = performance.now();
    queuedPointer = null;
  } else {
    pointerTimer = setTimeout(flushPointer, inputInterval());
  }
}

export function queueScroll(dx, dy) {
  scrollDx = clampAbs(scrollDx + clampAbs(dx, SCROLL_STEP), SCROLL_BOUND);
  scrollDy = clampAbs(scrollDy + clampAbs(dy, SCROLL_STEP), SCROLL_BOUND);
  if (scrollTimer === null) scrollTimer = setTimeout(flushScroll, continuousDelay());
}

function clampAbs(v, bound) {
  return Math.max(-bound, Math.min(bound, v));
}

function flushScroll() {
  scrollTimer = null;
  if (!controlUsable()) {
    scrollDx = scrollDy = 0;
    return;
  }
  const rest = inputInterval() - (performance.now() - lastContinuousAt);
  if (rest > 0.01) {
    scrollTimer = setTimeout(flushScroll, Math.ceil(rest));
    return;
  }
  const dx = clampAbs(scrollDx, SCROLL_STEP);
  const dy = clampAbs(scrollDy, SCROLL_STEP);
  if (send({ type: 'scroll', dx: dx, dy: dy })) {
    lastContinuousAt = performance.now();
    scrollDx -= dx;
    scrollDy -= dy;
  }
  if (scrollDx !== 0 || scrollDy !== 0) scrollTimer = setTimeout(flushScroll, inputInterval());
}
