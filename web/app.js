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

  function tunnelPage() {
    return Boolean(window.__tunnelWsShim) || window.parent !== window;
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
    lastTelemetryAt = now;
    const latency = $('latencyInfo');
    const m = QvrMediaMetrics.median(latencySamples);
    if (!hasFrame) latency.textContent = t('延迟：等待新画面', 'Latency: waiting for frames');
    else if (m === null) latency.textContent = t('延迟：校时中…', 'Latency: synchronizing…');
    else latency.textContent = t('延迟≈', 'Latency ≈') + Math.round(m) + ' ms';
    let title = t('经时钟校正的媒体时间轴→浏览器渲染估算；不含输入/采样前画面年龄/屏幕扫描。',
      'Clock-corrected media timeline→render estimate; excludes input, pre-sampling frame age and display scanout.');
    const best = clock.best();
    if (best) title += ' RTT ' + best.rtt.toFixed(1) + '±' + (best.rtt / 2).toFixed(1) + ' ms';
    latency.title = title;
    renderTransport();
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
      return;
    }
    const b = QvrRtcMetrics.bytes;
    traffic.textContent = t('本次 DC ↑' + b(s.upBytes) + ' ↓' + b(s.downBytes) + ' · 合计 ' + b(s.totalBytes),
      'Session DC ↑' + b(s.upBytes) + ' ↓' + b(s.downBytes) + ' · total ' + b(s.totalBytes));
    traffic.title = s.accounting === 'ice-pair-stats'
      ? t('按实际选中 ICE 传输统计累计，可能包含协议开销；路径切换/自动重连累计。',
        'Cumulative selected ICE transport statistics, possibly including protocol overhead; survives path changes/reconnects.')
      : t('DataChannel 应用数据（含隧道帧头/HTTP/控制），不含 UDP/DTLS 开销；本页通话累计（含重新连通），刷新外层页面归零。',
        'DataChannel application data including tunnel/HTTP/control framing, excluding UDP/DTLS overhead; includes reconnects; reset on outer-page reload.');
  }

  function recordTransportEvent(kind, details) {
    const event = Object.assign({ kind: kind, at: Date.now(), format: mediaFormat }, details || {});
    transportEvents.push(event);
    if (transportEvents.length > HISTORY_LIMIT) transportEvents.shift();
    if (diagnosticsOn) window.dispatchEvent(new CustomEvent('quorvel:transport', { detail: Object.assign({}, event) }));
  }

  function installDiagnostics() {
    const copy = (v) => JSON.parse(JSON.stringify(v));
    Object.defineProperty(window, '__qvrInputDiagnostics', {
      configurable: true,
      get: () => ({
        elapsedMs: performance.now() - inputCounters.startedAt,
        pointerEvents: inputCounters.pointerEvents,
        scrollEvents: inputCounters.scrollEvents,
        sentBytes: inputCounters.sentBytes,
        sent: Object.assign({}, inputCounters.sent),
        continuousLimit: mediaFormat === 'jpeg' ? 20 : 30,
      }),
    });
    Object.defineProperty(window, '__qvrPerformanceDiagnostics', {
      configurable: true,
      get: () => ({
        input: window.__qvrInputDiagnostics,
        native: lastStatus && lastStatus.backendTimings ? copy(lastStatus.backendTimings) : null,
        transport: lastStatus && lastStatus.transportTimings ? copy(lastStatus.transportTimings) : null,
        media: lastStatus && lastStatus.mediaTimings ? copy(lastStatus.mediaTimings) : null,
      }),
    });
    Object.defineProperty(window, '__qvrTransportDiagnostics', { configurable: true, get: () => copy(transportEvents) });
    Object.defineProperty(window, '__qvrControlDiagnostics', { configurable: true, get: () => copy(controlChanges) });
  }

  // ---- Controls --------------------------------------------------------------------------

  // Brings every control in step with the page state. Control itself (the button's
  // requests, recovery) arrives with the viewer connection; until then it stays off.
  function updateControls() {
    const extrasHidden = $('toolbarExtras').classList.contains('hidden');
    const toggle = $('toolbarToggle');
    toggle.setAttribute('aria-expanded', extrasHidden ? 'false' : 'true');
    toggle.textContent = extrasHidden ? t('展开工具栏', 'Expand toolbar') : t('收起工具栏', 'Collapse toolbar');
    $('controlButton').disabled = !(connected && hasFrame && inputGranted);
    $('pasteButton').disabled = !controlling;
    $('controlBadge').classList.toggle('hidden', !controlling);
    if (clipboard) clipboard.refresh();
  }

  // Lets go of everything held at the host. Nothing is held before control exists, but
  // the WebXR view and the dialogs rely on the epoch moving on every release.
  function releaseInput() {
    inputEpoch += 1;
  }

  // ---- Viewer connection -----------------------------------------------------------------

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

  // A control recovery carried across a reconnection lets the page skip the login; it
  // belongs to the control state, which this page does not hold yet.
  function recoveryPending() { return false; }

  function disposeSocket() {
    epoch += 1;
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
    releaseInput();
    connected = false;
    controlling = false;
    inputGranted = false;
    mediaFormat = 'jpeg';
    lastStatus = null;
    connectionIdentity = null;
    clock = new QvrMediaMetrics.ClockSync();
    latencySamples = [];
    renderPermission();
    updateControls();
  }

  function retry(detail) {
    if (!wanted) return;
    setState('offline', ['等待重连', 'Waiting to reconnect']);
    setEmptyDetail(detail);
    clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(connect, RECONNECT_DELAY_MS);
  }

  async function connect() {
    if (!wanted) return;
    disposeSocket();
    const ticket = epoch;
    setState('', ['正在连接…', 'Connecting…']);
    try {
      const res = await sessionCheck();
      if (ticket !== epoch || !wanted) return;
      if (res.status === 401) {
        showLogin(t('会话已过期或共享已重启，请重新登录', 'The session expired or sharing restarted. Please sign in again.'));
        return;
      }
      if (!res.ok) throw new Error('session check: ' + res.status);
      const session = await res.json();
      if (ticket !== epoch || !wanted) return;
      openViewerSocket(ticket, session);
    } catch (err) {
      if (ticket === epoch && wanted) {
        retry(['无法连接服务端，请检查网络，并确认 App 已开始共享。正在自动重试…',
          'Could not reach the host. Check the network and that the host app is sharing. Retrying automatically…']);
      }
    }
  }

  // The viewer WebSocket `/ws` (frames, status, input) opens here once the host serves it.
  function openViewerSocket(ticket, session) {}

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
    $('mediaSelect').addEventListener('change', () => { userChoseFormat = true; });
    $('cancelText').addEventListener('click', () => closeDialog('textDialog'));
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
      requestControl: () => false,
      sendInput: () => false,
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
  installDiagnostics();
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
  startSequence();
})();
