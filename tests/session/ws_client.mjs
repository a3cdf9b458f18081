// A raw WebSocket client for the session tests: full control of the upgrade headers and
// of every frame (pings, binary, oversized), which a browser's WebSocket does not give.
import net from 'node:net';
import crypto from 'node:crypto';

export function httpRequest(port, raw) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(raw));
    let data = Buffer.alloc(0);
    s.on('data', (d) => { data = Buffer.concat([data, d]); });
    s.on('end', () => resolve(data.toString('utf8')));
    s.on('error', reject);
  });
}

export async function login(port, password = 'secret123') {
  const body = JSON.stringify({ password });
  const answer = await httpRequest(port,
    `POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
    `Connection: close\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  const m = /"sessionToken":"([0-9a-f]{64})"/.exec(answer);
  if (!m) throw new Error(`login failed: ${answer}`);
  return m[1];
}

export class WsClient {
  constructor(socket, head, rest) {
    this.socket = socket;
    this.status = Number(/^HTTP\/1\.1 (\d+)/.exec(head)?.[1] ?? 0);
    this.head = head;
    this.headers = {};
    for (const line of head.split('\r\n').slice(1)) {
      const i = line.indexOf(':');
      if (i > 0) {
        const name = line.slice(0, i).trim().toLowerCase();
        (this.headers[name] ??= []).push(line.slice(i + 1).trim());
      }
    }
    this.buffer = rest;
    this.messages = [];
    this.waiters = [];
    this.closed = null;  // {code} once a close frame came
    this.pongs = 0;
    this.ended = false;
    this.headAt = Date.now();  // when the answer's head came
    this.endedAt = undefined;  // when the connection ended, by either side
    socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.parse(); });
    socket.on('close', () => { this.ended = true; this.endedAt ??= Date.now(); this.wake(); });
    socket.on('error', () => {});
    this.parse();
  }

  static connect(port, { headers = {}, path = '/ws' } = {}) {
    return new Promise((resolve, reject) => {
      const key = crypto.randomBytes(16).toString('base64');
      const lines = [`GET ${path} HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Connection: Upgrade',
        'Upgrade: websocket', 'Sec-WebSocket-Version: 13', `Sec-WebSocket-Key: ${key}`];
      for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
      const s = net.connect(port, '127.0.0.1', () => s.write(lines.join('\r\n') + '\r\n\r\n'));
      let data = Buffer.alloc(0);
      const onData = (d) => {
        data = Buffer.concat([data, d]);
        const end = data.indexOf('\r\n\r\n');
        if (end < 0) return;
        s.off('data', onData);
        const head = data.subarray(0, end).toString('utf8');
        let rest = data.subarray(end + 4);
        const client = new WsClient(s, head, Buffer.alloc(0));
        if (client.status !== 101) {
          // An HTTP answer: read its body (Content-Length) for the tests.
          client.body = rest.toString('utf8');
          s.on('data', (more) => { client.body += more.toString('utf8'); });
        } else {
          client.buffer = rest;
          client.parse();
        }
        resolve(client);
      };
      s.on('data', onData);
      s.on('error', reject);
    });
  }

  parse() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) break;
      const op = b[0] & 0x0f;
      let len = b[1] & 0x7f, off = 2;
      if (len === 126) { if (b.length < 4) break; len = b.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (b.length < 10) break; len = Number(b.readBigUInt64BE(2)); off = 10; }
      if (b.length < off + len) break;
      const payload = b.subarray(off, off + len);
      this.buffer = b.subarray(off + len);
      if (op === 1) this.messages.push({ text: payload.toString('utf8') });
      else if (op === 2) this.messages.push({ binary: Buffer.from(payload) });
      else if (op === 8) { this.closed = { code: payload.length >= 2 ? payload.readUInt16BE(0) : null }; }
      else if (op === 9) this.frame(10, payload);
      else if (op === 10) this.pongs++;
    }
    this.wake();
  }

  wake() { const w = this.waiters; this.waiters = []; for (const f of w) f(); }

  // The next message; null once the connection closed.
  async next(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.messages.length) {
      if (this.closed || this.ended) return null;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no message in time');
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, left); });
    }
    return this.messages.shift();
  }
  async nextJson(timeoutMs) {
    const m = await this.next(timeoutMs);
    if (!m || m.text === undefined) throw new Error(`expected a text message, got ${JSON.stringify(m)}`);
    return JSON.parse(m.text);
  }
  async waitClosed(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.closed && !this.ended) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('not closed in time');
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, left); });
    }
    return this.closed;
  }

  frame(op, payload) {
    const mask = crypto.randomBytes(4);
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | op, 0x80 | len])
      : len < 65536 ? Buffer.from([0x80 | op, 0x80 | 126, len >> 8, len & 255])
      : (() => { const h = Buffer.alloc(10); h[0] = 0x80 | op; h[1] = 0x80 | 127; h.writeBigUInt64BE(BigInt(len), 2); return h; })();
    const masked = Buffer.from(payload);
    for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i & 3];
    if (!this.socket.destroyed) this.socket.write(Buffer.concat([head, mask, masked]));
  }
  send(obj) { this.frame(1, Buffer.from(typeof obj === 'string' ? obj : JSON.stringify(obj))); }
  sendBinary(bytes) { this.frame(2, Buffer.from(bytes)); }
  ping() { this.frame(9, Buffer.alloc(0)); }
  // A ping frame, and its pong.
  async pingPong(timeoutMs = 20000) {
    const want = this.pongs + 1;
    this.ping();
    const deadline = Date.now() + timeoutMs;
    while (this.pongs < want) {
      const left = deadline - Date.now();
      if (left <= 0 || this.closed || this.ended) throw new Error('no pong in time');
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, left); });
    }
  }
  close() { this.socket.destroy(); }
}
