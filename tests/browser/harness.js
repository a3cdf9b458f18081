// The browser test harness: Debian's Chromium driven by playwright-core, a real lkhost per
// suite, and a page wrapper that fails its test on a page error, on a console error that
// is not allowed, or on any Content-Security-Policy violation.
//
//   const { suite } = require('./harness');
//   suite('login page', { password: 'secret123' }, (env) => {
//     test('...', async (t) => {
//       const page = await env.open(t, '/?lang=en');
//       ...
//     });
//   });
//
// HTTPS is fixed at port 8443, so suites that start servers run one at a time
// (node --test --test-concurrency=1).
'use strict';

const nodeTest = require('node:test');
const { describe, before, after } = nodeTest;
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { needBuilt, needNpm } = require('../support/built');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.LK_BUILD || path.join(ROOT, 'build');
const LKHOST = path.join(BUILD, 'tools', 'lkhost');
const CHROMIUM = process.env.LK_CHROMIUM || '/usr/bin/chromium';
const IN_CI = process.env.CI === 'true';

// Nothing reaches out: no network services, no updates, no sync, no QUIC. Playwright
// gives every launch a fresh temporary --user-data-dir and adds --headless itself.
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Console errors that are the browser's own report of an answer the page handles (the
// failed logins, the session check without a login) or of the icon the browser asks for
// on its own, which the host does not serve. Everything else fails the test.
const DEFAULT_ALLOWED = [
  { text: /^Failed to load resource: the server responded with a status of (401|429) /, url: /\/api\/(session|login)$/ },
  { text: /^Failed to load resource: the server responded with a status of 404 /, url: /\/favicon\.ico$/ },
];

// The browser's report of a session check that found no host listening: a test that restarts
// the host allows it. The page retries every 3 s, and a busy machine can take longer than that
// to start the new host, so a check may come while it is down.
const HOST_RESTARTING = { text: /^Failed to load resource: net::ERR_CONNECTION_REFUSED$/, url: /\/api\/session$/ };

function loadPlaywright() {
  try {
    return require('playwright-core');
  } catch (err) {
    return null;
  }
}

// For a test file that drives the browser: playwright-core from tests/browser's lock file;
// without it the file stops and names the npm ci.
const requirePlaywright = () => needNpm('browser', 'playwright-core');

// The programs of the build that a test file needs (path under the build tree → target);
// the file stops, naming what to build, when one is missing.
const requireBuilt = (files) => needBuilt(BUILD, files);

// Why browser tests cannot run here, or null. Only a machine without Chromium skips them;
// under CI they never skip: a missing browser there is a failure, reported when the suite
// starts. What the build and npm ci provide is never a reason to skip (see suite()).
function unavailable() {
  if (IN_CI) return null;
  if (!fs.existsSync(CHROMIUM)) return `no Chromium at ${CHROMIUM}`;
  return null;
}

// ---- Host ------------------------------------------------------------------------------

// A private X display for a host that captures a real screen: Xvfb picks a free number
// and writes it to the descriptor given by -displayfd.
async function startXvfb({ size = '1280x800x24' } = {}) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', size],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start: ' + stderr)), 30000);
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + out.trim());
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}: ${stderr}`));
    });
  });
  return {
    display,
    async stop() { await stopProcess(proc); },
  };
}

function stopProcess(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    proc.kill('SIGTERM');
  });
}

// lkhost on an ephemeral port of 127.0.0.1. `config` is merged over a local-mode
// configuration; `env` adds environment variables (a DISPLAY for a real engine); `binary`
// runs another lkhost than the build's (a bench comparing two builds).
async function startHost({ config = {}, env = {}, args = [], binary = LKHOST } = {}) {
  const full = Object.assign({ port: 0, lan: false, password: 'secret123', fps: 30 }, config);
  const proc = spawn(binary, ['--config', JSON.stringify(full), ...args],
    { env: Object.assign({}, process.env, env), stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  let latest = null;
  const lines = readline.createInterface({ input: proc.stdout });
  const first = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('lkhost printed no status: ' + stderr)), 30000);
    lines.on('line', (line) => {
      try {
        latest = JSON.parse(line);
      } catch (_) {
        return;
      }
      clearTimeout(timer);
      resolve(latest);
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`lkhost exited with ${code}: ${stderr}`));
    });
  });
  const status = await first;
  if (!status.running || !status.port) {
    await stopProcess(proc);
    throw new Error('lkhost is not serving: ' + JSON.stringify(status));
  }
  return {
    port: status.port,
    pid: proc.pid,
    url: `http://127.0.0.1:${status.port}`,
    status: () => latest,
    stderr: () => stderr,
    async stop() { await stopProcess(proc); },
  };
}

