// Fallback to JPEG on every media problem the page cannot recover from on the same
// connection.

import { S } from '../state.js';
import { renderMediaNotice } from '../status-line.js';
import { send } from '../sending.js';
import { recordTransportEvent } from '../diagnostics.js';
import { updateControls } from '../controls.js';
import { stopControl } from '../control.js';
import { resetVideo } from './teardown.js';
import { blankScreen } from '../screen.js';

export function fallbackToJpeg(reason) {
  const pair = Array.isArray(reason);
  recordTransportEvent('media-fallback', { reason: pair ? reason[1] : reason, generation: S.currentGeneration });
  if (S.mediaFormat === 'jpeg') return;
  S.mediaFormat = 'jpeg';
  S.selectingStream = true;
  S.requestedFormat = 'jpeg';
  S.framePending = false;
  S.pendingVideoHeader = null;
  S.mediaRetryDelay = null;
  clearTimeout(S.frameTimer);
  clearTimeout(S.watchdog);
  S.frameTimer = S.watchdog = null;
  const detail = pair ? [reason[0] + '，已自动切换 JPEG', reason[1] + ', switched to JPEG automatically'] : reason;
  S.mediaNotice = pair ? [reason[0] + '，已回退 JPEG', reason[1] + ', fell back to JPEG'] : reason;
  stopControl('media-fallback');
  resetVideo();
  blankScreen(detail, false);
  renderMediaNotice();
  if (!send({ type: 'stream', format: 'jpeg' }) && S.ws) S.ws.close();
  updateControls();
}

function videoFailure(message) {
  if (S.mediaFormat === 'hevc-fmp4') fallbackToJpeg(message);
}
