// Teardown of the video pipeline; the old media source is detached later.

import { S } from '../state.js';
import { $ } from '../dom.js';

const DETACH_DELAY_MS = 1500;
let detachTimer = null;
let detachUrls = [];          // object addresses released with the delayed detach

export function resetVideo() {
  S.videoTicket += 1;
  S.appendQueue = [];
  S.pendingVideoHeader = null;
  S.managedStreaming = true;
  clearInterval(S.videoWatchdog);
  clearTimeout(S.sourceOpenTimer);
  S.videoWatchdog = S.sourceOpenTimer = null;
  const video = $('videoScreen');
  if (S.frameCallback !== null && typeof video.cancelVideoFrameCallback === 'function') {
    video.cancelVideoFrameCallback(S.frameCallback);
  }
  S.frameCallback = null;
  video.ontimeupdate = null;
  video.onerror = null;
  const oldSource = S.mediaSource;
  const oldBuffer = S.sourceBuffer;
  S.sourceBuffer = null;
  S.mediaSource = null;
  S.videoMeta = null;
  S.currentGeneration = 0;
  try { video.pause(); } catch (_) { /* nothing playing */ }
  video.classList.add('hidden');
  // An address the element has not opened yet is still being resolved: released later.
  if (S.videoUrl && oldSource && oldSource.readyState !== 'closed') URL.revokeObjectURL(S.videoUrl);
  else if (S.videoUrl) detachUrls.push(S.videoUrl);
  S.videoUrl = null;
  if (oldSource || detachUrls.length) scheduleDetach(oldSource, oldBuffer);
}

// Detaching at once while the hardware decoder is busy can freeze the browser's whole
// media pipeline (later "sourceopen" events never fire), so the old source goes later.
function scheduleDetach(source, buffer) {
  clearTimeout(detachTimer);
  detachTimer = setTimeout(() => {
    detachTimer = null;
    const urls = detachUrls;
    detachUrls = [];
    const video = $('videoScreen');
    // A new pipeline that attached its own address has already replaced the old source.
    if (!(S.videoUrl && video.src === S.videoUrl) && source) {
      try { if (buffer && buffer.updating) buffer.abort(); } catch (_) { /* already gone */ }
      try { if (buffer) source.removeSourceBuffer(buffer); } catch (_) { /* already gone */ }
      try { if (source.readyState === 'open') source.endOfStream(); } catch (_) { /* closed */ }
      try {
        video.removeAttribute('src');
        video.load();
      } catch (_) { /* nothing attached */ }
    }
    for (const url of urls) URL.revokeObjectURL(url);
  }, DETACH_DELAY_MS);
}

export function teardownVideo() {
  resetVideo();
}
