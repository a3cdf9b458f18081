// The page's language: every rendered text follows a switch.

import { S } from './state.js';
import { $ } from './dom.js';
import { LATENCY_OPTIONS, MEDIA_OPTIONS, STATIC_ATTR, STATIC_TEXT } from './texts.js';
import { t } from './i18n.js';
import { renderBlank, renderMediaNotice, renderPermission, renderState } from './status-line.js';
import { refreshTelemetry } from './telemetry.js';
import { updateControls } from './controls.js';
import { renderBuildInfo } from './screen.js';

export function applyI18n() {
  document.documentElement.lang = S.lang === 'en' ? 'en' : 'zh-CN';
  for (const [id, zh, en] of STATIC_TEXT) {
    const el = $(id);
    if (el) el.textContent = t(zh, en);
  }
  for (const [id, attr, zh, en] of STATIC_ATTR) {
    const el = $(id);
    if (el) el.setAttribute(attr, t(zh, en));
  }
  const options = $('mediaSelect').options;
  MEDIA_OPTIONS.forEach((pair, i) => { if (options[i]) options[i].textContent = t(pair[0], pair[1]); });
  const profiles = $('latencySelect').options;
  LATENCY_OPTIONS.forEach((pair, i) => { if (profiles[i]) profiles[i].textContent = t(pair[0], pair[1]); });
  renderState();
  renderBlank();
  renderPermission();
  renderMediaNotice();
  renderBuildInfo();
  refreshTelemetry(true);
  updateControls();
}

// Called with every host status's "language" (by the viewer connection).
export function switchLanguage(code) {
  if ((code === 'en' || code === 'zh') && code !== S.lang) {
    S.lang = code;
    applyI18n();
  }
}
