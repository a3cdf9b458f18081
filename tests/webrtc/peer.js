// The remote peer of the WebRTC owner's tests: libdatachannel's own Node binding, driven
// by JSON lines on stdin and reporting JSON lines on stdout. It makes the offer and opens
// the channel, as a browser does towards the host.
//
//   {"cmd":"offer","label":"tunnel","tamper":false}  -> {"type":"offer"}, {"type":"candidate"}...
//   {"type":"answer","sdp":..,"tamper":false}, {"type":"candidate","candidate":..,"mid":..}
//   {"cmd":"echo"}                  every message received is sent back
//   {"cmd":"expect","count":K}     count messages quietly; {"event":"received"} at K
//   {"cmd":"send","size":N,"count":K}  K binary messages of N bytes (byte i = (seq + i) & 255)
//   {"cmd":"channel","label":L}     opens another channel, which then takes the commands
//   {"cmd":"close_channel"}, {"cmd":"close_peer"}, {"cmd":"quit"}
// Reports: {"event":"open"|"closed"|"state"|"message"|"sent"|"error", ...}.
'use strict';

const readline = require('node:readline');
const crypto = require('node:crypto');
const ndc = require('node-datachannel');

let pc = null;
let dc = null;
let echo = false;
let expect = 0; // > 0: messages are only counted, and reported once this many arrived
let received = 0;

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// Changes one hex digit of the a=fingerprint line: the SDP stays well formed, the
// certificate no longer matches it.
function tamper(sdp) {
  return sdp.replace(/(a=fingerprint:sha-256 )([0-9A-F])/, (m, head, digit) =>
    head + (digit === 'A' ? 'B' : 'A'));
}

function pattern(size, seq) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (seq + i) & 255;
  return b;
}

function attach(channel) {
  dc = channel;
  dc.onOpen(() => out({ event: 'open', label: dc.getLabel() }));
  const label = channel.getLabel();
  dc.onClosed(() => out({ event: 'closed', label }));
  dc.onError((e) => out({ event: 'error', text: String(e) }));
  dc.onMessage((msg) => {
    const buf = Buffer.isBuffer(msg) ? msg : Buffer.from(msg);
    if (expect > 0) {
      if (++received === expect) out({ event: 'received', count: received });
    } else if (echo) dc.sendMessageBinary(buf);
    else out({ event: 'message', size: buf.length, sha256: crypto.createHash('sha256').update(buf).digest('hex') });
  });
}

function handle(m) {
  if (m.cmd === 'offer') {
    closeAll();
    pc = new ndc.PeerConnection('test-peer', { iceServers: [], bindAddress: '127.0.0.1' });
    pc.onLocalDescription((sdp, type) => out({ type, sdp: m.tamper ? tamper(sdp) : sdp }));
    pc.onLocalCandidate((candidate, mid) => out({ type: 'candidate', candidate, mid }));
    pc.onStateChange((state) => out({ event: 'state', state }));
    attach(pc.createDataChannel(m.label || 'tunnel'));
  } else if (m.type === 'answer') {
    pc.setRemoteDescription(m.tamper ? tamper(m.sdp) : m.sdp, 'answer');
  } else if (m.type === 'candidate') {
    pc.addRemoteCandidate(m.candidate, m.mid);
  } else if (m.cmd === 'expect') {
    expect = m.count;
    received = 0;
  } else if (m.cmd === 'echo') {
    echo = true;
  } else if (m.cmd === 'send') {
    for (let k = 0; k < m.count; k++) dc.sendMessageBinary(pattern(m.size, k));
    out({ event: 'sent', count: m.count });
  } else if (m.cmd === 'channel') {
    attach(pc.createDataChannel(m.label || 'tunnel'));
  } else if (m.cmd === 'close_channel') {
    dc.close();
  } else if (m.cmd === 'close_peer') {
    pc.close();
  } else if (m.cmd === 'quit') {
    quit();
  }
}

function closeAll() {
  try { if (dc) dc.close(); } catch (e) { /* already closed */ }
  try { if (pc) pc.close(); } catch (e) { /* already closed */ }
  dc = null;
  pc = null;
}

function quit() {
  closeAll();
  ndc.cleanup();
  process.exit(0);
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  try {
    handle(JSON.parse(line));
  } catch (e) {
    out({ event: 'error', text: String(e && e.message || e) });
  }
});
rl.on('close', quit);
