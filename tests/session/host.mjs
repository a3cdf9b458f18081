// Starts lkhost with the scripted fake desktop for a test and stops it afterwards.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { needBuilt } from '../support/built.js';

export const build = process.env.LK_BUILD ?? path.resolve('build');
needBuilt(build, { 'tools/lkhost': 'lkhost' });

export const defaultScript = {
  replies: {
    begin: { json: { ok: true } },
    status: { json: { capture: true, input: true, ready: true, control: false, media: 'jpeg' } },
    frame: { jpeg: { width: 32, height: 16, rgb: [200, 30, 30] } },
    control: { json: { ok: true } },
    release: { json: { ok: true } },
    stream: { json: { ok: true } },
    end: { json: { ok: true } },
  },
  default: { json: { ok: true } },
};

// `desktop` names another engine than the scripted fake ("x11" with a DISPLAY in `env`).
export async function startHost({ fps = 30, password = 'secret123', script = defaultScript, env = {}, desktop } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-session-'));
  const scriptPath = path.join(dir, 'script.json');
  const logPath = path.join(dir, 'desktop.log');
  fs.writeFileSync(scriptPath, JSON.stringify(script));
  const config = JSON.stringify({ port: 0, lan: false, password, fps });
  const child = spawn(path.join(build, 'tools/lkhost'), ['--config', config, '--desktop', desktop ?? `fake:${scriptPath}`], {
    env: { ...process.env, LK_FAKE_DESKTOP_LOG: logPath, LK_TUNNEL_LOG: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const statuses = [];
  let clockAheadMs = 0;  // how far lkhost moved its sessions' clock, as it last said
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      let i;
      while ((i = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, i); out = out.slice(i + 1);
        let j;
        try { j = JSON.parse(line); } catch { continue; }
        if (j.sessionClockAheadMs !== undefined) { clockAheadMs = j.sessionClockAheadMs; continue; }
        statuses.push(j);
        if (statuses.length === 1) resolve(statuses[0].port);
      }
    });
    child.on('exit', (code) => reject(new Error(`lkhost exited ${code}: ${err}`)));
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    port,
    pid: child.pid,
    statuses,
    stderr: () => err,
    requests: () => fs.existsSync(logPath)
      ? fs.readFileSync(logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
          .filter((e) => e.event === 'request').map((e) => e.request)
      : [],
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const code = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      return code;
    },
    kill: (sig) => child.kill(sig),
    // Moves the sessions' clock 15 s ahead; resolves once lkhost has.
    async advanceSessionClock() {
      const want = clockAheadMs + 15000;
      child.kill('SIGUSR1');
      await waitFor(() => clockAheadMs >= want, 20000, "lkhost's session clock moved ahead");
    },
    exited,
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `predicate` until it holds; fails after `timeoutMs` naming `what`.
export async function waitFor(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
