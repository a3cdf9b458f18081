// Input while control is on, against a host whose fake desktop grants control: pacing of
// pointer moves and scrolling, keys and their repeats, the stop shortcut, releases, the
// text dialog's limits, and the picture box that positions are fractions of.
'use strict';
const assert = require('node:assert/strict');
const { suite, test } = require('./harness');
const { PASSWORD, controlDesktop, recordSends, sent, signIn, pictureShown, takeControl, until } = require('./control_support');

const desktop = controlDesktop('input', { width: 1600, height: 1000 });

async function controllingPage(env, t, viewport) {
  const page = await env.open(t, '/', { before: recordSends, contextOptions: viewport ? { viewport } : {} });
  await signIn(page);
  await pictureShown(page);
  // A measured frame rate first, as the pacing follows it.
  await page.waitForFunction(() => document.getElementById('frameInfo').textContent !== '—', null, { timeout: 20000 });
  await takeControl(page);
  return page;
}

const box = (page) => page.evaluate(() => {
  const r = document.getElementById('screen').getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
});

// Messages of these types sent since `from` (an index into window.__sent).
async function sentSince(page, from, ...types) {
  return (await sent(page)).slice(from).filter((e) => types.includes(e.m.type)).map((e) => e.m);
}

const mark = (page) => page.evaluate(() => window.__sent.length);

