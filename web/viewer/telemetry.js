// Telemetry: what the user experiences (latency, buffer, rates) and how the connection
// carries it (direct, relay tunnel, or the outer page's data channel). The arithmetic lives in
// QvrMediaMetrics and QvrRtcMetrics; here the page feeds them and renders the results.

import { S } from './state.js';
import { $, setAttr, setText } from './dom.js';
import { t } from './i18n.js';
import { tunnelPage, videoTarget } from './budgets.js';

const TELEMETRY_INTERVAL_MS = 300;
let lastTelemetryAt = 0;
let telemetryTimer = null;
const VIDEO_STALE_MS = 1500;
export const LATENCY_SAMPLES = 15;

function ms1(v) { return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(1) : '—'; }
function countText(v) { return typeof v === 'number' && Number.isFinite(v) ? String(v) : '—'; }
function formatBytes(n) { return QvrRtcMetrics.bytes(n); }

export function recordLatency(value) {
  if (value === null) return;
  S.latencySamples.push(value);
  if (S.latencySamples.length > LATENCY_SAMPLES) S.latencySamples.shift();
}

export function emitRender(detail) {
  if (S.diagnosticsOn) window.dispatchEvent(new CustomEvent('quorvel:render', { detail: detail }));
}

function videoStale() {
  return S.mediaFormat === 'hevc-fmp4' &&
    (!S.lastRenderedAt || performance.now() - S.lastRenderedAt > VIDEO_STALE_MS);
}

export function refreshTelemetry(force) {
  const now = performance.now();
  if (!force && now - lastTelemetryAt < TELEMETRY_INTERVAL_MS) {
    if (!telemetryTimer) {
      telemetryTimer = setTimeout(() => { telemetryTimer = null; refreshTelemetry(true); },
        TELEMETRY_INTERVAL_MS - (now - lastTelemetryAt));
    }
    return;
  }
  clearTimeout(telemetryTimer);
  telemetryTimer = null;
  lastTelemetryAt = now;
  renderLatency();
  renderBuffer();
  renderTransport();
}

function renderLatency() {
  const latency = $('latencyInfo');
  const m = QvrMediaMetrics.median(S.latencySamples);
  // Refreshed while pictures arrive: an equal text or title is not written again, which
  // would lay the status line out anew.
  if (!S.hasFrame || videoStale()) setText(latency, t('延迟：等待新画面', 'Latency: waiting for frames'));
  else if (m === null) setText(latency, t('延迟：校时中…', 'Latency: synchronizing…'));
  else setText(latency, t('延迟≈', 'Latency ≈') + Math.round(m) + ' ms');
  setAttr(latency, 'title', latencyTitle());
}

function latencyTitle() {
  let title = t('经时钟校正的媒体时间轴→浏览器渲染估算；不含输入/采样前画面年龄/屏幕扫描。',
    'Clock-corrected media timeline→render estimate; excludes input, pre-sampling frame age and display scanout.');
  const best = S.clock.best();
  if (best) title += ' RTT ' + best.rtt.toFixed(1) + '±' + (best.rtt / 2).toFixed(1) + ' ms';
  const s = S.lastStatus || {};
  const media = s.mediaTimings && typeof s.mediaTimings === 'object' ? s.mediaTimings : {};
  title += t(' · 主机：采集 ' + ms1(media.sourceMs) + ' / 转色 ' + ms1(media.nv12Ms) + ' / 编码 ' +
    ms1(media.encodeMs) + ' / 排队 ' + ms1(media.queueMs) + ' ms',
  ' · Host: source ' + ms1(media.sourceMs) + ' / colour ' + ms1(media.nv12Ms) + ' / encode ' +
    ms1(media.encodeMs) + ' / queue ' + ms1(media.queueMs) + ' ms');
  if (typeof media.queueOverflows === 'number') {
    title += t(' · 编码器：输出 ' + countText(media.outputFrames) + ' 帧 / 重同步 ' + countText(media.resyncs) +
      ' / 队列溢出 ' + countText(media.queueOverflows) + ' / 跳过输入 ' + countText(media.skippedInputs),
    ' · Encoder: ' + countText(media.outputFrames) + ' frames out / ' + countText(media.resyncs) + ' resyncs / ' +
      countText(media.queueOverflows) + ' queue overflows / ' + countText(media.skippedInputs) + ' skipped inputs');
  }
  const backend = s.backendTimings;
  if (backend && typeof backend === 'object') {
    title += t(' · 输入：权限检查 ' + ms1(backend.permissionCheckMs) + ' / 注入 ' + ms1(backend.injectionMs) +
      ' / 锁等待 ' + ms1(backend.lockWaitMs) + ' ms',
    ' · Input: permission check ' + ms1(backend.permissionCheckMs) + ' / injection ' + ms1(backend.injectionMs) +
      ' / lock wait ' + ms1(backend.lockWaitMs) + ' ms');
  }
  const transport = s.transportTimings;
  if (transport && typeof transport === 'object') {
    title += t(' · 发送：写入 ' + ms1(transport.writeMs) + ' ms / 排队 ' + formatBytes(transport.queuedBytes),
      ' · Socket: write ' + ms1(transport.writeMs) + ' ms / queued ' + formatBytes(transport.queuedBytes));
  }
  return title;
}

