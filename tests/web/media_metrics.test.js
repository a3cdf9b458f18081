// The pure media rules of the viewer, run by node's own test runner.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { bufferTarget, median, ClockSync } = require(path.join(__dirname, '../../web/media-metrics.js'));

test('median takes the upper middle of a sorted copy', () => {
  const input = [5, 1, 3, 9];
  assert.equal(median(input), 5);
  assert.deepEqual(input, [5, 1, 3, 9], 'the input stays unsorted');
  assert.equal(median([7]), 7);
  assert.equal(median([10, 2, 30]), 10);
  assert.equal(median([]), null);
});

test('bufferTarget per profile, with 30 fps for a missing rate', () => {
  const cases = [
    [30, 'low', 2 / 30], [60, 'low', 0.05], [30, 'stable', 0.2], [10, 'stable', 0.3],
    [undefined, 'low', 2 / 30], [0, 'stable', 0.2], [NaN, 'low', 2 / 30], [-5, 'low', 2 / 30],
    [10, 'anything', 0.2],
  ];
  for (const [fps, profile, want] of cases) assert.ok(Math.abs(bufferTarget(fps, profile) - want) < 1e-12, `${fps} ${profile}`);
});

// A ping sent at wall/mono 1000 answered after `rtt` ms by a host whose clock is `skew` ms behind.
function sample(clock, { sentWall, rtt, skew = 0, jump = 0 }) {
  clock.sent(sentWall, sentWall);
  const serverTime = sentWall + rtt / 2 - skew;
  return clock.received(sentWall, serverTime, sentWall + rtt + jump, sentWall + rtt);
}

test('ClockSync takes a sample and measures the offset of the host clock', () => {
  const c = new ClockSync();
  assert.equal(sample(c, { sentWall: 1000, rtt: 40, skew: 250 }), true);
  assert.deepEqual(c.best(), { rtt: 40, offset: 250, at: 1040 });
  assert.equal(c.received(1000, 5, 2000, 2000), false, 'an answered ping is forgotten');
  assert.equal(c.received(777, 5, 2000, 2000), false, 'no ping was sent at 777');
});

test('ClockSync keeps 16 pending pings: the oldest is pushed out', () => {
  const c = new ClockSync();
  for (let i = 0; i < 17; ++i) c.sent(1000 + i, 1000 + i);
  assert.equal(c.received(1000, 1010, 1020, 1020), false, 'the first of 17 was evicted');
  assert.equal(c.received(1001, 1010, 1021, 1021), true);
});

test('ClockSync refuses implausible round trips', () => {
  const c = new ClockSync();
  assert.equal(sample(c, { sentWall: 1000, rtt: 15500 }), false, '15.5 s');
  assert.equal(sample(c, { sentWall: 50000, rtt: 30, jump: 1500 }), false, 'wall clock jumped 1.5 s');
  c.sent(90000, 90000);
  assert.equal(c.received(90000, 90000, 89990, 89990), false, 'negative rtt');
  c.sent(95000, 95000);
  assert.equal(c.received(95000, NaN, 95010, 95010), false, 'no server time');
  assert.equal(c.best(), null);
  assert.equal(sample(c, { sentWall: 100000, rtt: 15000 }), true, '15 s is still accepted');
});

test('ClockSync discards all samples on a clock step', () => {
  const c = new ClockSync();
  sample(c, { sentWall: 1000, rtt: 40, skew: 0 });
  sample(c, { sentWall: 2000, rtt: 60, skew: 10 });
  assert.equal(c.samples.length, 2);
  // 2 s of offset change with a round trip not 100 ms worse than the best: a step.
  sample(c, { sentWall: 3000, rtt: 120, skew: 2000 });
  assert.equal(c.samples.length, 1);
  assert.equal(c.best().offset, 2000);
  // A far-off offset with a much worse round trip is just a poor sample.
  sample(c, { sentWall: 4000, rtt: 400, skew: 9000 });
  assert.equal(c.samples.length, 2);
  assert.equal(c.best().offset, 2000);
});

test('ClockSync keeps at most 20 samples, none older than 60 s', () => {
  const c = new ClockSync();
  for (let i = 0; i < 25; ++i) sample(c, { sentWall: 1000 + i * 100, rtt: 50 });
  assert.equal(c.samples.length, 20);
  assert.equal(c.samples[0].at, 1000 + 5 * 100 + 50);
  sample(c, { sentWall: 70000, rtt: 50 });
  assert.deepEqual(c.samples.map((s) => s.at), [70050]);
});

test('best is the smallest rtt, the earliest of equals', () => {
  const c = new ClockSync();
  sample(c, { sentWall: 1000, rtt: 30, skew: 1 });
  sample(c, { sentWall: 2000, rtt: 20, skew: 2 });
  sample(c, { sentWall: 3000, rtt: 20, skew: 3 });
  assert.equal(c.best().offset, 2);
});

test('latency against the best sample: small negatives clamp to 0, the rest is refused', () => {
  const c = new ClockSync();
  assert.equal(c.latency(5000, 0, 0), null, 'no sample yet');
  sample(c, { sentWall: 1000, rtt: 10, skew: 0 }); // offset 0, rtt 10: accepted from -10 ms
  const epoch = 100000;
  assert.equal(c.latency(epoch + 2500 + 42, epoch, 2.5), 42);
  assert.equal(c.latency(epoch - 3, epoch, 0), 0);
  assert.equal(c.latency(epoch - 10, epoch, 0), 0);
  assert.equal(c.latency(epoch - 20, epoch, 0), null);
  assert.equal(c.latency(epoch + 70000, epoch, 0), null);
  assert.equal(c.latency(epoch, NaN, 0), null);
  assert.equal(c.latency(epoch, epoch, undefined), null);
});
