// Control resume across a video resynchronisation (the video pipeline calls these).

import { S, hooks } from './state.js';
import { setState } from './status-line.js';
import { send, sendReliable } from './sending.js';
import { updateControls } from './controls.js';
import { pageInactive } from './control-rules.js';

const RESUME_MS = 2500;            // across a video resynchronisation on the same connection
const TEXT_RESYNCING = ['正在重同步画面，随后恢复控制…', 'Resynchronizing video; control will resume…'];
export const CONTROL_OFF = { type: 'control', enabled: false };
let resumeTimer = null;

function suspendForResync(generation, deadline) {
  clearTimeout(resumeTimer);
  S.controlResume = { generation: generation, deadline: deadline, requested: false, waitGeneration: false,
    awaitDisable: false, disableRequested: false };
  resumeTimer = setTimeout(() => {
    resumeTimer = null;
    hooks.stopControl('video-resync-timeout');
  }, Math.max(0, deadline - performance.now()));
  setState('online', TEXT_RESYNCING);
  updateControls();
}

export function cancelResume() {
  clearTimeout(resumeTimer);
  resumeTimer = null;
  S.controlResume = null;
}

export function suspendForNativeResync() {
  if (!(S.controlling || S.controlResume) || S.resumeCancelled || !S.connected || !S.inputGranted || pageInactive()) return;
  const deadline = S.controlResume ? S.controlResume.deadline : performance.now() + RESUME_MS;
  if (S.controlling) hooks.setControl(false, 'video-generation-reset');
  if (!S.controlResume) suspendForResync(S.currentGeneration, deadline);
  S.controlResume.waitGeneration = true; // a frame of the old media source cannot acknowledge it
}

// Taken before a new video generation resets anything: whether control is to resume.
export function controlResumePlan() {
  if (!(S.controlling || S.controlResume) || !S.connected || !S.inputGranted || pageInactive()) return null;
  const r = S.controlResume;
  return { deadline: r ? r.deadline : performance.now() + RESUME_MS,
    awaitDisable: Boolean(r && r.awaitDisable), disableRequested: Boolean(r && r.disableRequested) };
}

// The new generation has started: control is off, and back on once it renders when due.
export function resumeControlForGeneration(plan, generation) {
  hooks.setControl(false, 'video-generation-reset');
  if (!plan || plan.deadline <= performance.now()) {
    if (S.controlResume) {
      cancelResume();
      updateControls();
    }
    return;
  }
  S.resumeCancelled = false;
  suspendForResync(generation, plan.deadline);
  S.controlResume.awaitDisable = plan.awaitDisable;
  S.controlResume.disableRequested = plan.disableRequested;
}

// Before a seek over a buffer discontinuity while controlling.
export function suspendForSeek() {
  if (!S.controlling) return;
  const sent = sendReliable(CONTROL_OFF);
  hooks.setControl(false, 'video-buffer-discontinuity');
  suspendForResync(S.currentGeneration, performance.now() + RESUME_MS);
  S.controlResume.awaitDisable = true;
  S.controlResume.disableRequested = sent;
}

// On each newly rendered video frame, before resumeAfterTransportRender.
export function continueResumeAfterVideoRender() {
  const r = S.controlResume;
  if (!r) return;
  if (r.awaitDisable && !r.disableRequested) r.disableRequested = sendReliable(CONTROL_OFF);
  if (r.waitGeneration || r.awaitDisable || r.requested || r.generation !== S.currentGeneration ||
    performance.now() >= r.deadline || !S.connected || !S.inputGranted || pageInactive()) return;
  // The transport is ordered: the readiness reaches the host before the enable.
  if (send({ type: 'video_ready', generation: S.currentGeneration }) && send({ type: 'control', enabled: true })) {
    r.requested = true;
  }
}
