// The host's messages on the viewer WebSocket.

import { S } from './state.js';
import { setState } from './status-line.js';
import { refreshTelemetry } from './telemetry.js';
import { recordTransportEvent } from './diagnostics.js';
import { updateControls } from './controls.js';
import { cancelReconnectControl, forgetDormantControl, verifyReconnectControl } from './recovery.js';
import { onHostControl, stopControl } from './control.js';
import { teardownVideo } from './hevc/teardown.js';
import { blankScreen, renderBuildInfo } from './screen.js';
import { scheduleFrame } from './frame-pull.js';
import { onVideoHeader } from './hevc/receive.js';
import { selectStream } from './stream.js';
import { updateStatus } from './host-status.js';
import { onFrameEnd, onVideoWait } from './hevc/messages.js';

const WAITING_RETRY_MS = 700;
// The host's error for a viewer whose slot a newer page took. Two pages that both
// reconnected after it would take the slot from each other forever.
export const REPLACED_MESSAGE = '已被新的连接取代';
const TEXT_NO_SCREEN = ['服务端无法打开或捕获 X 显示，请在服务端检查后重新连接', 'The host cannot open or capture its X display. Check it on the host, then reconnect'];
const TEXT_CONNECTION_PROBLEM = ['连接异常', 'Connection problem'];
const TEXT_INPUT_NO_EFFECT = ['输入未生效', 'Input had no effect'];

export function receiveText(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch (_) {
    msg = undefined;
  }
  if (msg === undefined) {
    recordTransportEvent('invalid-json', { length: text.length });
    S.ws.close();
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  switch (msg.type) {
    case 'hello': onHello(msg); break;
    case 'stream': onStream(msg); break;
    case 'status':
      S.clock.received(msg.clientTime, msg.serverTime, Date.now(), performance.now());
      updateStatus(msg.status);
      refreshTelemetry(true);
      break;
    case 'waiting': onWaiting(msg); break;
    case 'frame_end': onFrameEnd(); break;
    case 'video_wait': onVideoWait(msg); break;
    case 'video': onVideoHeader(msg); break;
    case 'control': onHostControl(msg); break;
    case 'error': onHostError(msg); break;
    case 'input_error':
      setState('online', typeof msg.message === 'string' ? msg.message : TEXT_INPUT_NO_EFFECT);
      break;
    default: break;
  }
}

function onHello(msg) {
  S.connectionIdentity = msg.identity && typeof msg.identity === 'object' ? msg.identity : null;
  refreshTelemetry(true);
  S.hostBuild = S.connectionIdentity && typeof S.connectionIdentity.build === 'string' && S.connectionIdentity.build
    ? S.connectionIdentity.build : null;
  renderBuildInfo();
  verifyReconnectControl(S.connectionIdentity);
  updateStatus(msg.status);
  selectStream(Array.isArray(msg.formats) ? msg.formats : ['jpeg']);
}

function onStream(msg) {
  if (!S.selectingStream || msg.format !== S.requestedFormat) {
    recordTransportEvent('unexpected-stream', { received: msg.format, expected: S.selectingStream ? S.requestedFormat : null });
    return;
  }
  S.selectingStream = false;
  S.framePending = false;
  clearTimeout(S.watchdog);
  S.watchdog = null;
  S.pendingVideoHeader = null;
  S.mediaFormat = msg.format === 'hevc-fmp4' ? 'hevc-fmp4' : 'jpeg';
  if (S.mediaFormat === 'jpeg') teardownVideo();
  S.hasSelectedStream = true;
  updateControls();
  scheduleFrame(0);
}

function onWaiting(msg) {
  if (S.selectingStream || S.mediaFormat !== 'jpeg') return;
  S.framePending = false;
  clearTimeout(S.watchdog);
  S.watchdog = null;
  updateStatus(msg.status);
  const status = msg.status && typeof msg.status === 'object' ? msg.status : {};
  blankScreen(typeof status.message === 'string' && status.message ? status.message : TEXT_NO_SCREEN);
  scheduleFrame(WAITING_RETRY_MS);
}

function onHostError(msg) {
  const message = typeof msg.message === 'string' && msg.message ? msg.message : null;
  S.selectingStream = false;
  S.serverFault = true;
  cancelReconnectControl();
  forgetDormantControl();
  stopControl(message || 'server-error');
  if (message === REPLACED_MESSAGE) S.replaced = true;
  setState('offline', message || TEXT_CONNECTION_PROBLEM);
}
