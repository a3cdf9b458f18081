// Brings every control-dependent element in step with the page state.

import { S } from './state.js';
import { $ } from './dom.js';
import { lt, t } from './i18n.js';

const TITLE_CONTROLLING = ['鼠标移动按画面帧率发送，最高 30 次/秒', 'Mouse moves follow video FPS, up to 30/s'];
const TITLE_STOP_REASON = ['控制停止原因', 'Control stop reason'];

// Brings every control-dependent element in step with the page state; other parts
// call it after their own changes.
export function updateControls() {
  if (S.clipboard) S.clipboard.refresh();
  const extrasHidden = $('toolbarExtras').classList.contains('hidden');
  const toggle = $('toolbarToggle');
  toggle.setAttribute('aria-expanded', extrasHidden ? 'false' : 'true');
  toggle.textContent = extrasHidden ? t('展开工具栏', 'Expand toolbar') : t('收起工具栏', 'Collapse toolbar');
  $('mediaSelect').disabled = !S.connected || S.selectingStream;
  const button = $('controlButton');
  button.disabled = !(S.reconnectControl || (S.connected && S.inputGranted && (S.hasFrame || S.controlResume)));
  if (S.reconnectControl) button.textContent = t('取消重连恢复', 'Cancel reconnect recovery');
  else if (S.controlResume) button.textContent = t('取消恢复控制', 'Cancel control recovery');
  else if (S.controlling) button.textContent = t('停止控制', 'Stop control');
  else button.textContent = t('开始控制', 'Start control');
  renderControlTitle();
  $('pasteButton').disabled = !S.controlling;
  $('screen').classList.toggle('controlling', S.controlling);
  $('videoScreen').classList.toggle('controlling', S.controlling);
  $('controlBadge').classList.toggle('hidden', !S.controlling);
}

// The title follows the language, so it is rendered from the last reason.
function renderControlTitle() {
  const button = $('controlButton');
  if (S.controlling) button.title = lt(TITLE_CONTROLLING);
  else if (S.lastStopReason) button.title = lt(TITLE_STOP_REASON) + ': ' + S.lastStopReason;
  else button.removeAttribute('title');
}
