// The viewer page: login card and desk, the start sequence, login, session check and
// sign-out, and the two-language texts every other part of the page renders through.

import { S } from './state.js';
import { t } from './i18n.js';
import { authHeaders } from './http.js';
import { startTransportStats } from './transport-stats.js';
import { installDiagnostics } from './diagnostics.js';
import { releaseInput } from './input.js';
import { startParentWatch, takeOverParentRecord } from './outer-page.js';
import { CLIENT_BUILD } from './screen.js';
import { wireVideo } from './hevc/pump.js';
import { applyI18n } from './language.js';
import { startSequence } from './views.js';
import { readQuery, wireControls } from './page-controls.js';
import { installXrBridge } from './xr-bridge.js';

const query = new URLSearchParams(window.location.search);
S.lang = query.get('lang') === 'en' ? 'en' : 'zh';
S.diagnosticsOn = query.get('diagnostics') === '1' || window.__QUORVEL_DIAGNOSTICS__ === true;
S.clock = new QvrMediaMetrics.ClockSync();

readQuery(query);
wireControls();
wireVideo();
installDiagnostics();
startTransportStats();
if (window.QvrClipboard && typeof window.QvrClipboard.create === 'function') {
  S.clipboard = window.QvrClipboard.create({
    document: document,
    getState: () => ({ connected: S.connected, controlling: S.controlling, hasFrame: S.hasFrame, inputGranted: S.inputGranted, epoch: S.epoch,
      session: S.connectionIdentity ? S.connectionIdentity.sessionId : undefined,
      clipboard: S.connectionIdentity ? S.connectionIdentity.clipboard : undefined }),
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
