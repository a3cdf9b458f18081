// Pumping: append, hold the live edge, prune, pull.

import { S } from '../state.js';
import { $ } from '../dom.js';
import { videoFps, videoTarget } from '../budgets.js';
import { updateControls } from '../controls.js';
import { suspendForSeek } from '../resume.js';
import { fallbackToJpeg } from './fallback.js';
import { scheduleFrame } from '../frame-pull.js';

const CATCHUP_INTERVAL_MS = 750;
const PRUNE_INTERVAL_MS = 1000;
const FAIL_BUFFERING = ['HEVC 播放缓冲失败', 'HEVC playback buffering failed'];
let lastCatchup = 0;

export function pumpVideo() {
  if (!S.sourceBuffer || S.sourceBuffer.updating || S.mediaFormat !== 'hevc-fmp4') return;
  const video = $('videoScreen');
  try {
    if (S.appendQueue.length) {
      S.sourceBuffer.appendBuffer(S.appendQueue.shift());
      return;
    }
    const ranges = S.sourceBuffer.buffered;
    if (!ranges.length) {
      scheduleFrame(0);
      return;
    }
    const now = performance.now();
    const firstStart = ranges.start(0);
    const start = ranges.start(ranges.length - 1);
    const end = ranges.end(ranges.length - 1);
    const current = video.currentTime;
    const ahead = end - current;
    const target = videoTarget();
    const frameTime = 1 / videoFps();
    const outside = current < firstStart - frameTime;
    const behind = ahead > target + Math.max(0.12, 3 * frameTime);
    // While controlling, a position that is merely behind is caught up by the rate, not a seek.
    if (video.readyState >= HTMLMediaElement.HAVE_METADATA &&
        (outside || (!S.controlling && behind && now - lastCatchup > CATCHUP_INTERVAL_MS))) {
      if (S.hasFrame) {
        if (S.controlling) suspendForSeek();
        S.hasFrame = false;
        updateControls();
      }
      video.currentTime = Math.max(start, end - target);
      lastCatchup = now;
    }
    const rate = ahead > target + frameTime ? 1.08 : ahead < target - frameTime ? 0.98 : 1;
    if (video.playbackRate !== rate) video.playbackRate = rate;
    if (typeof S.mediaSource.setLiveSeekableRange === 'function' && S.mediaSource.readyState === 'open') {
      try { S.mediaSource.setLiveSeekableRange(start, end); } catch (_) { /* not while updating */ }
    }
    const playing = video.play();
    if (playing && typeof playing.catch === 'function') playing.catch(() => {});
    const cutoff = Math.min(end - 3.0, video.currentTime - 1);
    if (now - S.lastPrune > PRUNE_INTERVAL_MS && cutoff > firstStart + 0.5) {
      S.lastPrune = now;
      S.sourceBuffer.remove(firstStart, cutoff);
      return;
    }
    scheduleFrame(0);
  } catch (_) {
    fallbackToJpeg(FAIL_BUFFERING);
  }
}

export function wireVideo() {
  $('latencySelect').addEventListener('change', pumpVideo);
}
