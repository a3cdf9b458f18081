#!/usr/bin/env node
// lkhost's memory around a burst of HTTP requests through the peer-to-peer tunnel: the
// viewer's largest file (/vendor/three.module.js, 1.27 MB) asked N times over the data
// channel, C requests in flight at a time, by libdatachannel's Node binding as the visitor
// (tests/webrtc's node-datachannel) through the signaling relay double. Prints lkhost's
// resident memory before the burst, its peak (VmHWM) over the burst, and what stays
// resident 1 s and 10 s after the last response, each beside the reference of the run:
// the memory before the burst, and the bytes that the responses carried.
//
//   bash tests/tunnel/in_netns.sh env LK_BUILD=build node bench/tunnel/http_burst_rss.js [N] [C]
//   (2000 requests, 64 in flight; root, for the namespace with the veth pair the data
//   channel needs; `npm ci` in tests/webrtc first)
'use strict';
if (typeof WebSocket === 'undefined') {
  const r = require('node:child_process').spawnSync(process.execPath, ['--experimental-websocket', '--no-warnings',
    __filename, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { firstLine } = require('../first_line');

const ROOT = path.resolve(__dirname, '../..');
const BUILD = process.env.LK_BUILD || path.join(ROOT, 'build');
const ndc = require(path.join(ROOT, 'tests', 'webrtc', 'node_modules', 'node-datachannel'));
const FILE = '/vendor/three.module.js';
const FILE_BYTES = fs.statSync(path.join(ROOT, 'web', 'vendor', 'three.module.js')).size;

const args = process.argv.slice(2).map(Number);
const total = args[0] > 0 ? args[0] : 2000;
const inFlight = args[1] > 0 ? args[1] : 64;

const HTTP_REQ = 0x01, HTTP_RESP = 0x03, HTTP_RESP_BODY = 0x04, HTTP_RESP_END = 0x05, HTTP_END = 0x06;

function frame(type, id, payload) {
  const bytes = Buffer.from(payload || '');
  const out = Buffer.alloc(5 + bytes.length);
  out[0] = type;
  out.writeUInt32BE(id, 1);
  bytes.copy(out, 5);
  return out;
}

// kB figures of /proc/PID/status.
function memory(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(s)[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
}
const mb = (kb) => (kb / 1024).toFixed(0).padStart(5) + ' MB';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


// The visitor: offer through the relay double, the channel open, requests over it.
function connect(relayPort, device) {
  return new Promise((resolve, reject) => {
    const relay = new WebSocket(`ws://127.0.0.1:${relayPort}/?role=viewer&device=${device}`);
    const pc = new ndc.PeerConnection('bench-visitor', { iceServers: [] });
    const signal = (data) => relay.send(JSON.stringify({ type: 'signal', data }));
    pc.onLocalDescription((sdp, type) => signal({ sdp: { type, sdp } }));
    pc.onLocalCandidate((candidate, mid) => signal({ candidate: { candidate, sdpMid: mid } }));
    relay.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type !== 'signal' || !m.data) return;
      if (m.data.sdp && m.data.sdp.type === 'answer') pc.setRemoteDescription(m.data.sdp.sdp, 'answer');
      else if (m.data.candidate) pc.addRemoteCandidate(m.data.candidate.candidate, m.data.candidate.sdpMid || '0');
    };
    relay.onopen = () => {
      const dc = pc.createDataChannel('tunnel');
      dc.onOpen(() => resolve({ relay, pc, dc }));
    };
    setTimeout(() => reject(new Error('the data channel did not open in 60 s')), 60000);
  });
}

async function burst(dc) {
  const pending = new Map(); // id -> {bytes, resolve}
  dc.onMessage((msg) => {
    const m = Buffer.isBuffer(msg) ? msg : Buffer.from(msg);
    const type = m[0] & 0x7f, id = m.readUInt32BE(1);
    const p = pending.get(id);
    if (!p) return;
    if (type === HTTP_RESP) p.status = JSON.parse(m.subarray(5).toString()).status;
    else if (type === HTTP_RESP_BODY) p.bytes += m.length - 5;
    else if (type === HTTP_RESP_END) { pending.delete(id); p.resolve(p); }
  });
  let next = 1, done = 0, bad = 0;
  const one = () => new Promise((resolve) => {
    const id = next++;
    pending.set(id, { bytes: 0, status: 0, resolve });
    dc.sendMessageBinary(frame(HTTP_REQ, id, JSON.stringify({ method: 'GET', path: FILE, headers: {} })));
    dc.sendMessageBinary(frame(HTTP_END, id));
  });
  const worker = async () => {
    while (next <= total) {
      const r = await one();
      ++done;
      if (r.status !== 200 || r.bytes !== FILE_BYTES) ++bad;
    }
  };
  await Promise.all(Array.from({ length: Math.min(inFlight, total) }, worker));
  return { done, bad };
}

async function main() {
  for (const f of [path.join(BUILD, 'tools', 'lkhost'), path.join(BUILD, 'tests', 'tunnel', 'signaling-relay-double')])
    if (!fs.existsSync(f)) throw new Error(`${f} is missing: build lkhost and signaling-relay-double`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-burst-rss-'));
  const procs = [];
  try {
    const relay = spawn(path.join(BUILD, 'tests', 'tunnel', 'signaling-relay-double'), ['--port', '0'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    procs.push(relay);
    const relayPort = await firstLine(relay, (l) => { const m = /^listening (\d+)$/.exec(l); return m ? Number(m[1]) : undefined; }, 'relay double');
    const config = { port: 0, lan: false, password: 'bench-password', fps: 30, tunnel: { relay_url: `ws://127.0.0.1:${relayPort}` } };
    const host = spawn(path.join(BUILD, 'tools', 'lkhost'), ['--config', JSON.stringify(config), '--desktop', 'none'], {
      stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, HOME: dir, LK_TUNNEL_LOG: path.join(dir, 'tunnel.log') } });
    procs.push(host);
    const status = await firstLine(host, (l) => {
      try { const s = JSON.parse(l); return s.tunnel && s.tunnel.authenticated ? s : undefined; } catch { return undefined; }
    }, 'lkhost');
    const visitor = await connect(relayPort, status.tunnel.device_id);
    await sleep(1000);
    const before = memory(host.pid);
    const t0 = Date.now();
    const { done, bad } = await burst(visitor.dc);
    const seconds = (Date.now() - t0) / 1000;
    const peak = memory(host.pid).hwm;
    await sleep(1000);
    const after1 = memory(host.pid).rss;
    await sleep(9000);
    const after10 = memory(host.pid).rss;
    const carried = (FILE_BYTES * done) / (1024 * 1024);
    console.log(`http_burst_rss: ${done} x GET ${FILE} (${FILE_BYTES} bytes), ${inFlight} in flight, ${seconds.toFixed(1)} s` +
      ` (${(carried / seconds).toFixed(0)} MB/s), ${bad} wrong`);
    console.log(`  lkhost RSS before the burst  ${mb(before.rss)}   reference`);
    console.log(`  lkhost RSS peak (VmHWM)      ${mb(peak)}   +${mb(peak - before.rss).trim()} over before; the responses carried ${carried.toFixed(0)} MB`);
    console.log(`  lkhost RSS 1 s after         ${mb(after1)}   +${mb(after1 - before.rss).trim()} over before`);
    console.log(`  lkhost RSS 10 s after        ${mb(after10)}   +${mb(after10 - before.rss).trim()} over before`);
    visitor.dc.close();
    visitor.pc.close();
    visitor.relay.close();
  } finally {
    for (const p of procs.reverse()) p.kill('SIGTERM');
    await sleep(300);
    ndc.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error(e.message || e); process.exit(1); });
