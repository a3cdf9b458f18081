// Each rendered video frame, and the one-second watchdog over them.

import { S } from '../state.js';
import { $ } from '../dom.js';
import { t } from '../i18n.js';
import { bufferedAhead, renderStallBudget, videoFailureBudget } from '../budgets.js';
import { send } from '../sending.js';
import { LATENCY_SAMPLES, refreshTelemetry } from '../telemetry.js';
import { updateControls } from '../controls.js';
import { pageInactive } from '../control-rules.js';
import { continueResumeAfterVideoRender } from '../resume.js';
import { resumeAfterTransportRender } from '../recovery.js';
import { stopControl } from '../control.js';
import { fallbackToJpeg } from './fallback.js';
import { showVideoEmpty } from './status.js';

const VIDEO_READY_INTERVAL_MS = 800;
const TEXT_VIDEO_STALLED = ['视频暂未继续显示，已停止控制', 'Video stopped updating; control was disabled'];
const FAIL_PLAYBACK_TIMEOUT = ['HEVC 播放超时', 'HEVC playback timed out'];

// The one-second watchdog

export function checkVideoProgress(ticket) {
  if (ticket !== S.videoTicket || pageInactive() || !S.managedStreaming) return;
  const idle = performance.now() - (S.lastRenderedAt || S.videoStartedAt);
  if (S.hasFrame && idle > renderStallBudget()) {
    stopControl('video-render-timeout');
    showVideoEmpty(TEXT_VIDEO_STALLED);
  }
  if (idle > videoFailureBudget()) fallbackToJpeg(FAIL_PLAYBACK_TIMEOUT);
}

// Each rendered frame

export function noteVideoFrame(now, mediaTime, metadata) {
  const video = $('videoScreen');
  if (S.mediaFormat !== 'hevc-fmp4' || S.selectingStream || !S.videoMeta || S.currentGeneration < 1 || pageInactive() ||
      video.seeking || video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || !video.videoWidth ||
      !S.managedStreaming || !Number.isFinite(mediaTime) || mediaTime === S.lastMediaTime) return;
  S.lastMediaTime = mediaTime;
  S.lastRenderedAt = now;
  const ahead = bufferedAhead();
  S.lastBufferAhead = ahead;
  if (metadata && Number.isFinite(metadata.processingDuration)) S.lastDecodeMs = metadata.processingDuration * 1000;
  const displayDelay = metadata && Number.isFinite(metadata.expectedDisplayTime)
    ? Math.max(0, metadata.expectedDisplayTime - performance.now()) : 0;
  const wall = Date.now() + displayDelay;
  const mediaEpoch = S.lastStatus && Number.isFinite(S.lastStatus.mediaEpoch) ? S.lastStatus.mediaEpoch : null;
  const latency = mediaEpoch === null ? null : S.clock.latency(wall, mediaEpoch, mediaTime);
  if (latency !== null) {
    S.latencySamples.push(latency);
    if (S.latencySamples.length > LATENCY_SAMPLES) S.latencySamples.shift();
  }
  refreshTelemetry();
  if (S.diagnosticsOn) {
    const quality = typeof video.getVideoPlaybackQuality === 'function' ? video.getVideoPlaybackQuality() : null;
    window.dispatchEvent(new CustomEvent('quorvel:render', { detail: {
      format: 'hevc-fmp4', wallTime: wall, mediaTime: mediaTime, mediaEpoch: mediaEpoch, latency: latency,
      generation: S.currentGeneration, ahead: ahead,
      droppedFrames: quality ? quality.droppedVideoFrames : null, totalFrames: quality ? quality.totalVideoFrames : null,
      width: video.videoWidth, height: video.videoHeight, fps: S.videoMeta.fps, codec: S.videoMeta.codec } }));
  }
  if (!S.hasFrame) {
    S.hasFrame = true;
    $('emptyState').classList.add('hidden');
    $('screen').classList.add('hidden');
    video.classList.remove('hidden');
    updateControls();
  }
  // The time is noted only after a send that went out: a refused one is retried next frame.
  if (!S.lastVideoReady || now - S.lastVideoReady >= VIDEO_READY_INTERVAL_MS) {
    if (send({ type: 'video_ready', generation: S.currentGeneration })) S.lastVideoReady = now;
  }
  continueResumeAfterVideoRender();
  resumeAfterTransportRender();

  S.frames += 1;
  const elapsed = now - S.frameWindow;
  if (elapsed >= 1000) {
    S.renderedFps = S.frames * 1000 / elapsed;
    const mbps = S.windowBytes * 8 / (elapsed * 1000);
    const target = Number.isFinite(S.videoMeta.bitrate) ? (S.videoMeta.bitrate / 1000000).toFixed(1) : '—';
    $('frameInfo').textContent = video.videoWidth + '×' + video.videoHeight + ' · ' + S.renderedFps.toFixed(1) +
      ' FPS / ' + S.videoMeta.fps + ' FPS · HEVC / fMP4 · ' + mbps.toFixed(2) + ' Mbps · ' + t('目标', 'target') +
      ' ' + target + ' Mbps';
    S.frames = 0;
    S.windowBytes = 0;
    S.frameWindow = now;
  }
}
