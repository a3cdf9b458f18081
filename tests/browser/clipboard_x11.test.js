// The viewer's clipboard end to end: the page in control, the host's clipboard API and the
// real desktop engine on the suite's own Xvfb, whose CLIPBOARD selection xclip reads and sets.
'use strict';
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { suite, test, chooseFileMadeInPage } = require('./harness');

const PASSWORD = 'secret123';
const ICON = path.resolve(__dirname, '../../web/app-icon.png');
const TRANSFER_BUTTONS = ['clipboardButton', 'readRemoteClipboard', 'sendTextClipboard', 'clipboardChooseImage'];
const HOST_FAILURES = { text: /^Failed to load resource: /, url: /\/api\/clipboard$/ };

// Owns the display's CLIPBOARD with `bytes` until the test ends.
function ownClipboard(t, display, bytes, target) {
  const args = ['-quiet', '-selection', 'clipboard'].concat(target ? ['-t', target] : []);
  const proc = spawn('xclip', args, { env: Object.assign({}, process.env, { DISPLAY: display }), stdio: ['pipe', 'ignore', 'ignore'] });
  proc.stdin.end(bytes);
  t.after(() => { if (proc.exitCode === null) proc.kill('SIGTERM'); });
  return new Promise((r) => setTimeout(r, 300)); // xclip owns the selection once it has read its input
}

function readClipboard(display, target) {
  return execFileSync('xclip', ['-o', '-selection', 'clipboard'].concat(target ? ['-t', target] : []),
    { env: Object.assign({}, process.env, { DISPLAY: display }), timeout: 20000 });
}

async function inControl(env, t) {
  const page = await env.open(t, '/?format=jpeg', {
    allow: [HOST_FAILURES],
    contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] },
  });
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.fill('#password', PASSWORD);
  await page.click('#loginButton');
  await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 20000 });
  await page.locator('#controlButton:not([disabled])').waitFor({ timeout: 20000 });
  await page.click('#controlButton');
  await page.locator('#controlBadge:not(.hidden)').waitFor({ timeout: 20000 });
  await page.click('#toolbarToggle');
  await page.locator('#clipboardButton:not([disabled])').waitFor({ timeout: 20000 });
  return page;
}

async function toastSays(page, message) {
  await page.waitForFunction((m) => {
    const el = document.getElementById('appToast');
    return !el.classList.contains('hidden') && el.textContent === m;
  }, message, { timeout: 20000 }).catch(async () =>
    assert.fail(`toast reads "${await page.textContent('#appToast')}", textError "${await page.textContent('#textError')}"`));
}

async function openTextDialog(page) {
  await page.click('#pasteButton');
  await page.waitForFunction(() => document.getElementById('textDialog').open);
}

const disabled = (page, ids) => page.evaluate((list) => list.map((i) => document.getElementById(i).disabled), ids);

suite('the clipboard against the real engine', { password: PASSWORD, xvfb: true, args: ['--desktop', 'x11'] }, (env) => {
  test('host text reaches this device, and text and a PNG written here reach the host', async (t) => {
    const display = env.xvfb.display;
    await ownClipboard(t, display, Buffer.from('你好'));
    const page = await inControl(env, t);
    await page.click('#clipboardButton');
    await toastSays(page, '已复制到本机剪贴板');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '你好');

    await openTextDialog(page);
    await page.click('#readRemoteClipboard');
    await page.waitForFunction(() => document.getElementById('textInput').value === '你好');

    await page.fill('#textInput', 'abc');
    await page.click('#sendTextClipboard');
    await toastSays(page, '已写入远程剪贴板，请在远程电脑上粘贴');
    assert.equal(readClipboard(display).toString('utf8'), 'abc');

    await page.setInputFiles('#clipboardFile', ICON);
    assert.equal(await page.textContent('#clipboardSelection'), '已选择 PNG，点击“写入远程剪贴板”发送');
    // The text's toast reads the same and shows for 4 s: once it is gone, the next is the PNG's.
    await page.locator('#appToast.hidden').waitFor({ state: 'attached', timeout: 20000 });
    await page.click('#sendTextClipboard');
    await toastSays(page, '已写入远程剪贴板，请在远程电脑上粘贴');
    assert.ok(readClipboard(display, 'image/png').equals(fs.readFileSync(ICON)));
    assert.match(readClipboard(display, 'TARGETS').toString('utf8'), /^image\/png$/m);

    // A PNG over 4 MiB never leaves the page.
    await chooseFileMadeInPage(page, '#clipboardFile', 5 * 1048576, 'big.png', 'image/png');
    await page.waitForFunction(() => document.getElementById('textError').textContent === '请选择不超过 4 MiB 的 PNG 图片',
      null, { timeout: 20000 }).catch(async () => assert.fail(`textError reads "${await page.textContent('#textError')}"`));
  });

  test('an image on the host clipboard is copied to this device as PNG', async (t) => {
    await ownClipboard(t, env.xvfb.display, fs.readFileSync(ICON), 'image/png');
    const page = await inControl(env, t);
    await page.click('#clipboardButton');
    await toastSays(page, '已复制到本机剪贴板');
    const copied = await page.evaluate(async () => {
      const items = await navigator.clipboard.read();
      const blob = await items[0].getType('image/png');
      const picture = await createImageBitmap(blob);
      return { type: blob.type, width: picture.width, height: picture.height };
    });
    // The browser re-encodes what it puts on its clipboard: compare the pictures, not the bytes.
    assert.deepEqual(copied, { type: 'image/png', width: 128, height: 128 });
  });

  test('stopping control during a slow read ends it silently and leaves nothing shown', async (t) => {
    await ownClipboard(t, env.xvfb.display, Buffer.from('late text'));
    const page = await inControl(env, t);
    let held = null;
    await page.route('**/api/clipboard', (route) => { held = route; });
    await page.evaluate(() => {
      // The browser refuses the copy, so a late answer would open the fallback dialog.
      Clipboard.prototype.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    });
    await page.click('#clipboardButton');
    const deadline = Date.now() + 3000;
    while (!held && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.ok(held, 'the read went out');
    await page.click('#controlButton');
    await page.locator('#controlBadge.hidden').waitFor({ state: 'attached', timeout: 20000 });
    await held.continue().catch(() => {});
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await page.evaluate(() => document.getElementById('clipboardDialog').open), false);
    assert.equal(await page.textContent('#textError'), '');
    assert.equal(await page.isHidden('#appToast'), true);
    assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [true, true, true, true]);
  });
});
