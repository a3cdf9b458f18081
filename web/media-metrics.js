// QvrMediaMetrics: the playback buffer target, the median of latency samples and the
// clock sync that turns host timestamps into local ones. Pure: no network, no page state.
// A module export where a module system exists (node's tests), else one page global.
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.QvrMediaMetrics = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const MAX_PENDING = 16;
  const MAX_SAMPLES = 20;
  const SAMPLE_AGE_MS = 60000;
  const MAX_RTT_MS = 15000;
  const MAX_WALL_SKEW_MS = 1000;
  const CLOCK_STEP_MS = 1000;
  const STEP_RTT_SLACK_MS = 100;
  const MAX_LATENCY_MS = 60000;

  // Seconds of media to keep ahead of the play position.
  function bufferTarget(fps, profile) {
    const rate = typeof fps === 'number' && Number.isFinite(fps) && fps > 0 ? fps : 30;
    return profile === 'stable' ? Math.max(0.2, 3 / rate) : Math.max(0.05, 2 / rate);
  }

  // The upper median for an even count; null for an empty list.
  function median(values) {
    if (!values || values.length === 0) return null;
    const sorted = Array.from(values).sort(function (a, b) { return a - b; });
    return sorted[Math.floor(sorted.length / 2)];
  }

  // Offsets between this browser's wall clock and the host's, from ping round trips.
  // The sample with the smallest round trip bounds the offset's error best.
  class ClockSync {
    constructor() {
      this.pending = new Map(); // wall-clock send time -> monotonic send time
      this.samples = [];        // {rtt, offset, at}
    }

    sent(wall, mono) {
      this.pending.delete(wall);
      this.pending.set(wall, mono);
      while (this.pending.size > MAX_PENDING) this.pending.delete(this.pending.keys().next().value);
    }

    received(clientTime, serverTime, wall, mono) {
      if (!this.pending.has(clientTime)) return false;
      const sentMono = this.pending.get(clientTime);
      this.pending.delete(clientTime);
      if (typeof serverTime !== 'number' || !Number.isFinite(serverTime)) return false;
      const rtt = mono - sentMono;
      if (!(rtt >= 0) || rtt > MAX_RTT_MS) return false;
      // The wall clock must have advanced as the monotonic one did, or it jumped meanwhile.
      if (Math.abs(wall - clientTime - rtt) > MAX_WALL_SKEW_MS) return false;
      const offset = wall - rtt / 2 - serverTime;
      const best = this.best();
      if (best && Math.abs(offset - best.offset) > CLOCK_STEP_MS && rtt < best.rtt + STEP_RTT_SLACK_MS) {
        this.samples = []; // a clock step: older samples describe a clock that no longer exists
      }
      this.samples.push({ rtt: rtt, offset: offset, at: mono });
      this.samples = this.samples.filter(function (s) { return mono - s.at < SAMPLE_AGE_MS; }).slice(-MAX_SAMPLES);
      return true;
    }

    best() {
      let best = null;
      for (const s of this.samples) if (!best || s.rtt < best.rtt) best = s;
      return best;
    }

    // Milliseconds from the host's media time to `wall` here, or null when unknown or implausible.
    latency(wall, hostEpoch, mediaTime) {
      const best = this.best();
      if (!best || typeof hostEpoch !== 'number' || !Number.isFinite(hostEpoch) ||
          typeof mediaTime !== 'number' || !Number.isFinite(mediaTime)) return null;
      const value = wall - best.offset - (hostEpoch + mediaTime * 1000);
      if (value >= -best.rtt / 2 - 5 && value < MAX_LATENCY_MS) return Math.max(0, value);
      return null;
    }
  }

  return Object.freeze({ bufferTarget: bufferTarget, median: median, ClockSync: ClockSync });
});
