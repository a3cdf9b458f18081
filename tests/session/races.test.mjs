// Races of the viewer session with its own timers and with other viewers, against
// lkhost with the scripted fake desktop. Bounded by counts; the waits only catch a hang.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WsClient, login } from './ws_client.mjs';
import { defaultScript, startHost, sleep, waitFor } from './host.mjs';

const protocols = (token) => ({ 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` });

// Pings one after another at close to the message limit (240 a second), so that many
// arrive just as the one-second tick fires: each must get its status answer.
test('no message is lost to the tick', async () => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    const c = await WsClient.connect(host.port, { headers: protocols(token) });
    assert.equal(c.status, 101);
    assert.equal((await c.nextJson()).type, 'hello');
    const count = 2000;
    let last = 0;
    for (let i = 1; i <= count; i++) {
      const wait = last + 5 - Date.now();  // at most 200 a second
      if (wait > 0) await sleep(wait);
      last = Date.now();
      c.send({ type: 'ping', clientTime: i });
      let m;
      try {
        m = await c.nextJson(10000);
      } catch (e) {
        assert.fail(`ping ${i} of ${count} got no answer (${e.message})`);
      }
      assert.equal(m.type, 'status', JSON.stringify(m));
      assert.equal(m.clientTime, i);
    }
    c.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

// Two upgrades at once, many times over: whichever bumped the takeover signal last keeps
// the slot, and the other leaves with "已被新的连接取代" (after its hello, or instead of
// it). The newer one waits while the older holds the slot (its 1-second flush included,
// as this client never answers a close frame); it never misses the slot's release.
// A machine so busy that the older viewer's leaving outlasts the 5 s wait gives a 409
// "正在等待旧连接释放，请稍后重试" as it should: that round tells nothing and is not held
// against the host, unless the older connection had already ended at the host, which
// closes it as it gives the slot back, well before the waiter gave up.
test('two viewers connecting at once: one takes over', async (t) => {
  const host = await startHost();
  try {
    const token = await login(host.port);
    const text = (m) => (m.text === undefined ? {} : JSON.parse(m.text));
    const ended = async (c) => {
      if (c.status === 101) {
        await c.waitClosed(10000);
        c.close();  // no close answer to wait for: the slot is free at once
      } else {
        await sleep(50);  // the body follows the head
      }
      return c;
    };
    // Far more than the host needs to hand a released slot to its waiter and answer.
    const handOver = 1000;
    let slowRounds = 0;
    for (let round = 0; round < 40; round++) {
      // Each resolves with its answer's head: the one that waits gets its own only once
      // the other left the slot. Neither is closed here before its answer came.
      const both = await Promise.all([0, 1].map(() => WsClient.connect(host.port, { headers: protocols(token) })));
      await sleep(50);  // a 409's body follows its head
      const seen = () => JSON.stringify(both.map((c) => ({ status: c.status, body: c.body, messages: c.messages.map(text) })));
      const gaveUp = both.find((c) => c.status === 409 && /正在等待旧连接释放/.test(c.body ?? ''));
      if (gaveUp) {
        const holder = both.find((c) => c !== gaveUp);
        const freeFor = holder.endedAt === undefined ? 0 : gaveUp.headAt - holder.endedAt;
        assert.ok(freeFor < handOver,
          `round ${round}: the older connection ended ${freeFor} ms before the newer one's 409: its release was missed; ${seen()}`);
        slowRounds++;
        for (const c of both) c.close();
        continue;
      }
      const loser = await Promise.race(both.map(ended));
      const winner = both.find((c) => c !== loser);
      if (loser.status === 101) {
        assert.ok(loser.messages.map(text).some((m) => m.type === 'error' && m.message === '已被新的连接取代'),
          `round ${round}: ${seen()}`);
      } else {
        assert.equal(loser.status, 409, `round ${round}: ${seen()}`);
        assert.match(loser.body, /已被新的连接取代/, `round ${round}: ${seen()}`);
      }
      assert.equal(winner.status, 101, `round ${round}: ${seen()}`);
      assert.equal((await winner.nextJson(10000)).type, 'hello');
      winner.send({ type: 'ping', clientTime: round });
      assert.equal((await winner.nextJson(10000)).type, 'status', `round ${round}: ${seen()}`);
      for (const c of both) c.close();
    }
    if (slowRounds) t.diagnostic(`${slowRounds} of 40 rounds: the older viewer held the slot through the whole wait`);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