// The relay doubles (control service, frp relay server, HTTPS gateway) writing their CAs
// into `dir`; their ports from the first line, and the environment that points lkhost's
// internet mode at them with its identity under `dir`.
const RELAY_DOUBLE = path.join(BUILD, 'tests', 'doubles', 'relay', 'relay-double');

function startRelayDoubles(dir) {
  if (!fs.existsSync(RELAY_DOUBLE)) return Promise.reject(new Error(`no ${RELAY_DOUBLE} (build relay_double)`));
  const proc = spawn(RELAY_DOUBLE, ['--dir', dir], { stdio: ['pipe', 'pipe', 'pipe'] });
  proc.stderr.resume();
  const lines = readline.createInterface({ input: proc.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('relay-double printed no ports')), 30000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      lines.on('line', () => {}); // its event lines, drained
      const ports = JSON.parse(line);
      resolve({
        ports,
        gatewayUrl: `https://127.0.0.1:${ports.gateway}`,
        hostEnv: {
          HOME: dir,
          QUORVEL_FRP_CONTROL_URL: `https://127.0.0.1:${ports.control}/p2p/frp/v1/`,
          QUORVEL_FRP_CONTROL_CA_PEM: fs.readFileSync(path.join(dir, 'control-ca.pem'), 'utf8'),
          QUORVEL_FRP_IDENTITY_DIR: path.join(dir, 'identity'),
          QUORVEL_FRP_LEGACY_DIR: path.join(dir, 'legacy'),
        },
        async stop() {
          if (proc.exitCode !== null) return;
          const exited = new Promise((r) => proc.once('exit', r));
          proc.stdin.end(); // its end of input ends it
          await exited;
        },
      });
    });
    proc.on('exit', (code) => reject(new Error(`relay-double exited with ${code}`)));
  });
}

// Waits until an internet-mode lkhost reports the relay entry verified.
async function waitRelayReady(host) {
  for (let i = 0; i < 1200; ++i) {
    const frp = (host.status() || {}).frp;
    if (frp && frp.phase === 'Ready') return frp;
    if (frp && frp.phase === 'Failed') throw new Error('relay failed: ' + frp.error);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('relay not ready: ' + JSON.stringify(host.status()));
}

// ---- Browser ---------------------------------------------------------------------------

async function launchBrowser() {
  const pw = loadPlaywright();
  if (!pw) throw new Error('playwright-core is not installed (npm ci in tests/browser)');
  try {
    return await pw.chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS.slice(1) });
  } catch (err) {
    throw new Error(`Chromium (${CHROMIUM}) did not start: ${err.message}`);
  }
}

function allowedBy(list, msg) {
  const text = msg.text();
  const url = (msg.location() && msg.location().url) || '';
  return list.some((a) => a.text.test(text) && (!a.url || a.url.test(url)));
}