function renderBuffer() {
  const el = $('bufferInfo');
  if (S.mediaFormat !== 'hevc-fmp4') {
    setText(el, '');
    setAttr(el, 'title', null);
    return;
  }
  const ahead = S.lastBufferAhead === null ? '—' : Math.round(S.lastBufferAhead * 1000) + ' ms';
  el.textContent = t('缓冲 ', 'Buffer ') + ahead;
  el.title = t('缓冲目标 ', 'Buffer target ') + Math.round(videoTarget() * 1000) + ' ms · ' +
    t('解码 ', 'Decode ') + ms1(S.lastDecodeMs) + ' ms';
}

function renderTransport() {
  const info = $('transportInfo');
  const traffic = $('trafficInfo');
  const best = S.clock.best();
  if (S.connectionIdentity && S.connectionIdentity.transport === 'frp') {
    setText(info, 'FRP · HTTPS / WebSocket' + (best ? ' · RTT ' + Math.round(best.rtt) + ' ms' : ''));
    setAttr(info, 'data-path', 'frp');
    setText(traffic, '');
    setAttr(traffic, 'title', null);
    return;
  }
  if (!tunnelPage()) {
    setText(info, t('直接 WebSocket（非 DataChannel）', 'Direct WebSocket (not DataChannel)'));
    setAttr(info, 'data-path', null);
    setText(traffic, '');
    setAttr(traffic, 'title', null);
    return;
  }
  const s = S.transportStats;
  let text;
  if (s && s.connected && s.path === 'relay') text = t('DataChannel · TURN 转发', 'DataChannel · TURN relay');
  else if (s && s.connected && s.path === 'p2p') text = t('DataChannel · P2P 直连', 'DataChannel · direct P2P');
  else if (s && s.connected) text = t('DataChannel · 路径探测中', 'DataChannel · detecting route');
  else text = t('DataChannel · 未连接/等待统计', 'DataChannel · waiting for stats');
  if (s && Number.isFinite(s.rttMs)) text += ' · RTT ' + Math.round(s.rttMs) + ' ms';
  info.textContent = text;
  info.dataset.path = s ? s.path : 'unknown';
  if (!s) {
    traffic.textContent = '';
    traffic.removeAttribute('title');
    return;
  }
  const up = formatBytes(s.upBytes);
  const down = formatBytes(s.downBytes);
  const total = formatBytes(s.totalBytes);
  traffic.textContent = t('本次 DC ↑' + up + ' ↓' + down + ' · 合计 ' + total,
    'Session DC ↑' + up + ' ↓' + down + ' · total ' + total);
  traffic.title = s.accounting === 'ice-pair-stats'
    ? t('按实际选中 ICE 传输统计累计，可能包含协议开销；路径切换/自动重连累计。',
      'Cumulative selected ICE transport statistics, possibly including protocol overhead; survives path changes/reconnects.')
    : t('DataChannel 应用数据（含隧道帧头/HTTP/控制），不含 UDP/DTLS 开销；本页通话累计（含重新连通），刷新外层页面归零。',
      'DataChannel application data including tunnel/HTTP/control framing, excluding UDP/DTLS overhead; includes reconnects; reset on outer-page reload.');
}
