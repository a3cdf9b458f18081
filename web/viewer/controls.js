// Brings every control-dependent element in step with the page state.

import { S } from './state.js';
import { $, setAttr, setDisabled, setText } from './dom.js';
import { lt, t } from './i18n.js';

const TITLE_CONTROLLING = ['鼠标移动按画面帧率发送，最高 30 次/秒', 'Mouse moves follow video FPS, up to 30/s'];
const TITLE_STOP_REASON = ['控制停止原因', 'Control stop reason'];

// Brings every control-dependent element in step with the page state; other parts
// call it after their own changes.
export function updateControls() {
  if (S.clipboard) S.clipboard.refresh();
  const extrasHidden = $('toolbarExtras').classList.contains('hidden');
  const toggle = $('toolbarToggle');
  setAttr(toggle, 'aria-expanded', extrasHidden ? 'false' : 'true');
  setText(toggle, extrasHidden ? t('展开工具栏', 'Expand toolbar') : t('收起工具栏', 'Collapse toolbar'));
  setDisabled($('mediaSelect'), !S.connected || S.selectingStream);
  const button = $('controlButton');
  setDisabled(button, !(S.reconnectControl || (S.connected && S.inputGranted && (S.hasFrame || S.controlResume))));
  if (S.reconnectControl) setText(button, t('取消重连恢复', 'Cancel reconnect recovery'));
  else if (S.controlResume) setText(button, t('取消恢复控制', 'Cancel control recovery'));
  else if (S.controlling) setText(button, t('停止控制', 'Stop control'));
  else setText(button, t('开始控制', 'Start control'));
  renderControlTitle();
  setDisabled($('pasteButton'), !S.controlling);
  $('screen').classList.toggle('controlling', S.controlling);
  $('videoScreen').classList.toggle('controlling', S.controlling);
  $('controlBadge').classList.toggle('hidden', !S.controlling);
}

// The title follows the language, so it is rendered from the last reason.
function renderControlTitle() {
  const button = $('controlButton');
  if (S.controlling) setAttr(button, 'title', lt(TITLE_CONTROLLING));
  else if (S.lastStopReason) setAttr(button, 'title', lt(TITLE_STOP_REASON) + ': ' + S.lastStopReason);
  else setAttr(button, 'title', null);
}