// One page in a fresh context (no cookies or storage from other tests), watched for
// faults. The faults are checked when the test ends; `page.faults()` reads them earlier.
// `contextOptions` go to the browser context (ignoreHTTPSErrors for the host's own certificate).
async function openPage(t, browser, baseUrl, urlPath, { allow = [], before, contextOptions = {} } = {}) {
  const context = await browser.newContext(Object.assign({ baseURL: baseUrl }, contextOptions));
  const faults = [];
  await context.exposeBinding('__lkCspViolation', (_source, v) => {
    faults.push(`CSP violation: ${v.directive} blocked ${v.blocked || 'inline'} (${v.source || 'page'}:${v.line})`);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__lkCspViolation({ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile, line: e.lineNumber });
    });
  });
  const page = await context.newPage();
  const allowList = DEFAULT_ALLOWED.concat(allow);
  page.on('pageerror', (err) => faults.push('page error: ' + (err.stack || err.message)));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !allowedBy(allowList, msg)) {
      faults.push(`console error: ${msg.text()} (${(msg.location() && msg.location().url) || ''})`);
    }
  });
  page.on('crash', () => faults.push('page crashed'));
  page.faults = () => faults.slice();
  page.takeFaults = () => faults.splice(0, faults.length); // for tests of the harness itself
  t.after(async () => {
    await context.close();
    if (faults.length) throw new Error('browser faults:\n  ' + faults.join('\n  '));
  });
  if (before) await before(page, context);
  if (urlPath !== null) await page.goto(urlPath);
  return page;
}

// ---- Scripted peers and routing ---------------------------------------------------------

// A host peer for `/ws` that the test scripts, for cases the real host cannot produce
// (invalid JSON, close codes, identity variants, video faults). Call before the page
// opens its socket. Messages from the page are parsed when they are JSON text.
async function scriptedHostPeer(page, { onOpen, onMessage, pattern = /\/ws$/ } = {}) {
  const peer = {
    messages: [],
    socket: null,
    connections: 0,
    send(value) { peer.socket.send(typeof value === 'string' || Buffer.isBuffer(value) ? value : JSON.stringify(value)); },
    close(code, reason) { peer.socket.close({ code, reason }); },
    waitFor(predicate, timeoutMs = 20000) {
      return new Promise((resolve, reject) => {
        const deadline = Date.now() + timeoutMs;
        const poll = () => {
          const hit = peer.messages.find(predicate);
          if (hit) return resolve(hit);
          if (Date.now() > deadline) return reject(new Error('the page sent no such message'));
          setTimeout(poll, 20);
        };
        poll();
      });
    },
  };
  await page.routeWebSocket(pattern, (ws) => {
    peer.socket = ws;
    peer.connections += 1;
    ws.onMessage((message) => {
      let value = message;
      if (typeof message === 'string') {
        try { value = JSON.parse(message); } catch (_) { value = message; }
      }
      peer.messages.push(value);
      if (onMessage) onMessage(value, ws);
    });
    if (onOpen) onOpen(ws, peer);
  });
  return peer;
}

// Lets a same-origin parent page frame the viewer: the host forbids framing on every
// answer, so the test context drops x-frame-options and frame-ancestors on the way in.
// `parents` maps extra paths to HTML documents served as if by the host.
async function allowSameOriginFrames(context, parents = {}) {
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (Object.prototype.hasOwnProperty.call(parents, url.pathname)) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: parents[url.pathname] });
    }
    const response = await route.fetch();
    const headers = Object.assign({}, response.headers());
    delete headers['x-frame-options'];
    if (headers['content-security-policy']) {
      headers['content-security-policy'] = headers['content-security-policy']
        .split(';').map((d) => d.trim()).filter((d) => d && !d.startsWith('frame-ancestors')).join('; ');
    }
    return route.fulfill({ response, headers });
  });
}

// ---- Suites ----------------------------------------------------------------------------

// Every test and hook is bounded on its own, by its own `timeout` or by this one, which only
// stops a hang (their waits have limits of their own). The runner then gives a file no time
// limit as a whole: a file's time is the sum of its tests', which a slow machine stretches.
const TEST_TIMEOUT = 600000;
const HOOK_TIMEOUT = 300000;

// node:test's test() with the default bound above.
function test(name, options, fn) {
  if (typeof options === 'function') return nodeTest.test(name, { timeout: TEST_TIMEOUT }, options);
  return nodeTest.test(name, { timeout: TEST_TIMEOUT, ...options }, fn);
}

