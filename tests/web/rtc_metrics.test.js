// The pure transport rules of the viewer, run by node's own test runner.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { selectedPath, Traffic, StatsTraffic, bytes } = require(path.join(__dirname, '../../web/rtc-metrics.js'));

function report(...entries) { return new Map(entries.map((e) => [e.id, e])); }
const local = (type) => ({ id: 'L', type: 'local-candidate', candidateType: type });
const remote = (type) => ({ id: 'R', type: 'remote-candidate', candidateType: type });
const pair = (extra) => ({ id: 'P', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', state: 'succeeded', ...extra });

test('selectedPath follows the transport to its pair and names the path', () => {
  const t = { id: 'T', type: 'transport', selectedCandidatePairId: 'P', dtlsState: 'connected' };
  const cases = [
    [['host', 'srflx'], 'p2p'], [['relay', 'host'], 'relay'], [['host', 'relay'], 'relay'], [[undefined, 'host'], 'unknown'],
  ];
  for (const [[l, r], want] of cases) {
    const got = selectedPath(report(t, pair({ currentRoundTripTime: 0.025 }), local(l), remote(r)));
    assert.equal(got.path, want, `${l}/${r}`);
    assert.equal(got.rttMs, 25);
    assert.equal(got.pair.id, 'P');
  }
  const noRtt = selectedPath(report(t, pair({}), local('host'), remote('host')));
  assert.equal(noRtt.rttMs, null);
});

test('selectedPath refuses unfinished transports and falls back to the one selected pair', () => {
  const nothing = { path: 'unknown', rttMs: null, local: null, remote: null, pair: null };
  const connecting = { id: 'T', type: 'transport', selectedCandidatePairId: 'P', dtlsState: 'connecting' };
  assert.deepEqual(selectedPath(report(connecting, pair({ state: 'in-progress' }), local('host'), remote('host'))), nothing);
  // No usable transport: exactly one succeeded pair marked nominated is taken.
  assert.equal(selectedPath(report(connecting, pair({ nominated: true }), local('relay'), remote('host'))).path, 'relay');
  const second = { ...pair({ nominated: true }), id: 'P2' };
  assert.deepEqual(selectedPath(report(pair({ selected: true }), second, local('host'), remote('host'))), nothing);
  assert.deepEqual(selectedPath(new Map()), nothing);
  assert.deepEqual(selectedPath(null), nothing);
});

test('Traffic counts safe non-negative integers and rates between snapshots', () => {
  const t = new Traffic();
  t.sent(1000); t.sent(-5); t.sent(1.5); t.sent(Number.MAX_SAFE_INTEGER + 2); t.received(4000);
  assert.deepEqual(t.snapshot(10000), { upBytes: 1000, downBytes: 4000, totalBytes: 5000, upRate: 0, downRate: 0 });
  t.sent(500); t.received(2000);
  assert.deepEqual(t.snapshot(12000), { upBytes: 1500, downBytes: 6000, totalBytes: 7500, upRate: 250, downRate: 1000 });
  t.reset();
  assert.deepEqual(t.snapshot(13000), { upBytes: 0, downBytes: 0, totalBytes: 0, upRate: 0, downRate: 0 });
});

test('StatsTraffic adds across counter restarts and per connection', () => {
  const s = new StatsTraffic();
  const pc = {};
  assert.deepEqual(s.update(pc, 'dc:1', 100, 10), { upBytes: 100, downBytes: 10, totalBytes: 110 });
  assert.deepEqual(s.update(pc, 'dc:1', 150, 10), { upBytes: 150, downBytes: 10, totalBytes: 160 });
  assert.deepEqual(s.update(pc, 'dc:1', 20, 5), { upBytes: 170, downBytes: 15, totalBytes: 185 }, 'restarted counter');
  // Another peer connection with the same key counts on its own.
  assert.deepEqual(s.update({}, 'dc:1', 30, 0), { upBytes: 200, downBytes: 15, totalBytes: 215 });
  assert.equal(s.update(pc, 'dc:1', -1, 0), null);
  assert.equal(s.update(pc, 'dc:1', 1, 0.5), null);
});

test('StatsTraffic forgets the oldest of more than 64 counters', () => {
  const s = new StatsTraffic();
  const pc = {};
  for (let i = 0; i < 65; ++i) s.update(pc, 'k' + i, 10, 0);
  assert.equal(s.up, 650);
  s.update(pc, 'k0', 10, 0); // forgotten: counted whole again
  assert.equal(s.up, 660);
  s.update(pc, 'k64', 10, 0); // still remembered: no increase
  assert.equal(s.up, 660);
});

test('bytes formats B, KiB and MiB', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'], [1048576, '1.00 MiB'],
    [5 * 1048576 + 524288, '5.50 MiB'], [-1, '—'], [NaN, '—'], [Infinity, '—'], [undefined, '—']];
  for (const [n, want] of cases) assert.equal(bytes(n), want, String(n));
});
