// Histories of transport events and read-outs for tooling.

import { S } from './state.js';
import { inputInterval } from './budgets.js';
import { inputCounters } from './sending.js';

export const HISTORY_LIMIT = 64;
const transportEvents = [];
export const controlChanges = [];

export function recordTransportEvent(kind, details) {
  const event = Object.assign({ kind: kind, at: Date.now(), format: S.mediaFormat }, details || {});
  transportEvents.push(event);
  if (transportEvents.length > HISTORY_LIMIT) transportEvents.shift();
  if (S.diagnosticsOn) window.dispatchEvent(new CustomEvent('quorvel:transport', { detail: Object.assign({}, event) }));
}

// Read-outs for tooling. Every read is a fresh copy: a caller that keeps or edits one
// never sees or changes the page's own state.
export function installDiagnostics() {
  const copy = (v) => (v === undefined || v === null ? null : JSON.parse(JSON.stringify(v)));
  const inputDiagnostics = () => ({
    elapsedMs: performance.now() - inputCounters.startedAt,
    pointerEvents: inputCounters.pointerEvents,
    scrollEvents: inputCounters.scrollEvents,
    sentBytes: inputCounters.sentBytes,
    sent: Object.assign({}, inputCounters.sent),
    continuousLimit: 1000 / inputInterval(),
  });
  const timings = (name) => (S.lastStatus && S.lastStatus[name] && typeof S.lastStatus[name] === 'object' ? copy(S.lastStatus[name]) : null);
  Object.defineProperty(window, '__qvrInputDiagnostics', { configurable: true, get: inputDiagnostics });
  Object.defineProperty(window, '__qvrPerformanceDiagnostics', {
    configurable: true,
    get: () => ({
      input: inputDiagnostics(),
      native: timings('backendTimings'),
      transport: timings('transportTimings'),
      media: timings('mediaTimings'),
    }),
  });
  Object.defineProperty(window, '__qvrTransportDiagnostics', { configurable: true, get: () => copy(transportEvents) });
  Object.defineProperty(window, '__qvrControlDiagnostics', { configurable: true, get: () => copy(controlChanges) });
}
