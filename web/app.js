// The viewer page: login card and desk, the start sequence, login, session check and
// sign-out, and the two-language texts every other part of the page renders through.
// The WebSocket session, media, input and control recovery hang on the hooks below.
(function () {
  'use strict';

  const CLIENT_BUILD = 'control-v3-mac';
  const SESSION_TIMEOUT_MS = 8000;
  const LOGIN_TIMEOUT_MS = 12000;
  const LOGOUT_TIMEOUT_MS = 8000;
  const RECONNECT_DELAY_MS = 3000;
  const TELEMETRY_INTERVAL_MS = 300;
  const HISTORY_LIMIT = 64;

  const $ = (id) => document.getElementById(id);

  // ---- Texts ---------------------------------------------------------------------------

  const STATIC_TEXT = [
    ['loginTitle', '连接这台电脑', 'Connect to this computer'],
    ['loginLead', '输入服务端 App 中显示的访问密码。', 'Enter the access password shown in the host app.'],
    ['passwordLabel', '访问密码', 'Access password'],
    ['loginHint', '仅供可信内网或 VPN 使用。不要把此 HTTP 端口直接暴露到公网。', 'For trusted LAN or VPN use only. Never expose this HTTP port to the internet.'],
    ['showPassword', '显示', 'Show'],
    ['loginButton', '连接', 'Connect'],
    ['settingsButton', '设置', 'Settings'],
    ['settingsTitle', '设置', 'Settings'],
    ['settingsDone', '完成', 'Done'],
    ['videoSettingsTitle', '画面与播放', 'Video and playback'],
    ['toolsSettingsTitle', '操作工具', 'Tools'],
    ['xrSettingsTitle', '空间显示', 'Spatial display'],
    ['latencyLabel', '播放缓冲', 'Playback buffering'],
    ['mediaLabel', '画面编码格式', 'Frame encoding format'],
    ['xrQualityLabel', 'XR 渲染清晰度', 'XR render quality'],
    ['diagnosticsTitle', '连接诊断', 'Connection diagnostics'],
    ['controlButton', '开始控制', 'Start control'],
    ['pasteButton', '发送文字', 'Send text'],
    ['fullscreenButton', '全屏', 'Fullscreen'],
    ['logoutButton', '退出', 'Sign out'],
    ['emptyTitle', '正在等待第一帧画面', 'Waiting for the first frame'],
    ['emptyDetail', '请确认服务端已授予“屏幕录制”权限', 'Make sure the host has granted Screen Recording'],
    ['controlBadge', '控制已开启 · Ctrl + Alt + Shift + Esc 可停止', 'Control is on · press Ctrl + Alt + Shift + Esc to stop'],
    ['textDialogTitle', '发送文字到远程电脑', 'Send text to the remote computer'],
    ['textDialogLead', '“发送”会将文字输入远程当前窗口；“写入远程剪贴板”仅更新剪贴板。发送文字最多 2000 字 / 6000 字节。也可粘贴或选择 PNG 后写入远程剪贴板。', 'Send types text into the focused remote window (2000 characters / 6000 bytes). Copy to remote clipboard only updates the clipboard. You can also paste or choose a PNG to copy to the remote clipboard.'],
    ['clipboardHelp', '展开工具栏可发送文字、交换文字或 PNG 剪贴板；必须先开启控制。剪贴板写入不会自动粘贴。', 'Expand the toolbar to send text or exchange text/PNG clipboard content. Enable control first. Clipboard writes do not paste automatically.'],
    ['videoSettingsHelp', '画面格式与播放缓冲可在展开的工具栏中调整。', 'Adjust the frame format and playback buffering in the expanded toolbar.'],
    ['cancelText', '取消', 'Cancel'],
    ['sendText', '发送', 'Send'],
  ];

  const STATIC_ATTR = [
    ['screen', 'alt', '远程桌面画面，点击此处后可输入快捷键', 'Remote desktop image; click here to send keystrokes'],
    ['videoScreen', 'aria-label', '远程桌面 HEVC 视频，点击此处后可输入快捷键', 'Remote desktop HEVC video; click here to send keystrokes'],
    ['screenStage', 'aria-label', '远程桌面', 'Remote desktop'],
    ['mediaSelect', 'aria-label', '画面编码格式', 'Frame encoding format'],
    ['latencySelect', 'aria-label', '播放缓冲', 'Playback buffering'],
    ['settingsClose', 'aria-label', '关闭设置', 'Close settings'],
    ['textInput', 'placeholder', '在这里粘贴或输入文字…', 'Paste or type text here…'],
  ];

  const MEDIA_OPTIONS = [
    ['自动 · HEVC 优先', 'Auto · prefer HEVC'],
    ['JPEG 兼容', 'JPEG compatible'],
  ];

  const SERVER_EN = new Map([
    ['访问密码不正确', 'Incorrect access password.'],
    ['尝试过于频繁，请 60 秒后重试', 'Too many attempts. Try again in 60 seconds.'],
    ['请求过多', 'Too many requests.'],
    ['认证暂不可用', 'Authentication is temporarily unavailable.'],
    ['仅允许使用 App 中显示的本机或内网地址', 'Only the local or LAN address shown in the host app may be used.'],
    ['服务已经启动', 'The service is already running.'],
    ['会话已退出或过期，请重新登录', 'The session ended or expired. Please sign in again.'],
    ['会话已失效', 'The session is no longer valid.'],
    ['来源不匹配', 'Origin mismatch.'],
    ['无法创建会话', 'Could not create a session.'],
    ['服务状态不可用', 'Service status is unavailable.'],
    ['不支持此画面格式', 'This frame format is not supported.'],
    ['画面速度需要在 1–60 FPS 之间', 'Frame rate must be between 1 and 60 FPS.'],
    ['画面格式切换过快，请重新连接', 'Frame format changed too quickly. Reconnect.'],
    ['控制消息无效', 'Invalid control message.'],
    ['客户端只能发送 JSON 控制消息', 'The client may only send JSON control messages.'],
    ['坐标必须在 0 到 1 之间', 'Coordinates must be between 0 and 1.'],
    ['不支持此按键', 'Unsupported key.'],
    ['不支持此鼠标按钮', 'Unsupported mouse button.'],
    ['滚动超出范围', 'Scroll amount out of range.'],
    ['文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符', 'Text is limited to 2000 characters / 6000 UTF-8 bytes and cannot contain null characters.'],
    ['桌面后台异常', 'The desktop backend failed.'],
    ['桌面后台响应无效', 'The desktop backend returned an invalid response.'],
    ['桌面后台没有声明可用画面格式', 'The desktop backend declared no usable frame format.'],
    ['原生桌面后台不可用', 'The native desktop backend is unavailable.'],
    ['画面数据过大', 'Frame data is too large.'],
    ['HEVC 格式参数无效', 'Invalid HEVC format parameters.'],
    ['HEVC 分片大小无效', 'Invalid HEVC packet size.'],
    ['HEVC 分片头无效', 'Invalid HEVC packet header.'],
    ['HEVC 分片元数据无效', 'Invalid HEVC packet metadata.'],
    ['HEVC MP4 分片结构无效', 'Invalid HEVC MP4 fragment structure.'],
    ['HEVC MP4 box 大小无效', 'Invalid HEVC MP4 box size.'],
    ['HEVC 分片存在多余数据', 'HEVC packet has trailing data.'],
    ['HEVC 视频缺少初始化分片', 'HEVC video is missing its initialization fragment.'],
    ['视频未继续显示，已停止控制', 'Video stopped updating; control was stopped.'],
    ['连接超时，已释放鼠标键盘', 'Connection timed out; mouse and keyboard were released.'],
    ['输入请求过快，已断开连接', 'Too many input requests; the connection was closed.'],
    ['请先登录', 'Please sign in first.'],
    ['已有浏览器连接，请先断开原会话', 'Another browser is already connected. Disconnect that session first.'],
    ['来源不匹配，请从当前地址登录', 'Origin mismatch. Sign in from the current address.'],
    ['拒绝跨站请求', 'Cross-site request rejected.'],
  ]);

  // ---- Page state ----------------------------------------------------------------------

  const query = new URLSearchParams(window.location.search);
  let lang = query.get('lang') === 'en' ? 'en' : 'zh';
  let sessionToken = null;     // kept in memory only, for gateways that drop cookies
  let wanted = false;          // the user wants the desk
  let epoch = 0;               // any change invalidates every pending asynchronous step
  let initialAuthPending = true;
  let deferredLogin = false;
  let userChoseFormat = false;
  const diagnosticsOn = query.get('diagnostics') === '1' || window.__QUORVEL_DIAGNOSTICS__ === true;

  // Connection state read by the texts, the telemetry and LarkspireXR. The viewer
  // connection keeps it current once it exists.
  let connected = false;
  let reconnectTimer = null;
  let mediaFormat = 'jpeg';
  let lastStatus = null;
  let inputGranted = false;
  let controlling = false;
  let hasFrame = false;
  let connectionIdentity = null;
  let immersive = false;
  let inputEpoch = 0;
  let lastState = { kind: '', pair: ['正在连接…', 'Connecting…'] };
  let lastBlank = null; // {title: pair, detail: pair or host message}
  let mediaNotice = null;
  let hostBuild;               // the host's build from hello: undefined before any, null when unreported

  // The viewer WebSocket and its frame pull (every field is reset by disposeSocket).
  let ws = null;
  let framePending = false;
  let frameTimer = null;
  let watchdog = null;
  let pingTimer = null;
  let selectingStream = false;
  let requestedFormat = null;
  let availableFormats = ['jpeg'];
  let hasSelectedStream = false;
  let serverFault = false;
  let currentUrl = null;       // object address of the picture on show
  let frames = 0;              // drawn in the current window
  let windowBytes = 0;         // received in the current window
  let frameWindow = performance.now();
  let renderedFps = 0;
  let jpegSampleEpoch = null;
  let replaced = false;        // a newer viewer took the slot: no reconnecting by itself
  let takeoverPoll = null;

  // Metrics (the two pure modules do the arithmetic).
  let clock = new QvrMediaMetrics.ClockSync();
  let latencySamples = [];
  let lastTelemetryAt = 0;
  let telemetryTimer = null;
  let transportStats = null;
  const transportEvents = [];
  const controlChanges = [];
  const inputCounters = { startedAt: performance.now(), pointerEvents: 0, scrollEvents: 0, sentBytes: 0,
    sent: { pointer: 0, scroll: 0, button: 0, key: 0, text: 0, release: 0 } };

  let clipboard = null;

  // ---- Text system ---------------------------------------------------------------------

  function t(zh, en) { return lang === 'en' ? en : zh; }

  // A pair is ours; a plain string is the host's message, translated when we know it.
  function lt(text) {
    if (Array.isArray(text)) return t(text[0], text[1]);
    if (typeof text !== 'string') return '';
    if (lang === 'en' && SERVER_EN.has(text)) return SERVER_EN.get(text);
    return text;
  }

  function applyI18n() {
    document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
    for (const [id, zh, en] of STATIC_TEXT) {
      const el = $(id);
      if (el) el.textContent = t(zh, en);
    }
    for (const [id, attr, zh, en] of STATIC_ATTR) {
      const el = $(id);
      if (el) el.setAttribute(attr, t(zh, en));
    }
    const options = $('mediaSelect').options;
    MEDIA_OPTIONS.forEach((pair, i) => { if (options[i]) options[i].textContent = t(pair[0], pair[1]); });
    renderState();
    renderBlank();
    renderPermission();
    renderMediaNotice();
    renderBuildInfo();
    refreshTelemetry(true);
    updateControls();
  }

  // Called with every host status's "language" (by the viewer connection).
  function switchLanguage(code) {
    if ((code === 'en' || code === 'zh') && code !== lang) {
      lang = code;
      applyI18n();
    }
  }

  // ---- State line, empty state, permission line, media notice ----------------------------

  function setState(kind, text) {
    lastState = { kind: kind || '', pair: text };
    renderState();
  }

  function renderState() {
    $('stateDot').className = lastState.kind ? 'dot ' + lastState.kind : 'dot';
    $('stateText').textContent = lt(lastState.pair);
  }

  function setEmptyDetail(detail) {
    lastBlank = { title: lastBlank ? lastBlank.title : ['正在等待第一帧画面', 'Waiting for the first frame'], detail: detail };
    renderBlank();
  }

  function renderBlank() {
    if (!lastBlank) return;
    $('emptyTitle').textContent = lt(lastBlank.title);
    $('emptyDetail').textContent = lt(lastBlank.detail);
  }

  function renderPermission() {
    const el = $('permissionInfo');
    if (!lastStatus) {
      el.textContent = t('尚未连接 · 无法检查服务端权限', 'Not connected · cannot check host permissions');
      return;
    }
    const screen = lastStatus.capture === true ? t('已授权', 'granted') : t('未授权', 'not granted');
    const control = lastStatus.input === true ? t('已授权', 'granted') : t('未授权', 'not granted');
    el.textContent = t('屏幕：' + screen + ' · 控制：' + control, 'Screen: ' + screen + ' · Control: ' + control);
  }

  function renderMediaNotice() {
    $('mediaNotice').textContent = mediaNotice ? lt(mediaNotice) : '';
  }

  // ---- Telemetry -------------------------------------------------------------------------
  // What the user experiences (latency, buffer, rates) and how the connection carries it
  // (direct, relay tunnel, or the outer page's data channel). The arithmetic lives in
  // QvrMediaMetrics and QvrRtcMetrics; here the page feeds them and renders the results.

  const STATS_PATHS = new Set(['unknown', 'p2p', 'relay']);
  const LEGACY_STATS_INTERVAL_MS = 1000;
  const POSTED_STATS_FRESH_MS = 2500;
  const VIDEO_STALE_MS = 1500;

  let statsArrivedAt = null;   // performance.now() of the last transport statistics
  let statsPostedAt = null;    // ... of the last statistics an outer page posted itself
  let legacyCollecting = false;

  function tunnelPage() {
    return Boolean(window.__tunnelWsShim) || window.parent !== window;
  }

  function ms1(v) { return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(1) : '—'; }
  function countText(v) { return typeof v === 'number' && Number.isFinite(v) ? String(v) : '—'; }
  function formatBytes(n) { return QvrRtcMetrics.bytes(n); }

  function recordLatency(value) {
    if (value === null) return;
    latencySamples.push(value);
    if (latencySamples.length > LATENCY_SAMPLES) latencySamples.shift();
  }

  function emitRender(detail) {
    if (diagnosticsOn) window.dispatchEvent(new CustomEvent('quorvel:render', { detail: detail }));
  }

  function videoStale() {
    return mediaFormat === 'hevc-fmp4' &&
      (!lastRenderedAt || performance.now() - lastRenderedAt > VIDEO_STALE_MS);
  }

  function refreshTelemetry(force) {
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
    const m = QvrMediaMetrics.median(latencySamples);
    if (!hasFrame || videoStale()) latency.textContent = t('延迟：等待新画面', 'Latency: waiting for frames');
    else if (m === null) latency.textContent = t('延迟：校时中…', 'Latency: synchronizing…');
    else latency.textContent = t('延迟≈', 'Latency ≈') + Math.round(m) + ' ms';
    latency.title = latencyTitle();
  }

  function latencyTitle() {
    let title = t('经时钟校正的媒体时间轴→浏览器渲染估算；不含输入/采样前画面年龄/屏幕扫描。',
      'Clock-corrected media timeline→render estimate; excludes input, pre-sampling frame age and display scanout.');
    const best = clock.best();
    if (best) title += ' RTT ' + best.rtt.toFixed(1) + '±' + (best.rtt / 2).toFixed(1) + ' ms';
    const s = lastStatus || {};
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
    if (mediaFormat !== 'hevc-fmp4') {
      el.textContent = '';
      el.removeAttribute('title');
      return;
    }
    const ahead = lastBufferAhead === null ? '—' : Math.round(lastBufferAhead * 1000) + ' ms';
    el.textContent = t('缓冲 ', 'Buffer ') + ahead;
    el.title = t('缓冲目标 ', 'Buffer target ') + Math.round(videoTarget() * 1000) + ' ms · ' +
      t('解码 ', 'Decode ') + ms1(lastDecodeMs) + ' ms';
  }

  function renderTransport() {
    const info = $('transportInfo');
    const traffic = $('trafficInfo');
    const best = clock.best();
    if (connectionIdentity && connectionIdentity.transport === 'frp') {
      info.textContent = 'FRP · HTTPS / WebSocket' + (best ? ' · RTT ' + Math.round(best.rtt) + ' ms' : '');
      info.dataset.path = 'frp';
      traffic.textContent = '';
      traffic.removeAttribute('title');
      return;
    }
    if (!tunnelPage()) {
      info.textContent = t('直接 WebSocket（非 DataChannel）', 'Direct WebSocket (not DataChannel)');
      delete info.dataset.path;
      traffic.textContent = '';
      traffic.removeAttribute('title');
      return;
    }
    const s = transportStats;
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

  function isByteCount(n) { return Number.isSafeInteger(n) && n >= 0; }

  function setTransportStats(stats) {
    transportStats = stats;
    statsArrivedAt = performance.now();
    refreshTelemetry(true);
  }

  // Statistics an outer page posts: anything it cannot vouch for is dropped whole, so a
  // wrong path or a counter gone negative never reaches the budgets or the display.
  function acceptTransportStats(stats) {
    if (!stats || typeof stats !== 'object' || !STATS_PATHS.has(stats.path)) return;
    if (!isByteCount(stats.upBytes) || !isByteCount(stats.downBytes) || !isByteCount(stats.totalBytes)) return;
    statsPostedAt = performance.now();
    setTransportStats({
      path: stats.path,
      connected: stats.connected === true,
      rttMs: typeof stats.rttMs === 'number' && Number.isFinite(stats.rttMs) ? stats.rttMs : null,
      upBytes: stats.upBytes,
      downBytes: stats.downBytes,
      totalBytes: stats.totalBytes,
      accounting: typeof stats.accounting === 'string' ? stats.accounting : null,
    });
  }

  // The data channel's own statistics entry: the one labelled "tunnel" or carrying the
  // channel's identifier, with byte counts.
  function dataChannelEntry(report, dc) {
    let found = null;
    report.forEach((e) => {
      if (found || !e || e.type !== 'data-channel') return;
      if (e.label !== 'tunnel' && !(dc && dc.id !== null && dc.id !== undefined && e.dataChannelIdentifier === dc.id)) return;
      if (Number.isFinite(e.bytesSent) && Number.isFinite(e.bytesReceived)) found = e;
    });
    return found;
  }

  // For outer pages that do not post statistics: read the parent's peer connection
  // directly. The accounting kind and the running totals live on the parent, so a reload
  // of this frame neither changes how bytes are counted nor starts the totals over.
  async function collectLegacyStats() {
    const parent = sameOriginParent();
    if (!parent || !window.__tunnelWsShim || legacyCollecting) return;
    if (statsPostedAt !== null && performance.now() - statsPostedAt < POSTED_STATS_FRESH_MS) return;
    legacyCollecting = true;
    try {
      const link = parent.__dc;
      const pc = link && link.pc;
      if (!pc || typeof pc.getStats !== 'function') return;
      const dc = link.dc || null;
      const report = await pc.getStats();
      if (!parent.__dc || parent.__dc.pc !== pc) return;
      const route = QvrRtcMetrics.selectedPath(report);
      const entry = dataChannelEntry(report, dc);
      if (!(parent.__qvrTrafficSources instanceof parent.WeakMap)) parent.__qvrTrafficSources = new parent.WeakMap();
      let kind = parent.__qvrTrafficSources.get(pc);
      if (kind !== 'dc' && kind !== 'ice') {
        kind = entry ? 'dc' : 'ice';
        parent.__qvrTrafficSources.set(pc, kind);
      }
      let accounting = parent.__qvrTrafficAccounting;
      if (!accounting || typeof accounting.update !== 'function') {
        accounting = new QvrRtcMetrics.StatsTraffic();
        parent.__qvrTrafficAccounting = accounting;
      }
      const source = kind === 'dc' ? entry : route.pair;
      const totals = (source && accounting.update(pc, kind + ':' + source.id, source.bytesSent, source.bytesReceived)) ||
        { upBytes: accounting.up, downBytes: accounting.down, totalBytes: accounting.up + accounting.down };
      setTransportStats({
        path: route.path,
        connected: Boolean(dc) && dc.readyState === 'open',
        rttMs: route.rttMs,
        upBytes: totals.upBytes,
        downBytes: totals.downBytes,
        totalBytes: totals.totalBytes,
        accounting: kind === 'dc' ? 'data-channel-stats' : 'ice-pair-stats',
      });
    } catch (_) {
      // The parent may be mid-reload or its connection gone; the next round tries again.
    } finally {
      legacyCollecting = false;
    }
  }

  // Posted statistics arrive through the parent-message listener of the control section.
  function startTransportStats() {
    if (window.parent !== window) setInterval(collectLegacyStats, LEGACY_STATS_INTERVAL_MS);
  }

  function recordTransportEvent(kind, details) {
    const event = Object.assign({ kind: kind, at: Date.now(), format: mediaFormat }, details || {});
    transportEvents.push(event);
    if (transportEvents.length > HISTORY_LIMIT) transportEvents.shift();
    if (diagnosticsOn) window.dispatchEvent(new CustomEvent('quorvel:transport', { detail: Object.assign({}, event) }));
  }

  // Read-outs for tooling. Every read is a fresh copy: a caller that keeps or edits one
  // never sees or changes the page's own state.
  function installDiagnostics() {
    const copy = (v) => (v === undefined || v === null ? null : JSON.parse(JSON.stringify(v)));
    const inputDiagnostics = () => ({
      elapsedMs: performance.now() - inputCounters.startedAt,
      pointerEvents: inputCounters.pointerEvents,
      scrollEvents: inputCounters.scrollEvents,
      sentBytes: inputCounters.sentBytes,
      sent: Object.assign({}, inputCounters.sent),
      continuousLimit: 1000 / inputInterval(),
    });
    const timings = (name) => (lastStatus && lastStatus[name] && typeof lastStatus[name] === 'object' ? copy(lastStatus[name]) : null);
    Object.defineProperty(window, '__qvrInputDiagnostics', { configurable: true, get: inputDiagnostics });
    Object.defineProperty(window, '__qvrPerformanceDiagnostics', {
      configurable: true,
      get: () => ({
        input: inputDiagnostics(),
        native: timings('backendTimings'),
        transport: timings('transportTimings'),
        media: timings('mediaTimings'),
      }),
    });
    Object.defineProperty(window, '__qvrTransportDiagnostics', { configurable: true, get: () => copy(transportEvents) });
    Object.defineProperty(window, '__qvrControlDiagnostics', { configurable: true, get: () => copy(controlChanges) });
  }

  // ---- Controls --------------------------------------------------------------------------

  const TITLE_CONTROLLING = ['鼠标移动按画面帧率发送，最高 30 次/秒', 'Mouse moves follow video FPS, up to 30/s'];
  const TITLE_STOP_REASON = ['控制停止原因', 'Control stop reason'];

  // Brings every control-dependent element in step with the page state; other parts
  // call it after their own changes.
  function updateControls() {
    if (clipboard) clipboard.refresh();
    const extrasHidden = $('toolbarExtras').classList.contains('hidden');
    const toggle = $('toolbarToggle');
    toggle.setAttribute('aria-expanded', extrasHidden ? 'false' : 'true');
    toggle.textContent = extrasHidden ? t('展开工具栏', 'Expand toolbar') : t('收起工具栏', 'Collapse toolbar');
    $('mediaSelect').disabled = !connected || selectingStream;
    const button = $('controlButton');
    button.disabled = !(reconnectControl || (connected && inputGranted && (hasFrame || controlResume)));
    if (reconnectControl) button.textContent = t('取消重连恢复', 'Cancel reconnect recovery');
    else if (controlResume) button.textContent = t('取消恢复控制', 'Cancel control recovery');
    else if (controlling) button.textContent = t('停止控制', 'Stop control');
    else button.textContent = t('开始控制', 'Start control');
    renderControlTitle();
    $('pasteButton').disabled = !controlling;
    $('screen').classList.toggle('controlling', controlling);
    $('videoScreen').classList.toggle('controlling', controlling);
    $('controlBadge').classList.toggle('hidden', !controlling);
  }

  // The title follows the language, so it is rendered from the last reason.
  function renderControlTitle() {
    const button = $('controlButton');
    if (controlling) button.title = lt(TITLE_CONTROLLING);
    else if (lastStopReason) button.title = lt(TITLE_STOP_REASON) + ': ' + lastStopReason;
    else button.removeAttribute('title');
  }

  // ---- Viewer connection -----------------------------------------------------------------

  const SEND_BUFFER_LIMIT = 32768;
  const PING_INTERVAL_MS = 2000;
  const FRAME_WAIT_MS = 8000;
  const WAITING_RETRY_MS = 700;
  const DECODE_RETRY_MS = 500;
  const SEND_RETRY_MS = 100;
  const LATENCY_SAMPLES = 15;
  const TAKEOVER_POLL_MS = 5000;
  // The host's error for a viewer whose slot a newer page took. Two pages that both
  // reconnected after it would take the slot from each other forever.
  const REPLACED_MESSAGE = '已被新的连接取代';
  const INPUT_KINDS = new Set(['pointer', 'scroll', 'button', 'key', 'text', 'release']);
  // Close codes after which the host will not take control back silently.
  const FINAL_CLOSE_CODES = new Set([1002, 1003, 1008, 1009]);

  const TEXT_CONNECTING = ['正在连接…', 'Connecting…'];
  const TEXT_VIEW_ONLY = ['仅查看', 'View only'];
  const TEXT_UNREACHABLE = ['无法连接服务端，请检查网络，并确认 App 已开始共享。正在自动重试…',
    'Could not reach the host. Check the network and that the host app is sharing. Retrying automatically…'];
  const TEXT_EXPIRED = ['会话已过期或共享已重启，请重新登录', 'The session expired or sharing restarted. Please sign in again.'];
  const TEXT_NO_SCREEN = ['请在服务端授权屏幕录制，然后重新打开 App', 'Grant Screen Recording in the host app, then reopen it'];
  const TEXT_NO_FRAME = ['正在等待画面，请检查被控电脑的屏幕录制权限', 'Waiting for a frame; check Screen Recording on the host'];
  const TEXT_SLOW_PATH = ['远端链路较慢，继续等待首帧…', 'The remote path is slow; continuing to wait for the first frame…'];
  const TEXT_FRAME_TIMEOUT = ['画面接收超时，已停用控制', 'Timed out waiting for a frame; control was disabled'];
  const TEXT_DECODE_FAILED = ['JPEG 画面解码失败，正在重试', 'JPEG frame failed to decode; retrying'];
  const TEXT_DISPOSED = ['连接已断开，画面与控制均已停用', 'The connection closed; screen and control are disabled'];
  const TEXT_CLOSED = ['连接已断开，已停用控制。正在尝试重新连接…', 'The connection closed and control was disabled. Reconnecting…'];
  const TEXT_WAITING_RECONNECT = ['等待重连', 'Waiting to reconnect'];
  const TEXT_CONNECTION_PROBLEM = ['连接异常', 'Connection problem'];
  const TEXT_INPUT_NO_EFFECT = ['输入未生效', 'Input had no effect'];
  const TEXT_NO_HEVC = ['浏览器无可用 HEVC 支持，使用 JPEG', 'No HEVC support in this browser; using JPEG'];
  const TEXT_STARTING_HEVC = ['正在启动 HEVC 硬件编码…', 'Starting HEVC hardware encoding…'];
  const TEXT_STARTING_JPEG = ['正在启动 JPEG 兼容画面…', 'Starting JPEG-compatible frames…'];
  const TITLE_WAITING = ['正在等待可用画面', 'Waiting for an available frame'];
  const TITLE_DISABLED = ['画面与控制已停用', 'Screen and control are disabled'];

  function authHeaders() {
    return sessionToken ? { Authorization: 'Bearer ' + sessionToken } : {};
  }

  async function request(path, options, timeoutMs) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      return await fetch(path, Object.assign({ cache: 'no-store', signal: abort.signal }, options));
    } finally {
      clearTimeout(timer);
    }
  }

  function sessionCheck() {
    return request('/api/session', { headers: authHeaders() }, SESSION_TIMEOUT_MS);
  }

  // ---- Control seams: control is the host's grant; the page asks for it, shows it, gives
  // it up whenever the picture, the connection or the page can no longer be trusted, and
  // keeps a bounded intent to take it back across a video resync or a reconnection.

  const RESUME_MS = 2500;            // across a video resynchronisation on the same connection
  const RECOVERY_MS = 15000;         // across a reconnection to the same host session
  const PARENT_WATCH_MS = 500;
  const TEXT_IN_CONTROL = ['正在控制', 'In control'];
  const TEXT_RESYNCING = ['正在重同步画面，随后恢复控制…', 'Resynchronizing video; control will resume…'];
  const CONTROL_OFF = { type: 'control', enabled: false };

  let resumeCancelled = false;   // a user or safety stop: a late acknowledgement must not undo it
  let controlResume = null;      // {generation, deadline, requested, waitGeneration, awaitDisable, disableRequested}
  let resumeTimer = null;
  let reconnectControl = null;   // {identity, deadline, verified, requested}
  let reconnectControlTimer = null;
  let dormantControl = null;     // {identity, deadline}
  let lastStopReason = null;
  let parentWatch = null;
  let unloading = false;         // after pagehide: the hidden state of a page that goes away stops nothing
  let watchedPc = null;
  let watchedDc = null;

  function identityMatches(a, b) {
    return Boolean(a && b && typeof a.hostInstance === 'string' && a.hostInstance !== '' &&
      typeof a.sessionId === 'string' && a.sessionId !== '' &&
      a.hostInstance === b.hostInstance && a.sessionId === b.sessionId);
  }

  function copyIdentity(identity) {
    return identity && typeof identity === 'object' ? JSON.parse(JSON.stringify(identity)) : null;
  }

  function recoveryPending() { return reconnectControl !== null; }

  function pageInactive() {
    return document.visibilityState === 'hidden' && !immersive;
  }

  // The one place that changes `controlling`.
  function setControl(enabled, reason) {
    const why = reason || 'local-reset';
    const on = enabled === true;
    const hadResume = controlResume !== null;
    if (on || why !== 'video-generation-reset') cancelResume();
    if (on) {
      cancelReconnectControl();
      forgetDormantControl();
    } else {
      releaseInput();
    }
    const next = on && connected && hasFrame;
    const resumeEnded = hadResume && controlResume === null && !on && why !== 'video-generation-reset';
    if (next !== controlling || resumeEnded) {
      controlling = next;
      lastStopReason = next ? null : why;
      recordControlChange(next, why);
    }
    controlling = next;
    updateControls();
    if (controlling) {
      const picture = shownPicture();
      if (picture) picture.focus({ preventScroll: true });
    } else {
      closeDialog('textDialog');
    }
  }

  function recordControlChange(enabled, reason) {
    const video = $('videoScreen');
    const buffered = video.buffered && video.buffered.length
      ? { start: video.buffered.start(video.buffered.length - 1), end: video.buffered.end(video.buffered.length - 1) } : null;
    const entry = { enabled: enabled, reason: reason, at: Date.now(), generation: currentGeneration,
      mediaTime: Number.isFinite(video.currentTime) ? video.currentTime : null, buffered: buffered };
    controlChanges.push(entry);
    if (controlChanges.length > HISTORY_LIMIT) controlChanges.shift();
    if (diagnosticsOn) window.dispatchEvent(new CustomEvent('quorvel:control', { detail: Object.assign({}, entry) }));
  }

  // A stop that the page initiates.
  function stopControl(reason) {
    const why = reason || 'user-stop';
    if (why === 'video-render-timeout') {
      rememberDormantControl();
    } else {
      forgetDormantControl();
      clearParentRecord();
    }
    resumeCancelled = true;
    cancelReconnectControl();
    sendReliable(CONTROL_OFF);
    setControl(false, why);
  }

  function onControlButton() {
    if (controlling || controlResume || reconnectControl) {
      stopControl('user-stop');
      return;
    }
    resumeCancelled = false;
    send({ type: 'control', enabled: true });
  }

  // The host's "control" messages, in their order of precedence.
  function onHostControl(msg) {
    const enabled = msg.enabled === true;
    const reason = typeof msg.reason === 'string' && msg.reason ? msg.reason : null;
    const error = typeof msg.error === 'string' && msg.error ? msg.error : null;
    if (!enabled && reason === 'video-resync' && !error) {
      suspendForNativeResync();
      return;
    }
    if (!enabled && !error && controlResume && controlResume.awaitDisable) {
      controlResume.awaitDisable = false; // the echo of the page's own disable before a seek
      return;
    }
    if (enabled && (resumeCancelled || pageInactive() || !inputGranted)) {
      sendReliable(CONTROL_OFF);
      return;
    }
    if (reason === 'video-lease-expired') {
      rememberDormantControl();
    } else if (error) {
      serverFault = true;
      forgetDormantControl();
      cancelReconnectControl();
    }
    setControl(enabled, reason || error || 'server-control');
    setState('online', error || (controlling ? TEXT_IN_CONTROL : TEXT_VIEW_ONLY));
  }

  // Step 7 of a host status: what it means for control.
  function applyStatusToControl(s) {
    if ((!inputGranted || s.capture !== true) && (controlResume || reconnectControl)) stopControl('input-unavailable');
    if (controlling && (!inputGranted || s.control === false)) {
      setControl(false, inputGranted ? 'host-control-disabled' : 'input-unavailable');
      setState('online', TEXT_VIEW_ONLY);
    }
  }

  // ---- Resume across a video resynchronisation (the video pipeline calls these).

  function suspendForResync(generation, deadline) {
    clearTimeout(resumeTimer);
    controlResume = { generation: generation, deadline: deadline, requested: false, waitGeneration: false,
      awaitDisable: false, disableRequested: false };
    resumeTimer = setTimeout(() => {
      resumeTimer = null;
      stopControl('video-resync-timeout');
    }, Math.max(0, deadline - performance.now()));
    setState('online', TEXT_RESYNCING);
    updateControls();
  }

  function cancelResume() {
    clearTimeout(resumeTimer);
    resumeTimer = null;
    controlResume = null;
  }

  function suspendForNativeResync() {
    if (!(controlling || controlResume) || resumeCancelled || !connected || !inputGranted || pageInactive()) return;
    const deadline = controlResume ? controlResume.deadline : performance.now() + RESUME_MS;
    if (controlling) setControl(false, 'video-generation-reset');
    if (!controlResume) suspendForResync(currentGeneration, deadline);
    controlResume.waitGeneration = true; // a frame of the old media source cannot acknowledge it
  }

  // Taken before a new video generation resets anything: whether control is to resume.
  function controlResumePlan() {
    if (!(controlling || controlResume) || !connected || !inputGranted || pageInactive()) return null;
    const r = controlResume;
    return { deadline: r ? r.deadline : performance.now() + RESUME_MS,
      awaitDisable: Boolean(r && r.awaitDisable), disableRequested: Boolean(r && r.disableRequested) };
  }

  // The new generation has started: control is off, and back on once it renders when due.
  function resumeControlForGeneration(plan, generation) {
    setControl(false, 'video-generation-reset');
    if (!plan || plan.deadline <= performance.now()) {
      if (controlResume) {
        cancelResume();
        updateControls();
      }
      return;
    }
    resumeCancelled = false;
    suspendForResync(generation, plan.deadline);
    controlResume.awaitDisable = plan.awaitDisable;
    controlResume.disableRequested = plan.disableRequested;
  }

  // Before a seek over a buffer discontinuity while controlling.
  function suspendForSeek() {
    if (!controlling) return;
    const sent = sendReliable(CONTROL_OFF);
    setControl(false, 'video-buffer-discontinuity');
    suspendForResync(currentGeneration, performance.now() + RESUME_MS);
    controlResume.awaitDisable = true;
    controlResume.disableRequested = sent;
  }

  // On each newly rendered video frame, before resumeAfterTransportRender.
  function continueResumeAfterVideoRender() {
    const r = controlResume;
    if (!r) return;
    if (r.awaitDisable && !r.disableRequested) r.disableRequested = sendReliable(CONTROL_OFF);
    if (r.waitGeneration || r.awaitDisable || r.requested || r.generation !== currentGeneration ||
      performance.now() >= r.deadline || !connected || !inputGranted || pageInactive()) return;
    // The transport is ordered: the readiness reaches the host before the enable.
    if (send({ type: 'video_ready', generation: currentGeneration }) && send({ type: 'control', enabled: true })) {
      r.requested = true;
    }
  }

  // ---- Recovery across a reconnection.

  function offerReconnectControl() {
    const now = performance.now();
    const dormant = dormantControl && dormantControl.deadline > now ? dormantControl : null;
    if (reconnectControl) return;
    if (!controlling && !controlResume && !dormant) return;
    if (!wanted || pageInactive() || serverFault) return;
    const identity = dormant ? dormant.identity : connectionIdentity;
    if (!identity) return;
    startReconnectRecovery(copyIdentity(identity), dormant ? dormant.deadline : now + RECOVERY_MS);
    publishParentRecord();
  }

  function startReconnectRecovery(identity, deadline) {
    clearTimeout(reconnectControlTimer);
    reconnectControl = { identity: identity, deadline: deadline, verified: false, requested: false };
    reconnectControlTimer = setTimeout(() => {
      reconnectControlTimer = null;
      stopControl('transport-recovery-timeout');
    }, Math.max(0, deadline - performance.now()));
  }

  function cancelReconnectControl() {
    clearTimeout(reconnectControlTimer);
    reconnectControlTimer = null;
    if (!reconnectControl) return;
    reconnectControl = null;
    clearParentRecord();
  }

  // Another host run or login, or too late: nothing of the old control survives.
  function failReconnectControl() {
    cancelReconnectControl();
    forgetDormantControl();
    resumeCancelled = true;
    updateControls();
  }

  // The session check's answer of a new connection.
  function checkRecoverySession(session) {
    if (reconnectControl && !identityMatches(reconnectControl.identity, session)) failReconnectControl();
  }

  // The hello's identity of a new connection.
  function verifyReconnectControl(identity) {
    const r = reconnectControl;
    if (!r) return;
    if (!identityMatches(r.identity, identity) || performance.now() >= r.deadline) {
      failReconnectControl();
      return;
    }
    r.verified = true;
    resumeCancelled = false;
  }

  // After every rendered frame (JPEG or video): the enable goes out only once the new
  // connection has shown a picture.
  function resumeAfterTransportRender() {
    const r = reconnectControl;
    if (!r || !r.verified || r.requested || performance.now() >= r.deadline || !connected || !hasFrame ||
      !inputGranted || pageInactive() || !identityMatches(r.identity, connectionIdentity)) return;
    if (mediaFormat === 'hevc-fmp4' && !send({ type: 'video_ready', generation: currentGeneration })) return;
    if (send({ type: 'control', enabled: true })) r.requested = true;
  }

  function rememberDormantControl() {
    if (dormantControl || !(controlling || controlResume) || !connectionIdentity || pageInactive()) return;
    dormantControl = { identity: copyIdentity(connectionIdentity), deadline: performance.now() + RECOVERY_MS };
  }

  function forgetDormantControl() { dormantControl = null; }

  // A change of the frame format is the user's: no old control intent outlives it.
  function dropControlIntent() {
    cancelReconnectControl();
    forgetDormantControl();
    resumeCancelled = true;
    cancelResume();
  }

  // ---- The outer page (only when the viewer runs in a frame of a page of its own origin).

  // The parent window when it shares our origin, else null; never throws.
  function sameOriginParent() {
    try {
      if (window.parent === window) return null;
      return window.parent.location.origin === window.location.origin ? window.parent : null;
    } catch (_) {
      return null;
    }
  }

  function ownFrameElement() {
    try {
      return window.frameElement || null;
    } catch (_) {
      return null;
    }
  }

  function publishParentRecord() {
    const parent = sameOriginParent();
    const frame = ownFrameElement();
    const r = reconnectControl;
    if (!parent || !frame || !r) return;
    try {
      const remaining = Math.max(0, r.deadline - performance.now());
      const record = { frame: frame, src: frame.getAttribute('src'), path: parent.location.pathname,
        identity: copyIdentity(r.identity), expires: parent.performance.now() + remaining };
      parent.__quorvelControlReconnect = record;
      parent.setTimeout(() => {
        try {
          if (parent.__quorvelControlReconnect === record) delete parent.__quorvelControlReconnect;
        } catch (_) { /* the parent moved on */ }
      }, remaining);
    } catch (_) {
      // A parent that refuses the record only loses the recovery across its reload.
    }
  }

  function clearParentRecord() {
    const parent = sameOriginParent();
    const frame = ownFrameElement();
    if (!parent || !frame) return;
    try {
      const record = parent.__quorvelControlReconnect;
      if (record && record.frame === frame) delete parent.__quorvelControlReconnect;
    } catch (_) { /* nothing to clear */ }
  }

  // At start: a record the outer page kept for this frame across its reload.
  function takeOverParentRecord() {
    const parent = sameOriginParent();
    const frame = ownFrameElement();
    if (!parent || !frame) return;
    try {
      const record = parent.__quorvelControlReconnect;
      if (!record || record.frame !== frame) return;
      delete parent.__quorvelControlReconnect;
      if (record.src !== frame.getAttribute('src') || record.path !== parent.location.pathname || pageInactive()) return;
      const remaining = Number(record.expires) - parent.performance.now();
      if (!(remaining > 0 && remaining <= RECOVERY_MS)) return;
      const identity = copyIdentity(record.identity);
      if (!identity) return;
      startReconnectRecovery(identity, performance.now() + remaining);
    } catch (_) {
      // An unreadable record is no record.
    }
  }

  function onParentTransportLoss() {
    offerReconnectControl();
    publishParentRecord();
    updateControls();
  }

  // The outer page's current peer connection and data channel; a listener of an older
  // generation checks that its object is still the current one before it acts.
  function watchParentTransport() {
    const parent = sameOriginParent();
    if (!parent || !ownFrameElement()) return;
    let dc = null;
    let pc = null;
    try {
      const shared = parent.__dc;
      pc = shared && typeof shared === 'object' ? shared.pc || null : null;
      dc = shared && typeof shared === 'object' ? shared.dc || null : null;
    } catch (_) {
      return;
    }
    const current = (key, object) => {
      try {
        return parent.__dc && parent.__dc[key] === object;
      } catch (_) {
        return false;
      }
    };
    if (pc && pc !== watchedPc && typeof pc.addEventListener === 'function') {
      watchedPc = pc;
      const onState = () => {
        if (!['disconnected', 'failed', 'closed'].includes(pc.connectionState) || !current('pc', pc)) return;
        pc.removeEventListener('connectionstatechange', onState);
        onParentTransportLoss();
      };
      pc.addEventListener('connectionstatechange', onState);
    }
    if (dc && dc !== watchedDc && typeof dc.addEventListener === 'function') {
      watchedDc = dc;
      dc.addEventListener('close', () => { if (current('dc', dc)) onParentTransportLoss(); }, { once: true });
    }
  }

  function startParentWatch() {
    if (!sameOriginParent() || !ownFrameElement()) return;
    watchParentTransport();
    clearInterval(parentWatch);
    parentWatch = setInterval(watchParentTransport, PARENT_WATCH_MS);
  }

  function stopParentWatch() {
    clearInterval(parentWatch);
    parentWatch = null;
  }

  function onParentMessage(event) {
    if (window.parent === window || event.source !== window.parent || event.origin !== window.location.origin) return;
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    if (data.k === 'tunnel-down') {
      const code = typeof data.code === 'number' && Number.isFinite(data.code) ? data.code : 1006;
      if (code >= 4000) {
        stopControl('viewer-replaced');
      } else {
        offerReconnectControl();
        updateControls();
      }
    } else if (data.k === 'quorvel-transport-stats' && data.stats && typeof data.stats === 'object') {
      acceptTransportStats(data.stats);
    }
  }

  // On pagehide: the outer page may reload this frame; the record lets the next one resume.
  function parkControlForPageHide() {
    unloading = true;
    publishParentRecord();
    clearTimeout(reconnectControlTimer);
    reconnectControlTimer = null;
    stopParentWatch();
  }

  // ---- Input: pointer, buttons, wheel, keys and text, while control is on ---------------

  const CONTINUOUS_MAX_FPS = 30;
  const JPEG_NOMINAL_FPS = 20;
  const HEVC_DEFAULT_FPS = 30;
  const REPEAT_GAP_MS = 1000 / 30;
  const SCROLL_STEP = 120;
  const SCROLL_BOUND = 960;
  const WHEEL_SCALE = [1, 16, 120]; // pixel, line and page modes
  const CLICK_GAP_MS = 500;
  const CLICK_SLOP_PX = 5;
  const TEXT_MAX_CHARS = 2000;
  const TEXT_MAX_BYTES = 6000;
  const RELEASE_CEILING = 1 << 20;   // even the small ordered messages stop here
  const RELEASE_DRAIN_MS = 100;
  const TEXT_TOO_LONG = ['最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）',
    'At most 2000 characters / 6000 UTF-8 bytes (emoji may use more bytes)'];
  // The host's own refusal of a text; the page refuses it first instead of losing the session.
  const TEXT_REFUSED_BY_HOST = '文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符';
  const ALLOWED_KEYS = new Set(['Enter', 'Escape', 'Backspace', 'Tab', 'Space', 'Minus', 'Equal', 'BracketLeft',
    'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Backquote', 'Comma', 'Period', 'Slash', 'ArrowLeft',
    'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown', 'Delete', 'ShiftLeft', 'ShiftRight',
    'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight']);

  let queuedPointer = null;      // the latest {x, y} not yet sent
  let pointerTimer = null;
  let scrollDx = 0;
  let scrollDy = 0;
  let scrollTimer = null;
  let lastContinuousAt = -Infinity;
  const heldKeys = new Set();
  let lastRepeatAt = -Infinity;
  const heldButtons = new Set();
  let clickTrack = { button: -1, at: -Infinity, x: 0, y: 0, count: 0 };
  let lastBox = null;            // the last picture box with a usable size
  let lastPoint = { x: 0.5, y: 0.5 };
  let releaseOwed = false;       // a release could not leave: it goes as soon as the buffer drains
  let releaseDrainTimer = null;

  function allowedCode(code) {
    if (typeof code !== 'string') return false;
    if (/^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^F([1-9]|1[0-2])$/.test(code)) return true;
    return ALLOWED_KEYS.has(code);
  }

  // 1000 / max(1, min(30, nominal, measured)) ms between continuous messages.
  function inputInterval() {
    let nominal = JPEG_NOMINAL_FPS;
    if (mediaFormat === 'hevc-fmp4') {
      const fps = videoMeta && Number(videoMeta.fps);
      nominal = Number.isFinite(fps) && fps > 0 ? fps : HEVC_DEFAULT_FPS;
    }
    const measured = renderedFps > 0 ? Math.ceil(renderedFps) : nominal;
    return 1000 / Math.max(1, Math.min(CONTINUOUS_MAX_FPS, nominal, measured));
  }

  function shownPicture() {
    const image = $('screen');
    const video = $('videoScreen');
    if (!video.classList.contains('hidden')) return video;
    if (!image.classList.contains('hidden')) return image;
    return null;
  }

  // The event's position as fractions of the picture; a box or point that is not a number
  // (a collapsed element during a layout change) never reaches the host.
  function normalisedPoint(event, element) {
    const rect = element.getBoundingClientRect();
    if (rect.width > 0 && rect.height > 0 && Number.isFinite(rect.left) && Number.isFinite(rect.top)) {
      lastBox = { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
    }
    if (!lastBox) return lastPoint;
    const x = (event.clientX - lastBox.left) / lastBox.width;
    const y = (event.clientY - lastBox.top) / lastBox.height;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return lastPoint;
    lastPoint = { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
    return lastPoint;
  }

  function controlUsable() { return controlling && connected && hasFrame; }

  // Tiny ordered messages that let go of something held (key-up, button-up, release,
  // control off): the buffered cap that keeps stale input out must not keep these out,
  // or a key stays down at the host after a stall.
  function sendReliable(message) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    if (ws.bufferedAmount <= SEND_BUFFER_LIMIT) return send(message);
    if (ws.bufferedAmount > RELEASE_CEILING) {
      oweRelease();
      return false;
    }
    const text = JSON.stringify(message);
    ws.send(text);
    countSent(message.type, text.length);
    return true;
  }

  function countSent(type, length) {
    if (!INPUT_KINDS.has(type)) return;
    inputCounters.sent[type] += 1;
    inputCounters.sentBytes += length;
  }

  function oweRelease() {
    releaseOwed = true;
    if (releaseDrainTimer === null) releaseDrainTimer = setTimeout(payOwedRelease, RELEASE_DRAIN_MS);
  }

  function payOwedRelease() {
    releaseDrainTimer = null;
    if (!releaseOwed) return;
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      releaseOwed = false; // the host lets everything go when the session ends
      return;
    }
    if (send({ type: 'release' })) releaseOwed = false;
    else releaseDrainTimer = setTimeout(payOwedRelease, RELEASE_DRAIN_MS);
  }

  // Lets go of everything held at the host with one message.
  function releaseInput() {
    inputEpoch += 1;
    queuedPointer = null;
    clearTimeout(pointerTimer);
    pointerTimer = null;
    scrollDx = scrollDy = 0;
    clearTimeout(scrollTimer);
    scrollTimer = null;
    heldKeys.clear();
    heldButtons.clear();
    if (connected) sendReliable({ type: 'release' });
  }

  // ---- Pointer moves and scrolling, paced to the picture's rate.

  function continuousDelay() {
    return Math.max(0, Math.ceil(inputInterval() - (performance.now() - lastContinuousAt)));
  }

  function queuePointer(point) {
    queuedPointer = point;
    if (pointerTimer === null) pointerTimer = setTimeout(flushPointer, continuousDelay());
  }

  function dropQueuedPointer() {
    queuedPointer = null;
    clearTimeout(pointerTimer);
    pointerTimer = null;
  }

  function flushPointer() {
    pointerTimer = null;
    if (!controlUsable() || !queuedPointer) {
      queuedPointer = null;
      return;
    }
    const rest = inputInterval() - (performance.now() - lastContinuousAt);
    if (rest > 0.01) {
      pointerTimer = setTimeout(flushPointer, Math.ceil(rest));
      return;
    }
    if (send({ type: 'pointer', x: queuedPointer.x, y: queuedPointer.y })) {
      lastContinuousAt = performance.now();
      queuedPointer = null;
    } else {
      pointerTimer = setTimeout(flushPointer, inputInterval());
    }
  }

  function queueScroll(dx, dy) {
    scrollDx = clampAbs(scrollDx + clampAbs(dx, SCROLL_STEP), SCROLL_BOUND);
    scrollDy = clampAbs(scrollDy + clampAbs(dy, SCROLL_STEP), SCROLL_BOUND);
    if (scrollTimer === null) scrollTimer = setTimeout(flushScroll, continuousDelay());
  }

  function clampAbs(v, bound) {
    return Math.max(-bound, Math.min(bound, v));
  }

  function flushScroll() {
    scrollTimer = null;
    if (!controlUsable()) {
      scrollDx = scrollDy = 0;
      return;
    }
    const rest = inputInterval() - (performance.now() - lastContinuousAt);
    if (rest > 0.01) {
      scrollTimer = setTimeout(flushScroll, Math.ceil(rest));
      return;
    }
    const dx = clampAbs(scrollDx, SCROLL_STEP);
    const dy = clampAbs(scrollDy, SCROLL_STEP);
    if (send({ type: 'scroll', dx: dx, dy: dy })) {
      lastContinuousAt = performance.now();
      scrollDx -= dx;
      scrollDy -= dy;
    }
    if (scrollDx !== 0 || scrollDy !== 0) scrollTimer = setTimeout(flushScroll, inputInterval());
  }

  // ---- Pointer handlers on the image and the video.

  // Chromium reports no click count on pointer events, so the page counts presses of one
  // button close together in time and place.
  function clickCount(event) {
    const now = performance.now();
    const c = clickTrack;
    const near = Math.abs(event.clientX - c.x) <= CLICK_SLOP_PX && Math.abs(event.clientY - c.y) <= CLICK_SLOP_PX;
    const count = c.button === event.button && now - c.at <= CLICK_GAP_MS && near ? Math.min(3, c.count + 1) : 1;
    clickTrack = { button: event.button, at: now, x: event.clientX, y: event.clientY, count: count };
    return count;
  }

  function clicksFor(event) {
    return clickTrack.button === event.button ? clickTrack.count : 1;
  }

  function onPointerMove(event) {
    inputCounters.pointerEvents += 1;
    if (!controlUsable()) return;
    if (event.pointerType === 'touch' && event.buttons === 0) return;
    queuePointer(normalisedPoint(event, event.currentTarget));
  }

  function onPointerDown(event) {
    if (event.button < 0 || event.button > 2 || !controlUsable()) return;
    event.preventDefault();
    dropQueuedPointer();
    const element = event.currentTarget;
    element.focus({ preventScroll: true });
    try {
      element.setPointerCapture(event.pointerId);
    } catch (_) { /* the pointer is already gone */ }
    const point = normalisedPoint(event, element);
    heldButtons.add(event.button);
    send({ type: 'button', x: point.x, y: point.y, button: event.button, down: true, clicks: clickCount(event) });
  }

  // A release always gets out while control is on, picture or not.
  function onPointerUp(event) {
    if (event.button < 0 || event.button > 2 || !controlling) return;
    event.preventDefault();
    dropQueuedPointer();
    const point = normalisedPoint(event, event.currentTarget);
    heldButtons.delete(event.button);
    sendReliable({ type: 'button', x: point.x, y: point.y, button: event.button, down: false, clicks: clicksFor(event) });
  }

  // Capture ends by itself after every pointer-up; only a loss with a button still down
  // means the page no longer sees that button.
  function onLostCapture() {
    if (heldButtons.size > 0) releaseInput();
  }

  function onWheel(event) {
    inputCounters.scrollEvents += 1;
    if (!controlling) return;
    event.preventDefault();
    const scale = WHEEL_SCALE[event.deltaMode] || 1;
    const dx = event.deltaX * scale;
    const dy = event.deltaY * scale;
    if (!Number.isFinite(dx) || !Number.isFinite(dy)) return;
    queueScroll(dx, dy);
  }

  // ---- Keys, in the capture phase of the window.

  function dialogOpen() {
    return $('textDialog').open || $('settingsDialog').open || $('clipboardDialog').open;
  }

  function onKeyDown(event) {
    if (!controlling || dialogOpen()) return;
    if (event.code === 'Escape' && event.ctrlKey && event.altKey && event.shiftKey) {
      event.preventDefault();
      event.stopPropagation();
      stopControl('user-stop');
      return;
    }
    const picture = shownPicture();
    if (!picture || document.activeElement !== picture || !allowedCode(event.code) || event.isComposing ||
      event.keyCode === 229) return;
    event.preventDefault();
    if (event.repeat) {
      const now = performance.now();
      if (!heldKeys.has(event.code) || now - lastRepeatAt < REPEAT_GAP_MS) return;
      lastRepeatAt = now;
    }
    heldKeys.add(event.code);
    send({ type: 'key', code: event.code, down: true, repeat: event.repeat === true });
  }

  function onKeyUp(event) {
    if (!heldKeys.has(event.code)) return;
    event.preventDefault();
    heldKeys.delete(event.code);
    sendReliable({ type: 'key', code: event.code, down: false, repeat: false });
  }

  // ---- The text dialog.

  // Lone surrogates become U+FFFD, so the bytes counted are the bytes the host gets.
  function wellFormed(text) {
    if (typeof text.toWellFormed === 'function') return text.toWellFormed();
    return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
  }

  function openTextDialog() {
    if (!controlling) return;
    closeDialog('settingsDialog');
    releaseInput();
    const d = $('textDialog');
    if (!d.open) d.showModal();
    $('textInput').focus();
  }

  function submitText(event) {
    if (event.submitter !== $('sendText')) return; // the other submitters are the form's
    event.preventDefault();
    const text = wellFormed($('textInput').value);
    let chars = 0;
    for (const _ of text) chars += 1;
    if (chars > TEXT_MAX_CHARS || new TextEncoder().encode(text).length > TEXT_MAX_BYTES) {
      $('textError').textContent = lt(TEXT_TOO_LONG);
      return;
    }
    if (text.includes('\u0000')) {
      $('textError').textContent = lt(TEXT_REFUSED_BY_HOST);
      return;
    }
    if (text !== '' && controlling) send({ type: 'text', text: text });
    $('textInput').value = '';
    $('textError').textContent = '';
    closeDialog('textDialog');
    const picture = shownPicture();
    if (picture) picture.focus({ preventScroll: true });
  }

  function wireInput() {
    for (const id of ['screen', 'videoScreen']) {
      const el = $(id);
      el.addEventListener('pointermove', onPointerMove);
      el.addEventListener('pointerdown', onPointerDown);
      el.addEventListener('pointerup', onPointerUp);
      el.addEventListener('pointercancel', () => releaseInput());
      el.addEventListener('lostpointercapture', onLostCapture);
      // Key-ups still reach the window after the focus moved; only what is held needs letting go.
      el.addEventListener('blur', () => { if (heldKeys.size > 0 || heldButtons.size > 0) releaseInput(); });
      el.addEventListener('wheel', onWheel, { passive: false });
      el.addEventListener('contextmenu', (event) => { if (controlling) event.preventDefault(); });
    }
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    window.addEventListener('blur', () => releaseInput());
    window.addEventListener('pageshow', () => { unloading = false; });
    $('controlButton').addEventListener('click', onControlButton);
    $('pasteButton').addEventListener('click', openTextDialog);
    $('textForm').addEventListener('submit', submitText);
  }

  // ---- The page object of the WebXR view.

  function sendXrInput(message) {
    if (!controlling || !connected || !hasFrame || !inputGranted || !message || typeof message !== 'object') return false;
    const unit = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 1;
    const step = (v) => typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= SCROLL_STEP;
    switch (message.type) {
      case 'release':
        releaseInput();
        return true;
      case 'pointer':
        if (!unit(message.x) || !unit(message.y)) return false;
        queuePointer({ x: message.x, y: message.y });
        return true;
      case 'button': {
        if (!unit(message.x) || !unit(message.y) || !Number.isInteger(message.button) || message.button < 0 ||
          message.button > 2 || typeof message.down !== 'boolean') return false;
        dropQueuedPointer(); // a button carries its own position; an older hover must not follow it
        const clicks = Number.isInteger(message.clicks) ? Math.min(3, Math.max(1, message.clicks)) : 1;
        const out = { type: 'button', x: message.x, y: message.y, button: message.button, down: message.down, clicks: clicks };
        return message.down ? send(out) : sendReliable(out);
      }
      case 'scroll':
        if (!step(message.dx) || !step(message.dy)) return false;
        queueScroll(message.dx, message.dy);
        return true;
      default:
        return false;
    }
  }

  function requestXrControl(flag) {
    if (flag !== true) {
      stopControl('user-stop');
      return true;
    }
    if (!connected || !hasFrame || !inputGranted || pageInactive()) return false;
    resumeCancelled = false;
    return send({ type: 'control', enabled: true });
  }

  // ---- HEVC playback: live fragmented MP4 through Media Source Extensions --------------------
  // The host sends a "video" header, then its MP4 piece; the page appends the pieces to one
  // SourceBuffer, keeps the play position a few frames behind the live edge and falls back to
  // JPEG on every media problem it cannot recover from on the same connection.

  const MAX_VIDEO_PIECE = 8388608;
  const APPEND_LIMIT_LOCAL = 4;
  const APPEND_LIMIT_TUNNEL = 12;
  const VIDEO_READY_INTERVAL_MS = 800;
  const CATCHUP_INTERVAL_MS = 750;
  const PRUNE_INTERVAL_MS = 1000;
  const DETACH_DELAY_MS = 1500;
  const HEVC_PROBE_CODECS = ['hvc1.1.6.L60.B0', 'hvc1.1.6.L93.B0', 'hvc1.1.6.L120.B0', 'hvc1'];
  const HEVC_CODEC_PATTERN = /^hvc1(\.[A-Za-z0-9]+)+$/;

  const TEXT_INIT_PLAYER = ['正在初始化 HEVC / fMP4 播放器…', 'Initializing the HEVC / fMP4 player…'];
  const TEXT_WAIT_REMOTE_FIRST = ['正在等待远端首帧，保持当前视频管线…', 'Waiting for the first remote frame; keeping the video pipeline…'];
  const TEXT_VIDEO_STALLED = ['视频暂未继续显示，已停止控制', 'Video stopped updating; control was disabled'];
  const FAIL_PIECE_SIZE = ['HEVC 视频分片大小无效', 'Invalid HEVC video packet size'];
  const FAIL_CODEC = ['浏览器不支持服务端 HEVC 格式 ', 'This browser does not support the host HEVC format '];
  const FAIL_TIMELINE = ['HEVC 视频时间线无效', 'Invalid HEVC video timeline'];
  const FAIL_TOO_SLOW = ['浏览器处理 HEVC 速度不足', 'This browser cannot keep up with HEVC'];
  const FAIL_QUEUE = ['HEVC 接收队列超限', 'HEVC receive queue exceeded its bound'];
  const FAIL_PARAMETERS = ['浏览器不支持此 HEVC 编码参数', 'This browser does not support these HEVC parameters'];
  const FAIL_DECODE = ['浏览器 HEVC 解码失败', 'HEVC decoding failed in this browser'];
  const FAIL_PLAYBACK_TIMEOUT = ['HEVC 播放超时', 'HEVC playback timed out'];
  const FAIL_OPEN_TIMEOUT = ['HEVC 播放器初始化超时', 'HEVC player initialization timed out'];
  const FAIL_SOURCEBUFFER_ERROR = ['HEVC SourceBuffer 解码失败', 'HEVC SourceBuffer decoding failed'];
  const FAIL_NO_SOURCEBUFFER = ['无法创建 HEVC SourceBuffer', 'Could not create the HEVC SourceBuffer'];
  const FAIL_START = ['无法启动 HEVC MediaSource', 'Could not start the HEVC MediaSource'];
  const FAIL_BUFFERING = ['HEVC 播放缓冲失败', 'HEVC playback buffering failed'];

  let pendingVideoHeader = null;
  let videoTicket = 0;          // advanced by every teardown: callbacks of an older pipeline do nothing
  let mediaSource = null;
  let sourceBuffer = null;
  let videoUrl = null;
  let appendQueue = [];
  let videoMeta = null;
  let currentGeneration = 0;
  let managedStreaming = true;
  let videoStartedAt = 0;
  let lastRenderedAt = 0;
  let lastMediaTime = null;
  let lastVideoReady = 0;
  let lastPrune = 0;
  let lastCatchup = 0;
  let mediaRetryDelay = null;
  let videoWatchdog = null;
  let sourceOpenTimer = null;
  let frameCallback = null;     // handle of the pending video-frame callback
  let detachTimer = null;
  let detachUrls = [];          // object addresses released with the delayed detach
  let lastBufferAhead = null;   // seconds of media ahead of the play position at the last render
  let lastDecodeMs = null;

  function videoMime(codec) {
    return 'video/mp4; codecs="' + codec + '"';
  }

  // The first media source kind that exists and takes the type; a refusal by exception counts.
  function mediaSourceChoice(mime) {
    const kinds = [['mse', window.MediaSource || window.WebKitMediaSource], ['managed', window.ManagedMediaSource]];
    for (const [kind, ctor] of kinds) {
      if (typeof ctor !== 'function') continue;
      if (!mime || typeof ctor.isTypeSupported !== 'function') return { kind: kind, ctor: ctor };
      try {
        if (ctor.isTypeSupported(mime)) return { kind: kind, ctor: ctor };
      } catch (_) { /* refused */ }
    }
    return null;
  }

  function supportsHevc() {
    return HEVC_PROBE_CODECS.some((codec) => mediaSourceChoice(videoMime(codec)) !== null);
  }

  function batchedPulls() {
    return Boolean(connectionIdentity && connectionIdentity.mediaPull === 'batch-v1');
  }

  function videoFps() {
    return videoMeta && Number.isFinite(videoMeta.fps) && videoMeta.fps > 0 ? videoMeta.fps : 30;
  }

  function appendLimit() {
    return tunneledTransport() ? APPEND_LIMIT_TUNNEL : APPEND_LIMIT_LOCAL;
  }

  // ---- Budgets (ms) and the buffer target (s)

  function renderStallBudget() {
    return tunneledTransport() ? Math.min(30000, Math.max(12000, 10000 + 3 * networkRtt())) : 2500;
  }

  function videoFailureBudget() {
    return tunneledTransport() ? 2 * frameWaitBudget() : 8000;
  }

  function sourceOpenBudget() {
    return tunneledTransport() ? frameWaitBudget() : 5000;
  }

  function videoTarget() {
    const base = QvrMediaMetrics.bufferTarget(videoFps(), $('latencySelect').value);
    if (!tunneledTransport()) return base;
    const floor = transportStats && transportStats.path === 'relay' ? 0.35 : 0.20;
    return Math.min(1.25, Math.max(base, floor, 0.12 + 1.5 * networkRtt() / 1000));
  }

  // Seconds buffered ahead of the play position, or null with nothing buffered.
  function bufferedAhead() {
    if (!sourceBuffer) return null;
    try {
      const ranges = sourceBuffer.buffered;
      if (!ranges.length) return null;
      return ranges.end(ranges.length - 1) - $('videoScreen').currentTime;
    } catch (_) {
      return null;
    }
  }

  // ---- Receiving

  function onVideoHeader(msg) {
    if (selectingStream) return;
    if (mediaFormat !== 'hevc-fmp4' || pendingVideoHeader || !Number.isInteger(msg.generation) ||
        msg.generation < 1 || typeof msg.codec !== 'string') {
      recordTransportEvent('invalid-video-header', { generation: msg.generation, codec: msg.codec,
        pending: Boolean(pendingVideoHeader) });
      return;
    }
    pendingVideoHeader = msg;
  }

  // The binary message that follows an accepted header.
  function receiveVideoPiece(data) {
    const header = pendingVideoHeader;
    pendingVideoHeader = null;
    windowBytes += data.byteLength;
    if (!batchedPulls()) {
      clearTimeout(watchdog);
      watchdog = null;
      framePending = false;
    }
    receiveVideo(header, data, ws);
  }

  function receiveVideo(header, data, socket) {
    if (socket !== ws || !connected) return;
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
    if (!mediaSource || header.generation !== currentGeneration) {
      fallbackToJpeg(FAIL_TIMELINE);
      return;
    }
    // A piece is never dropped: a predictive frame may depend on every earlier one of its group.
    if (appendQueue.length >= appendLimit()) {
      fallbackToJpeg(tunneledTransport() ? FAIL_QUEUE : FAIL_TOO_SLOW);
      return;
    }
    appendQueue.push(data);
    pumpVideo();
  }

  // ---- A new pipeline for a header with "reset"

  function startVideoPipeline(header, piece) {
    const resumePlan = controlResumePlan();
    recordTransportEvent('video-reset', { generation: header.generation });
    resetVideo();
    latencySamples = [];
    lastBufferAhead = null;
    lastDecodeMs = null;
    mediaFormat = 'hevc-fmp4';
    currentGeneration = header.generation;
    videoMeta = {
      codec: header.codec, width: header.width, height: header.height, fps: header.fps,
      bitrate: header.bitrate, hardware: header.hardware, reset: header.reset, generation: header.generation,
    };
    ping();
    const now = performance.now();
    lastVideoReady = 0;
    lastPrune = 0;
    lastMediaTime = null;
    videoStartedAt = now;
    lastRenderedAt = 0;
    frames = 0;
    windowBytes = piece.byteLength;
    frameWindow = now;

    hasFrame = false;
    resumeControlForGeneration(resumePlan, currentGeneration);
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
    const ticket = videoTicket;
    const video = $('videoScreen');
    try {
      const source = new choice.ctor();
      mediaSource = source;
      appendQueue = [piece];
      if (choice.kind === 'managed') {
        managedStreaming = false;
        source.addEventListener('startstreaming', () => {
          if (ticket !== videoTicket) return;
          managedStreaming = true;
          if (sourceBuffer && !sourceBuffer.updating && appendQueue.length === 0) scheduleFrame(0);
        });
        source.addEventListener('endstreaming', () => {
          if (ticket !== videoTicket) return;
          managedStreaming = false;
          stopControl('managed-streaming-ended');
        });
        video.disableRemotePlayback = true;
        video.setAttribute('disableremoteplayback', '');
      } else {
        managedStreaming = true;
        video.disableRemotePlayback = false;
        video.removeAttribute('disableremoteplayback');
      }
      source.addEventListener('sourceopen', () => onSourceOpen(ticket, source, mime), { once: true });
      video.muted = true;
      video.playsInline = true;
      const url = URL.createObjectURL(source);
      videoUrl = url;
      video.src = url;
      // Laid out from here on: a hidden element reports no rendered frames.
      video.classList.remove('hidden');
      watchVideoFrames(video, ticket);
      video.onerror = () => {
        if (ticket !== videoTicket || video.src !== url) return;
        fallbackToJpeg(FAIL_DECODE);
      };
      clearInterval(videoWatchdog);
      videoWatchdog = setInterval(() => checkVideoProgress(ticket), 1000);
      clearTimeout(sourceOpenTimer);
      sourceOpenTimer = setTimeout(() => onSourceOpenTimeout(ticket, source, choice, mime, piece, attempt),
        sourceOpenBudget());
    } catch (_) {
      if (ticket === videoTicket) fallbackToJpeg(FAIL_START);
    }
  }

  function watchVideoFrames(video, ticket) {
    if (typeof video.requestVideoFrameCallback === 'function') {
      const onFrame = (now, metadata) => {
        if (ticket !== videoTicket) return;
        frameCallback = video.requestVideoFrameCallback(onFrame);
        noteVideoFrame(now, metadata ? metadata.mediaTime : video.currentTime, metadata);
      };
      frameCallback = video.requestVideoFrameCallback(onFrame);
    } else {
      video.ontimeupdate = () => {
        if (ticket === videoTicket) noteVideoFrame(performance.now(), video.currentTime, null);
      };
    }
  }

  function onSourceOpenTimeout(ticket, source, choice, mime, piece, attempt) {
    if (ticket !== videoTicket || source !== mediaSource) return;
    sourceOpenTimer = null;
    if (source.readyState === 'open') return;
    if (attempt >= 2) {
      fallbackToJpeg(FAIL_OPEN_TIMEOUT);
      return;
    }
    // Tear everything down and build once more, for the same generation.
    const meta = videoMeta;
    const generation = currentGeneration;
    resetVideo();
    videoMeta = meta;
    currentGeneration = generation;
    videoStartedAt = performance.now();
    buildVideoPipeline(choice, mime, piece, attempt + 1);
  }

  function onSourceOpen(ticket, source, mime) {
    if (ticket !== videoTicket || source !== mediaSource) return;
    clearTimeout(sourceOpenTimer);
    sourceOpenTimer = null;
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
      sourceBuffer = buffer;
      buffer.addEventListener('updateend', () => { if (ticket === videoTicket) pumpVideo(); });
      buffer.addEventListener('error', () => { if (ticket === videoTicket) fallbackToJpeg(FAIL_SOURCEBUFFER_ERROR); });
      pumpVideo();
    } catch (_) {
      fallbackToJpeg(FAIL_START);
    }
  }

  // ---- Pumping: append, hold the live edge, prune, pull

  function pumpVideo() {
    if (!sourceBuffer || sourceBuffer.updating || mediaFormat !== 'hevc-fmp4') return;
    const video = $('videoScreen');
    try {
      if (appendQueue.length) {
        sourceBuffer.appendBuffer(appendQueue.shift());
        return;
      }
      const ranges = sourceBuffer.buffered;
      if (!ranges.length) {
        scheduleFrame(0);
        return;
      }
      const now = performance.now();
      const firstStart = ranges.start(0);
      const start = ranges.start(ranges.length - 1);
      const end = ranges.end(ranges.length - 1);
      const current = video.currentTime;
      const ahead = end - current;
      const target = videoTarget();
      const frameTime = 1 / videoFps();
      const outside = current < firstStart - frameTime;
      const behind = ahead > target + Math.max(0.12, 3 * frameTime);
      // While controlling, a position that is merely behind is caught up by the rate, not a seek.
      if (video.readyState >= HTMLMediaElement.HAVE_METADATA &&
          (outside || (!controlling && behind && now - lastCatchup > CATCHUP_INTERVAL_MS))) {
        if (hasFrame) {
          if (controlling) suspendForSeek();
          hasFrame = false;
          updateControls();
        }
        video.currentTime = Math.max(start, end - target);
        lastCatchup = now;
      }
      const rate = ahead > target + frameTime ? 1.08 : ahead < target - frameTime ? 0.98 : 1;
      if (video.playbackRate !== rate) video.playbackRate = rate;
      if (typeof mediaSource.setLiveSeekableRange === 'function' && mediaSource.readyState === 'open') {
        try { mediaSource.setLiveSeekableRange(start, end); } catch (_) { /* not while updating */ }
      }
      const playing = video.play();
      if (playing && typeof playing.catch === 'function') playing.catch(() => {});
      const cutoff = Math.min(end - 3.0, video.currentTime - 1);
      if (now - lastPrune > PRUNE_INTERVAL_MS && cutoff > firstStart + 0.5) {
        lastPrune = now;
        sourceBuffer.remove(firstStart, cutoff);
        return;
      }
      scheduleFrame(0);
    } catch (_) {
      fallbackToJpeg(FAIL_BUFFERING);
    }
  }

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
    if (!managedStreaming) return false;
    if (batchedPulls()) {
      if ((sourceBuffer && sourceBuffer.updating) || appendQueue.length) return false;
      const delay = batchedPullDelay();
      if (delay > 0) {
        scheduleFrame(delay);
        return false;
      }
    }
    mediaRetryDelay = null;
    return true;
  }

  function onVideoWait(msg) {
    if (selectingStream || mediaFormat !== 'hevc-fmp4') return;
    const status = msg.status && typeof msg.status === 'object' ? msg.status : {};
    const delay = status.ready === true ? 16 : 100;
    if (batchedPulls()) {
      mediaRetryDelay = delay;
    } else {
      framePending = false;
      clearTimeout(watchdog);
      watchdog = null;
    }
    updateStatus(status, { transient: true });
    if (!batchedPulls() && mediaFormat === 'hevc-fmp4') scheduleFrame(delay);
  }

  function onFrameEnd() {
    if (!batchedPulls() || mediaFormat !== 'hevc-fmp4' || selectingStream || !framePending) return;
    framePending = false;
    clearTimeout(watchdog);
    watchdog = null;
    if (mediaRetryDelay !== null) {
      const delay = mediaRetryDelay;
      mediaRetryDelay = null;
      scheduleFrame(delay);
    } else {
      pumpVideo();
    }
  }

  // ---- Status effects (from updateStatus); true when the update must end here

  function videoStatusEffects(s) {
    if (mediaFormat !== 'hevc-fmp4') return false;
    const mediaError = typeof s.mediaError === 'string' && s.mediaError ? s.mediaError : null;
    if (s.capture === true && s.input === true && !mediaError && s.mediaTimings &&
        s.mediaTimings.resyncPending === 1) {
      suspendForNativeResync();
    }
    if (!selectingStream && mediaError) {
      fallbackToJpeg(mediaError);
      return true;
    }
    return false;
  }

  // A capture that is not ready: true when HEVC keeps its pipeline (and showed why).
  function videoKeepsPipeline(s, options) {
    if (mediaFormat !== 'hevc-fmp4' || s.mediaError) return false;
    if (!(options.transient || hasSelectedStream || mediaSource || currentGeneration)) return false;
    if (hasFrame && controlling) setControl(false, 'video-wait');
    // The element and its MediaSource stay: a slow path must not loop at the first frame.
    showVideoEmpty(typeof s.message === 'string' && s.message ? s.message : TEXT_WAIT_REMOTE_FIRST);
    return true;
  }

  // No picture, the empty state over a video element that stays laid out.
  function showVideoEmpty(detail) {
    hasFrame = false;
    releaseCurrentPicture();
    lastBlank = { title: connected ? TITLE_WAITING : TITLE_DISABLED, detail: detail };
    renderBlank();
    $('emptyState').classList.remove('hidden');
    $('frameInfo').textContent = '—';
    refreshTelemetry(true);
    updateControls();
  }

  // ---- The one-second watchdog

  function checkVideoProgress(ticket) {
    if (ticket !== videoTicket || pageInactive() || !managedStreaming) return;
    const idle = performance.now() - (lastRenderedAt || videoStartedAt);
    if (hasFrame && idle > renderStallBudget()) {
      stopControl('video-render-timeout');
      showVideoEmpty(TEXT_VIDEO_STALLED);
    }
    if (idle > videoFailureBudget()) fallbackToJpeg(FAIL_PLAYBACK_TIMEOUT);
  }

  // ---- Each rendered frame

  function noteVideoFrame(now, mediaTime, metadata) {
    const video = $('videoScreen');
    if (mediaFormat !== 'hevc-fmp4' || selectingStream || !videoMeta || currentGeneration < 1 || pageInactive() ||
        video.seeking || video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA || !video.videoWidth ||
        !managedStreaming || !Number.isFinite(mediaTime) || mediaTime === lastMediaTime) return;
    lastMediaTime = mediaTime;
    lastRenderedAt = now;
    const ahead = bufferedAhead();
    lastBufferAhead = ahead;
    if (metadata && Number.isFinite(metadata.processingDuration)) lastDecodeMs = metadata.processingDuration * 1000;
    const displayDelay = metadata && Number.isFinite(metadata.expectedDisplayTime)
      ? Math.max(0, metadata.expectedDisplayTime - performance.now()) : 0;
    const wall = Date.now() + displayDelay;
    const mediaEpoch = lastStatus && Number.isFinite(lastStatus.mediaEpoch) ? lastStatus.mediaEpoch : null;
    const latency = mediaEpoch === null ? null : clock.latency(wall, mediaEpoch, mediaTime);
    if (latency !== null) {
      latencySamples.push(latency);
      if (latencySamples.length > LATENCY_SAMPLES) latencySamples.shift();
    }
    refreshTelemetry();
    if (diagnosticsOn) {
      const quality = typeof video.getVideoPlaybackQuality === 'function' ? video.getVideoPlaybackQuality() : null;
      window.dispatchEvent(new CustomEvent('quorvel:render', { detail: {
        format: 'hevc-fmp4', wallTime: wall, mediaTime: mediaTime, mediaEpoch: mediaEpoch, latency: latency,
        generation: currentGeneration, ahead: ahead,
        droppedFrames: quality ? quality.droppedVideoFrames : null, totalFrames: quality ? quality.totalVideoFrames : null,
        width: video.videoWidth, height: video.videoHeight, fps: videoMeta.fps, codec: videoMeta.codec } }));
    }
    if (!hasFrame) {
      hasFrame = true;
      $('emptyState').classList.add('hidden');
      $('screen').classList.add('hidden');
      video.classList.remove('hidden');
      updateControls();
    }
    // The time is noted only after a send that went out: a refused one is retried next frame.
    if (!lastVideoReady || now - lastVideoReady >= VIDEO_READY_INTERVAL_MS) {
      if (send({ type: 'video_ready', generation: currentGeneration })) lastVideoReady = now;
    }
    continueResumeAfterVideoRender();
    resumeAfterTransportRender();

    frames += 1;
    const elapsed = now - frameWindow;
    if (elapsed >= 1000) {
      renderedFps = frames * 1000 / elapsed;
      const mbps = windowBytes * 8 / (elapsed * 1000);
      const target = Number.isFinite(videoMeta.bitrate) ? (videoMeta.bitrate / 1000000).toFixed(1) : '—';
      $('frameInfo').textContent = video.videoWidth + '×' + video.videoHeight + ' · ' + renderedFps.toFixed(1) +
        ' FPS / ' + videoMeta.fps + ' FPS · HEVC / fMP4 · ' + mbps.toFixed(2) + ' Mbps · ' + t('目标', 'target') +
        ' ' + target + ' Mbps';
      frames = 0;
      windowBytes = 0;
      frameWindow = now;
    }
  }

  // ---- Fallback and teardown

  function fallbackToJpeg(reason) {
    const pair = Array.isArray(reason);
    recordTransportEvent('media-fallback', { reason: pair ? reason[1] : reason, generation: currentGeneration });
    if (mediaFormat === 'jpeg') return;
    mediaFormat = 'jpeg';
    selectingStream = true;
    requestedFormat = 'jpeg';
    framePending = false;
    pendingVideoHeader = null;
    mediaRetryDelay = null;
    clearTimeout(frameTimer);
    clearTimeout(watchdog);
    frameTimer = watchdog = null;
    const detail = pair ? [reason[0] + '，已自动切换 JPEG', reason[1] + ', switched to JPEG automatically'] : reason;
    mediaNotice = pair ? [reason[0] + '，已回退 JPEG', reason[1] + ', fell back to JPEG'] : reason;
    stopControl('media-fallback');
    resetVideo();
    blankScreen(detail, false);
    renderMediaNotice();
    if (!send({ type: 'stream', format: 'jpeg' }) && ws) ws.close();
    updateControls();
  }

  function videoFailure(message) {
    if (mediaFormat === 'hevc-fmp4') fallbackToJpeg(message);
  }

  function resetVideo() {
    videoTicket += 1;
    appendQueue = [];
    pendingVideoHeader = null;
    managedStreaming = true;
    clearInterval(videoWatchdog);
    clearTimeout(sourceOpenTimer);
    videoWatchdog = sourceOpenTimer = null;
    const video = $('videoScreen');
    if (frameCallback !== null && typeof video.cancelVideoFrameCallback === 'function') {
      video.cancelVideoFrameCallback(frameCallback);
    }
    frameCallback = null;
    video.ontimeupdate = null;
    video.onerror = null;
    const oldSource = mediaSource;
    const oldBuffer = sourceBuffer;
    sourceBuffer = null;
    mediaSource = null;
    videoMeta = null;
    currentGeneration = 0;
    try { video.pause(); } catch (_) { /* nothing playing */ }
    video.classList.add('hidden');
    // An address the element has not opened yet is still being resolved: released later.
    if (videoUrl && oldSource && oldSource.readyState !== 'closed') URL.revokeObjectURL(videoUrl);
    else if (videoUrl) detachUrls.push(videoUrl);
    videoUrl = null;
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
      if (!(videoUrl && video.src === videoUrl) && source) {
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

  function teardownVideo() {
    resetVideo();
  }

  function wireVideo() {
    $('latencySelect').addEventListener('change', pumpVideo);
  }

  // ---- Sending ----------------------------------------------------------------------------

  // Refuses rather than queues: a socket that cannot drain must not collect stale input.
  function send(message) {
    if (!ws || ws.readyState !== WebSocket.OPEN || ws.bufferedAmount > SEND_BUFFER_LIMIT) return false;
    const text = JSON.stringify(message);
    ws.send(text);
    if (INPUT_KINDS.has(message.type)) {
      inputCounters.sent[message.type] += 1;
      inputCounters.sentBytes += text.length;
    }
    return true;
  }

  function ping() {
    const wall = Date.now();
    clock.sent(wall, performance.now());
    send({ type: 'ping', clientTime: wall });
  }

  function tunneledTransport() {
    return Boolean(window.__tunnelWsShim) || window.parent !== window;
  }

  function networkRtt() {
    const best = clock.best();
    const path = transportStats && Number.isFinite(transportStats.rttMs) ? transportStats.rttMs : 0;
    return Math.max(best ? best.rtt : 0, path);
  }

  function frameWaitBudget() {
    if (!tunneledTransport()) return FRAME_WAIT_MS;
    return Math.min(30000, Math.max(18000, 12000 + 4 * networkRtt()));
  }

  // ---- Screen -------------------------------------------------------------------------------

  function releaseCurrentPicture() {
    const screen = $('screen');
    screen.classList.add('hidden');
    screen.removeAttribute('src');
    if (currentUrl) {
      URL.revokeObjectURL(currentUrl);
      currentUrl = null;
    }
  }

  function blankScreen(detail, teardown) {
    hasFrame = false;
    setControl(false, connected ? 'frame-unavailable' : 'connection-closed');
    releaseCurrentPicture();
    $('videoScreen').classList.add('hidden');
    if (teardown !== false) teardownVideo();
    lastBlank = { title: connected ? TITLE_WAITING : TITLE_DISABLED, detail: detail };
    renderBlank();
    $('emptyState').classList.remove('hidden');
    $('frameInfo').textContent = '—';
    refreshTelemetry(true);
    updateControls();
  }

  function renderBuildInfo() {
    if (hostBuild === undefined) return;
    $('buildInfo').textContent = t('客户端', 'Client') + ' ' + CLIENT_BUILD + ' · ' + t('主机', 'Host') + ' ' +
      (hostBuild === null ? t('未报告版本', 'unknown version') : hostBuild);
  }

  // ---- Disposal, retry, connect ------------------------------------------------------------

  function clearTimers() {
    clearTimeout(frameTimer);
    clearTimeout(watchdog);
    clearTimeout(reconnectTimer);
    clearInterval(pingTimer);
    frameTimer = watchdog = reconnectTimer = pingTimer = null;
  }

  function disposeSocket(keepRecovery) {
    if (!keepRecovery) cancelReconnectControl();
    if (!wanted || pageInactive()) forgetDormantControl();
    // Before any connection the empty state keeps its authored texts.
    const shownBefore = Boolean(ws) || lastBlank !== null || hasFrame;
    epoch += 1;
    clearTimers();
    releaseInput();
    if (ws) {
      const old = ws;
      ws = null;
      old.onopen = old.onmessage = old.onerror = old.onclose = null;
      try { old.close(); } catch (_) { /* already closing */ }
    }
    clock = new QvrMediaMetrics.ClockSync();
    latencySamples = [];
    jpegSampleEpoch = null;
    connected = false;
    framePending = false;
    inputGranted = false;
    mediaFormat = 'jpeg';
    selectingStream = false;
    requestedFormat = null;
    hasSelectedStream = false;
    availableFormats = ['jpeg'];
    lastStatus = null;
    connectionIdentity = null;
    renderPermission();
    if (shownBefore) blankScreen(TEXT_DISPOSED);
    else updateControls();
  }

  function retry(detail) {
    if (!wanted) return;
    setState('offline', TEXT_WAITING_RECONNECT);
    setEmptyDetail(detail);
    clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(connect, RECONNECT_DELAY_MS);
  }

  async function connect() {
    if (!wanted) return;
    stopTakeoverWatch();
    disposeSocket(true);
    const ticket = epoch;
    setState('', TEXT_CONNECTING);
    try {
      const res = await sessionCheck();
      if (ticket !== epoch || !wanted) return;
      if (res.status === 401) {
        showLogin(t(TEXT_EXPIRED[0], TEXT_EXPIRED[1]));
        return;
      }
      if (!res.ok) throw new Error('session check: ' + res.status);
      const session = await res.json();
      if (ticket !== epoch || !wanted) return;
      checkRecoverySession(session);
      // The host gives the later viewer priority, so a busy host is no reason to wait.
      openViewerSocket(ticket, session);
    } catch (err) {
      if (ticket === epoch && wanted) retry(TEXT_UNREACHABLE);
    }
  }

  function openViewerSocket(ticket, _session) {
    const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    const url = scheme + window.location.host + '/ws';
    const socket = sessionToken ? new WebSocket(url, ['larkspire.v1', 'auth.' + sessionToken]) : new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    socket.closedAfterTimeout = false;
    ws = socket;
    const current = () => ticket === epoch && ws === socket;
    socket.onopen = () => {
      if (!current()) return;
      connected = true;
      serverFault = false;
      setState('online', TEXT_VIEW_ONLY);
      frames = 0;
      windowBytes = 0;
      frameWindow = performance.now();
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
    if (ticket !== epoch || ws !== socket) return;
    if (!socket.closedAfterTimeout && (!event || (code < 4000 && !FINAL_CLOSE_CODES.has(code)))) offerReconnectControl();
    else {
      cancelReconnectControl();
      resumeCancelled = true; // a late acknowledgement on a final close must not bring control back
    }
    const replacedHere = replaced;
    disposeSocket(recoveryPending());
    if (replacedHere) {
      startTakeoverWatch();
      return;
    }
    retry(socket.closedAfterTimeout ? TEXT_FRAME_TIMEOUT : TEXT_CLOSED);
  }

  // ---- After a takeover ------------------------------------------------------------------
  // The page that lost the slot stays off the host until the user acts here or the host
  // reports its viewer slot free again.

  function startTakeoverWatch() {
    replaced = true;
    setState('offline', REPLACED_MESSAGE);
    setEmptyDetail(REPLACED_MESSAGE);
    clearInterval(takeoverPoll);
    takeoverPoll = setInterval(pollAfterTakeover, TAKEOVER_POLL_MS);
  }

  function stopTakeoverWatch() {
    replaced = false;
    clearInterval(takeoverPoll);
    takeoverPoll = null;
  }

  async function pollAfterTakeover() {
    const ticket = epoch;
    try {
      const res = await sessionCheck();
      if (!replaced || ticket !== epoch || !wanted) return;
      if (res.status === 401) {
        stopTakeoverWatch();
        showLogin(t(TEXT_EXPIRED[0], TEXT_EXPIRED[1]));
        return;
      }
      if (!res.ok) return;
      const session = await res.json();
      if (replaced && ticket === epoch && wanted && session && session.busy === false) connect();
    } catch (_) {
      // The next poll asks again.
    }
  }

  function reconnectByUser() {
    if (replaced && wanted) connect();
  }

  // ---- Host messages ------------------------------------------------------------------------

  function receiveText(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (_) {
      msg = undefined;
    }
    if (msg === undefined) {
      recordTransportEvent('invalid-json', { length: text.length });
      ws.close();
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'hello': onHello(msg); break;
      case 'stream': onStream(msg); break;
      case 'status':
        clock.received(msg.clientTime, msg.serverTime, Date.now(), performance.now());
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
    connectionIdentity = msg.identity && typeof msg.identity === 'object' ? msg.identity : null;
    refreshTelemetry(true);
    hostBuild = connectionIdentity && typeof connectionIdentity.build === 'string' && connectionIdentity.build
      ? connectionIdentity.build : null;
    renderBuildInfo();
    verifyReconnectControl(connectionIdentity);
    updateStatus(msg.status);
    selectStream(Array.isArray(msg.formats) ? msg.formats : ['jpeg']);
  }

  function onStream(msg) {
    if (!selectingStream || msg.format !== requestedFormat) {
      recordTransportEvent('unexpected-stream', { received: msg.format, expected: selectingStream ? requestedFormat : null });
      return;
    }
    selectingStream = false;
    framePending = false;
    clearTimeout(watchdog);
    watchdog = null;
    pendingVideoHeader = null;
    mediaFormat = msg.format === 'hevc-fmp4' ? 'hevc-fmp4' : 'jpeg';
    if (mediaFormat === 'jpeg') teardownVideo();
    hasSelectedStream = true;
    updateControls();
    scheduleFrame(0);
  }

  function onWaiting(msg) {
    if (selectingStream || mediaFormat !== 'jpeg') return;
    framePending = false;
    clearTimeout(watchdog);
    watchdog = null;
    updateStatus(msg.status);
    const status = msg.status && typeof msg.status === 'object' ? msg.status : {};
    blankScreen(typeof status.message === 'string' && status.message ? status.message : TEXT_NO_SCREEN);
    scheduleFrame(WAITING_RETRY_MS);
  }

  function onHostError(msg) {
    const message = typeof msg.message === 'string' && msg.message ? msg.message : null;
    selectingStream = false;
    serverFault = true;
    cancelReconnectControl();
    forgetDormantControl();
    stopControl(message || 'server-error');
    if (message === REPLACED_MESSAGE) replaced = true;
    setState('offline', message || TEXT_CONNECTION_PROBLEM);
  }

  // ---- Stream selection and frame pull -----------------------------------------------------

  function selectStream(formats) {
    if (selectingStream) return;
    availableFormats = Array.isArray(formats) ? formats.slice() : ['jpeg'];
    const preferHevc = $('mediaSelect').value !== 'jpeg' && availableFormats.includes('hevc-fmp4');
    const playable = preferHevc && supportsHevc();
    const hevc = preferHevc && playable;
    mediaNotice = preferHevc && !playable ? TEXT_NO_HEVC : null;
    renderMediaNotice();
    selectingStream = true;
    framePending = false;
    clearTimeout(frameTimer);
    clearTimeout(watchdog);
    frameTimer = watchdog = null;
    teardownVideo();
    mediaFormat = hevc ? 'hevc-fmp4' : 'jpeg';
    requestedFormat = mediaFormat;
    blankScreen(hevc ? TEXT_STARTING_HEVC : TEXT_STARTING_JPEG, false);
    if (!send({ type: 'stream', format: mediaFormat }) && ws) ws.close();
    updateControls();
  }

  function scheduleFrame(delay) {
    clearTimeout(frameTimer);
    frameTimer = setTimeout(pullFrame, delay || 0);
  }

  function pullFrame() {
    frameTimer = null;
    if (!connected || selectingStream || framePending) return;
    const video = mediaFormat === 'hevc-fmp4';
    if (video && !videoPullAllowed()) return;
    if (!send(video && batchedPulls() ? { type: 'frame', batch: true } : { type: 'frame' })) {
      scheduleFrame(SEND_RETRY_MS);
      return;
    }
    framePending = true;
    clearTimeout(watchdog);
    watchdog = setTimeout(onFrameTimeout, frameWaitBudget());
  }

  function onFrameTimeout() {
    watchdog = null;
    if (!framePending || !ws) return;
    if (tunneledTransport()) {
      // One request stays in flight on a slow path; its late answer still counts.
      setEmptyDetail(TEXT_SLOW_PATH);
      return;
    }
    const socket = ws;
    socket.closedAfterTimeout = true;
    blankScreen(TEXT_FRAME_TIMEOUT);
    socket.close();
  }

  // ---- JPEG frames ---------------------------------------------------------------------------

  // The capture time from the comment segment right after the start marker, or null.
  function captureTimeOf(bytes) {
    if (bytes.length < 18) return null;
    const head = [0xFF, 0xFE, 0x00, 0x0E, 0x51, 0x56, 0x52, 0x54]; // "QVRT"
    for (let i = 0; i < head.length; ++i) if (bytes[2 + i] !== head[i]) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset + 10, 8);
    return Number(view.getBigUint64(0, false));
  }

  function receiveBinary(data) {
    if (pendingVideoHeader && !selectingStream && mediaFormat === 'hevc-fmp4') {
      receiveVideoPiece(data);
      return;
    }
    clearTimeout(watchdog);
    watchdog = null;
    framePending = false;
    if (selectingStream) {
      pendingVideoHeader = null;
      return;
    }
    if (pendingVideoHeader) return; // a video piece: the video pipeline's
    if (mediaFormat !== 'jpeg') {
      recordTransportEvent('unexpected-binary', { length: data.byteLength });
      return;
    }
    windowBytes += data.byteLength;
    const bytes = new Uint8Array(data);
    drawFrame(bytes, captureTimeOf(bytes));
  }

  function drawFrame(bytes, captureMs) {
    const ticket = epoch;
    const socket = ws;
    const video = videoTicket;
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    const image = new Image();
    const stale = () => ticket !== epoch || video !== videoTicket || socket !== ws || !connected ||
      selectingStream || mediaFormat !== 'jpeg';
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
    const previous = currentUrl;
    currentUrl = url;
    screen.src = url;
    if (previous) URL.revokeObjectURL(previous);
    hasFrame = true;
    $('videoScreen').classList.add('hidden');
    $('emptyState').classList.add('hidden');
    screen.classList.remove('hidden');
    updateControls();

    const wall = Date.now();
    jpegSampleEpoch = captureMs;
    const latency = captureMs === null ? null : clock.latency(wall, captureMs, 0);
    recordLatency(latency);
    refreshTelemetry();
    emitRender({ format: 'jpeg', wallTime: wall, captureTime: captureMs, mediaTime: 0, mediaEpoch: captureMs,
      latency: latency, width: width, height: height, bytes: byteLength });
    resumeAfterTransportRender();

    frames += 1;
    const now = performance.now();
    const elapsed = now - frameWindow;
    if (elapsed >= 1000) {
      renderedFps = frames * 1000 / elapsed;
      const mbps = windowBytes * 8 / (elapsed * 1000);
      $('frameInfo').textContent = width + '×' + height + ' · ' + renderedFps.toFixed(1) + ' · JPEG · ' + mbps.toFixed(2);
      frames = 0;
      windowBytes = 0;
      frameWindow = now;
    }
    scheduleFrame(0);
  }

  // ---- Host status ----------------------------------------------------------------------------

  function updateStatus(status, options) {
    const s = status && typeof status === 'object' ? status : {};
    const opts = options || {};
    switchLanguage(s.language);
    const select = $('mediaSelect');
    if (!userChoseFormat && (s.format === 'auto' || s.format === 'jpeg') && s.format !== select.value) {
      select.value = s.format;
      if (hasSelectedStream && connected && !selectingStream) selectStream(availableFormats);
    }
    lastStatus = s;
    inputGranted = s.input === true;
    if (videoStatusEffects(s)) return;
    renderPermission();
    if (!selectingStream) {
      const detail = typeof s.message === 'string' && s.message ? s.message : TEXT_NO_FRAME;
      if (s.capture !== true) blankScreen(detail);
      else if (s.ready === false && !videoKeepsPipeline(s, opts)) blankScreen(detail);
    }
    applyStatusToControl(s);
    updateControls();
  }

  // ---- Views -----------------------------------------------------------------------------

  function closeDialog(id) {
    const d = $(id);
    if (d.open) d.close();
  }

  function showDesk() {
    wanted = true;
    $('loginView').classList.add('hidden');
    $('deskView').classList.remove('hidden');
    connect();
  }

  function showLogin(message) {
    closeDialog('settingsDialog');
    wanted = false;
    stopTakeoverWatch();
    disposeSocket();
    sessionToken = null;
    $('deskView').classList.add('hidden');
    $('loginView').classList.remove('hidden');
    $('loginError').textContent = message || '';
    $('password').type = 'password';
    $('showPassword').textContent = t('显示', 'Show');
    $('password').focus();
  }

  async function readJson(res) {
    try {
      const body = await res.json();
      return body && typeof body === 'object' ? body : {};
    } catch (_) {
      return {};
    }
  }

  async function onLoginSubmit(event) {
    event.preventDefault();
    if (initialAuthPending) {
      deferredLogin = true;
      return;
    }
    if (wanted && $('loginView').classList.contains('hidden')) return;
    epoch += 1;
    const ticket = epoch;
    const button = $('loginButton');
    button.disabled = true;
    $('loginError').textContent = '';
    try {
      const res = await request('/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ password: $('password').value }),
      }, LOGIN_TIMEOUT_MS);
      const body = await readJson(res);
      if (!res.ok) throw new Error(typeof body.error === 'string' ? lt(body.error) : t('无法登录', 'Could not sign in'));
      if (ticket !== epoch) return;
      sessionToken = typeof body.sessionToken === 'string' ? body.sessionToken : null;
      $('password').value = '';
      showDesk();
    } catch (err) {
      $('loginError').textContent = (err && err.message) || t('无法登录', 'Could not sign in');
    } finally {
      button.disabled = false;
    }
  }

  async function onLogout() {
    wanted = false;
    stopTakeoverWatch();
    disposeSocket();
    let ok = false;
    try {
      const res = await request('/api/logout', { method: 'POST', headers: authHeaders() }, LOGOUT_TIMEOUT_MS);
      ok = res.ok;
    } catch (_) {
      ok = false;
    }
    showLogin(ok ? t('已退出', 'Signed out')
      : t('已断开控制，但未能确认服务器退出。请恢复网络后重新退出，或在 App 停止共享。',
        'Control was disconnected, but the host did not confirm the sign-out. Restore the network and sign out again, or stop sharing in the host app.'));
  }

  async function startSequence() {
    const ticket = epoch;
    try {
      const res = await sessionCheck();
      initialAuthPending = false;
      if (ticket !== epoch) return;
      if (res.ok || (recoveryPending() && res.status !== 401)) {
        showDesk();
        return;
      }
      showLogin();
      if (deferredLogin && $('password').value !== '') $('loginForm').requestSubmit();
    } catch (_) {
      initialAuthPending = false;
      if (ticket !== epoch) return;
      if (recoveryPending()) showDesk();
      else showLogin(t('无法连接服务端', 'Could not reach the host'));
    } finally {
      deferredLogin = false;
    }
  }

  // ---- Page controls ---------------------------------------------------------------------

  function wireControls() {
    $('loginForm').addEventListener('submit', onLoginSubmit);
    $('logoutButton').addEventListener('click', onLogout);
    $('showPassword').addEventListener('click', () => {
      const field = $('password');
      const visible = field.type === 'password';
      field.type = visible ? 'text' : 'password';
      $('showPassword').textContent = visible ? t('隐藏', 'Hide') : t('显示', 'Show');
    });
    $('toolbarToggle').addEventListener('click', () => {
      $('toolbarExtras').classList.toggle('hidden');
      updateControls();
    });
    $('settingsButton').addEventListener('click', () => {
      releaseInput();
      refreshTelemetry(true);
      const d = $('settingsDialog');
      if (!d.open) d.showModal();
    });
    $('settingsClose').addEventListener('click', () => closeDialog('settingsDialog'));
    $('settingsDone').addEventListener('click', () => closeDialog('settingsDialog'));
    $('xrPreviewButton').addEventListener('click', () => closeDialog('settingsDialog'));
    $('xrButton').addEventListener('click', () => closeDialog('settingsDialog'));
    $('fullscreenButton').addEventListener('click', () => {
      closeDialog('settingsDialog');
      const done = document.fullscreenElement ? document.exitFullscreen() : $('deskView').requestFullscreen();
      if (done && typeof done.catch === 'function') done.catch(() => {});
    });
    $('mediaSelect').addEventListener('change', () => {
      userChoseFormat = true;
      dropControlIntent();
      if (connected) selectStream(availableFormats);
    });
    // After a takeover only the user (or a free viewer slot) brings the page back.
    $('screenStage').addEventListener('pointerdown', reconnectByUser);
    $('screenStage').addEventListener('keydown', reconnectByUser);
    document.addEventListener('visibilitychange', () => {
      if (pageInactive()) {
        if (!unloading) stopControl('page-hidden');
      } else if (document.visibilityState === 'visible') {
        frames = 0;
        windowBytes = 0;
        frameWindow = performance.now();
        pumpVideo();
      }
    });
    window.addEventListener('pagehide', () => {
      parkControlForPageHide();
      wanted = false;
      stopTakeoverWatch();
      disposeSocket(recoveryPending());
    });
    $('cancelText').addEventListener('click', () => closeDialog('textDialog'));
    window.addEventListener('message', onParentMessage);
    wireInput();
    window.addEventListener('pageshow', (event) => {
      if (event.persisted) showLogin(t('页面已恢复，请重新连接', 'The page was restored. Please reconnect.'));
    });
  }

  // The only interface of the WebXR view to the page; it never bypasses the control state.
  function installXrBridge() {
    const bridge = Object.freeze({
      getState: () => ({ connected, hasFrame, controlling, inputGranted, mediaFormat, language: lang, inputEpoch }),
      release: () => { releaseInput(); },
      setImmersive: (flag) => { immersive = flag === true; },
      requestControl: (flag) => requestXrControl(flag),
      sendInput: (message) => sendXrInput(message),
    });
    Object.defineProperty(window, 'LarkspireXR', { value: bridge, configurable: false, writable: false });
  }

  function readQuery() {
    const format = query.get('format');
    if (format === 'auto' || format === 'jpeg') $('mediaSelect').value = format;
    $('latencySelect').value = query.get('latency') === 'stable' ? 'stable' : 'low';
    if (window.__tunnelWsShim) $('deskView').dataset.tunnel = 'true';
  }

  // ---- Start -----------------------------------------------------------------------------

  readQuery();
  wireControls();
  wireVideo();
  installDiagnostics();
  startTransportStats();
  if (window.QvrClipboard && typeof window.QvrClipboard.create === 'function') {
    clipboard = window.QvrClipboard.create({
      document: document,
      getState: () => ({ connected, controlling, hasFrame, inputGranted, epoch,
        session: connectionIdentity ? connectionIdentity.sessionId : undefined,
        clipboard: connectionIdentity ? connectionIdentity.clipboard : undefined }),
      headers: authHeaders,
      translate: t,
      release: releaseInput,
    });
  }
  installXrBridge();
  applyI18n();
  window.__QUORVEL_CLIENT_BUILD__ = CLIENT_BUILD;
  takeOverParentRecord();
  startParentWatch();
  startSequence();
})();