// A describe block with its own host (and Xvfb when `xvfb` is set) and one browser.
// Options: host configuration members (password, fps, ...), `env`, `args`, `xvfb`.
function suite(name, options, body) {
  requireBuilt({ 'tools/lkhost': 'lkhost' });
  requirePlaywright();
  const reason = unavailable();
  describe(name, reason ? { skip: reason } : {}, () => {
    const env = {
      host: null,
      browser: null,
      xvfb: null,
      get url() { return env.host.url; },
      open: (t, urlPath, opts) => openPage(t, env.browser, env.host.url, urlPath, opts),
      // Opens the page and logs in with the suite's password; resolves once the desk shows.
      async signIn(t, urlPath = '/', opts) {
        const page = await env.open(t, urlPath, opts);
        await page.locator('#loginView:not(.hidden)').waitFor();
        await page.fill('#password', options.password);
        await page.click('#loginButton');
        await page.locator('#deskView:not(.hidden)').waitFor();
        return page;
      },
      // `samePort`: the new host serves the old address, as a restarted share does.
      async restartHost({ samePort = false } = {}) {
        const port = env.host.port;
        await env.host.stop();
        env.host = await startHostFor(samePort ? Object.assign({}, options, { port }) : options, env.xvfb);
      },
    };
    before(async () => {
      if (options.xvfb) env.xvfb = await startXvfb(options.xvfb === true ? {} : options.xvfb);
      env.host = await startHostFor(options, env.xvfb);
      env.browser = await launchBrowser();
    }, { timeout: HOOK_TIMEOUT });
    after(async () => {
      if (env.browser) await env.browser.close();
      if (env.host) await env.host.stop();
      if (env.xvfb) await env.xvfb.stop();
    }, { timeout: HOOK_TIMEOUT });
    body(env);
  });
}

function startHostFor(options, xvfb) {
  const { env = {}, args = [], xvfb: _x, ...config } = options || {};
  const fullEnv = Object.assign({}, env, xvfb ? { DISPLAY: xvfb.display } : {});
  return startHost({ config, env: fullEnv, args });
}

// A 2x1 baseline JPEG (cjpeg) without a comment segment, for scripted hosts.
const TINY_JPEG = Buffer.from(
  '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19i' +
  'Z2hnPk1xeXBkeFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2Nj' +
  'Y2NjY2NjY2P/wAARCAABAAIDASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUF' +
  'BAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVW' +
  'V1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi' +
  '4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAEC' +
  'AxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVm' +
  'Z2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq' +
  '8vP09fb3+Pn6/9oADAMBAAIRAxEAPwCa2/49Yv8AcH8qKKK+Zluz5TE/xp+r/M//2Q==', 'base64');

// The first request whose path is `pathname` (a URL object's pathname), with its headers.
function waitForRequest(page, pathname, method) {
  return page.waitForRequest((r) => new URL(r.url()).pathname === pathname && (!method || r.method() === method));
}

// The centre pixel of the picture the page shows, as [r, g, b].
function centrePixel(page) {
  return page.evaluate(() => {
    const img = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    return Array.from(g.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data.slice(0, 3));
  });
}


// Puts a file of `size` bytes, made in the page, into the file input `selector` as if the
// user chose it. A large buffer handed over from here would cross the browser's protocol,
// which a busy machine stretches past an action's time limit.
function chooseFileMadeInPage(page, selector, size, name, type) {
  return page.evaluate(({ selector, size, name, type }) => {
    const input = document.querySelector(selector);
    const chosen = new DataTransfer();
    chosen.items.add(new File([new Uint8Array(size).fill(7)], name, { type }));
    input.files = chosen.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, { selector, size, name, type });
}

module.exports = {
  chooseFileMadeInPage,
  centrePixel,
  requireBuilt,
  requirePlaywright,
  suite,
  test,
  HOOK_TIMEOUT,
  startHost,
  startRelayDoubles,
  waitRelayReady,
  startXvfb,
  launchBrowser,
  openPage,
  scriptedHostPeer,
  allowSameOriginFrames,
  waitForRequest,
  TINY_JPEG,
  CHROMIUM_FLAGS,
  DEFAULT_ALLOWED,
  HOST_RESTARTING,
};
