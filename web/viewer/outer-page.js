// The outer page (only when the viewer runs in a frame of a page of its own origin): its
// record at start, its transport's loss, its messages, and the page going away.

import { S } from './state.js';
import { ownFrameElement, sameOriginParent } from './dom.js';
import { acceptTransportStats } from './transport-stats.js';
import { updateControls } from './controls.js';
import { publishParentRecord, takeParentRecord } from './parent-record.js';
import { RECOVERY_MS, offerReconnectControl, startReconnectRecovery } from './recovery.js';
import { stopControl } from './control.js';

const PARENT_WATCH_MS = 500;
let parentWatch = null;
let watchedPc = null;
let watchedDc = null;

// At start: a record the outer page kept for this frame across its reload.
export function takeOverParentRecord() {
  const taken = takeParentRecord(RECOVERY_MS);
  if (taken) startReconnectRecovery(taken.identity, performance.now() + taken.remaining);
}

function onParentTransportLoss() {
  offerReconnectControl();
  publishParentRecord();
  updateControls();
}

// The outer page's current peer connection and data channel; a listener of an older
// generation checks that its object is still the current one before it acts.
function watchParentTransport() {
  const parent = sameOriginParent();
  if (!parent || !ownFrameElement()) return;
  let dc = null;
  let pc = null;
  try {
    const shared = parent.__dc;
    pc = shared && typeof shared === 'object' ? shared.pc || null : null;
    dc = shared && typeof shared === 'object' ? shared.dc || null : null;
  } catch (_) {
    return;
  }
  const current = (key, object) => {
    try {
      return parent.__dc && parent.__dc[key] === object;
    } catch (_) {
      return false;
    }
  };
  if (pc && pc !== watchedPc && typeof pc.addEventListener === 'function') {
    watchedPc = pc;
    const onState = () => {
      if (!['disconnected', 'failed', 'closed'].includes(pc.connectionState) || !current('pc', pc)) return;
      pc.removeEventListener('connectionstatechange', onState);
      onParentTransportLoss();
    };
    pc.addEventListener('connectionstatechange', onState);
  }
  if (dc && dc !== watchedDc && typeof dc.addEventListener === 'function') {
    watchedDc = dc;
    dc.addEventListener('close', () => { if (current('dc', dc)) onParentTransportLoss(); }, { once: true });
  }
}

export function startParentWatch() {
  if (!sameOriginParent() || !ownFrameElement()) return;
  watchParentTransport();
  clearInterval(parentWatch);
  parentWatch = setInterval(watchParentTransport, PARENT_WATCH_MS);
}

function stopParentWatch() {
  clearInterval(parentWatch);
  parentWatch = null;
}

export function onParentMessage(event) {
  if (window.parent === window || event.source !== window.parent || event.origin !== window.location.origin) return;
  const data = event.data;
  if (!data || typeof data !== 'object') return;
  if (data.k === 'tunnel-down') {
    const code = typeof data.code === 'number' && Number.isFinite(data.code) ? data.code : 1006;
    if (code >= 4000) {
      stopControl('viewer-replaced');
    } else {
      offerReconnectControl();
      updateControls();
    }
  } else if (data.k === 'quorvel-transport-stats' && data.stats && typeof data.stats === 'object') {
    acceptTransportStats(data.stats);
  }
}

// On pagehide: the outer page may reload this frame; the record lets the next one resume.
export function parkControlForPageHide() {
  S.unloading = true;
  publishParentRecord();
  clearTimeout(S.reconnectControlTimer);
  S.reconnectControlTimer = null;
  stopParentWatch();
}
