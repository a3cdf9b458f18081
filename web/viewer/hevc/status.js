// What a host status means for the video pipeline; true when the update must end there.

import { S } from '../state.js';
import { suspendForNativeResync } from '../resume.js';
import { setControl } from '../control.js';
import { releaseCurrentPicture, showEmptyState } from '../screen.js';
import { fallbackToJpeg } from './fallback.js';

const TEXT_WAIT_REMOTE_FIRST = ['正在等待远端首帧，保持当前视频管线…', 'Waiting for the first remote frame; keeping the video pipeline…'];

export function videoStatusEffects(s) {
  if (S.mediaFormat !== 'hevc-fmp4') return false;
  const mediaError = typeof s.mediaError === 'string' && s.mediaError ? s.mediaError : null;
  if (s.capture === true && s.input === true && !mediaError && s.mediaTimings &&
      s.mediaTimings.resyncPending === 1) {
    suspendForNativeResync();
  }
  if (!S.selectingStream && mediaError) {
    fallbackToJpeg(mediaError);
    return true;
  }
  return false;
}

// A capture that is not ready: true when HEVC keeps its pipeline (and showed why).
export function videoKeepsPipeline(s, options) {
  if (S.mediaFormat !== 'hevc-fmp4' || s.mediaError) return false;
  if (!(options.transient || S.hasSelectedStream || S.mediaSource || S.currentGeneration)) return false;
  if (S.hasFrame && S.controlling) setControl(false, 'video-wait');
  // The element and its MediaSource stay: a slow path must not loop at the first frame.
  showVideoEmpty(typeof s.message === 'string' && s.message ? s.message : TEXT_WAIT_REMOTE_FIRST);
  return true;
}

// No picture, the empty state over a video element that stays laid out.
export function showVideoEmpty(detail) {
  S.hasFrame = false;
  releaseCurrentPicture();
  showEmptyState(detail);
}
