// The clipboard controller on the real page markup and the real clipboard.js, with the page
// state held by the test (app.js is replaced by a few lines that create the controller) and
// the clipboard API answered by the test, for answers the real host cannot give on cue:
// sizes, content types, missing lengths, slow and failing hosts.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { suite, scriptedHostPeer, TINY_JPEG, test, chooseFileMadeInPage } = require('./harness');

const TOKEN = 'f'.repeat(64);
const ICON_PNG = fs.readFileSync(path.resolve(__dirname, '../../web/app-icon.png'));
const MiB = 1048576;

// Stands in for app.js: the state app.js would hand over, changeable by the test.
const FIXTURE_APP = `(function () {
  'use strict';
  const state = { connected: true, controlling: true, hasFrame: true, inputGranted: true, epoch: 1,
    session: 'session-1', clipboard: { read: true, write: true, mimeTypes: ['text/plain', 'image/png'] } };
  window.__clip = { state: state, lang: 'zh', released: 0, fetch: null };
  document.getElementById('loginView').classList.add('hidden');
  document.getElementById('deskView').classList.remove('hidden');
  document.getElementById('toolbarExtras').classList.remove('hidden');
  window.__controller = QvrClipboard.create({
    document: document,
    getState: () => JSON.parse(JSON.stringify(state)),
    headers: () => ({ Authorization: 'Bearer ${TOKEN}' }),
    translate: (zh, en) => (window.__clip.lang === 'en' ? en : zh),
    release: () => { window.__clip.released += 1; },
    fetch: (...args) => (window.__clip.fetch || window.fetch)(...args),
  });
  window.__set = (patch) => { Object.assign(state, patch); window.__controller.refresh(); };
})();`;

// The browser's clipboard refuses writes while window.__deny is set.
function denyableClipboard() {
  const write = Clipboard.prototype.write;
  const writeText = Clipboard.prototype.writeText;
  const refuse = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
  Clipboard.prototype.write = function (items) { return window.__deny ? refuse() : write.call(this, items); };
  Clipboard.prototype.writeText = function (text) { return window.__deny ? refuse() : writeText.call(this, text); };
}

const HOST_FAILURES = { text: /^Failed to load resource: /, url: /\/api\/clipboard$/ };

// Opens the page; `answer(route, request)` answers every /api/clipboard request.
async function openFixture(env, t, answer) {
  const requests = [];
  const page = await env.open(t, '/', {
    allow: [HOST_FAILURES],
    contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] },
    before: async (p, context) => {
      await context.addInitScript(denyableClipboard);
      await p.route('**/app.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: FIXTURE_APP }));
      await p.route('**/api/clipboard', async (route) => {
        const request = route.request();
        requests.push({ method: request.method(), headers: await request.allHeaders(), body: request.postDataBuffer() });
        return answer(route, request);
      });
    },
  });
  await page.waitForFunction(() => window.__controller !== undefined);
  page.requests = requests;
  return page;
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const disabled = (page, ids) => page.evaluate((list) => list.map((i) => document.getElementById(i).disabled), ids);
const TRANSFER_BUTTONS = ['clipboardButton', 'readRemoteClipboard', 'sendTextClipboard', 'clipboardChooseImage'];

async function toastSays(page, message) {
  await page.waitForFunction((m) => {
    const el = document.getElementById('appToast');
    return !el.classList.contains('hidden') && el.textContent === m;
  }, message, { timeout: 20000 });
}

async function errorSays(page, message) {
  await page.waitForFunction((m) => document.getElementById('textError').textContent === m, message, { timeout: 20000 })
    .catch(async () => assert.fail(`textError reads "${await text(page, 'textError')}", not "${message}"`));
}

const openTextDialog = (page) => page.evaluate(() => document.getElementById('textDialog').showModal());
const idle = (page) => page.waitForFunction(() => !document.getElementById('clipboardButton').disabled, null, { timeout: 20000 });

