// The viewer page before any login: texts in both languages, encoding, the version, the
// scripts' globals, and the harness's own fault detection.
'use strict';
const assert = require('node:assert/strict');
const { suite, scriptedHostPeer, test } = require('./harness');

// The English texts the page must show with ?lang=en (element id -> text).
const ENGLISH_TEXT = {
  loginTitle: 'Connect to this computer',
  loginLead: 'Enter the access password shown in the host app.',
  passwordLabel: 'Access password',
  loginHint: 'For trusted LAN or VPN use only. Never expose this HTTP port to the internet.',
  showPassword: 'Show',
  loginButton: 'Connect',
  settingsButton: 'Settings',
  settingsTitle: 'Settings',
  settingsDone: 'Done',
  videoSettingsTitle: 'Video and playback',
  toolsSettingsTitle: 'Tools',
  xrSettingsTitle: 'Spatial display',
  latencyLabel: 'Playback buffering',
  mediaLabel: 'Frame encoding format',
  xrQualityLabel: 'XR render quality',
  diagnosticsTitle: 'Connection diagnostics',
  controlButton: 'Start control',
  pasteButton: 'Send text',
  fullscreenButton: 'Fullscreen',
  logoutButton: 'Sign out',
  emptyTitle: 'Waiting for the first frame',
  emptyDetail: 'Make sure the host can open and capture its X display',
  controlBadge: 'Control is on · press Ctrl + Alt + Shift + Esc to stop',
  textDialogTitle: 'Send text to the remote computer',
  textDialogLead: 'Send types text into the focused remote window (2000 characters / 6000 bytes). Copy to remote clipboard only updates the clipboard. You can also paste or choose a PNG to copy to the remote clipboard.',
  clipboardHelp: 'Expand the toolbar to send text or exchange text/PNG clipboard content. Enable control first. Clipboard writes do not paste automatically.',
  videoSettingsHelp: 'Adjust the frame format and playback buffering in the expanded toolbar.',
  cancelText: 'Cancel',
  sendText: 'Send',
};
const ENGLISH_ATTR = [
  ['screen', 'alt', 'Remote desktop image; click here to send keystrokes'],
  ['videoScreen', 'aria-label', 'Remote desktop HEVC video; click here to send keystrokes'],
  ['screenStage', 'aria-label', 'Remote desktop'],
  ['mediaSelect', 'aria-label', 'Frame encoding format'],
  ['latencySelect', 'aria-label', 'Playback buffering'],
  ['settingsClose', 'aria-label', 'Close settings'],
  ['textInput', 'placeholder', 'Paste or type text here…'],
];

// The login view is up once the first session check has ended.
async function loginShown(page) {
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'password');
}

