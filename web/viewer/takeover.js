// After a takeover: the page that lost the slot stays off the host until the user acts here
// or the host reports its viewer slot free again.

import { S, hooks } from './state.js';
import { t } from './i18n.js';
import { setEmptyDetail, setState } from './status-line.js';
import { sessionCheck } from './http.js';
import { REPLACED_MESSAGE } from './host-messages.js';

let takeoverPoll = null;
const TAKEOVER_POLL_MS = 5000;
export const TEXT_EXPIRED = ['会话已过期或共享已重启，请重新登录', 'The session expired or sharing restarted. Please sign in again.'];


export function startTakeoverWatch() {
  S.replaced = true;
  setState('offline', REPLACED_MESSAGE);
  setEmptyDetail(REPLACED_MESSAGE);
  clearInterval(takeoverPoll);
  takeoverPoll = setInterval(pollAfterTakeover, TAKEOVER_POLL_MS);
}

export function stopTakeoverWatch() {
  S.replaced = false;
  clearInterval(takeoverPoll);
  takeoverPoll = null;
}

async function pollAfterTakeover() {
  const ticket = S.epoch;
  try {
    const res = await sessionCheck();
    if (!S.replaced || ticket !== S.epoch || !S.wanted) return;
    if (res.status === 401) {
      stopTakeoverWatch();
      hooks.showLogin(t(TEXT_EXPIRED[0], TEXT_EXPIRED[1]));
      return;
    }
    if (!res.ok) return;
    const session = await res.json();
    if (S.replaced && ticket === S.epoch && S.wanted && session && session.busy === false) hooks.connect();
  } catch (_) {
    // The next poll asks again.
  }
}

export function reconnectByUser() {
  if (S.replaced && S.wanted) hooks.connect();
}
