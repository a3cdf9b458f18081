// A new pipeline for a header with "reset": a media source, its SourceBuffer, and the
// frame callbacks of the video element.

import { S } from '../state.js';
import { $ } from '../dom.js';
import { sourceOpenBudget } from '../budgets.js';
import { ping } from '../sending.js';
import { recordTransportEvent } from '../diagnostics.js';
import { controlResumePlan, resumeControlForGeneration } from '../resume.js';
import { stopControl } from '../control.js';
import { resetVideo } from './teardown.js';
import { fallbackToJpeg } from './fallback.js';
import { mediaSourceChoice, videoMime } from './support.js';
import { scheduleFrame } from '../frame-pull.js';
import { showVideoEmpty } from './status.js';
import { checkVideoProgress, noteVideoFrame } from './frames.js';
import { pumpVideo } from './pump.js';

const TEXT_INIT_PLAYER = ['正在初始化 HEVC / fMP4 播放器…', 'Initializing the HEVC / fMP4 player…'];
const FAIL_PARAMETERS = ['浏览器不支持此 HEVC 编码参数', 'This browser does not support these HEVC parameters'];
const FAIL_DECODE = ['浏览器 HEVC 解码失败', 'HEVC decoding failed in this browser'];
const FAIL_OPEN_TIMEOUT = ['HEVC 播放器初始化超时', 'HEVC player initialization timed out'];
const FAIL_SOURCEBUFFER_ERROR = ['HEVC SourceBuffer 解码失败', 'HEVC SourceBuffer decoding failed'];
const FAIL_NO_SOURCEBUFFER = ['无法创建 HEVC SourceBuffer', 'Could not create the HEVC SourceBuffer'];
const FAIL_START = ['无法启动 HEVC MediaSource', 'Could not start the HEVC MediaSource'];

export function startVideoPipeline(header, piece) {
  const resumePlan = controlResumePlan();
  recordTransportEvent('video-reset', { generation: header.generation });
  resetVideo();
  S.latencySamples = [];
  S.lastBufferAhead = null;
  S.lastDecodeMs = null;
  S.mediaFormat = 'hevc-fmp4';
  S.currentGeneration = header.generation;
  S.videoMeta = {
    codec: header.codec, width: header.width, height: header.height, fps: header.fps,
    bitrate: header.bitrate, hardware: header.hardware, reset: header.reset, generation: header.generation,
  };
  ping();
  const now = performance.now();
  S.lastVideoReady = 0;
  S.lastPrune = 0;
  S.lastMediaTime = null;
  S.videoStartedAt = now;
  S.lastRenderedAt = 0;
  S.frames = 0;
  S.windowBytes = piece.byteLength;
  S.frameWindow = now;

  S.hasFrame = false;
  resumeControlForGeneration(resumePlan, S.currentGeneration);
  showVideoEmpty(TEXT_INIT_PLAYER);

  const mime = videoMime(header.codec);
  const choice = mediaSourceChoice(mime);
  if (!choice) {
    fallbackToJpeg(FAIL_PARAMETERS);
    return;
  }
  buildVideoPipeline(choice, mime, piece, 1);
}

function buildVideoPipeline(choice, mime, piece, attempt) {
  const ticket = S.videoTicket;
  const video = $('videoScreen');
  try {
    const source = new choice.ctor();
    S.mediaSource = source;
    S.appendQueue = [piece];
    if (choice.kind === 'managed') {
      S.managedStreaming = false;
      source.addEventListener('startstreaming', () => {
        if (ticket !== S.videoTicket) return;
        S.managedStreaming = true;
        if (S.sourceBuffer && !S.sourceBuffer.updating && S.appendQueue.length === 0) scheduleFrame(0);
      });
      source.addEventListener('endstreaming', () => {
        if (ticket !== S.videoTicket) return;
        S.managedStreaming = false;
        stopControl('managed-streaming-ended');
      });
      video.disableRemotePlayback = true;
      video.setAttribute('disableremoteplayback', '');
    } else {
      S.managedStreaming = true;
      video.disableRemotePlayback = false;
      video.removeAttribute('disableremoteplayback');
    }
    source.addEventListener('sourceopen', () => onSourceOpen(ticket, source, mime), { once: true });
    video.muted = true;
    video.playsInline = true;
    const url = URL.createObjectURL(source);
    S.videoUrl = url;
    video.src = url;
    // Laid out from here on: a hidden element reports no rendered frames.
    video.classList.remove('hidden');
    watchVideoFrames(video, ticket);
    video.onerror = () => {
      if (ticket !== S.videoTicket || video.src !== url) return;
      fallbackToJpeg(FAIL_DECODE);
    };
    clearInterval(S.videoWatchdog);
    S.videoWatchdog = setInterval(() => checkVideoProgress(ticket), 1000);
    clearTimeout(S.sourceOpenTimer);
    S.sourceOpenTimer = setTimeout(() => onSourceOpenTimeout(ticket, source, choice, mime, piece, attempt),
      sourceOpenBudget());
  } catch (_) {
    if (ticket === S.videoTicket) fallbackToJpeg(FAIL_START);
  }
}

function watchVideoFrames(video, ticket) {
  if (typeof video.requestVideoFrameCallback === 'function') {
    const onFrame = (now, metadata) => {
      if (ticket !== S.videoTicket) return;
      S.frameCallback = video.requestVideoFrameCallback(onFrame);
      noteVideoFrame(now, metadata ? metadata.mediaTime : video.currentTime, metadata);
    };
    S.frameCallback = video.requestVideoFrameCallback(onFrame);
  } else {
    video.ontimeupdate = () => {
      if (ticket === S.videoTicket) noteVideoFrame(performance.now(), video.currentTime, null);
    };
  }
}

function onSourceOpenTimeout(ticket, source, choice, mime, piece, attempt) {
  if (ticket !== S.videoTicket || source !== S.mediaSource) return;
  S.sourceOpenTimer = null;
  if (source.readyState === 'open') return;
  if (attempt >= 2) {
    fallbackToJpeg(FAIL_OPEN_TIMEOUT);
    return;
  }
  // Tear everything down and build once more, for the same generation.
  const meta = S.videoMeta;
  const generation = S.currentGeneration;
  resetVideo();
  S.videoMeta = meta;
  S.currentGeneration = generation;
  S.videoStartedAt = performance.now();
  buildVideoPipeline(choice, mime, piece, attempt + 1);
}

function onSourceOpen(ticket, source, mime) {
  if (ticket !== S.videoTicket || source !== S.mediaSource) return;
  clearTimeout(S.sourceOpenTimer);
  S.sourceOpenTimer = null;
  let buffer;
  try {
    buffer = source.addSourceBuffer(mime);
  } catch (_) {
    fallbackToJpeg(FAIL_NO_SOURCEBUFFER);
    return;
  }
  try {
    buffer.mode = 'segments';
    try { source.duration = Infinity; } catch (_) { /* refused: the live range still works */ }
    S.sourceBuffer = buffer;
    buffer.addEventListener('updateend', () => { if (ticket === S.videoTicket) pumpVideo(); });
    buffer.addEventListener('error', () => { if (ticket === S.videoTicket) fallbackToJpeg(FAIL_SOURCEBUFFER_ERROR); });
    pumpVideo();
  } catch (_) {
    fallbackToJpeg(FAIL_START);
  }
}
