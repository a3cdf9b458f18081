// The page's own controls and page-lifecycle events.

import { S } from './state.js';
import { $, closeDialog } from './dom.js';
import { t } from './i18n.js';
import { refreshTelemetry } from './telemetry.js';
import { updateControls } from './controls.js';
import { pageInactive, recoveryPending } from './control-rules.js';
import { releaseInput } from './input.js';
import { dropControlIntent } from './recovery.js';
import { stopControl } from './control.js';
import { wireInput } from './input-events.js';
import { onParentMessage, parkControlForPageHide } from './outer-page.js';
import { pumpVideo } from './hevc/pump.js';
import { selectStream } from './stream.js';
import { reconnectByUser, stopTakeoverWatch } from './takeover.js';
import { disposeSocket } from './connection.js';
import { onLoginSubmit, onLogout, showLogin } from './views.js';

export function wireControls() {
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
    S.userChoseFormat = true;
    dropControlIntent();
    if (S.connected) selectStream(S.availableFormats);
  });
  // After a takeover only the user (or a free viewer slot) brings the page back.
  $('screenStage').addEventListener('pointerdown', reconnectByUser);
  $('screenStage').addEventListener('keydown', reconnectByUser);
  document.addEventListener('visibilitychange', () => {
    if (pageInactive()) {
      if (!S.unloading) stopControl('page-hidden');
    } else if (document.visibilityState === 'visible') {
      S.frames = 0;
      S.windowBytes = 0;
      S.frameWindow = performance.now();
      pumpVideo();
    }
  });
  window.addEventListener('pagehide', () => {
    parkControlForPageHide();
    S.wanted = false;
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

export function readQuery(query) {
  const format = query.get('format');
  if (format === 'auto' || format === 'jpeg') $('mediaSelect').value = format;
  $('latencySelect').value = query.get('latency') === 'stable' ? 'stable' : 'low';
  if (window.__tunnelWsShim) $('deskView').dataset.tunnel = 'true';
}
