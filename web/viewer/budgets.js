// Pacing and budgets: how the transport in use stretches the waits, the video buffer
// target, and the rate of continuous input. Rules over the shared state; no timers.

import { S } from './state.js';
import { $ } from './dom.js';

export function tunnelPage() {
  return Boolean(window.__tunnelWsShim) || window.parent !== window;
}

const CONTINUOUS_MAX_FPS = 30;
const JPEG_NOMINAL_FPS = 20;
const HEVC_DEFAULT_FPS = 30;

// 1000 / max(1, min(30, nominal, measured)) ms between continuous messages.
export function inputInterval() {
  let nominal = JPEG_NOMINAL_FPS;
  if (S.mediaFormat === 'hevc-fmp4') {
    const fps = S.videoMeta && Number(S.videoMeta.fps);
    nominal = Number.isFinite(fps) && fps > 0 ? fps : HEVC_DEFAULT_FPS;
  }
  const measured = S.renderedFps > 0 ? Math.ceil(S.renderedFps) : nominal;
  return 1000 / Math.max(1, Math.min(CONTINUOUS_MAX_FPS, nominal, measured));
}

export function batchedPulls() {
  return Boolean(S.connectionIdentity && S.connectionIdentity.mediaPull === 'batch-v1');
}

export function videoFps() {
  return S.videoMeta && Number.isFinite(S.videoMeta.fps) && S.videoMeta.fps > 0 ? S.videoMeta.fps : 30;
}

const APPEND_LIMIT_LOCAL = 4;
const APPEND_LIMIT_TUNNEL = 12;

export function appendLimit() {
  return tunneledTransport() ? APPEND_LIMIT_TUNNEL : APPEND_LIMIT_LOCAL;
}

// Budgets (ms) and the buffer target (s)

export function renderStallBudget() {
  return tunneledTransport() ? Math.min(30000, Math.max(12000, 10000 + 3 * networkRtt())) : 2500;
}

export function videoFailureBudget() {
  return tunneledTransport() ? 2 * frameWaitBudget() : 8000;
}

export function sourceOpenBudget() {
  return tunneledTransport() ? frameWaitBudget() : 5000;
}

export function videoTarget() {
  const base = QvrMediaMetrics.bufferTarget(videoFps(), $('latencySelect').value);
  if (!tunneledTransport()) return base;
  const floor = S.transportStats && S.transportStats.path === 'relay' ? 0.35 : 0.20;
  return Math.min(1.25, Math.max(base, floor, 0.12 + 1.5 * networkRtt() / 1000));
}

// Seconds buffered ahead of the play position, or null with nothing buffered.
export function bufferedAhead() {
  if (!S.sourceBuffer) return null;
  try {
    const ranges = S.sourceBuffer.buffered;
    if (!ranges.length) return null;
    return ranges.end(ranges.length - 1) - $('videoScreen').currentTime;
  } catch (_) {
    return null;
  }
}

export function tunneledTransport() {
  return Boolean(window.__tunnelWsShim) || window.parent !== window;
}

function networkRtt() {
  const best = S.clock.best();
  const path = S.transportStats && Number.isFinite(S.transportStats.rttMs) ? S.transportStats.rttMs : 0;
  return Math.max(best ? best.rtt : 0, path);
}

const FRAME_WAIT_MS = 8000;

export function frameWaitBudget() {
  if (!tunneledTransport()) return FRAME_WAIT_MS;
  return Math.min(30000, Math.max(18000, 12000 + 4 * networkRtt()));
}