suite('viewer page', {}, (env) => {
  test('the page loads in Chinese, as UTF-8, with the server version', async (t) => {
    const page = await env.open(t, '/');
    await loginShown(page);
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.title(), 'Quorvel v0.2.18');
    assert.deepEqual(await page.locator('.version-badge').allTextContents(), ['v0.2.18', 'v0.2.18']);
    assert.equal(await page.textContent('#loginTitle'), '连接这台电脑');
    assert.equal(await page.textContent('#emptyDetail'), '请确认服务端能打开并捕获 X 显示');
    assert.equal(await page.getAttribute('#textInput', 'placeholder'), '在这里粘贴或输入文字…');
    assert.equal(await page.textContent('#loginError'), '');
    assert.equal(await page.isVisible('#deskView'), false);
  });

  test('?lang=en shows every static text and attribute in English', async (t) => {
    const page = await env.open(t, '/?lang=en');
    await loginShown(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    const texts = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])),
      Object.keys(ENGLISH_TEXT));
    assert.deepEqual(texts, ENGLISH_TEXT);
    for (const [id, attr, want] of ENGLISH_ATTR) assert.equal(await page.getAttribute('#' + id, attr), want, `${id} ${attr}`);
    assert.deepEqual(await page.locator('#mediaSelect option').allTextContents(), ['Auto · prefer HEVC', 'JPEG compatible']);
    assert.deepEqual(await page.locator('#latencySelect option').allTextContents(), ['Low latency', 'Steady buffering']);
    // Texts no table covers keep their authored Chinese.
    assert.equal(await page.textContent('#xrPreviewButton'), '3D 预览');
  });

  test('query parameters set the initial selects; unknown values are ignored', async (t) => {
    const page = await env.open(t, '/?format=jpeg&latency=stable');
    await loginShown(page);
    assert.equal(await page.inputValue('#mediaSelect'), 'jpeg');
    assert.equal(await page.inputValue('#latencySelect'), 'stable');
    const other = await env.open(t, '/?format=hevc&latency=fast&lang=fr');
    await loginShown(other);
    assert.equal(await other.inputValue('#mediaSelect'), 'auto');
    assert.equal(await other.inputValue('#latencySelect'), 'low');
    assert.equal(await other.getAttribute('html', 'lang'), 'zh-CN');
  });

  test('the scripts run in order and install their globals; the WebXR buttons stay disabled', async (t) => {
    const page = await env.open(t, '/');
    await loginShown(page);
    const globals = await page.evaluate(() => ({
      media: typeof window.QvrMediaMetrics.ClockSync,
      rtc: typeof window.QvrRtcMetrics.selectedPath,
      build: window.__QUORVEL_CLIENT_BUILD__,
      xrFrozen: Object.isFrozen(window.LarkspireXR),
      xrState: window.LarkspireXR.getState(),
      xrInput: window.LarkspireXR.sendInput({ type: 'pointer', x: 0.5, y: 0.5 }),
      transportEvents: window.__qvrTransportDiagnostics,
    }));
    assert.deepEqual(globals, {
      media: 'function', rtc: 'function', build: 'control-v3-mac', xrFrozen: true,
      xrState: { connected: false, hasFrame: false, controlling: false, inputGranted: false, mediaFormat: 'jpeg', language: 'zh', inputEpoch: globals.xrState.inputEpoch },
      xrInput: false, transportEvents: [],
    });
    assert.equal(await page.isDisabled('#xrButton'), true);
    assert.equal(await page.isDisabled('#xrPreviewButton'), true);
  });

  test('show password toggles the field and its label', async (t) => {
    const page = await env.open(t, '/?lang=en');
    await loginShown(page);
    await page.click('#showPassword');
    assert.equal(await page.getAttribute('#password', 'type'), 'text');
    assert.equal(await page.textContent('#showPassword'), 'Hide');
    await page.click('#showPassword');
    assert.equal(await page.getAttribute('#password', 'type'), 'password');
    assert.equal(await page.textContent('#showPassword'), 'Show');
  });

  test('a restored page shows the login view with its message', async (t) => {
    const page = await env.open(t, '/');
    await loginShown(page);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    assert.equal(await page.textContent('#loginError'), '页面已恢复，请重新连接');
    const en = await env.open(t, '/?lang=en');
    await loginShown(en);
    await en.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    assert.equal(await en.textContent('#loginError'), 'The page was restored. Please reconnect.');
  });

  test('the harness reports CSP violations and page errors', async (t) => {
    const page = await env.open(t, '/');
    await loginShown(page);
    assert.deepEqual(page.takeFaults(), []);
    await page.evaluate(() => {
      const img = document.createElement('img');
      img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
      document.body.append(img);
      setTimeout(() => { throw new Error('boom'); }, 0);
    });
    await page.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 300));
    const faults = page.takeFaults();
    assert.ok(faults.some((f) => f.startsWith('CSP violation: img-src')), faults.join('\n'));
    assert.ok(faults.some((f) => f.startsWith('page error: Error: boom')), faults.join('\n'));
  });

  test('the scripted host peer stands in for /ws', async (t) => {
    const page = await env.open(t, null);
    const peer = await scriptedHostPeer(page, {
      onOpen: (ws) => ws.send(JSON.stringify({ type: 'hello' })),
    });
    await page.goto('/');
    await loginShown(page);
    const got = page.evaluate(() => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.onmessage = (e) => {
        ws.send(JSON.stringify({ type: 'ping', clientTime: 1 }));
        ws.onclose = (c) => resolve({ first: e.data, code: c.code, reason: c.reason });
      };
    }));
    await peer.waitFor((m) => m.type === 'ping');
    peer.close(4001, 'replaced');
    assert.deepEqual(await got, { first: '{"type":"hello"}', code: 4001, reason: 'replaced' });
  });
});

// The harness's other host: the real desktop engine on a display of its own.
suite('viewer page with the real engine', { xvfb: true, args: ['--desktop', 'x11'] }, (env) => {
  test('the page loads and signs in against a host on its own Xvfb', async (t) => {
    assert.match(env.xvfb.display, /^:\d+$/);
    const page = await env.open(t, '/');
    await loginShown(page);
    await page.fill('#password', 'secret123');
    await page.click('#loginButton');
    await page.locator('#deskView:not(.hidden)').waitFor();
  });
});
