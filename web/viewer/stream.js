// Stream selection: the format asked of the host.

import { S } from './state.js';
import { $ } from './dom.js';
import { renderMediaNotice } from './status-line.js';
import { send } from './sending.js';
import { updateControls } from './controls.js';
import { teardownVideo } from './hevc/teardown.js';
import { blankScreen } from './screen.js';
import { supportsHevc } from './hevc/support.js';

const TEXT_NO_HEVC = ['浏览器无可用 HEVC 支持，使用 JPEG', 'No HEVC support in this browser; using JPEG'];
const TEXT_STARTING_HEVC = ['正在启动 HEVC 硬件编码…', 'Starting HEVC hardware encoding…'];
const TEXT_STARTING_JPEG = ['正在启动 JPEG 兼容画面…', 'Starting JPEG-compatible frames…'];

export function selectStream(formats) {
  if (S.selectingStream) return;
  S.availableFormats = Array.isArray(formats) ? formats.slice() : ['jpeg'];
  const preferHevc = $('mediaSelect').value !== 'jpeg' && S.availableFormats.includes('hevc-fmp4');
  const playable = preferHevc && supportsHevc();
  const hevc = preferHevc && playable;
  S.mediaNotice = preferHevc && !playable ? TEXT_NO_HEVC : null;
  renderMediaNotice();
  S.selectingStream = true;
  S.framePending = false;
  clearTimeout(S.frameTimer);
  clearTimeout(S.watchdog);
  S.frameTimer = S.watchdog = null;
  teardownVideo();
  S.mediaFormat = hevc ? 'hevc-fmp4' : 'jpeg';
  S.requestedFormat = S.mediaFormat;
  blankScreen(hevc ? TEXT_STARTING_HEVC : TEXT_STARTING_JPEG, false);
  if (!send({ type: 'stream', format: S.mediaFormat }) && S.ws) S.ws.close();
  updateControls();
}
