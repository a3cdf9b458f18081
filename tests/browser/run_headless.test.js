// The run command on a machine without a display: scripts/run-headless with the built
// application prints an address and a password, a browser signs in with them, sees the
// virtual desktop and types into its terminal window, the display takes no client without
// the run's cookie, `quorvel --status` from the caller's shell finds the run's instance, a
// second run of the same checkout says that one runs, Ctrl-C (SIGINT to its process group)
// ends everything, and the next run prints the same password. With the port held by another web server the run prints
// the application's own failure and the remedy, never that server's address.
'use strict';
const http = require('node:http');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser, openPage, test, requireBuilt, requirePlaywright } = require('./harness');
const { until } = require('./control_support');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.LK_BUILD || path.join(ROOT, 'build');
const APP = path.join(BUILD, 'app', 'quorvel');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// What the run prints, once it has printed the password line.
function waitForBanner(proc, timeoutMs) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const display = () => (/virtual display (:\d+)/.exec(err) || [])[1];
    const timer = setTimeout(() => reject(new Error(`no address and password in time:\n${out}\n${err}`)), timeoutMs);
    proc.stdout.on('data', (d) => {
      out += d;
      const address = /Address:\s+(\S+)/.exec(out);
      const password = /Password:\s+(\S+)/.exec(out);
      if (address && password) {
        clearTimeout(timer);
        resolve({ address: address[1], password: password[1], out, display: display() });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`run ended with ${code}:\n${out}\n${err}`));
    });
  });
}

// The environment of a run on a machine without a display, with a profile in `state`, its
// private directory there too, and a runtime directory of the caller's own (where the
// application's single-instance socket goes).
function runEnv(state, port) {
  const runtime = path.join(state, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700, recursive: true });
  const env = Object.assign({}, process.env, { QUORVEL_RUN_PORT: String(port), QUORVEL_RUN_STATE: state, LK_TUNNEL_LOG: '' });
  for (const name of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'XDG_DATA_HOME', 'LARKSPIRE_DEV_NO_AUTH']) delete env[name];
  // The terminal runs a plain sh: the machine's own interactive start-up files (pyenv's rehash,
  // which waits up to a minute for a lock another shell holds or left) are not under test.
  env.SHELL = '/bin/sh';
  env.TMPDIR = state;
  env.XDG_RUNTIME_DIR = runtime;
  return env;
}

// Whether an X client (xdpyinfo) with this environment, run as the given command prefix,
// can open the display.
function opensDisplay(env, prefix = []) {
  const [program, ...args] = [...prefix, 'xdpyinfo'];
  try {
    execFileSync(program, args, { env, stdio: 'ignore', timeout: 30000 });
    return true;
  } catch (_) {
    return false;
  }
}

