// The remote peer of the WebRTC owner's Chromium test: a page of headless Chromium (through
// playwright-core from tests/browser) makes the offer and opens the channel, with the same
// JSON lines as peer.js:
//   {"cmd":"offer","label":"tunnel"} -> {"type":"offer"}, {"type":"candidate"}...
//   {"type":"answer","sdp":..}, {"type":"candidate","candidate":..,"mid":..}
//   {"cmd":"send","size":N,"count":K}  K messages: a big-endian sequence number, then
//                                      byte i = (seq + i) & 255; paced by bufferedAmount
// Reports {"event":"open"|"sent"|"state"|"error"}. Loopback only: no STUN or TURN server.
'use strict';

const path = require('node:path');
const readline = require('node:readline');

const BROWSER_DIR = process.env.LK_BROWSER_TEST_DIR || path.resolve(__dirname, '../browser');
const CHROMIUM = process.env.LK_CHROMIUM || '/usr/bin/chromium';
const { chromium } = require(path.join(BROWSER_DIR, 'node_modules', 'playwright-core'));

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// In the page: the peer connection and its channel.
const PAGE = `
window.lk = {
  async offer(label) {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate)
        emit({ type: 'candidate', candidate: e.candidate.candidate, mid: e.candidate.sdpMid });
    };
    pc.onconnectionstatechange = () => emit({ event: 'state', state: pc.connectionState });
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    window.dc = dc;
    dc.onopen = () => emit({ event: 'open' });
    dc.onerror = (e) => emit({ event: 'error', text: String(e.error || e) });
    await pc.setLocalDescription(await pc.createOffer());
    emit({ type: 'offer', sdp: pc.localDescription.sdp });
  },
  async answer(sdp) { await window.pc.setRemoteDescription({ type: 'answer', sdp }); },
  async candidate(candidate, mid) { await window.pc.addIceCandidate({ candidate, sdpMid: mid }); },
  async send(size, count) {
    const dc = window.dc;
    dc.bufferedAmountLowThreshold = 1 << 20;
    for (let seq = 0; seq < count; seq++) {
      if (dc.bufferedAmount > (4 << 20))
        await new Promise((r) => { dc.onbufferedamountlow = () => { dc.onbufferedamountlow = null; r(); }; });
      const b = new Uint8Array(size);
      for (let i = 0; i < size; i++) b[i] = (seq + i) & 255;
      new DataView(b.buffer).setUint32(0, seq);
      dc.send(b);
    }
    emit({ event: 'sent', count });
  },
};`;

async function main() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = await browser.newPage();
  await page.exposeFunction('emit', (o) => out(o));
  page.on('pageerror', (e) => out({ event: 'error', text: String(e) }));
  await page.evaluate(PAGE);

  const queue = [];
  let busy = false;
  // One command at a time, in order: a candidate must not overtake its answer.
  async function drain() {
    if (busy) return;
    busy = true;
    while (queue.length) {
      const m = queue.shift();
      try {
        if (m.cmd === 'offer') await page.evaluate((l) => window.lk.offer(l), m.label || 'tunnel');
        else if (m.type === 'answer') await page.evaluate((s) => window.lk.answer(s), m.sdp);
        else if (m.type === 'candidate') await page.evaluate(([c, mid]) => window.lk.candidate(c, mid), [m.candidate, m.mid]);
        else if (m.cmd === 'send') await page.evaluate(([s, n]) => window.lk.send(s, n), [m.size, m.count]);
      } catch (e) {
        out({ event: 'error', text: String(e && e.message || e) });
      }
    }
    busy = false;
  }
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => { queue.push(JSON.parse(line)); drain(); });
  rl.on('close', async () => {
    await browser.close().catch(() => {});
    process.exit(0);
  });
}

main().catch((e) => {
  out({ event: 'error', text: String(e && e.stack || e) });
  process.exit(1);
});
