// The tunnel end to end: lkhost with a tunnel section, the signaling relay double that also
// serves the outer page, and headless Chromium whose page speaks the tunnel's frames over
// its "tunnel" data channel. Run inside a network namespace of its own (in_netns.sh).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.LK_BUILD || path.join(ROOT, 'build');
const CHROMIUM = process.env.LK_CHROMIUM || '/usr/bin/chromium';
const { needBuilt, needNpm } = require('../support/built');
needBuilt(BUILD, { 'tools/lkhost': 'lkhost', 'tests/tunnel/signaling-relay-double': 'signaling-relay-double' });
const { chromium } = needNpm('browser', 'playwright-core');
const PASSWORD = 'secret123';

// Resolves with the first line of `proc`'s output that `pred` accepts (its JSON when it
// parses); every line is also handed to `onLine`.
function lines(proc, onLine) {
  const rl = readline.createInterface({ input: proc.stdout });
  rl.on('line', onLine);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-tunnel-e2e-'));
const logFile = path.join(dir, 'tunnel.log');
const recordFile = path.join(dir, 'relay.jsonl');
let relay, host, browser, page;
let relayPort, hostPort, deviceId;
let lastStatus = null;
const statusWaiters = [];
let hostExit = null;
let token, cookie;
// The desktop's frame: a JPEG of several data-channel pieces, its body random so that a
// lost, doubled or reordered piece shows.
const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), require('node:crypto').randomBytes(150000),
  Buffer.from([0xff, 0xd9])]);

function waitStatus(pred, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no host status with ${what}: ${JSON.stringify(lastStatus)}`)), 120000);
    const check = (s) => {
      if (!pred(s)) return false;
      clearTimeout(timer);
      resolve(s);
      return true;
    };
    if (lastStatus && check(lastStatus)) return;
    statusWaiters.push(check);
  });
}

before(async () => {
  const www = path.join(__dirname, 'outer');
  relay = spawn(path.join(BUILD, 'tests', 'tunnel', 'signaling-relay-double'),
    ['--port', '0', '--www', www, '--record', recordFile],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  relayPort = await new Promise((resolve, reject) => {
    lines(relay, (l) => { const m = /^listening (\d+)$/.exec(l); if (m) resolve(Number(m[1])); });
    relay.on('exit', (c) => reject(new Error(`relay double exited ${c}`)));
  });

  fs.writeFileSync(path.join(dir, 'frame.jpg'), jpeg);
  const script = path.join(dir, 'desktop.json');
  fs.writeFileSync(script, JSON.stringify({
    replies: {
      status: { json: { capture: true, input: true, ready: true, control: false } },
      frame: [{ empty: true }, { file: path.join(dir, 'frame.jpg') }],
    },
    default: { json: { ok: true } },
  }));
  const config = { port: 0, lan: false, password: PASSWORD, fps: 30, tunnel: { relay_url: `ws://127.0.0.1:${relayPort}` } };
  host = spawn(path.join(BUILD, 'tools', 'lkhost'), ['--config', JSON.stringify(config), '--desktop', `fake:${script}`], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, HOME: dir, LK_TUNNEL_LOG: logFile, LK_FAKE_DESKTOP_LOG: path.join(dir, 'desktop.log') },
  });
  hostExit = new Promise((resolve) => host.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
  lines(host, (l) => {
    try { lastStatus = JSON.parse(l); } catch { return; }
    for (let i = statusWaiters.length - 1; i >= 0; i--) if (statusWaiters[i](lastStatus)) statusWaiters.splice(i, 1);
  });
  const s = await waitStatus((s) => s.tunnel && s.tunnel.authenticated, 'an authenticated tunnel');
  hostPort = s.port;
  deviceId = s.tunnel.device_id;

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  page = await browser.newPage();
  page.on('pageerror', (e) => console.error('page error:', e));
  await page.goto(`http://127.0.0.1:${relayPort}/?device=${deviceId}`);
  await page.evaluate(() => window.tunnel.opened);
});