// A viewer that keeps its session busy still gives the slot up to a newer one, takeover
// after takeover: each newer viewer gets in (not a 409 after 5 s of waiting) and the one it
// replaced is told "已被新的连接取代" before its close. The desktop takes 15 ms over each
// status, so that the session, done with one ping, always finds the next one waiting.
// Each holder in turn keeps busy:
// - steady: a ping every 10 ms, reading everything it is sent;
// - behind: a ping for every message it reads, the first before its hello.
test('a busy viewer gives way to a newer one', async () => {
  const script = structuredClone(defaultScript);
  script.replies.status.delay_ms = 15;
  const host = await startHost({ script });
  const stops = [];
  try {
    const token = await login(host.port);
    const keepBusy = {
      steady(c) {
        const t = setInterval(() => c.send({ type: 'ping' }), 10);
        stops.push(() => clearInterval(t));
      },
      behind(c) {
        let on = true;
        stops.push(() => { on = false; });
        c.seen = [];
        c.send({ type: 'ping' });
        (async () => {
          for (;;) {
            const m = await c.next(500).catch(() => undefined);
            if (m === null || (m === undefined && !on)) return;
            if (m === undefined) continue;
            c.seen.push(m);
            if (on) c.send({ type: 'ping' });
          }
        })();
      },
    };
    const received = (c) => [...(c.seen ?? []), ...c.messages].map((m) => (m.text === undefined ? {} : JSON.parse(m.text)));
    for (const [kind, busy] of Object.entries(keepBusy)) {
      let holder = await WsClient.connect(host.port, { headers: protocols(token) });
      assert.equal(holder.status, 101);
      busy(holder);
      for (let round = 0; round < 5; round++) {
        // Busy for real: the session has answered a few of its pings.
        await waitFor(() => received(holder).filter((m) => m.type === 'status').length >= 5, 20000,
          `${kind} round ${round}: the holder's first answers`);
        const next = await WsClient.connect(host.port, { headers: protocols(token) });
        const seen = `${kind} round ${round}: ${next.status} ${next.body ?? ''}`;
        assert.equal(next.status, 101, seen);
        await holder.waitClosed(10000);
        stops.splice(0).forEach((stop) => stop());
        await waitFor(() => received(holder).some((m) => m.type === 'error'), 10000, `${seen}: the holder's error`);
        assert.deepEqual(received(holder).filter((m) => m.type === 'error'),
          [{ message: '已被新的连接取代', type: 'error' }], seen);
        holder.close();
        holder = next;
        busy(holder);
      }
      stops.splice(0).forEach((stop) => stop());
      holder.close();
    }
  } finally {
    stops.forEach((stop) => stop());
    assert.equal(await host.stop(), 0);
  }
});

// A viewer that pulls frames at 1 fps spends nearly all its time in the wait between frames,
// which only a stop cuts short: the next turn still sees a newer viewer, which gets the slot,
// and the holder is told "已被新的连接取代" before its close.
test('a viewer waiting out its frame interval gives way to a newer one', async () => {
  const host = await startHost({ fps: 1 });
  try {
    const token = await login(host.port);
    const holder = await WsClient.connect(host.port, { headers: protocols(token) });
    assert.equal(holder.status, 101);
    assert.equal((await holder.nextJson()).type, 'hello');
    const seen = [];
    const pull = (async () => {
      holder.send({ type: 'frame' });
      for (let m; (m = await holder.next(20000)) !== null;) {
        if (m.binary) {
          seen.push({ frame: true });
          holder.send({ type: 'frame' });
        } else {
          seen.push(JSON.parse(m.text));
        }
      }
    })();
    await waitFor(() => seen.length >= 3, 20000, 'the holder\'s first three frames');
    const next = await WsClient.connect(host.port, { headers: protocols(token) });
    assert.equal(next.status, 101, `${next.status} ${next.body ?? ''}`);
    await holder.waitClosed(10000);
    await pull;
    assert.deepEqual(seen.filter((m) => !m.frame), [{ message: '已被新的连接取代', type: 'error' }]);
    assert.equal((await next.nextJson(10000)).type, 'hello');
    holder.close();
    next.close();
  } finally {
    assert.equal(await host.stop(), 0);
  }
});
