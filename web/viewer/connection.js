// The viewer connection: disposal, retry, connect.

import { S, hooks } from './state.js';
import { t } from './i18n.js';
import { renderPermission, setEmptyDetail, setState } from './status-line.js';
import { sessionCheck } from './http.js';
import { ping } from './sending.js';
import { recordTransportEvent } from './diagnostics.js';
import { updateControls } from './controls.js';
import { pageInactive, recoveryPending } from './control-rules.js';
import { releaseInput } from './input.js';
import { cancelReconnectControl, checkRecoverySession, forgetDormantControl, offerReconnectControl } from './recovery.js';
import { TEXT_VIEW_ONLY } from './control.js';
import { blankScreen } from './screen.js';
import { TEXT_FRAME_TIMEOUT } from './frame-pull.js';
import { receiveBinary } from './jpeg.js';
import { receiveText } from './host-messages.js';
import { TEXT_EXPIRED, startTakeoverWatch, stopTakeoverWatch } from './takeover.js';

const RECONNECT_DELAY_MS = 3000;
let reconnectTimer = null;
let pingTimer = null;
const PING_INTERVAL_MS = 2000;
// Close codes after which the host will not take control back silently.
const FINAL_CLOSE_CODES = new Set([1002, 1003, 1008, 1009]);
const TEXT_CONNECTING = ['正在连接…', 'Connecting…'];
const TEXT_UNREACHABLE = ['无法连接服务端，请检查网络，并确认 App 已开始共享。正在自动重试…',
  'Could not reach the host. Check the network and that the host app is sharing. Retrying automatically…'];
const TEXT_DISPOSED = ['连接已断开，画面与控制均已停用', 'The connection closed; screen and control are disabled'];
const TEXT_CLOSED = ['连接已断开，已停用控制。正在尝试重新连接…', 'The connection closed and control was disabled. Reconnecting…'];
const TEXT_WAITING_RECONNECT = ['等待重连', 'Waiting to reconnect'];

function clearTimers() {
  clearTimeout(S.frameTimer);
  clearTimeout(S.watchdog);
  clearTimeout(reconnectTimer);
  clearInterval(pingTimer);
  S.frameTimer = S.watchdog = reconnectTimer = pingTimer = null;
}

export function disposeSocket(keepRecovery) {
  if (!keepRecovery) cancelReconnectControl();
  if (!S.wanted || pageInactive()) forgetDormantControl();
  // Before any connection the empty state keeps its authored texts.
  const shownBefore = Boolean(S.ws) || S.lastBlank !== null || S.hasFrame;
  S.epoch += 1;
  clearTimers();
  releaseInput();
  if (S.ws) {
    const old = S.ws;
    S.ws = null;
    old.onopen = old.onmessage = old.onerror = old.onclose = null;
    try { old.close(); } catch (_) { /* already closing */ }
  }
  S.clock = new QvrMediaMetrics.ClockSync();
  S.latencySamples = [];
  S.jpegSampleEpoch = null;
  S.connected = false;
  S.framePending = false;
  S.inputGranted = false;
  S.mediaFormat = 'jpeg';
  S.selectingStream = false;
  S.requestedFormat = null;
  S.hasSelectedStream = false;
  S.availableFormats = ['jpeg'];
  S.lastStatus = null;
  S.connectionIdentity = null;
  renderPermission();
  if (shownBefore) blankScreen(TEXT_DISPOSED);
  else updateControls();
}

function retry(detail) {
  if (!S.wanted) return;
  setState('offline', TEXT_WAITING_RECONNECT);
  setEmptyDetail(detail);
  clearTimeout(reconnectTimer);
  reconnectTimer = setTimeout(connect, RECONNECT_DELAY_MS);
}

export async function connect() {
  if (!S.wanted) return;
  stopTakeoverWatch();
  disposeSocket(true);
  const ticket = S.epoch;
  setState('', TEXT_CONNECTING);
  try {
    const res = await sessionCheck();
    if (ticket !== S.epoch || !S.wanted) return;
    if (res.status === 401) {
      hooks.showLogin(t(TEXT_EXPIRED[0], TEXT_EXPIRED[1]));
      return;
    }
    if (!res.ok) throw new Error('session check: ' + res.status);
    const session = await res.json();
    if (ticket !== S.epoch || !S.wanted) return;
    checkRecoverySession(session);
    // The host gives the later viewer priority, so a busy host is no reason to wait.
    openViewerSocket(ticket, session);
  } catch (err) {
    if (ticket === S.epoch && S.wanted) retry(TEXT_UNREACHABLE);
  }
}

function openViewerSocket(ticket, _session) {
  const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
  const url = scheme + window.location.host + '/ws';
  const socket = S.sessionToken ? new WebSocket(url, ['larkspire.v1', 'auth.' + S.sessionToken]) : new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  socket.closedAfterTimeout = false;
  S.ws = socket;
  const current = () => ticket === S.epoch && S.ws === socket;
  socket.onopen = () => {
    if (!current()) return;
    S.connected = true;
    S.serverFault = false;
    setState('online', TEXT_VIEW_ONLY);
    S.frames = 0;
    S.windowBytes = 0;
    S.frameWindow = performance.now();
    ping();
    pingTimer = setInterval(ping, PING_INTERVAL_MS);
    updateControls();
  };
  socket.onmessage = (event) => {
    if (!current()) return;
    if (typeof event.data === 'string') receiveText(event.data);
    else receiveBinary(event.data);
  };
  // The close that follows says everything; an error event carries nothing to show.
  socket.onerror = () => {};
  socket.onclose = (event) => onSocketClose(socket, ticket, event);
}

function onSocketClose(socket, ticket, event) {
  const code = event ? event.code : undefined;
  recordTransportEvent('socket-close', { code: code, reason: event ? event.reason : '', frameTimeout: socket.closedAfterTimeout });
  if (ticket !== S.epoch || S.ws !== socket) return;
  if (!socket.closedAfterTimeout && (!event || (code < 4000 && !FINAL_CLOSE_CODES.has(code)))) offerReconnectControl();
  else {
    cancelReconnectControl();
    S.resumeCancelled = true; // a late acknowledgement on a final close must not bring control back
  }
  const replacedHere = S.replaced;
  disposeSocket(recoveryPending());
  if (replacedHere) {
    startTakeoverWatch();
    return;
  }
  retry(socket.closedAfterTimeout ? TEXT_FRAME_TIMEOUT : TEXT_CLOSED);
}

// Called back by modules this one imports, which cannot import it in turn.
Object.assign(hooks, { connect });