after(async () => {
  if (browser) await browser.close();
  if (host && host.exitCode === null) host.kill('SIGKILL');
  if (relay) relay.kill('SIGTERM');
});

test('the host registered as larkspire-mac under the device code it stores', () => {
  assert.strictEqual(fs.readFileSync(path.join(dir, '.datachannel', 'device.id'), 'utf8').trim(), deviceId);
  const auths = fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.event === 'message' && r.role === 'host' && r.json && r.json.type === 'auth');
  assert.ok(auths.length >= 1);
  assert.strictEqual(auths[0].json.register.name, 'larkspire-mac');
  assert.strictEqual(auths[0].json.register.device_id, deviceId);
});

test('GET / through the tunnel gives the bytes curl gets', async () => {
  const res = await page.evaluate(() => window.tunnel.http('GET', '/', { accept: 'text/html' }));
  assert.strictEqual(res.status, 200);
  const direct = execFileSync('curl', ['-s', '--fail', `http://127.0.0.1:${hostPort}/`]);
  assert.strictEqual(Buffer.from(res.bodyBase64, 'base64').equals(direct), true);
});

test('login, then /ws through the bridge: WS_OPENED with the protocol and a hello', async () => {
  const login = await page.evaluate((pw) => window.tunnel.http('POST', '/api/login',
    { 'content-type': 'application/json' }, JSON.stringify({ password: pw })), PASSWORD);
  assert.strictEqual(login.status, 200, login.text);
  token = JSON.parse(login.text).sessionToken;
  assert.match(token, /^[0-9a-f]{64}$/);
  const setCookie = [].concat(login.headers['set-cookie'] || login.headers['Set-Cookie'] || []);
  cookie = setCookie.map((c) => c.split(';')[0]).join('; ');

  const events = await page.evaluate(async ({ token, cookie }) => {
    const ws = window.tunnel.ws('/ws', ['larkspire.v1', 'auth.' + token], cookie);
    return ws.until((ev) => ev.some((e) => e.kind === 'text' && JSON.parse(e.text).type === 'hello') ||
      ev.some((e) => e.kind === 'close'));
  }, { token, cookie });
  assert.deepStrictEqual(events[0], { kind: 'opened', info: { protocol: 'larkspire.v1' } });
  assert.ok(events.some((e) => e.kind === 'text' && JSON.parse(e.text).type === 'hello'), JSON.stringify(events));

  const s = await waitStatus((s) => s.tunnel && s.tunnel.visitor_connected && s.tunnel.candidate_pair,
    'a visitor and a candidate pair');
  assert.match(s.tunnel.candidate_pair, /^a=candidate:.* -> a=candidate:/);

  const log = fs.readFileSync(logFile, 'utf8');
  assert.match(log, /WS_OPEN id=\d+ path=\/ws protocols=\["larkspire\.v1", "auth\.<redacted>"\]/);
  assert.ok(!log.includes(token), 'the session token reached the log');
});

// As the real engine does before its capture runs, the first frame request finds no picture
// and is answered with "waiting"; the viewer asks again, as the host's page does.
test('viewer frame requests through the bridge: "waiting", then the whole JPEG each time', async () => {
  const got = await page.evaluate(async ({ token, cookie }) => {
    const ws = window.tunnel.ws('/ws', ['larkspire.v1', 'auth.' + token], cookie);
    const ended = (ev) => ev.some((e) => e.kind === 'close');
    const answer = (e) => e.kind === 'binary' || (e.kind === 'text' && JSON.parse(e.text).type === 'waiting');
    await ws.until((ev) => ev.some((e) => e.kind === 'text' && JSON.parse(e.text).type === 'hello') || ended(ev));
    // One request in flight, each sent once the last was answered: a request or an answer
    // stuck in the bridge stalls the next one.
    for (let n = 1; n <= 4; n++) {
      ws.text(JSON.stringify({ type: 'frame' }));
      await ws.until((ev) => ev.filter(answer).length >= n || ended(ev));
    }
    ws.close(1000, 'done');
    return ws.events.filter((e) => answer(e) || e.kind === 'close');
  }, { token, cookie });
  const kinds = got.map((e) => (e.kind === 'text' ? JSON.parse(e.text).type : e.kind));
  assert.deepStrictEqual(kinds, ['waiting', 'binary', 'binary', 'binary'], JSON.stringify(got));
  for (const f of got.slice(1)) assert.ok(Buffer.from(f.base64, 'base64').equals(jpeg), `a frame of ${f.size} bytes differs`);
});