suite('clipboard controller', {}, (env) => {
  test('buttons follow the allowed state, and labels follow the language', async (t) => {
    const page = await openFixture(env, t, (route) => route.abort());
    assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [false, false, false, false]);
    assert.equal(await page.isDisabled('#clipboardRetry'), true);
    assert.equal(await text(page, 'clipboardButton'), '获取剪贴板');
    assert.equal(await text(page, 'sendTextClipboard'), '写入远程剪贴板');
    const refusing = [
      { connected: false }, { controlling: false }, { hasFrame: false }, { inputGranted: false },
      { clipboard: { read: false, write: true } }, { clipboard: { read: true, write: false } }, { clipboard: null },
    ];
    for (const patch of refusing) {
      await page.evaluate((p) => {
        window.__set({ connected: true, controlling: true, hasFrame: true, inputGranted: true, clipboard: { read: true, write: true } });
        window.__set(p);
      }, patch);
      assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [true, true, true, true], JSON.stringify(patch));
    }
    await page.evaluate(() => { window.__clip.lang = 'en'; window.__set({ clipboard: { read: true, write: true } }); });
    const english = await page.evaluate(() => ['clipboardButton', 'readRemoteClipboard', 'sendTextClipboard',
      'clipboardChooseImage', 'clipboardDialogTitle', 'clipboardRetry', 'clipboardDownload', 'clipboardClose']
      .map((i) => document.getElementById(i).textContent));
    assert.deepEqual(english, ['Get clipboard', 'Read remote clipboard', 'Copy to remote clipboard', 'Choose PNG',
      'Remote clipboard', 'Retry copy', 'Download PNG', 'Close']);
  });

  test('get clipboard copies host text to this device, releasing input first and sending the bearer', async (t) => {
    const page = await openFixture(env, t, (route) =>
      route.fulfill({ status: 200, headers: { 'content-type': 'Text/Plain; charset=utf-8' }, body: Buffer.from('你好 clipboard') }));
    await page.click('#clipboardButton');
    await toastSays(page, '已复制到本机剪贴板');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '你好 clipboard');
    assert.equal(page.requests.length, 1);
    assert.equal(page.requests[0].method, 'GET');
    assert.equal(page.requests[0].headers.authorization, 'Bearer ' + TOKEN);
    assert.equal(await page.evaluate(() => window.__clip.released), 1);
    assert.equal(await page.evaluate(() => document.getElementById('clipboardDialog').open), false);
    assert.equal(await page.isHidden('#appToast'), false);
  });

  test('host answers: failures show the host message as sent, bad types and sizes their own texts', async (t) => {
    let reply;
    const page = await openFixture(env, t, (route) => reply(route));
    const cases = [
      ['403 with the host message, kept Chinese in English',
        (r) => r.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ error: '请先开启控制，再使用剪贴板' }) }),
        '请先开启控制，再使用剪贴板', 'en'],
      ['500 without JSON', (r) => r.fulfill({ status: 500, contentType: 'text/html', body: '<h1>oops</h1>' }), '剪贴板请求失败，请确认控制已开启'],
      ['a long host message is cut to 1,024 characters',
        (r) => r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: '长'.repeat(3000) }) }),
        '长'.repeat(1024)],
      ['an unsupported type', (r) => r.fulfill({ status: 200, contentType: 'image/jpeg', body: Buffer.from([0xff, 0xd8]) }),
        '远程剪贴板返回了不支持的格式'],
      ['text of 1 MiB + 1 byte', (r) => r.fulfill({ status: 200, contentType: 'text/plain', body: Buffer.alloc(MiB + 1, 0x61) }),
        '剪贴板内容超出大小限制'],
      ['an image of 4 MiB + 1 byte', (r) => r.fulfill({ status: 200, contentType: 'image/png', body: Buffer.alloc(4 * MiB + 1, 1) }),
        '剪贴板内容超出大小限制'],
      ['a network failure', (r) => r.abort('connectionreset'), 'Failed to fetch'],
    ];
    for (const [name, answer, expected, lang] of cases) {
      reply = answer;
      await page.evaluate((l) => { window.__clip.lang = l || 'zh'; document.getElementById('textError').textContent = ''; }, lang);
      await page.click('#clipboardButton');
      await errorSays(page, expected).catch((err) => { throw new Error(name + ': ' + err.message); });
      await toastSays(page, expected);
      await idle(page);
    }
  });

  test('a text answer without a length stops being read once it passes 1 MiB; exactly 1 MiB is copied', async (t) => {
    const page = await openFixture(env, t, (route) =>
      route.fulfill({ status: 200, contentType: 'text/plain', body: Buffer.alloc(MiB, 0x62) }));
    await page.evaluate((limit) => {
      window.__pulled = 0;
      window.__cancelled = false;
      window.__clip.fetch = async () => {
        const chunk = new Uint8Array(65536).fill(0x61);
        const body = new ReadableStream({
          pull(controller) {
            window.__pulled += chunk.length;
            controller.enqueue(chunk);
            if (window.__pulled > 64 * limit) controller.close();
          },
          cancel() { window.__cancelled = true; },
        }, { highWaterMark: 0 });
        return new Response(body, { status: 200, headers: { 'content-type': 'text/plain; charset=utf-8' } });
      };
    }, MiB);
    await page.click('#clipboardButton');
    await errorSays(page, '剪贴板内容超出大小限制');
    assert.equal(await page.evaluate(() => window.__cancelled), true);
    assert.ok(await page.evaluate(() => window.__pulled) <= MiB + 2 * 65536);

    await idle(page);
    await page.evaluate(() => { window.__clip.fetch = null; });
    await page.click('#clipboardButton');
    await toastSays(page, '已复制到本机剪贴板');
    assert.equal((await page.evaluate(() => navigator.clipboard.readText())).length, MiB);
  });

  test('read into the send box: short text lands there, long text and images are refused', async (t) => {
    let body = Buffer.from('ok 文字');
    let type = 'text/plain';
    const page = await openFixture(env, t, (route) => route.fulfill({ status: 200, contentType: type, body }));
    await openTextDialog(page);
    await page.click('#readRemoteClipboard');
    await page.waitForFunction(() => document.getElementById('textInput').value === 'ok 文字');

    // A host text is wiped when control goes; the user's own typing is not.
    await page.evaluate(() => window.__set({ controlling: false }));
    assert.equal(await page.inputValue('#textInput'), '');
    await page.evaluate(() => window.__set({ controlling: true }));
    await openTextDialog(page).catch(() => {});

    body = Buffer.from('字'.repeat(2500));
    await page.click('#readRemoteClipboard');
    await errorSays(page, '文字超过发送框的 2000 字 / 6000 字节限制，请使用“获取剪贴板”');
    assert.equal(await page.inputValue('#textInput'), '');
    await page.evaluate(() => document.getElementById('textDialog').close());
    await idle(page);
    await page.click('#clipboardButton');
    await toastSays(page, '已复制到本机剪贴板');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '字'.repeat(2500));

    body = Buffer.from('é'.repeat(3001)); // 3,001 characters, 6,002 bytes
    await openTextDialog(page);
    await page.click('#readRemoteClipboard');
    await errorSays(page, '文字超过发送框的 2000 字 / 6000 字节限制，请使用“获取剪贴板”');

    body = ICON_PNG;
    type = 'image/png';
    await idle(page);
    await page.click('#readRemoteClipboard');
    await errorSays(page, '远程剪贴板中是图片，请使用“获取剪贴板”复制或下载');
  });

  test('write: text as text/plain, a chosen PNG as image/png; NUL and oversized files refused', async (t) => {
    const page = await openFixture(env, t, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }));
    await openTextDialog(page);
    await page.fill('#textInput', 'héllo');
    await page.click('#sendTextClipboard');
    await toastSays(page, '已写入远程剪贴板，请在远程电脑上粘贴');
    assert.equal(page.requests[0].method, 'PUT');
    assert.equal(page.requests[0].headers['content-type'], 'text/plain');
    assert.equal(page.requests[0].headers.authorization, 'Bearer ' + TOKEN);
    assert.equal(page.requests[0].body.toString('utf8'), 'héllo');

    await page.evaluate(() => { document.getElementById('textInput').value = 'a\u0000b'; });
    await page.click('#sendTextClipboard');
    await errorSays(page, '剪贴板文字无效或超过 1 MiB');
    assert.equal(page.requests.length, 1);

    await chooseFileMadeInPage(page, '#clipboardFile', 5 * MiB, 'big.png', 'image/png');
    await errorSays(page, '请选择不超过 4 MiB 的 PNG 图片');
    await page.setInputFiles('#clipboardFile', { name: 'shot.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(100, 7) });
    await errorSays(page, '请选择不超过 4 MiB 的 PNG 图片');
    await page.setInputFiles('#clipboardFile', { name: 'icon.png', mimeType: 'image/png', buffer: ICON_PNG });
    assert.equal(await text(page, 'clipboardSelection'), '已选择 PNG，点击“写入远程剪贴板”发送');
    assert.equal(await text(page, 'textError'), '');
    // The text's toast reads the same and shows for 4 s: once it is gone, the next is the PNG's.
    await page.locator('#appToast.hidden').waitFor({ state: 'attached', timeout: 20000 });
    await page.click('#sendTextClipboard');
    await toastSays(page, '已写入远程剪贴板，请在远程电脑上粘贴');
    assert.equal(page.requests[1].headers['content-type'], 'image/png');
    assert.ok(page.requests[1].body.equals(ICON_PNG));
    assert.equal(await text(page, 'clipboardSelection'), '', 'the sent image is dropped');

    // An empty box writes an empty text.
    await page.fill('#textInput', '');
    await page.click('#sendTextClipboard');
    await page.waitForFunction(() => !document.getElementById('sendTextClipboard').disabled);
    await until(() => page.requests.length === 3, 20000, 'the empty write');
    assert.equal(page.requests[2].body ? page.requests[2].body.length : 0, 0);
  });

  test('a PNG pasted into the text box is selected for upload; typing or closing the dialog drops it', async (t) => {
    const page = await openFixture(env, t, (route) => route.abort());
    await openTextDialog(page);
    const paste = (bytes, size) => page.evaluate(({ b, s }) => {
      const data = s ? new Uint8Array(s) : new Uint8Array(b);
      const dt = new DataTransfer();
      dt.items.add(new File([data], 'pasted.png', { type: 'image/png' }));
      const event = new ClipboardEvent('paste', { clipboardData: dt, cancelable: true, bubbles: true });
      document.getElementById('textInput').dispatchEvent(event);
      return { prevented: event.defaultPrevented, value: document.getElementById('textInput').value };
    }, { b: Array.from(bytes || []), s: size || 0 });

    assert.deepEqual(await paste(ICON_PNG), { prevented: true, value: '' });
    assert.equal(await text(page, 'clipboardSelection'), '已选择 PNG，点击“写入远程剪贴板”发送');
    await page.type('#textInput', 'x');
    assert.equal(await text(page, 'clipboardSelection'), '');

    assert.deepEqual(await paste(null, 5 * MiB), { prevented: true, value: 'x' });
    await errorSays(page, '请选择不超过 4 MiB 的 PNG 图片');
    assert.equal(await text(page, 'clipboardSelection'), '');

    await paste(ICON_PNG);
    await page.evaluate(() => document.getElementById('textDialog').close());
    await page.waitForFunction(() => document.getElementById('clipboardSelection').textContent === '');

    // Without control a paste is left to the browser.
    await page.evaluate(() => window.__set({ controlling: false }));
    await openTextDialog(page);
    assert.equal((await paste(ICON_PNG)).prevented, false);
  });

  test('a refused local copy shows the fallback dialog; retry tries again', async (t) => {
    const page = await openFixture(env, t, (route) =>
      route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: Buffer.from('fallback text') }));
    await page.evaluate(() => { window.__deny = true; });
    await page.click('#clipboardButton');
    await page.waitForFunction(() => document.getElementById('clipboardDialog').open);
    const shown = await page.evaluate(() => {
      const area = document.getElementById('clipboardText');
      return { value: area.value, hidden: area.classList.contains('hidden'), focused: document.activeElement === area,
        selected: area.selectionStart === 0 && area.selectionEnd === area.value.length,
        image: document.getElementById('clipboardImage').classList.contains('hidden'),
        download: document.getElementById('clipboardDownload').classList.contains('hidden') };
    });
    assert.deepEqual(shown, { value: 'fallback text', hidden: false, focused: true, selected: true, image: true, download: true });
    assert.equal(await page.isDisabled('#clipboardRetry'), false);

    await page.click('#clipboardRetry');
    await page.waitForFunction(() => document.getElementById('clipboardError').textContent === '浏览器仍拒绝写入，请手动复制文字或下载 PNG');
    await page.evaluate(() => { window.__deny = false; });
    await page.click('#clipboardRetry');
    await toastSays(page, '已复制到本机剪贴板');
    assert.equal(await page.evaluate(() => document.getElementById('clipboardDialog').open), false);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'fallback text');
    assert.equal(await page.inputValue('#clipboardText'), '', 'closing clears the capture');
    assert.equal(await page.isDisabled('#clipboardRetry'), true);
  });

  test('an image that cannot be copied is previewed and downloads as quorvel-clipboard.png', async (t) => {
    const page = await openFixture(env, t, (route) => route.fulfill({ status: 200, contentType: 'image/png', body: ICON_PNG }));
    await page.evaluate(() => {
      window.__deny = true;
      window.__urls = { created: 0, revoked: 0 };
      const create = URL.createObjectURL.bind(URL);
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.createObjectURL = (b) => { window.__urls.created += 1; return create(b); };
      URL.revokeObjectURL = (u) => { window.__urls.revoked += 1; return revoke(u); };
    });
    await page.click('#clipboardButton');
    await page.waitForFunction(() => document.getElementById('clipboardDialog').open &&
      document.getElementById('clipboardImage').complete && document.getElementById('clipboardImage').naturalWidth === 128);
    assert.equal(await page.isVisible('#clipboardDownload'), true);
    assert.equal(await page.isHidden('#clipboardText'), true);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#clipboardDownload')]);
    assert.equal(download.suggestedFilename(), 'quorvel-clipboard.png');
    assert.ok(fs.readFileSync(await download.path()).equals(ICON_PNG));
    await page.click('#clipboardClose');
    // The preview and the download's address are both given back.
    await page.waitForFunction(() => window.__urls.created === 2 && window.__urls.revoked === 2, null, { timeout: 20000 });
    assert.equal(await page.getAttribute('#clipboardImage', 'src'), null);
  });

  test('losing control or the lease ends a slow transfer silently and wipes the dialog', async (t) => {
    let hold = null;
    const page = await openFixture(env, t, (route) => { hold = route; });
    for (const loss of [{ controlling: false }, { epoch: 2 }, { session: 'session-2' }]) {
      hold = null;
      await page.evaluate(() => window.__set({ controlling: true }));
      await page.click('#clipboardButton');
      await until(() => hold !== null, 20000, 'the read');
      assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [true, true, true, true], 'busy');
      await page.evaluate((p) => window.__set(p), loss);
      await hold.fulfill({ status: 200, contentType: 'text/plain', body: 'late' }).catch(() => {});
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await text(page, 'textError'), '', JSON.stringify(loss));
      assert.equal(await page.isHidden('#appToast'), true, JSON.stringify(loss));
      assert.equal(await page.evaluate(() => document.getElementById('clipboardDialog').open), false);
    }
    // Under the same lease the buttons come back.
    assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [false, false, false, false]);

    // The fallback dialog goes with control.
    await page.evaluate(() => { window.__deny = true; });
    hold = null;
    const answered = page.click('#clipboardButton');
    await until(() => hold !== null, 20000, 'the read');
    await hold.fulfill({ status: 200, contentType: 'text/plain', body: 'secret' });
    await answered;
    await page.waitForFunction(() => document.getElementById('clipboardDialog').open);
    await page.evaluate(() => window.__set({ controlling: false }));
    assert.equal(await page.evaluate(() => document.getElementById('clipboardDialog').open), false);
    assert.equal(await page.inputValue('#clipboardText'), '');
  });

  test('a transfer is aborted after 12 s with the time-out text', async (t) => {
    const page = await openFixture(env, t, () => {});
    await page.clock.install();
    await page.click('#clipboardButton');
    await until(() => page.requests.length === 1, 20000, 'the read');
    // The installed clock also runs on by itself, so the margins are wide.
    await page.clock.fastForward(10500);
    assert.equal(await text(page, 'textError'), '');
    await page.clock.fastForward(2500);
    await errorSays(page, '剪贴板请求超时，请重试');
    await idle(page);
  });
});


