// The state line, the empty state, the permission line and the media notice: each keeps
// its last text so a language switch renders it again.

import { S } from './state.js';
import { $ } from './dom.js';
import { lt, t } from './i18n.js';

let lastState = { kind: '', pair: ['正在连接…', 'Connecting…'] };

export function setState(kind, text) {
  lastState = { kind: kind || '', pair: text };
  renderState();
}

export function renderState() {
  $('stateDot').className = lastState.kind ? 'dot ' + lastState.kind : 'dot';
  $('stateText').textContent = lt(lastState.pair);
}

export function setEmptyDetail(detail) {
  S.lastBlank = { title: S.lastBlank ? S.lastBlank.title : ['正在等待第一帧画面', 'Waiting for the first frame'], detail: detail };
  renderBlank();
}

export function renderBlank() {
  if (!S.lastBlank) return;
  $('emptyTitle').textContent = lt(S.lastBlank.title);
  $('emptyDetail').textContent = lt(S.lastBlank.detail);
}

export function renderPermission() {
  const el = $('permissionInfo');
  if (!S.lastStatus) {
    el.textContent = t('尚未连接 · 无法检查服务端权限', 'Not connected · cannot check host permissions');
    return;
  }
  const screen = S.lastStatus.capture === true ? t('已授权', 'granted') : t('未授权', 'not granted');
  const control = S.lastStatus.input === true ? t('已授权', 'granted') : t('未授权', 'not granted');
  el.textContent = t('屏幕：' + screen + ' · 控制：' + control, 'Screen: ' + screen + ' · Control: ' + control);
}

export function renderMediaNotice() {
  $('mediaNotice').textContent = S.mediaNotice ? lt(S.mediaNotice) : '';
}
