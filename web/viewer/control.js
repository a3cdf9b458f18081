// Control seams: control is the host's grant; the page asks for it, shows it, gives it up
// whenever the picture, the connection or the page can no longer be trusted, and keeps a
// bounded intent to take it back across a video resync or a reconnection.

import { S, hooks } from './state.js';
import { $, closeDialog } from './dom.js';
import { setState } from './status-line.js';
import { send, sendReliable } from './sending.js';
import { HISTORY_LIMIT, controlChanges } from './diagnostics.js';
import { updateControls } from './controls.js';
import { pageInactive } from './control-rules.js';
import { releaseInput, shownPicture } from './input.js';
import { clearParentRecord } from './parent-record.js';
import { CONTROL_OFF, cancelResume, suspendForNativeResync } from './resume.js';
import { cancelReconnectControl, forgetDormantControl, rememberDormantControl } from './recovery.js';

export const TEXT_VIEW_ONLY = ['仅查看', 'View only'];
const TEXT_IN_CONTROL = ['正在控制', 'In control'];

// The one place that changes `controlling`.
export function setControl(enabled, reason) {
  const why = reason || 'local-reset';
  const on = enabled === true;
  const hadResume = S.controlResume !== null;
  if (on || why !== 'video-generation-reset') cancelResume();
  if (on) {
    cancelReconnectControl();
    forgetDormantControl();
  } else {
    releaseInput();
  }
  const next = on && S.connected && S.hasFrame;
  const resumeEnded = hadResume && S.controlResume === null && !on && why !== 'video-generation-reset';
  if (next !== S.controlling || resumeEnded) {
    S.controlling = next;
    S.lastStopReason = next ? null : why;
    recordControlChange(next, why);
  }
  S.controlling = next;
  updateControls();
  if (S.controlling) {
    const picture = shownPicture();
    if (picture) picture.focus({ preventScroll: true });
  } else {
    closeDialog('textDialog');
  }
}

function recordControlChange(enabled, reason) {
  const video = $('videoScreen');
  const buffered = video.buffered && video.buffered.length
    ? { start: video.buffered.start(video.buffered.length - 1), end: video.buffered.end(video.buffered.length - 1) } : null;
  const entry = { enabled: enabled, reason: reason, at: Date.now(), generation: S.currentGeneration,
    mediaTime: Number.isFinite(video.currentTime) ? video.currentTime : null, buffered: buffered };
  controlChanges.push(entry);
  if (controlChanges.length > HISTORY_LIMIT) controlChanges.shift();
  if (S.diagnosticsOn) window.dispatchEvent(new CustomEvent('quorvel:control', { detail: Object.assign({}, entry) }));
}

// A stop that the page initiates.
export function stopControl(reason) {
  const why = reason || 'user-stop';
  if (why === 'video-render-timeout') {
    rememberDormantControl();
  } else {
    forgetDormantControl();
    clearParentRecord();
  }
  S.resumeCancelled = true;
  cancelReconnectControl();
  sendReliable(CONTROL_OFF);
  setControl(false, why);
}

export function onControlButton() {
  if (S.controlling || S.controlResume || S.reconnectControl) {
    stopControl('user-stop');
    return;
  }
  S.resumeCancelled = false;
  send({ type: 'control', enabled: true });
}

// The host's "control" messages, in their order of precedence.
export function onHostControl(msg) {
  const enabled = msg.enabled === true;
  const reason = typeof msg.reason === 'string' && msg.reason ? msg.reason : null;
  const error = typeof msg.error === 'string' && msg.error ? msg.error : null;
  if (!enabled && reason === 'video-resync' && !error) {
    suspendForNativeResync();
    return;
  }
  if (!enabled && !error && S.controlResume && S.controlResume.awaitDisable) {
    S.controlResume.awaitDisable = false; // the echo of the page's own disable before a seek
    return;
  }
  if (enabled && (S.resumeCancelled || pageInactive() || !S.inputGranted)) {
    sendReliable(CONTROL_OFF);
    return;
  }
  if (reason === 'video-lease-expired') {
    rememberDormantControl();
  } else if (error) {
    S.serverFault = true;
    forgetDormantControl();
    cancelReconnectControl();
  }
  setControl(enabled, reason || error || 'server-control');
  setState('online', error || (S.controlling ? TEXT_IN_CONTROL : TEXT_VIEW_ONLY));
}

// Step 7 of a host status: what it means for control.
export function applyStatusToControl(s) {
  if ((!S.inputGranted || s.capture !== true) && (S.controlResume || S.reconnectControl)) stopControl('input-unavailable');
  if (S.controlling && (!S.inputGranted || s.control === false)) {
    setControl(false, S.inputGranted ? 'host-control-disabled' : 'input-unavailable');
    setState('online', TEXT_VIEW_ONLY);
  }
}

// Called back by modules this one imports, which cannot import it in turn.
Object.assign(hooks, { setControl, stopControl });
