// HEVC playback, live fragmented MP4 through Media Source Extensions: receiving. The host
// sends a "video" header, then its MP4 piece; the page appends the pieces to one SourceBuffer,
// keeps the play position a few frames behind the live edge and falls back to JPEG on every
// media problem it cannot recover from on the same connection.

import { S } from '../state.js';
import { appendLimit, batchedPulls, tunneledTransport } from '../budgets.js';
import { recordTransportEvent } from '../diagnostics.js';
import { fallbackToJpeg } from './fallback.js';
import { mediaSourceChoice, videoMime } from './support.js';
import { pumpVideo } from './pump.js';
import { startVideoPipeline } from './pipeline.js';

const MAX_VIDEO_PIECE = 8388608;
const HEVC_CODEC_PATTERN = /^hvc1(\.[A-Za-z0-9]+)+$/;
const FAIL_PIECE_SIZE = ['HEVC 视频分片大小无效', 'Invalid HEVC video packet size'];
const FAIL_CODEC = ['浏览器不支持服务端 HEVC 格式 ', 'This browser does not support the host HEVC format '];
const FAIL_TIMELINE = ['HEVC 视频时间线无效', 'Invalid HEVC video timeline'];
const FAIL_TOO_SLOW = ['浏览器处理 HEVC 速度不足', 'This browser cannot keep up with HEVC'];
const FAIL_QUEUE = ['HEVC 接收队列超限', 'HEVC receive queue exceeded its bound'];

export function onVideoHeader(msg) {
  if (S.selectingStream) return;
  if (S.mediaFormat !== 'hevc-fmp4' || S.pendingVideoHeader || !Number.isInteger(msg.generation) ||
      msg.generation < 1 || typeof msg.codec !== 'string') {
    recordTransportEvent('invalid-video-header', { generation: msg.generation, codec: msg.codec,
      pending: Boolean(S.pendingVideoHeader) });
    return;
  }
  S.pendingVideoHeader = msg;
}

// The binary message that follows an accepted header.
export function receiveVideoPiece(data) {
  const header = S.pendingVideoHeader;
  S.pendingVideoHeader = null;
  S.windowBytes += data.byteLength;
  if (!batchedPulls()) {
    clearTimeout(S.watchdog);
    S.watchdog = null;
    S.framePending = false;
  }
  receiveVideo(header, data, S.ws);
}

function receiveVideo(header, data, socket) {
  if (socket !== S.ws || !S.connected) return;
  if (data.byteLength === 0 || data.byteLength > MAX_VIDEO_PIECE) {
    fallbackToJpeg(FAIL_PIECE_SIZE);
    return;
  }
  const codec = header.codec;
  if (!HEVC_CODEC_PATTERN.test(codec) || !mediaSourceChoice(videoMime(codec))) {
    fallbackToJpeg([FAIL_CODEC[0] + codec, FAIL_CODEC[1] + codec]);
    return;
  }
  if (header.reset === true) {
    startVideoPipeline(header, data);
    return;
  }
  if (!S.mediaSource || header.generation !== S.currentGeneration) {
    fallbackToJpeg(FAIL_TIMELINE);
    return;
  }
  // A piece is never dropped: a predictive frame may depend on every earlier one of its group.
  if (S.appendQueue.length >= appendLimit()) {
    fallbackToJpeg(tunneledTransport() ? FAIL_QUEUE : FAIL_TOO_SLOW);
    return;
  }
  S.appendQueue.push(data);
  pumpVideo();
}