suite('input on a JPEG picture at 20 fps', { password: PASSWORD, fps: 20, args: desktop.args, env: desktop.env }, (env) => {
  test('the picture box is the picture: its aspect is the remote screen\'s at any window shape', async (t) => {
    for (const viewport of [{ width: 900, height: 900 }, { width: 1400, height: 500 }]) {
      const page = await controllingPage(env, t, viewport);
      const b = await box(page);
      assert.ok(Math.abs(b.width / b.height - 1.6) < 0.01, `box ${b.width}x${b.height} in ${viewport.width}x${viewport.height}`);
      assert.ok(b.width <= viewport.width && b.height < viewport.height);
    }
  });

  test('100 pointer moves in 2 s: at most 41 messages, the last at the final position', async (t) => {
    const page = await controllingPage(env, t);
    const b = await box(page);
    const from = await mark(page);
    const x = b.left + b.width * 0.9;
    const y = b.top + b.height * 0.7;
    // One move every 20 ms, timed inside the page; a busy page stretches the 2 s, so the
    // bound on the messages follows the time the moves took (one per 50 ms, and the last).
    // The page paces moves to the rate it draws pictures at (20/s here when it keeps up), so
    // the fewest it may send follows the rate it allowed while the moves went on.
    const { span, allowed } = await page.evaluate(([b0]) => new Promise((resolve) => {
      const el = document.getElementById('screen');
      let i = 0;
      let first = 0;
      let last = 0;
      let allowed = 0;
      const timer = setInterval(() => {
        const now = performance.now();
        if (i === 0) first = now;
        else allowed += (now - last) * window.__qvrInputDiagnostics.continuousLimit / 1000;
        last = now;
        const cx = b0.left + b0.width * (0.1 + 0.8 * i / 99);
        const cy = b0.top + b0.height * (0.2 + 0.5 * i / 99);
        el.dispatchEvent(new PointerEvent('pointermove', { clientX: cx, clientY: cy, pointerType: 'mouse', bubbles: true }));
        if (++i === 100) {
          clearInterval(timer);
          resolve({ span: performance.now() - first, allowed });
        }
      }, 20);
    }), [b]);
    const atEnd = (m) => m && Math.abs(m.x - (x - b.left) / b.width) < 0.002 && Math.abs(m.y - (y - b.top) / b.height) < 0.002;
    await until(async () => atEnd((await sentSince(page, from, 'pointer')).at(-1)), 20000, 'a move to the final position');
    await new Promise((r) => setTimeout(r, 300));
    const moves = await sentSince(page, from, 'pointer');
    const most = Math.floor(span / 50) + 2; // 41 when the moves took their 1,980 ms
    // At least half of what the pacing allowed (its timers run late on a busy machine): 19 when
    // the page keeps its 20/s, still many more than a page that sent only the last move.
    const least = Math.max(2, Math.floor(allowed / 2));
    assert.ok(moves.length <= most && moves.length >= least,
      `${moves.length} pointer messages in ${Math.round(span)} ms (pacing allowed ${allowed.toFixed(1)})`);
    const last = moves.at(-1);
    assert.ok(atEnd(last), `last ${JSON.stringify(last)}`);
    const gaps = (await sent(page, 'pointer')).slice(-moves.length).map((e) => e.at);
    for (let i = 1; i < gaps.length; ++i) assert.ok(gaps[i] - gaps[i - 1] >= 49, `two moves ${gaps[i] - gaps[i - 1]} ms apart`);
  });

  test('wheel: 5 lines are 80 px; 30 page steps go out as 120 per message up to 960', async (t) => {
    const page = await controllingPage(env, t);
    const wheel = (deltaY, deltaMode, times) => page.evaluate(([dy, mode, n]) => {
      const el = document.getElementById('screen');
      for (let i = 0; i < n; ++i) el.dispatchEvent(new WheelEvent('wheel', { deltaY: dy, deltaMode: mode, bubbles: true, cancelable: true }));
    }, [deltaY, deltaMode, times]);
    let from = await mark(page);
    await wheel(5, 1, 1);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await sentSince(page, from, 'scroll'), [{ type: 'scroll', dx: 0, dy: 80 }]);

    from = await mark(page);
    await wheel(1, 2, 30);
    // Eight intervals at the measured rate; a loaded machine draws (and so scrolls) slower.
    await until(async () => (await sentSince(page, from, 'scroll')).length >= 8, 20000, 'eight scroll messages');
    await new Promise((r) => setTimeout(r, 300));
    const scrolls = await sentSince(page, from, 'scroll');
    assert.deepEqual(scrolls.map((m) => m.dy), Array(8).fill(120));
    assert.equal(scrolls.reduce((sum, m) => sum + m.dy, 0), 960);
  });

  test('a held key: one down, at most 10 repeats in 300 ms, one up', async (t) => {
    const page = await controllingPage(env, t);
    await page.click('#screen');
    const from = await mark(page);
    await page.keyboard.down('KeyA');
    // 20 repeats in 300 ms, timed inside the page; a busy page stretches the 300 ms, so the
    // bound follows the time they took (one per 1/30 s).
    const span = await page.evaluate(() => new Promise((resolve) => {
      let i = 0;
      let first = 0;
      const timer = setInterval(() => {
        if (i === 0) first = performance.now();
        document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyA', key: 'a', repeat: true, bubbles: true, cancelable: true }));
        if (++i === 20) {
          clearInterval(timer);
          resolve(performance.now() - first);
        }
      }, 15);
    }));
    await page.keyboard.up('KeyA');
    await new Promise((r) => setTimeout(r, 100));
    const keys = await sentSince(page, from, 'key');
    const downs = keys.filter((m) => m.down && !m.repeat);
    const repeats = keys.filter((m) => m.down && m.repeat);
    const ups = keys.filter((m) => !m.down);
    assert.equal(downs.length, 1);
    const most = Math.floor(span / (1000 / 30)) + 2; // 10 when they took their 285 ms
    assert.ok(repeats.length >= 3 && repeats.length <= most, `${repeats.length} repeats in ${Math.round(span)} ms`);
    const at = (await sent(page, 'key')).filter((e) => e.m.down && e.m.repeat).map((e) => e.at);
    for (let i = 1; i < at.length; ++i) assert.ok(at[i] - at[i - 1] >= 33, `two repeats ${at[i] - at[i - 1]} ms apart`);
    assert.deepEqual(ups, [{ type: 'key', code: 'KeyA', down: false, repeat: false }]);
  });

  test('keys outside the picture, while composing or not in the list are not sent; Ctrl+Alt+Shift+Esc stops control', async (t) => {
    const page = await controllingPage(env, t);
    await page.click('#screen');
    const from = await mark(page);
    await page.evaluate(() => {
      const el = document.getElementById('screen');
      el.dispatchEvent(new KeyboardEvent('keydown', { code: 'KeyB', key: 'b', isComposing: true, bubbles: true, cancelable: true }));
      el.dispatchEvent(new KeyboardEvent('keyup', { code: 'KeyB', key: 'b', bubbles: true, cancelable: true }));
    });
    await page.keyboard.press('NumpadAdd');
    await page.focus('#toolbarToggle');
    await page.keyboard.press('KeyC');
    await page.keyboard.press('Control+Alt+Shift+Escape');
    await page.waitForFunction(() => document.getElementById('controlButton').textContent === '开始控制');
    assert.deepEqual(await sentSince(page, from, 'key'), []);
    assert.equal(await page.getAttribute('#controlButton', 'title'), '控制停止原因: user-stop');
    assert.deepEqual(await sentSince(page, from, 'control'), [{ type: 'control', enabled: false }]);
  });

  test('a click sends down and up with its position; a double click counts 2; blur with a button held releases', async (t) => {
    const page = await controllingPage(env, t);
    const b = await box(page);
    let from = await mark(page);
    await page.mouse.dblclick(b.left + b.width * 0.25, b.top + b.height * 0.75);
    await new Promise((r) => setTimeout(r, 100));
    const buttons = await sentSince(page, from, 'button');
    assert.deepEqual(buttons.map((m) => [m.down, m.clicks]), [[true, 1], [false, 1], [true, 2], [false, 2]]);
    for (const m of buttons) {
      assert.ok(Math.abs(m.x - 0.25) < 0.002 && Math.abs(m.y - 0.75) < 0.002, JSON.stringify(m));
      assert.equal(m.button, 0);
    }

    from = await mark(page);
    await page.mouse.move(b.left + b.width / 2, b.top + b.height / 2);
    await page.mouse.down({ button: 'right' });
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await new Promise((r) => setTimeout(r, 100));
    const after = await sentSince(page, from, 'button', 'release');
    assert.deepEqual(after.map((m) => m.type + (m.type === 'button' ? ':' + m.button + ':' + m.down : '')),
      ['button:2:true', 'release']);
    await page.mouse.up({ button: 'right' });
  });

  test('a key-up and a release leave the page with the send buffer above its cap', async (t) => {
    const page = await controllingPage(env, t);
    await page.click('#screen');
    await page.keyboard.down('KeyD');
    const from = await mark(page);
    await page.evaluate(() => {
      const s = window.__sockets.at(-1);
      Object.defineProperty(s, 'bufferedAmount', { configurable: true, get: () => 40000 });
    });
    await page.mouse.move(10, 10);
    await page.keyboard.up('KeyD');
    await page.evaluate(() => window.LarkspireXR.release());
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await sentSince(page, from, 'key', 'release', 'pointer'),
      [{ type: 'key', code: 'KeyD', down: false, repeat: false }, { type: 'release' }]);
    await page.evaluate(() => { delete window.__sockets.at(-1).bufferedAmount; });
  });

  test('text dialog: limits, a NUL and lone surrogates are caught before the host sees them', async (t) => {
    const page = await controllingPage(env, t);
    const submit = async (text) => {
      if (!(await page.evaluate(() => document.getElementById('textDialog').open))) await page.click('#pasteButton');
      await page.evaluate((v) => { document.getElementById('textInput').value = v; }, text);
      await page.click('#sendText');
    };
    const from = await mark(page);
    await page.click('#toolbarToggle');
    for (const text of ['x'.repeat(2001), '😀'.repeat(1501)]) {
      await submit(text);
      assert.equal(await page.textContent('#textError'), '最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）');
      assert.equal(await page.evaluate(() => document.getElementById('textDialog').open), true);
    }
    await submit('a\u0000b');
    assert.equal(await page.textContent('#textError'), '文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符');
    assert.equal(await page.evaluate(() => document.getElementById('textDialog').open), true);
    assert.deepEqual(await sentSince(page, from, 'text'), []);

    await submit('中'.repeat(2000));
    await submit('ok\uD800');
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual((await sentSince(page, from, 'text')).map((m) => m.text), ['中'.repeat(2000), 'ok\uFFFD']);
    assert.equal(await page.evaluate(() => document.getElementById('textDialog').open), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
    // The host took both: the session lives on and control with it.
    await until(() => desktop.log().filter((e) => e.event === 'request' && e.request.type === 'text').length >= 2, 20000, 'the texts');
    assert.equal(await page.textContent('#controlButton'), '停止控制');
  });

  test('LarkspireXR: frozen, refuses input without control and checks what it sends', async (t) => {
    const page = await controllingPage(env, t);
    const r = await page.evaluate(() => {
      const xr = window.LarkspireXR;
      const out = { frozen: Object.isFrozen(xr), state: xr.getState() };
      out.bad = [xr.sendInput({ type: 'pointer', x: 1.5, y: 0 }), xr.sendInput({ type: 'scroll', dx: 121, dy: 0 }),
        xr.sendInput({ type: 'button', x: 0.5, y: 0.5, button: 3, down: true }), xr.sendInput({ type: 'key', code: 'KeyA' })];
      out.good = [xr.sendInput({ type: 'button', x: 0.5, y: 0.5, button: 0, down: true }),
        xr.sendInput({ type: 'button', x: 0.5, y: 0.5, button: 0, down: false })];
      out.stop = xr.requestControl(false);
      out.after = xr.sendInput({ type: 'pointer', x: 0.5, y: 0.5 });
      return out;
    });
    assert.equal(r.frozen, true);
    assert.equal(r.state.controlling, true);
    assert.equal(r.state.mediaFormat, 'jpeg');
    assert.deepEqual(r.bad, [false, false, false, false]);
    assert.deepEqual(r.good, [true, true]);
    assert.equal(r.stop, true);
    assert.equal(r.after, false);
  });
});
