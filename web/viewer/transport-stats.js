// The transport statistics of the outer page's data channel, posted by it or read from its
// peer connection.

import { S } from './state.js';
import { sameOriginParent } from './dom.js';
import { refreshTelemetry } from './telemetry.js';

const STATS_PATHS = new Set(['unknown', 'p2p', 'relay']);
const LEGACY_STATS_INTERVAL_MS = 1000;
const POSTED_STATS_FRESH_MS = 2500;
let statsArrivedAt = null;   // performance.now() of the last transport statistics
let statsPostedAt = null;    // ... of the last statistics an outer page posted itself
let legacyCollecting = false;

function isByteCount(n) { return Number.isSafeInteger(n) && n >= 0; }

function setTransportStats(stats) {
  S.transportStats = stats;
  statsArrivedAt = performance.now();
  refreshTelemetry(true);
}

// Statistics an outer page posts: anything it cannot vouch for is dropped whole, so a
// wrong path or a counter gone negative never reaches the budgets or the display.
export function acceptTransportStats(stats) {
  if (!stats || typeof stats !== 'object' || !STATS_PATHS.has(stats.path)) return;
  if (!isByteCount(stats.upBytes) || !isByteCount(stats.downBytes) || !isByteCount(stats.totalBytes)) return;
  statsPostedAt = performance.now();
  setTransportStats({
    path: stats.path,
    connected: stats.connected === true,
    rttMs: typeof stats.rttMs === 'number' && Number.isFinite(stats.rttMs) ? stats.rttMs : null,
    upBytes: stats.upBytes,
    downBytes: stats.downBytes,
    totalBytes: stats.totalBytes,
    accounting: typeof stats.accounting === 'string' ? stats.accounting : null,
  });
}

// The data channel's own statistics entry: the one labelled "tunnel" or carrying the
// channel's identifier, with byte counts.
function dataChannelEntry(report, dc) {
  let found = null;
  report.forEach((e) => {
    if (found || !e || e.type !== 'data-channel') return;
    if (e.label !== 'tunnel' && !(dc && dc.id !== null && dc.id !== undefined && e.dataChannelIdentifier === dc.id)) return;
    if (Number.isFinite(e.bytesSent) && Number.isFinite(e.bytesReceived)) found = e;
  });
  return found;
}

// For outer pages that do not post statistics: read the parent's peer connection
// directly. The accounting kind and the running totals live on the parent, so a reload
// of this frame neither changes how bytes are counted nor starts the totals over.
async function collectLegacyStats() {
  const parent = sameOriginParent();
  if (!parent || !window.__tunnelWsShim || legacyCollecting) return;
  if (statsPostedAt !== null && performance.now() - statsPostedAt < POSTED_STATS_FRESH_MS) return;
  legacyCollecting = true;
  try {
    const link = parent.__dc;
    const pc = link && link.pc;
    if (!pc || typeof pc.getStats !== 'function') return;
    const dc = link.dc || null;
    const report = await pc.getStats();
    if (!parent.__dc || parent.__dc.pc !== pc) return;
    const route = QvrRtcMetrics.selectedPath(report);
    const entry = dataChannelEntry(report, dc);
    if (!(parent.__qvrTrafficSources instanceof parent.WeakMap)) parent.__qvrTrafficSources = new parent.WeakMap();
    let kind = parent.__qvrTrafficSources.get(pc);
    if (kind !== 'dc' && kind !== 'ice') {
      kind = entry ? 'dc' : 'ice';
      parent.__qvrTrafficSources.set(pc, kind);
    }
    let accounting = parent.__qvrTrafficAccounting;
    if (!accounting || typeof accounting.update !== 'function') {
      accounting = new QvrRtcMetrics.StatsTraffic();
      parent.__qvrTrafficAccounting = accounting;
    }
    const source = kind === 'dc' ? entry : route.pair;
    const totals = (source && accounting.update(pc, kind + ':' + source.id, source.bytesSent, source.bytesReceived)) ||
      { upBytes: accounting.up, downBytes: accounting.down, totalBytes: accounting.up + accounting.down };
    setTransportStats({
      path: route.path,
      connected: Boolean(dc) && dc.readyState === 'open',
      rttMs: route.rttMs,
      upBytes: totals.upBytes,
      downBytes: totals.downBytes,
      totalBytes: totals.totalBytes,
      accounting: kind === 'dc' ? 'data-channel-stats' : 'ice-pair-stats',
    });
  } catch (_) {
    // The parent may be mid-reload or its connection gone; the next round tries again.
  } finally {
    legacyCollecting = false;
  }
}

// Posted statistics arrive through the outer page's message listener (outer-page.js).
export function startTransportStats() {
  if (window.parent !== window) setInterval(collectLegacyStats, LEGACY_STATS_INTERVAL_MS);
}