// ---- The controller inside the viewer page, with a scripted host that grants control ----

const JPEG = TINY_JPEG;

function scriptedControlHost(page, clipboard) {
  const hello = {
    type: 'hello',
    formats: ['jpeg'],
    identity: { build: 'test-build', hostInstance: 'a'.repeat(64), sessionId: 'b'.repeat(64), transport: 'websocket',
      mediaPull: true, clipboard },
    status: { capture: true, control: true, input: true, ready: true },
  };
  return scriptedHostPeer(page, {
    onOpen: (ws) => ws.send(JSON.stringify(hello)),
    onMessage: (m, ws) => {
      if (m.type === 'stream') ws.send(JSON.stringify({ type: 'stream', format: m.format }));
      if (m.type === 'frame') {
        setTimeout(() => { try { ws.send(JPEG); } catch (_) { /* the page went away */ } }, 50);
      }
      if (m.type === 'control') {
        ws.send(JSON.stringify({ type: 'control', enabled: m.enabled === true, reason: m.enabled ? 'server-control' : 'user-stop' }));
      }
    },
  });
}

async function viewerInControl(env, t, clipboard, answer) {
  const page = await env.open(t, '/', {
    allow: [HOST_FAILURES],
    contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] },
    before: async (p) => {
      await scriptedControlHost(p, clipboard);
      await p.route('**/api/clipboard', answer);
    },
  });
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.fill('#password', 'secret123');
  await page.click('#loginButton');
  await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 20000 });
  await page.click('#toolbarToggle');
  await page.locator('#controlButton:not([disabled])').waitFor({ timeout: 20000 });
  await page.click('#controlButton');
  await page.locator('#controlBadge:not(.hidden)').waitFor({ timeout: 20000 });
  return page;
}

