// JPEG frames: the capture time, decoding, and showing the picture.

import { S } from './state.js';
import { $ } from './dom.js';
import { emitRender, recordLatency, refreshTelemetry } from './telemetry.js';
import { recordTransportEvent } from './diagnostics.js';
import { updateControls } from './controls.js';
import { resumeAfterTransportRender } from './recovery.js';
import { stopControl } from './control.js';
import { blankScreen } from './screen.js';
import { scheduleFrame } from './frame-pull.js';
import { receiveVideoPiece } from './hevc/receive.js';

const DECODE_RETRY_MS = 500;
const TEXT_DECODE_FAILED = ['JPEG 画面解码失败，正在重试', 'JPEG frame failed to decode; retrying'];

// The capture time from the comment segment right after the start marker, or null.
export function captureTimeOf(bytes) {
  if (bytes.length < 18) return null;
  const head = [0xFF, 0xFE, 0x00, 0x0E, 0x51, 0x56, 0x52, 0x54]; // "QVRT"
  for (let i = 0; i < head.length; ++i) if (bytes[2 + i] !== head[i]) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset + 10, 8);
  return Number(view.getBigUint64(0, false));
}

export function receiveBinary(data) {
  if (S.pendingVideoHeader && !S.selectingStream && S.mediaFormat === 'hevc-fmp4') {
    receiveVideoPiece(data);
    return;
  }
  clearTimeout(S.watchdog);
  S.watchdog = null;
  S.framePending = false;
  if (S.selectingStream) {
    S.pendingVideoHeader = null;
    return;
  }
  if (S.pendingVideoHeader) return; // a video piece: the video pipeline's
  if (S.mediaFormat !== 'jpeg') {
    recordTransportEvent('unexpected-binary', { length: data.byteLength });
    return;
  }
  S.windowBytes += data.byteLength;
  const bytes = new Uint8Array(data);
  drawFrame(bytes, captureTimeOf(bytes));
}

function drawFrame(bytes, captureMs) {
  const ticket = S.epoch;
  const socket = S.ws;
  const video = S.videoTicket;
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
  const image = new Image();
  const stale = () => ticket !== S.epoch || video !== S.videoTicket || socket !== S.ws || !S.connected ||
    S.selectingStream || S.mediaFormat !== 'jpeg';
  image.onload = () => {
    if (stale()) {
      URL.revokeObjectURL(url);
      return;
    }
    showPicture(url, image.naturalWidth, image.naturalHeight, captureMs, bytes.length);
  };
  image.onerror = () => {
    URL.revokeObjectURL(url);
    if (stale()) return;
    stopControl('frame-unavailable');
    blankScreen(TEXT_DECODE_FAILED);
    scheduleFrame(DECODE_RETRY_MS);
  };
  image.src = url;
}

function showPicture(url, width, height, captureMs, byteLength) {
  const screen = $('screen');
  const previous = S.currentUrl;
  S.currentUrl = url;
  screen.src = url;
  if (previous) URL.revokeObjectURL(previous);
  S.hasFrame = true;
  // toggle with a force leaves an element already in that state untouched, where add and
  // remove rewrite its class attribute (and restyle) on every picture.
  $('videoScreen').classList.toggle('hidden', true);
  $('emptyState').classList.toggle('hidden', true);
  screen.classList.toggle('hidden', false);
  updateControls();

  // An unchanged screen is served again with its old capture time: measuring it would make
  // the figure grow by a second every second. Only a newer capture than the last one on
  // this connection is a sample; the first has nothing to be newer than (it may be old).
  const wall = Date.now();
  const previousCapture = S.jpegSampleEpoch;
  const fresh = captureMs !== null && previousCapture !== null && captureMs > previousCapture;
  if (captureMs !== null && (previousCapture === null || captureMs > previousCapture)) S.jpegSampleEpoch = captureMs;
  const latency = fresh ? S.clock.latency(wall, captureMs, 0) : null;
  recordLatency(latency);
  refreshTelemetry();
  emitRender({ format: 'jpeg', wallTime: wall, captureTime: captureMs, mediaTime: 0, mediaEpoch: captureMs,
    latency: latency, width: width, height: height, bytes: byteLength });
  resumeAfterTransportRender();

  S.frames += 1;
  const now = performance.now();
  const elapsed = now - S.frameWindow;
  if (elapsed >= 1000) {
    S.renderedFps = S.frames * 1000 / elapsed;
    const mbps = S.windowBytes * 8 / (elapsed * 1000);
    $('frameInfo').textContent = width + '×' + height + ' · ' + S.renderedFps.toFixed(1) + ' · JPEG · ' + mbps.toFixed(2);
    S.frames = 0;
    S.windowBytes = 0;
    S.frameWindow = now;
  }
  scheduleFrame(0);
}
