// A host status: language, format, permissions, and what it means for the picture and control.

import { S } from './state.js';
import { $ } from './dom.js';
import { renderPermission } from './status-line.js';
import { updateControls } from './controls.js';
import { applyStatusToControl } from './control.js';
import { blankScreen } from './screen.js';
import { videoKeepsPipeline, videoStatusEffects } from './hevc/status.js';
import { selectStream } from './stream.js';
import { switchLanguage } from './language.js';

const TEXT_NO_FRAME = ['正在等待画面，请检查服务端能否打开并捕获 X 显示', 'Waiting for a frame; check that the host can open and capture its X display'];

export function updateStatus(status, options) {
  const s = status && typeof status === 'object' ? status : {};
  const opts = options || {};
  switchLanguage(s.language);
  const select = $('mediaSelect');
  if (!S.userChoseFormat && (s.format === 'auto' || s.format === 'jpeg') && s.format !== select.value) {
    select.value = s.format;
    if (S.hasSelectedStream && S.connected && !S.selectingStream) selectStream(S.availableFormats);
  }
  S.lastStatus = s;
  S.inputGranted = s.input === true;
  if (videoStatusEffects(s)) return;
  renderPermission();
  if (!S.selectingStream) {
    const detail = typeof s.message === 'string' && s.message ? s.message : TEXT_NO_FRAME;
    if (s.capture !== true) blankScreen(detail);
    else if (s.ready === false && !videoKeepsPipeline(s, opts)) blankScreen(detail);
  }
  applyStatusToControl(s);
  updateControls();
}
