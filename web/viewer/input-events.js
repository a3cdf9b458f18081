// Pointer, wheel and key handlers on the picture and the window.

import { S } from './state.js';
import { $ } from './dom.js';
import { inputCounters, send, sendReliable } from './sending.js';
import { allowedCode, controlUsable, dropQueuedPointer, heldButtons, heldKeys, normalisedPoint, queuePointer, queueScroll, releaseInput, shownPicture } from './input.js';
import { onControlButton, stopControl } from './control.js';
import { openTextDialog, submitText } from './text-dialog.js';

const REPEAT_GAP_MS = 1000 / 30;
const WHEEL_SCALE = [1, 16, 120]; // pixel, line and page modes
const CLICK_GAP_MS = 500;
const CLICK_SLOP_PX = 5;
let lastRepeatAt = -Infinity;
let clickTrack = { button: -1, at: -Infinity, x: 0, y: 0, count: 0 };

// Pointer handlers on the image and the video.

// Chromium reports no click count on pointer events, so the page counts presses of one
// button close together in time and place.
function clickCount(event) {
  const now = performance.now();
  const c = clickTrack;
  const near = Math.abs(event.clientX - c.x) <= CLICK_SLOP_PX && Math.abs(event.clientY - c.y) <= CLICK_SLOP_PX;
  const count = c.button === event.button && now - c.at <= CLICK_GAP_MS && near ? Math.min(3, c.count + 1) : 1;
  clickTrack = { button: event.button, at: now, x: event.clientX, y: event.clientY, count: count };
  return count;
}

function clicksFor(event) {
  return clickTrack.button === event.button ? clickTrack.count : 1;
}

function onPointerMove(event) {
  inputCounters.pointerEvents += 1;
  if (!controlUsable()) return;
  if (event.pointerType === 'touch' && event.buttons === 0) return;
  queuePointer(normalisedPoint(event, event.currentTarget));
}

function onPointerDown(event) {
  if (event.button < 0 || event.button > 2 || !controlUsable()) return;
  event.preventDefault();
  dropQueuedPointer();
  const element = event.currentTarget;
  element.focus({ preventScroll: true });
  try {
    element.setPointerCapture(event.pointerId);
  } catch (_) { /* the pointer is already gone */ }
  const point = normalisedPoint(event, element);
  heldButtons.add(event.button);
  send({ type: 'button', x: point.x, y: point.y, button: event.button, down: true, clicks: clickCount(event) });
}

// A release always gets out while control is on, picture or not.
function onPointerUp(event) {
  if (event.button < 0 || event.button > 2 || !S.controlling) return;
  event.preventDefault();
  dropQueuedPointer();
  const point = normalisedPoint(event, event.currentTarget);
  heldButtons.delete(event.button);
  sendReliable({ type: 'button', x: point.x, y: point.y, button: event.button, down: false, clicks: clicksFor(event) });
}

// Capture ends by itself after every pointer-up; only a loss with a button still down
// means the page no longer sees that button.
function onLostCapture() {
  if (heldButtons.size > 0) releaseInput();
}

function onWheel(event) {
  inputCounters.scrollEvents += 1;
  if (!S.controlling) return;
  event.preventDefault();
  const scale = WHEEL_SCALE[event.deltaMode] || 1;
  const dx = event.deltaX * scale;
  const dy = event.deltaY * scale;
  if (!Number.isFinite(dx) || !Number.isFinite(dy)) return;
  queueScroll(dx, dy);
}

// Keys, in the capture phase of the window.

function dialogOpen() {
  return $('textDialog').open || $('settingsDialog').open || $('clipboardDialog').open;
}

function onKeyDown(event) {
  if (!S.controlling || dialogOpen()) return;
  if (event.code === 'Escape' && event.ctrlKey && event.altKey && event.shiftKey) {
    event.preventDefault();
    event.stopPropagation();
    stopControl('user-stop');
    return;
  }
  const picture = shownPicture();
  if (!picture || document.activeElement !== picture || !allowedCode(event.code) || event.isComposing ||
    event.keyCode === 229) return;
  event.preventDefault();
  if (event.repeat) {
    const now = performance.now();
    if (!heldKeys.has(event.code) || now - lastRepeatAt < REPEAT_GAP_MS) return;
    lastRepeatAt = now;
  }
  heldKeys.add(event.code);
  send({ type: 'key', code: event.code, down: true, repeat: event.repeat === true });
}

function onKeyUp(event) {
  if (!heldKeys.has(event.code)) return;
  event.preventDefault();
  heldKeys.delete(event.code);
  sendReliable({ type: 'key', code: event.code, down: false, repeat: false });
}

export function wireInput() {
  for (const id of ['screen', 'videoScreen']) {
    const el = $(id);
    el.addEventListener('pointermove', onPointerMove);
    el.addEventListener('pointerdown', onPointerDown);
    el.addEventListener('pointerup', onPointerUp);
    el.addEventListener('pointercancel', () => releaseInput());
    el.addEventListener('lostpointercapture', onLostCapture);
    // Key-ups still reach the window after the focus moved; only what is held needs letting go.
    el.addEventListener('blur', () => { if (heldKeys.size > 0 || heldButtons.size > 0) releaseInput(); });
    el.addEventListener('wheel', onWheel, { passive: false });
    el.addEventListener('contextmenu', (event) => { if (S.controlling) event.preventDefault(); });
  }
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('keyup', onKeyUp, true);
  window.addEventListener('blur', () => releaseInput());
  window.addEventListener('pageshow', () => { S.unloading = false; });
  $('controlButton').addEventListener('click', onControlButton);
  $('pasteButton').addEventListener('click', openTextDialog);
  $('textForm').addEventListener('submit', submitText);
}