test('a refused local WebSocket is answered with WS_CLOSE 1006', async () => {
  const events = await page.evaluate(async () => {
    const ws = window.tunnel.ws('//127.0.0.2/ws', [], '');
    return ws.until((ev) => ev.some((e) => e.kind === 'close'));
  });
  assert.deepStrictEqual(events, [{ kind: 'close', info: { code: 1006, reason: 'local ws failed' } }]);
});

test('malformed requests: a head that is not JSON asks for GET /, an end without a head does nothing', async () => {
  const [bare, index] = await page.evaluate(async () => {
    const t = window.tunnel;
    const bare = t.listen(900);
    t.raw(0x06, 900, '');           // HTTP_END without HTTP_REQ
    t.raw(0x02, 900, 'stray body'); // HTTP_BODY without a pending request
    const index = t.listen(901);
    t.raw(0x01, 901, 'not json');
    t.raw(0x06, 901, '');
    // A replay wrongly started for 900 would have begun before 901's and been as short;
    // one more round trip after 901's answer leaves it time to show.
    await new Promise((resolve) => {
      const check = () => (index.some((f) => f.type === 0x05) ? resolve() : setTimeout(check, 20));
      check();
    });
    await t.http('GET', '/api/session', {});
    return [bare, index];
  });
  assert.deepStrictEqual(bare, []);
  assert.strictEqual(index[0].type, 0x03);
  const direct = execFileSync('curl', ['-s', '--fail', `http://127.0.0.1:${hostPort}/`]);
  const bodyBytes = index.filter((f) => f.type === 0x04).reduce((n, f) => n + f.size, 0);
  assert.strictEqual(bodyBytes, direct.length);
});

test('a second visitor replaces the first, and leaving clears the visitor', async () => {
  const first = page;
  const wsBefore = await first.evaluate(() => {
    window.firstWs = window.tunnel.ws('/ws', ['larkspire.v1'], '');
    return window.firstWs.until((ev) => ev.length > 0);
  });
  assert.ok(wsBefore.length > 0);
  const second = await browser.newPage();
  await second.goto(`http://127.0.0.1:${relayPort}/?device=${deviceId}`);
  await second.evaluate(() => window.tunnel.opened);
  // The host dropped the first visitor's connection and channel before answering.
  await first.waitForFunction(() => window.tunnel.dc.readyState === 'closed', null, { timeout: 120000 });
  const res = await second.evaluate(() => window.tunnel.http('GET', '/api/session', {}));
  assert.strictEqual(res.status, 401);
  await waitStatus((s) => s.tunnel.visitor_connected, 'the second visitor');

  await second.close();
  await first.close();
  const s = await waitStatus((s) => !s.tunnel.visitor_connected && s.tunnel.candidate_pair === null,
    'no visitor and no candidate pair');
  assert.strictEqual(s.tunnel.authenticated, true);
});

test('stopping the host ends the tunnel', async () => {
  host.kill('SIGTERM');
  assert.strictEqual(await hostExit, 0);
  assert.match(fs.readFileSync(logFile, 'utf8'), /INFO  larkspire_tunnel::api\] 隧道停止/);
});
