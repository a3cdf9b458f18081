// The frame pull: one request in flight, its watchdog, and the video rules that hold it back.

import { S } from './state.js';
import { $ } from './dom.js';
import { setEmptyDetail } from './status-line.js';
import { batchedPulls, bufferedAhead, frameWaitBudget, tunneledTransport, videoFps, videoTarget } from './budgets.js';
import { send } from './sending.js';
import { blankScreen } from './screen.js';

const SEND_RETRY_MS = 100;
const TEXT_SLOW_PATH = ['远端链路较慢，继续等待首帧…', 'The remote path is slow; continuing to wait for the first frame…'];
export const TEXT_FRAME_TIMEOUT = ['画面接收超时，已停用控制', 'Timed out waiting for a frame; control was disabled'];

// How long a batched pull waits for the buffer to drain towards its target (0: now).
function batchedPullDelay() {
  const video = $('videoScreen');
  if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) return 0;
  const ahead = bufferedAhead();
  if (ahead === null) return 0;
  const excess = ahead - (videoTarget() + 1 / videoFps());
  return excess > 0 ? Math.min(100, Math.max(16, excess * 1000)) : 0;
}

// The frame pull's video rules: false holds the pull back (or moves it later).
function videoPullAllowed() {
  if (!S.managedStreaming) return false;
  if (batchedPulls()) {
    if ((S.sourceBuffer && S.sourceBuffer.updating) || S.appendQueue.length) return false;
    const delay = batchedPullDelay();
    if (delay > 0) {
      scheduleFrame(delay);
      return false;
    }
  }
  S.mediaRetryDelay = null;
  return true;
}

export function scheduleFrame(delay) {
  clearTimeout(S.frameTimer);
  S.frameTimer = setTimeout(pullFrame, delay || 0);
}

function pullFrame() {
  S.frameTimer = null;
  if (!S.connected || S.selectingStream || S.framePending) return;
  const video = S.mediaFormat === 'hevc-fmp4';
  if (video && !videoPullAllowed()) return;
  if (!send(video && batchedPulls() ? { type: 'frame', batch: true } : { type: 'frame' })) {
    scheduleFrame(SEND_RETRY_MS);
    return;
  }
  S.framePending = true;
  clearTimeout(S.watchdog);
  S.watchdog = setTimeout(onFrameTimeout, frameWaitBudget());
}

function onFrameTimeout() {
  S.watchdog = null;
  if (!S.framePending || !S.ws) return;
  if (tunneledTransport()) {
    // One request stays in flight on a slow path; its late answer still counts.
    setEmptyDetail(TEXT_SLOW_PATH);
    return;
  }
  const socket = S.ws;
  socket.closedAfterTimeout = true;
  blankScreen(TEXT_FRAME_TIMEOUT);
  socket.close();
}