suite('clipboard on the viewer page', { password: 'secret123' }, (env) => {
  test('the host identity must allow both read and write', async (t) => {
    for (const clipboard of [{ read: false, write: true }, { read: true, write: false }, undefined]) {
      const page = await viewerInControl(env, t, clipboard, (route) => route.abort());
      assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [true, true, true, true], JSON.stringify(clipboard));
      await page.context().close();
    }
  });

  test('in control the page reads the host clipboard; control off disables and silences it', async (t) => {
    let hold = null;
    let slow = false;
    const page = await viewerInControl(env, t, { read: true, write: true, mimeTypes: ['text/plain', 'image/png'] },
      (route) => {
        if (slow) hold = route;
        else route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: '你好' });
      });
    assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [false, false, false, false]);
    await page.click('#clipboardButton');
    await toastSays(page, '已复制到本机剪贴板');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '你好');

    slow = true;
    await page.evaluate(() => {
      Clipboard.prototype.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
      document.getElementById('appToast').classList.add('hidden');
    });
    await page.click('#clipboardButton');
    await until(() => hold !== null, 20000, 'the slow read');
    await page.click('#controlButton');
    await page.locator('#controlBadge.hidden').waitFor({ state: 'attached', timeout: 20000 });
    await hold.fulfill({ status: 200, contentType: 'text/plain', body: 'late' }).catch(() => {});
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate(() => document.getElementById('clipboardDialog').open), false);
    assert.equal(await page.textContent('#textError'), '');
    assert.equal(await page.isHidden('#appToast'), true);
    assert.deepEqual(await disabled(page, TRANSFER_BUTTONS), [true, true, true, true]);
  });
});

async function until(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}
