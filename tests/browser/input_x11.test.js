// Input from the page into a real X desktop: the real engine on the suite's Xvfb, with a
// receiver window over the whole screen that logs what X delivers to it.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { suite, openPage, test, requireBuilt } = require('./harness');
const { PASSWORD, recordSends, sent, signIn, pictureShown, takeControl, until, loopbackProxy } = require('./control_support');

const BUILD = process.env.LK_BUILD || path.resolve(__dirname, '../../build');
const RECEIVER = path.join(BUILD, 'tests', 'desktop', 'input-receiver');
const SCREEN = { width: 1280, height: 800 };
requireBuilt({ 'tools/lkhost': 'lkhost', 'tests/desktop/input-receiver': 'input-receiver' });

// The receiver window on `display`; `lines` grows as X delivers events.
async function startReceiver(t, display) {
  const proc = spawn(RECEIVER, [], { env: Object.assign({}, process.env, { DISPLAY: display }), stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
  t.after(() => { if (proc.exitCode === null) proc.kill('SIGTERM'); });
  await until(() => lines.includes('ready'), 20000, 'the receiver');
  return lines;
}

const keyLines = (lines) => lines.filter((l) => l.startsWith('key '));
const typed = (lines) => keyLines(lines).filter((l) => l.startsWith('key press')).map((l) => l.split('text=')[1])
  .filter(Boolean).map((hex) => Buffer.from(hex, 'hex').toString('utf8')).join('');

// Keycodes pressed and not released, in the receiver's log.
function heldKeycodes(lines) {
  const held = new Set();
  for (const l of keyLines(lines)) {
    const code = /keycode=(\d+)/.exec(l)[1];
    if (l.startsWith('key press')) held.add(code);
    else held.delete(code);
  }
  return [...held];
}

async function openText(page) {
  if (await page.isHidden('#pasteButton')) await page.click('#toolbarToggle');
  await page.click('#pasteButton');
}

suite('input on the real desktop', { password: PASSWORD, xvfb: true, args: ['--desktop', 'x11'] }, (env) => {
  test('a click at 25 %, 75 % of the picture lands at that point of the screen; typed text arrives as keys', async (t) => {
    const lines = await startReceiver(t, env.xvfb.display);
    const page = await env.open(t, '/', { before: recordSends });
    await signIn(page);
    await pictureShown(page); // the real capture's first frame
    await takeControl(page);
    const b = await page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    assert.ok(b.width < SCREEN.width, 'the picture is scaled down, so the mapping is tested');
    await page.mouse.click(b.left + b.width * 0.25, b.top + b.height * 0.75);
    await until(() => lines.some((l) => l.startsWith('press button=1 ')), 20000, 'the button press');
    const [, x, y] = /at (\d+) (\d+)$/.exec(lines.find((l) => l.startsWith('press button=1 ')));
    assert.ok(Math.abs(x - 0.25 * SCREEN.width) <= 2 && Math.abs(y - 0.75 * SCREEN.height) <= 2, `pressed at ${x},${y}`);
    await until(() => lines.some((l) => l.startsWith('release button=1 ')), 20000, 'the button release');

    await openText(page);
    await page.fill('#textInput', 'abc');
    await page.click('#sendText');
    await until(() => typed(lines) === 'abc', 20000, '"abc" in the receiver');

    const before = keyLines(lines).length;
    await openText(page);
    await page.evaluate(() => { document.getElementById('textInput').value = 'y'.repeat(2001); });
    await page.click('#sendText');
    assert.equal(await page.textContent('#textError'), '最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(keyLines(lines).length, before);
    assert.equal((await sent(page, 'text')).length, 1);
  });

  // Through a proxy on 127.0.0.2 that holds what the page sends for a while.
  test('a key-up sent while the socket is stalled above its cap still lets the key go', async (t) => {
    const lines = await startReceiver(t, env.xvfb.display);
    const proxy = await loopbackProxy(env.host.port);
    t.after(() => proxy.close());
    const page = await openPage(t, env.browser, proxy.url, '/', { before: recordSends });
    await signIn(page);
    await pictureShown(page); // the real capture's first frame
    await takeControl(page);
    await page.click('#screen');
    await page.keyboard.down('KeyQ');
    await until(() => heldKeycodes(lines).length === 1, 20000, 'the key press');

    proxy.stall();
    await page.evaluate(() => {
      Object.defineProperty(window.__sockets.at(-1), 'bufferedAmount', { configurable: true, get: () => 65536 });
    });
    await page.keyboard.up('KeyQ');
    const ups = (await sent(page, 'key')).filter((e) => !e.m.down);
    assert.equal(ups.length, 1, 'the key-up left the page');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(heldKeycodes(lines).length, 1, 'the stall held it back');
    await page.evaluate(() => { delete window.__sockets.at(-1).bufferedAmount; });
    proxy.resume();
    await until(() => heldKeycodes(lines).length === 0, 20000, 'the key release after the stall');
  });
});
