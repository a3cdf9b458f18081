// What the control and input suites share: a fake desktop that grants control, sign-in,
// a record of every message the page sends, and a TCP proxy on another loopback address
// that a test can cut or stall.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const PASSWORD = 'secret123';

// A fake desktop whose status grants capture, input and control, with its request log.
function controlDesktop(name, { width = 640, height = 400 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `lk-control-${name}-`));
  const script = path.join(dir, 'script.json');
  const log = path.join(dir, 'desktop.log');
  fs.writeFileSync(script, JSON.stringify({
    replies: {
      status: { json: { capture: true, input: true, ready: true, control: true } },
      frame: { jpeg: { width, height, rgb: [40, 90, 160] } },
    },
    default: { json: { ok: true } },
  }));
  return {
    args: ['--desktop', `fake:${script}`],
    env: { LK_FAKE_DESKTOP_LOG: log, LK_TUNNEL_LOG: '' },
    log: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '').split('\n').filter(Boolean).map((l) => JSON.parse(l)),
  };
}

// Records what the page sends ({at: page ms, m: message}) in window.__sent and keeps
// the page's sockets in window.__sockets.
async function recordSends(_page, context) {
  await context.addInitScript(() => {
    window.__sent = [];
    window.__sockets = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === 'string') {
        try { window.__sent.push({ at: performance.now(), m: JSON.parse(data), socket: window.__sockets.indexOf(this) }); } catch (_) { /* not JSON */ }
      }
      return send.call(this, data);
    };
    const Native = window.WebSocket;
    window.WebSocket = function (...args) {
      const s = new Native(...args);
      window.__sockets.push(s);
      return s;
    };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  });
}

const sent = (page, type) => page.evaluate((ty) => window.__sent.filter((e) => !ty || e.m.type === ty), type);

async function signIn(page) {
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.fill('#password', PASSWORD);
  await page.click('#loginButton');
  await page.locator('#deskView:not(.hidden)').waitFor();
}

const pictureShown = (page, timeout = 30000) =>
  page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:') &&
    !document.getElementById('screen').classList.contains('hidden'), null, { timeout });

// Presses the control button and waits for the host's grant.
async function takeControl(page) {
  await page.waitForFunction(() => !document.getElementById('controlButton').disabled, null, { timeout: 20000 });
  await page.click('#controlButton');
  await page.waitForFunction(() => document.getElementById('controlButton').textContent === '停止控制', null, { timeout: 20000 });
}

async function until(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A TCP proxy on `host`:`port` to 127.0.0.1:`port`. cut() ends every connection it
// carries (new ones are still accepted); stall() holds what the browser sends until
// resume().
async function loopbackProxy(port, host = '127.0.0.2') {
  const pairs = new Set();
  let stalled = false;
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    const pair = { client, upstream, held: [] };
    pairs.add(pair);
    client.on('data', (d) => { if (stalled) pair.held.push(d); else upstream.write(d); });
    upstream.on('data', (d) => client.write(d));
    const end = () => { pairs.delete(pair); client.destroy(); upstream.destroy(); };
    client.on('close', end);
    upstream.on('close', end);
    client.on('error', end);
    upstream.on('error', end);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return {
    url: `http://${host}:${port}`,
    cut() { for (const p of [...pairs]) { p.client.destroy(); p.upstream.destroy(); } },
    stall() { stalled = true; },
    resume() {
      stalled = false;
      for (const p of pairs) for (const d of p.held.splice(0)) p.upstream.write(d);
    },
    close() {
      for (const p of [...pairs]) { p.client.destroy(); p.upstream.destroy(); }
      return new Promise((r) => server.close(r));
    },
  };
}

module.exports = { PASSWORD, controlDesktop, recordSends, sent, signIn, pictureShown, takeControl, until, loopbackProxy };
