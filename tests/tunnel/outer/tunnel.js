// An outer page of the tunnel, for tests: it asks the signaling relay for the device in
// its query (?device=N), offers a WebRTC connection with one data channel "tunnel", and
// speaks the tunnel's frames over it:
//   byte 0 type (bit 7: more pieces follow), bytes 1-4 stream id big-endian, payload.
// window.tunnel.http(method, path, headers, body) resolves to {status, headers, body};
// window.tunnel.ws(path, protocols, cookie) opens a bridged WebSocket whose events are
// collected in order ({kind:"opened"|"text"|"binary"|"close", ...}).

const HTTP_REQ = 0x01, HTTP_BODY = 0x02, HTTP_RESP = 0x03, HTTP_RESP_BODY = 0x04, HTTP_RESP_END = 0x05,
  HTTP_END = 0x06, WS_OPEN = 0x10, WS_MSG_TEXT = 0x11, WS_MSG_BIN = 0x12, WS_CLOSE = 0x13, WS_OPENED = 0x14;
const PIECE = 59995;
const enc = new TextEncoder();
const dec = new TextDecoder();

function frame(type, id, payload) {
  const bytes = typeof payload === 'string' ? enc.encode(payload) : (payload || new Uint8Array(0));
  const out = new Uint8Array(5 + bytes.length);
  out[0] = type;
  new DataView(out.buffer).setUint32(1, id);
  out.set(bytes, 5);
  return out;
}

const device = new URLSearchParams(location.search).get('device');
const relay = new WebSocket(`ws://${location.host}/?role=viewer&device=${device}`);
const pc = new RTCPeerConnection({ iceServers: [] });
const dc = pc.createDataChannel('tunnel');
dc.binaryType = 'arraybuffer';

const sendSignal = (data) => relay.send(JSON.stringify({ type: 'signal', data }));
pc.onicecandidate = (e) => {
  if (e.candidate && e.candidate.candidate)
    sendSignal({ candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid } });
};
relay.onmessage = async (e) => {
  const m = JSON.parse(e.data);
  if (m.type !== 'signal' || !m.data) return;
  // The relay double hands the host's answer to every viewer of the device: only the
  // page that is waiting for one takes it.
  if (m.data.sdp && m.data.sdp.type === 'answer') {
    if (pc.signalingState === 'have-local-offer') await pc.setRemoteDescription(m.data.sdp);
  }
  else if (m.data.candidate) await pc.addIceCandidate(m.data.candidate).catch(() => {});
};

const opened = new Promise((resolve, reject) => {
  dc.onopen = resolve;
  setTimeout(() => reject(new Error('data channel did not open')), 120000);
});
relay.onopen = async () => {
  await pc.setLocalDescription(await pc.createOffer());
  sendSignal({ sdp: { type: 'offer', sdp: pc.localDescription.sdp } });
};

// Stream state by id; pieces of one message are joined per (type, id).
let nextId = 1;
const streams = new Map();
const partial = new Map();
let bytesIn = 0;
dc.onmessage = (e) => {
  const m = new Uint8Array(e.data);
  bytesIn += m.length;
  const type = m[0] & 0x7f, more = (m[0] & 0x80) !== 0;
  const id = new DataView(m.buffer, m.byteOffset).getUint32(1);
  const key = `${type}/${id}`;
  const pieces = partial.get(key) || [];
  pieces.push(m.subarray(5));
  if (more) { partial.set(key, pieces); return; }
  partial.delete(key);
  const len = pieces.reduce((n, p) => n + p.length, 0);
  const payload = new Uint8Array(len);
  let at = 0;
  for (const p of pieces) { payload.set(p, at); at += p.length; }
  const s = streams.get(id);
  if (s) s.onFrame(type, payload);
};

function send(type, id, payload) {
  dc.send(frame(type, id, payload));
}

function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

async function http(method, path, headers = {}, body = '') {
  await opened;
  const id = nextId++;
  const chunks = [];
  let head = null;
  const done = new Promise((resolve) => {
    streams.set(id, {
      onFrame(type, payload) {
        if (type === HTTP_RESP) head = JSON.parse(dec.decode(payload));
        else if (type === HTTP_RESP_BODY) chunks.push(payload);
        else if (type === HTTP_RESP_END) {
          streams.delete(id);
          const len = chunks.reduce((n, c) => n + c.length, 0);
          const all = new Uint8Array(len);
          let at = 0;
          for (const c of chunks) { all.set(c, at); at += c.length; }
          resolve({ status: head.status, headers: head.headers, bodyBase64: toBase64(all), text: dec.decode(all) });
        }
      },
    });
  });
  send(HTTP_REQ, id, JSON.stringify({ method, path, headers }));
  const b = enc.encode(body);
  for (let i = 0; i < b.length; i += PIECE) send(HTTP_BODY, id, b.subarray(i, i + PIECE));
  send(HTTP_END, id, '');
  return done;
}

// Opens a bridged WebSocket; `events` fills as frames come.
function ws(path, protocols, cookie) {
  const id = nextId++;
  const events = [];
  let wake = null;
  // With onText / onBinary set, messages go to them instead of `events` (benches).
  const handle = { id, events, onText: null, onBinary: null };
  streams.set(id, {
    onFrame(type, payload) {
      if (type === WS_MSG_TEXT && handle.onText) handle.onText(dec.decode(payload));
      else if (type === WS_MSG_BIN && handle.onBinary) handle.onBinary(payload);
      else if (type === WS_OPENED) events.push({ kind: 'opened', info: JSON.parse(dec.decode(payload)) });
      else if (type === WS_MSG_TEXT) events.push({ kind: 'text', text: dec.decode(payload) });
      else if (type === WS_MSG_BIN) events.push({ kind: 'binary', size: payload.length, base64: toBase64(payload) });
      else if (type === WS_CLOSE) events.push({ kind: 'close', info: JSON.parse(dec.decode(payload)) });
      if (wake) wake();
    },
  });
  opened.then(() => send(WS_OPEN, id, JSON.stringify({ path, protocols, cookie })));
  return Object.assign(handle, {
    // Resolves once `pred(events)` holds.
    until(pred) {
      return new Promise((resolve) => {
        const check = () => { if (pred(events)) { wake = null; resolve(events); } else wake = check; };
        check();
      });
    },
    text(s) { send(WS_MSG_TEXT, id, s); },
    close(code, reason) { send(WS_CLOSE, id, JSON.stringify({ code, reason })); },
  });
}

// Frames sent as given and frames received on an id, for malformed traffic.
function raw(type, id, text) { send(type, id, text); }
function listen(id) {
  const got = [];
  streams.set(id, { onFrame(type, payload) { got.push({ type, size: payload.length }); } });
  return got;
}

window.tunnel = { opened, http, ws, raw, listen, bytesIn: () => bytesIn, pc, dc };
