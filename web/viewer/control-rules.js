// Identity and page checks the control state machine decides by.

import { S } from './state.js';

export function identityMatches(a, b) {
  return Boolean(a && b && typeof a.hostInstance === 'string' && a.hostInstance !== '' &&
    typeof a.sessionId === 'string' && a.sessionId !== '' &&
    a.hostInstance === b.hostInstance && a.sessionId === b.sessionId);
}

export function copyIdentity(identity) {
  return identity && typeof identity === 'object' ? JSON.parse(JSON.stringify(identity)) : null;
}

export function recoveryPending() { return S.reconnectControl !== null; }

export function pageInactive() {
  return document.visibilityState === 'hidden' && !S.immersive;
}
