// Messages to the host over the viewer WebSocket: refused rather than queued, except the
// small ordered messages that let go of something held.

import { S } from './state.js';

export const inputCounters = { startedAt: performance.now(), pointerEvents: 0, scrollEvents: 0, sentBytes: 0,
  sent: { pointer: 0, scroll: 0, button: 0, key: 0, text: 0, release: 0 } };
const SEND_BUFFER_LIMIT = 32768;
const INPUT_KINDS = new Set(['pointer', 'scroll', 'button', 'key', 'text', 'release']);
const RELEASE_CEILING = 1 << 20;   // even the small ordered messages stop here
const RELEASE_DRAIN_MS = 100;
let releaseOwed = false;       // a release could not leave: it goes as soon as the buffer drains
let releaseDrainTimer = null;

// Tiny ordered messages that let go of something held (key-up, button-up, release,
// control off): the buffered cap that keeps stale input out must not keep these out,
// or a key stays down at the host after a stall.
export function sendReliable(message) {
  if (!S.ws || S.ws.readyState !== WebSocket.OPEN) return false;
  if (S.ws.bufferedAmount <= SEND_BUFFER_LIMIT) return send(message);
  if (S.ws.bufferedAmount > RELEASE_CEILING) {
    oweRelease();
    return false;
  }
  const text = JSON.stringify(message);
  S.ws.send(text);
  countSent(message.type, text.length);
  return true;
}

function countSent(type, length) {
  if (!INPUT_KINDS.has(type)) return;
  inputCounters.sent[type] += 1;
  inputCounters.sentBytes += length;
}

function oweRelease() {
  releaseOwed = true;
  if (releaseDrainTimer === null) releaseDrainTimer = setTimeout(payOwedRelease, RELEASE_DRAIN_MS);
}

function payOwedRelease() {
  releaseDrainTimer = null;
  if (!releaseOwed) return;
  if (!S.ws || S.ws.readyState !== WebSocket.OPEN) {
    releaseOwed = false; // the host lets everything go when the session ends
    return;
  }
  if (send({ type: 'release' })) releaseOwed = false;
  else releaseDrainTimer = setTimeout(payOwedRelease, RELEASE_DRAIN_MS);
}

// Refuses rather than queues: a socket that cannot drain must not collect stale input.
export function send(message) {
  if (!S.ws || S.ws.readyState !== WebSocket.OPEN || S.ws.bufferedAmount > SEND_BUFFER_LIMIT) return false;
  const text = JSON.stringify(message);
  S.ws.send(text);
  if (INPUT_KINDS.has(message.type)) {
    inputCounters.sent[message.type] += 1;
    inputCounters.sentBytes += text.length;
  }
  return true;
}

export function ping() {
  const wall = Date.now();
  S.clock.sent(wall, performance.now());
  send({ type: 'ping', clientTime: wall });
}
