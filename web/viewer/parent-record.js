// The record an outer page keeps for this frame across its reload, so a reloaded frame can
// take control back.

import { S } from './state.js';
import { ownFrameElement, sameOriginParent } from './dom.js';
import { copyIdentity, pageInactive } from './control-rules.js';

export function publishParentRecord() {
  const parent = sameOriginParent();
  const frame = ownFrameElement();
  const r = S.reconnectControl;
  if (!parent || !frame || !r) return;
  try {
    const remaining = Math.max(0, r.deadline - performance.now());
    const record = { frame: frame, src: frame.getAttribute('src'), path: parent.location.pathname,
      identity: copyIdentity(r.identity), expires: parent.performance.now() + remaining };
    parent.__quorvelControlReconnect = record;
    parent.setTimeout(() => {
      try {
        if (parent.__quorvelControlReconnect === record) delete parent.__quorvelControlReconnect;
      } catch (_) { /* the parent moved on */ }
    }, remaining);
  } catch (_) {
    // A parent that refuses the record only loses the recovery across its reload.
  }
}

export function clearParentRecord() {
  const parent = sameOriginParent();
  const frame = ownFrameElement();
  if (!parent || !frame) return;
  try {
    const record = parent.__quorvelControlReconnect;
    if (record && record.frame === frame) delete parent.__quorvelControlReconnect;
  } catch (_) { /* nothing to clear */ }
}

// At start: the record the outer page kept for this frame, taken away, as its identity and
// the milliseconds it has left (at most `longest`), or null.
export function takeParentRecord(longest) {
  const parent = sameOriginParent();
  const frame = ownFrameElement();
  if (!parent || !frame) return null;
  try {
    const record = parent.__quorvelControlReconnect;
    if (!record || record.frame !== frame) return null;
    delete parent.__quorvelControlReconnect;
    if (record.src !== frame.getAttribute('src') || record.path !== parent.location.pathname || pageInactive()) return null;
    const remaining = Number(record.expires) - parent.performance.now();
    if (!(remaining > 0 && remaining <= longest)) return null;
    const identity = copyIdentity(record.identity);
    return identity ? { identity: identity, remaining: remaining } : null;
  } catch (_) {
    return null; // an unreadable record is no record
  }
}
