// The record an outer page keeps for this frame across its reload, so a reloaded frame can
// take control back.

import { S } from './state.js';
import { ownFrameElement, sameOriginParent } from './dom.js';
import { copyIdentity } from './control-rules.js';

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
