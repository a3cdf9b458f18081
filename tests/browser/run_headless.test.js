// The run command on a machine without a display: scripts/run-headless with the built
// application prints an address and a password, a browser signs in with them and sees
// the virtual desktop, and Ctrl-C (SIGINT to its process group) ends everything.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser, openPage } = require('./harness');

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
    const timer = setTimeout(() => reject(new Error(`no address and password in time:\n${out}\n${err}`)), timeoutMs);
    proc.stdout.on('data', (d) => {
      out += d;
      const address = /Address:\s+(\S+)/.exec(out);
      const password = /Password:\s+(\S+)/.exec(out);
      if (address && password) {
        clearTimeout(timer);
        resolve({ address: address[1], password: password[1], out });
      }
    });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`run ended with ${code}:\n${out}\n${err}`));
    });
  });
}

test('scripts/run-headless prints an address and a password that open the virtual desktop', {
  skip: fs.existsSync(APP) ? false : `no application at ${APP} (build first)`,
}, async (t) => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-run-state-'));
  t.after(() => fs.rmSync(state, { recursive: true, force: true }));
  const port = await freePort();
  const env = Object.assign({}, process.env, { QUORVEL_RUN_PORT: String(port), QUORVEL_RUN_STATE: state, LK_TUNNEL_LOG: '' });
  for (const name of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'LARKSPIRE_DEV_NO_AUTH']) delete env[name];
  const run = spawn(path.join(ROOT, 'scripts', 'run-headless'), [APP], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (run.exitCode === null && run.signalCode === null) {
      process.kill(-run.pid, 'SIGKILL');
      await exited;
    }
  });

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
  await page.context().close();

  // Ctrl-C: the application ends on its own signal, then the display and the bus go.
  process.kill(-run.pid, 'SIGINT');
  const end = await exited;
  assert.equal(end.code, 0, JSON.stringify(end));
  const left = await fetch(`http://127.0.0.1:${port}/`).then(() => 'still served', () => 'gone');
  assert.equal(left, 'gone');
  assert.ok(fs.existsSync(path.join(state, 'config', 'Quorvel', 'Quorvel.conf')));
});
