// The picture element, the empty state over it, and the build line.

import { S } from './state.js';
import { $ } from './dom.js';
import { t } from './i18n.js';
import { renderBlank } from './status-line.js';
import { refreshTelemetry } from './telemetry.js';
import { updateControls } from './controls.js';
import { setControl } from './control.js';
import { teardownVideo } from './hevc/teardown.js';

export const CLIENT_BUILD = 'control-v3-mac';
const TITLE_WAITING = ['正在等待可用画面', 'Waiting for an available frame'];
const TITLE_DISABLED = ['画面与控制已停用', 'Screen and control are disabled'];

export function releaseCurrentPicture() {
  const screen = $('screen');
  screen.classList.add('hidden');
  screen.removeAttribute('src');
  if (S.currentUrl) {
    URL.revokeObjectURL(S.currentUrl);
    S.currentUrl = null;
  }
}

export function blankScreen(detail, teardown) {
  S.hasFrame = false;
  setControl(false, S.connected ? 'frame-unavailable' : 'connection-closed');
  releaseCurrentPicture();
  $('videoScreen').classList.add('hidden');
  if (teardown !== false) teardownVideo();
  showEmptyState(detail);
}

// The empty state over no picture, titled by whether the connection is still there.
export function showEmptyState(detail) {
  S.lastBlank = { title: S.connected ? TITLE_WAITING : TITLE_DISABLED, detail: detail };
  renderBlank();
  $('emptyState').classList.remove('hidden');
  $('frameInfo').textContent = '—';
  refreshTelemetry(true);
  updateControls();
}

export function renderBuildInfo() {
  if (S.hostBuild === undefined) return;
  $('buildInfo').textContent = t('客户端', 'Client') + ' ' + CLIENT_BUILD + ' · ' + t('主机', 'Host') + ' ' +
    (S.hostBuild === null ? t('未报告版本', 'unknown version') : S.hostBuild);
}
