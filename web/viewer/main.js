// The viewer page's start: the address's choices, the page wired up, the objects the other
// scripts and tooling read (the clipboard's state, LarkspireXR, the diagnostics), then the
// start sequence. The bundler starts here: this and what it imports become the served app.js.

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
    getState: () => ({ connected: S.connected, controlling: S.controlling, hasFrame: S.hasFrame,
      inputGranted: S.inputGranted, epoch: S.epoch,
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
