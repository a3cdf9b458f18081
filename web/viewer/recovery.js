// Control recovery across a reconnection to the same host session.

import { S, hooks } from './state.js';
import { send } from './sending.js';
import { updateControls } from './controls.js';
import { copyIdentity, identityMatches, pageInactive } from './control-rules.js';
import { clearParentRecord, publishParentRecord } from './parent-record.js';
import { cancelResume } from './resume.js';

export const RECOVERY_MS = 15000;         // across a reconnection to the same host session
let dormantControl = null;     // {identity, deadline}

export function offerReconnectControl() {
  const now = performance.now();
  const dormant = dormantControl && dormantControl.deadline > now ? dormantControl : null;
  if (S.reconnectControl) return;
  if (!S.controlling && !S.controlResume && !dormant) return;
  if (!S.wanted || pageInactive() || S.serverFault) return;
  const identity = dormant ? dormant.identity : S.connectionIdentity;
  if (!identity) return;
  startReconnectRecovery(copyIdentity(identity), dormant ? dormant.deadline : now + RECOVERY_MS);
  publishParentRecord();
}

export function startReconnectRecovery(identity, deadline) {
  clearTimeout(S.reconnectControlTimer);
  S.reconnectControl = { identity: identity, deadline: deadline, verified: false, requested: false };
  S.reconnectControlTimer = setTimeout(() => {
    S.reconnectControlTimer = null;
    hooks.stopControl('transport-recovery-timeout');
  }, Math.max(0, deadline - performance.now()));
}

export function cancelReconnectControl() {
  clearTimeout(S.reconnectControlTimer);
  S.reconnectControlTimer = null;
  if (!S.reconnectControl) return;
  S.reconnectControl = null;
  clearParentRecord();
}

// Another host run or login, or too late: nothing of the old control survives.
function failReconnectControl() {
  cancelReconnectControl();
  forgetDormantControl();
  S.resumeCancelled = true;
  updateControls();
}

// The session check's answer of a new connection.
export function checkRecoverySession(session) {
  if (S.reconnectControl && !identityMatches(S.reconnectControl.identity, session)) failReconnectControl();
}

// The hello's identity of a new connection.
export function verifyReconnectControl(identity) {
  const r = S.reconnectControl;
  if (!r) return;
  if (!identityMatches(r.identity, identity) || performance.now() >= r.deadline) {
    failReconnectControl();
    return;
  }
  r.verified = true;
  S.resumeCancelled = false;
}

// After every rendered frame (JPEG or video): the enable goes out only once the new
// connection has shown a picture.
export function resumeAfterTransportRender() {
  const r = S.reconnectControl;
  if (!r || !r.verified || r.requested || performance.now() >= r.deadline || !S.connected || !S.hasFrame ||
    !S.inputGranted || pageInactive() || !identityMatches(r.identity, S.connectionIdentity)) return;
  if (S.mediaFormat === 'hevc-fmp4' && !send({ type: 'video_ready', generation: S.currentGeneration })) return;
  if (send({ type: 'control', enabled: true })) r.requested = true;
}

export function rememberDormantControl() {
  if (dormantControl || !(S.controlling || S.controlResume) || !S.connectionIdentity || pageInactive()) return;
  dormantControl = { identity: copyIdentity(S.connectionIdentity), deadline: performance.now() + RECOVERY_MS };
}

export function forgetDormantControl() { dormantControl = null; }

// A change of the frame format is the user's: no old control intent outlives it.
export function dropControlIntent() {
  cancelReconnectControl();
  forgetDormantControl();
  S.resumeCancelled = true;
  cancelResume();
}
