// QvrRtcMetrics: the transport path of a WebRTC statistics report, byte counters and
// their display. Pure: no network, no page state. A module export where a module system
// exists (node's tests), else one page global.
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.QvrRtcMetrics = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const MAX_COUNTER_KEYS = 64;

  function countable(n) { return Number.isSafeInteger(n) && n >= 0; }

  function entriesOf(report) {
    const out = [];
    if (!report) return out;
    if (typeof report.forEach === 'function') report.forEach(function (v) { out.push(v); });
    else if (typeof report === 'object') for (const k of Object.keys(report)) out.push(report[k]);
    return out;
  }

  function lookup(report, entries, id) {
    if (id === undefined || id === null) return null;
    if (report && typeof report.get === 'function') {
      const v = report.get(id);
      if (v) return v;
    }
    for (const e of entries) if (e && e.id === id) return e;
    return null;
  }

  function selectedPair(report, entries) {
    for (const t of entries) {
      if (!t || t.type !== 'transport' || !t.selectedCandidatePairId) continue;
      if (t.dtlsState !== undefined && t.dtlsState !== 'connected') continue;
      const pair = lookup(report, entries, t.selectedCandidatePairId);
      if (pair && pair.state === 'succeeded') return pair;
    }
    const chosen = entries.filter(function (e) {
      return e && e.type === 'candidate-pair' && e.state === 'succeeded' && (e.selected === true || e.nominated === true);
    });
    return chosen.length === 1 ? chosen[0] : null;
  }

  // {path: "relay" | "p2p" | "unknown", rttMs, local, remote, pair} of the pair in use.
  function selectedPath(report) {
    const entries = entriesOf(report);
    const pair = selectedPair(report, entries);
    if (!pair) return { path: 'unknown', rttMs: null, local: null, remote: null, pair: null };
    const local = lookup(report, entries, pair.localCandidateId);
    const remote = lookup(report, entries, pair.remoteCandidateId);
    const lt = local && local.candidateType;
    const rt = remote && remote.candidateType;
    const path = lt === 'relay' || rt === 'relay' ? 'relay' : (lt && rt ? 'p2p' : 'unknown');
    const rtt = pair.currentRoundTripTime;
    const rttMs = typeof rtt === 'number' && Number.isFinite(rtt) ? rtt * 1000 : null;
    return { path: path, rttMs: rttMs, local: local, remote: remote, pair: pair };
  }

  // Bytes this page sent and received itself, with rates between snapshots.
  class Traffic {
    constructor() { this.reset(); }
    sent(bytes) { if (countable(bytes)) this.up += bytes; }
    received(bytes) { if (countable(bytes)) this.down += bytes; }
    snapshot(now) {
      let upRate = 0;
      let downRate = 0;
      const prev = this.previous;
      if (prev && now > prev.at) {
        const seconds = (now - prev.at) / 1000;
        upRate = (this.up - prev.up) / seconds;
        downRate = (this.down - prev.down) / seconds;
      }
      this.previous = { at: now, up: this.up, down: this.down };
      return { upBytes: this.up, downBytes: this.down, totalBytes: this.up + this.down, upRate: upRate, downRate: downRate };
    }
    reset() {
      this.up = 0;
      this.down = 0;
      this.previous = null;
    }
  }

  // Running totals over counters that restart from zero (a new peer connection, a new
  // data channel): a value below the previous one is counted whole as new traffic.
  class StatsTraffic {
    constructor() {
      this.sequence = new WeakMap();
      this.nextSequence = 1;
      this.counters = new Map(); // "<connection number>:<key>" -> {up, down}
      this.up = 0;
      this.down = 0;
    }
    update(pc, key, up, down) {
      if (!countable(up) || !countable(down)) return null;
      let seq = 0;
      if (pc !== null && (typeof pc === 'object' || typeof pc === 'function')) {
        seq = this.sequence.get(pc);
        if (seq === undefined) {
          seq = this.nextSequence++;
          this.sequence.set(pc, seq);
        }
      }
      const counterKey = seq + ':' + key;
      const prev = this.counters.get(counterKey);
      this.up += prev && prev.up <= up ? up - prev.up : up;
      this.down += prev && prev.down <= down ? down - prev.down : down;
      this.counters.delete(counterKey);
      this.counters.set(counterKey, { up: up, down: down });
      while (this.counters.size > MAX_COUNTER_KEYS) this.counters.delete(this.counters.keys().next().value);
      return { upBytes: this.up, downBytes: this.down, totalBytes: this.up + this.down };
    }
  }

  function bytes(n) {
    if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '—';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
    return (n / 1048576).toFixed(2) + ' MiB';
  }

  return Object.freeze({ selectedPath: selectedPath, Traffic: Traffic, StatsTraffic: StatsTraffic, bytes: bytes });
});
