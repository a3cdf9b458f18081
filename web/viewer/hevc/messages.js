// The host's answers to a video frame pull.

import { S } from '../state.js';
import { batchedPulls } from '../budgets.js';
import { scheduleFrame } from '../frame-pull.js';
import { pumpVideo } from './pump.js';
import { updateStatus } from '../host-status.js';

export function onVideoWait(msg) {
  if (S.selectingStream || S.mediaFormat !== 'hevc-fmp4') return;
  const status = msg.status && typeof msg.status === 'object' ? msg.status : {};
  const delay = status.ready === true ? 16 : 100;
  if (batchedPulls()) {
    S.mediaRetryDelay = delay;
  } else {
    S.framePending = false;
    clearTimeout(S.watchdog);
    S.watchdog = null;
  }
  updateStatus(status, { transient: true });
  if (!batchedPulls() && S.mediaFormat === 'hevc-fmp4') scheduleFrame(delay);
}

export function onFrameEnd() {
  if (!batchedPulls() || S.mediaFormat !== 'hevc-fmp4' || S.selectingStream || !S.framePending) return;
  S.framePending = false;
  clearTimeout(S.watchdog);
  S.watchdog = null;
  if (S.mediaRetryDelay !== null) {
    const delay = S.mediaRetryDelay;
    S.mediaRetryDelay = null;
    scheduleFrame(delay);
  } else {
    pumpVideo();
  }
}