// A run to its end: its exit code and what it printed.
function runToEnd(env, cwd) {
  return new Promise((resolve) => {
    const run = spawn(path.join(ROOT, 'scripts', 'run-headless'), [APP], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    run.stdout.on('data', (d) => { out += d; });
    run.stderr.on('data', (d) => { err += d; });
    run.on('exit', (code) => resolve({ code, out, err }));
  });
}

requireBuilt({ 'app/quorvel': 'quorvel' });
requirePlaywright();

test('scripts/run-headless prints an address and a password that open the virtual desktop', async (t) => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-run-state-'));
  t.after(() => fs.rmSync(state, { recursive: true, force: true }));
  const port = await freePort();
  const env = runEnv(state, port);
  // The terminal's shell starts where the run does: what it is told to do lands in `state`.
  const start = () => {
    const run = spawn(path.join(ROOT, 'scripts', 'run-headless'), [APP], { env, cwd: state, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
    // A run the test did not end is stopped as Ctrl-C stops it, so that it takes down the
    // display, the window manager and the terminal it started in sessions of their own.
    t.after(async () => {
      if (run.exitCode !== null || run.signalCode !== null) return;
      process.kill(-run.pid, 'SIGINT');
      const stopped = await Promise.race([exited, new Promise((r) => setTimeout(r, 30000))]);
      if (!stopped) {
        process.kill(-run.pid, 'SIGKILL');
        await exited;
      }
    });
    return { run, exited };
  };
  const { run, exited } = start();

  const banner = await waitForBanner(run, 30000);
  assert.equal(banner.address, `http://127.0.0.1:${port}/`);
  assert.match(banner.password, /^[A-HJ-NP-Za-km-z2-9]{20}$/);

  const browser = await launchBrowser();
  t.after(() => browser.close());
  const page = await openPage(t, browser, banner.address, '/');
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.fill('#password', banner.password);
  await page.click('#loginButton');
  await page.locator('#deskView:not(.hidden)').waitFor();
  await page.waitForFunction(() => document.getElementById('screen').src.startsWith('blob:'), null, { timeout: 20000 });
  const size = await page.evaluate(() => {
    const img = document.getElementById('screen');
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(size, [1920, 1080]);  // the run's virtual display

  // The display takes only clients with the run's cookie, kept in a file of the run's
  // private directory that only this user reads.
  const empty = path.join(state, 'no-cookie');
  fs.writeFileSync(empty, '');
  assert.ok(!opensDisplay({ ...env, DISPLAY: banner.display, XAUTHORITY: empty }), 'a client without the cookie was let in');
  const works = fs.readdirSync(state).filter((n) => n.startsWith('quorvel-run-'));
  assert.equal(works.length, 1, works.join(' '));
  const xauthority = path.join(state, works[0], 'Xauthority');
  if (process.getuid() === 0) {
    const nobody = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups'];
    execFileSync(nobody[0], [...nobody.slice(1), 'true']);  // setpriv itself works: a refusal below is the display's
    assert.ok(!opensDisplay({ ...env, DISPLAY: banner.display }, nobody), 'another user was let in');
    assert.ok(!opensDisplay({ ...env, DISPLAY: banner.display, XAUTHORITY: xauthority }, nobody),
      'another user was let in with the path of the cookie file');
  } else {
    t.diagnostic('not root: the case of another user is left out');
  }
  assert.equal(fs.statSync(xauthority).mode & 0o077, 0, 'the cookie file is private');
  assert.equal(fs.statSync(path.dirname(xauthority)).mode & 0o077, 0, 'the run directory is private');
  const onDisplay = { ...env, DISPLAY: banner.display, XAUTHORITY: xauthority };
  assert.ok(opensDisplay(onDisplay), 'a client with the cookie opens the display');

  // `quorvel --status`, as the caller's shell asks it, finds the run's instance; the
  // banner names the HTTPS address exactly when HTTPS serves.
  const report = JSON.parse(execFileSync(APP, ['--status'], { env, encoding: 'utf8' }));
  assert.equal(report.state, 'sharing', JSON.stringify(report));
  assert.equal(report.port, port);
  if (report.tlsPort > 0) {
    assert.match(banner.out, new RegExp(`^  HTTPS:    https://127\\.0\\.0\\.1:${report.tlsPort}/$`, 'm'), banner.out);
  } else {
    assert.doesNotMatch(banner.out, /https:/, banner.out);
  }

  // Nothing blanks the display: no screen saver, no DPMS (Xvfb has none).
  const xset = execFileSync('xset', ['q'], { env: onDisplay, encoding: 'utf8' });
  assert.match(xset, /timeout:\s+0\s/, xset);
  assert.match(xset, /prefer blanking:\s+no/, xset);
  assert.doesNotMatch(xset, /DPMS is Enabled/, xset);

  // A click on the terminal window gives it the keyboard: the typed command runs there.
  const xdotool = (...args) => execFileSync('xdotool', args, { env: onDisplay, encoding: 'utf8' });
  let terminal = '';
  await until(() => { try { terminal = xdotool('search', '--onlyvisible', '--class', 'xterm').trim().split('\n')[0]; } catch (_) { /* not yet */ } return !!terminal; }, 30000, 'the terminal window');
  const geometry = xdotool('getwindowgeometry', '--shell', terminal);
  const at = Object.fromEntries(geometry.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  // The page follows the browser's language here: wait for either language's grant.
  await page.waitForFunction(() => !document.getElementById('controlButton').disabled, null, { timeout: 30000 });
  await page.click('#controlButton');
  await page.waitForFunction(() => ['停止控制', 'Stop control'].includes(document.getElementById('controlButton').textContent),
    null, { timeout: 30000 });
  const b = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  await page.mouse.click(b.left + (at.X + at.WIDTH / 2) * b.width / 1920, b.top + (at.Y + at.HEIGHT / 2) * b.height / 1080);
  await until(() => xdotool('getwindowfocus').trim() === terminal, 30000, 'the terminal to have the focus');
  const marker = 'lktyped' + Math.random().toString(36).replace(/[^a-z]/g, '').slice(0, 6);
  await page.keyboard.type(`touch ${marker}`);
  await page.keyboard.press('Enter');
  await until(() => fs.existsSync(path.join(state, marker)), 30000, `the terminal to create ${marker}`);
  await page.context().close();

  // A second run of this checkout says that one runs, and leaves it alone.
  const second = await runToEnd(env, state);
  assert.equal(second.code, 1, JSON.stringify(second));
  assert.match(second.err, /already running from this checkout/);
  assert.equal(await fetch(banner.address).then((r) => r.status), 200);

  // Ctrl-C: the application ends on its own signal, then the display and the bus go.
  process.kill(-run.pid, 'SIGINT');
  const end = await exited;
  assert.equal(end.code, 0, JSON.stringify(end));
  const left = await fetch(`http://127.0.0.1:${port}/`).then(() => 'still served', () => 'gone');
  assert.equal(left, 'gone');
  assert.ok(fs.existsSync(path.join(state, 'config', 'Quorvel', 'Quorvel.conf')));

  // The keyring is part of the profile: the next run has the same password.
  const again = start();
  const next = await waitForBanner(again.run, 30000);
  assert.equal(next.password, banner.password);
  process.kill(-again.run.pid, 'SIGINT');
  assert.equal((await again.exited).code, 0);
});

test('scripts/run-headless with the port held by another web server prints the failure, not its address', async (t) => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-run-state-'));
  t.after(() => fs.rmSync(state, { recursive: true, force: true }));
  const other = http.createServer((req, res) => res.end('someone else'));
  await new Promise((resolve) => other.listen(0, resolve));  // every address, as a web server does
  t.after(() => other.close());
  const port = other.address().port;

  const run = await runToEnd(runEnv(state, port), state);
  assert.equal(run.code, 1, JSON.stringify(run));
  assert.doesNotMatch(run.out, /is sharing|Address:/, run.out);
  // The application's own words for the failed listen, and the way out.
  assert.match(run.err, new RegExp(`sharing did not start: 无法监听端口 ${port}：`), run.err);
  assert.match(run.err, /QUORVEL_RUN_PORT=\d+ scripts\/run/, run.err);
  assert.equal(await fetch(`http://127.0.0.1:${port}/`).then((r) => r.text()), 'someone else');
});
