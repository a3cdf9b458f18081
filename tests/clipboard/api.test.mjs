// /api/clipboard end to end: lkhost with the scripted fake desktop, a viewer WebSocket
// that holds control, and curl for the HTTP requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WsClient, login } from '../session/ws_client.mjs';
import { startHost, defaultScript, waitFor } from '../session/host.mjs';
import { png, pngHead } from './png_bytes.mjs';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-clip-api-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));
let fileNo = 0;

// curl with the body from a file; the status, the headers (lower-case names) and the body.
// (How long a transfer takes is measured by bench/clipboard, not here.)
function curl(port, { method = 'GET', headers = {}, body } = {}) {
  const out = path.join(tmp, `out${++fileNo}`);
  const args = ['-sS', '-o', out, '-D', '-', '-X', method, `http://127.0.0.1:${port}/api/clipboard`];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  if (body !== undefined) {
    const file = path.join(tmp, `in${fileNo}`);
    fs.writeFileSync(file, body);
    args.push('--data-binary', `@${file}`);
  }
  return new Promise((resolve, reject) => {
    execFile('curl', args, { encoding: 'latin1', maxBuffer: 1 << 20 }, (err, stdout) => {
      if (err) return reject(err);
      const blocks = stdout.split('\r\n\r\n').filter(Boolean);
      const last = blocks.at(-1).split('\r\n');  // after any "100 Continue"
      const h = {};
      for (const l of last.slice(1)) { const i = l.indexOf(':'); h[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim(); }
      const bytes = fs.readFileSync(out);
      resolve({ status: Number(last[0].split(' ')[1]), headers: h, bytes, text: bytes.toString('utf8'), head: stdout });
    });
  });
}
const json = (r) => JSON.parse(r.text);

function script(extra = {}) {
  return {
    ...defaultScript,
    replies: {
      ...defaultScript.replies,
      status: { json: { capture: true, input: true, ready: true, control: true, media: 'jpeg' } },
      clipboard_read: { json: { mime: 'text/plain', data: 'aMOpbGxv' } },
      clipboard_write: { json: { ok: true } },
      ...extra,
    },
  };
}

// A logged-in viewer with control on (or off).
async function controller(host, { control = true } = {}) {
  const token = await login(host.port);
  const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
  assert.equal(c.status, 101);
  assert.equal((await c.nextJson()).type, 'hello');
  if (control) {
    c.send({ type: 'frame' });
    for (let m = await c.next(); !m.binary; m = await c.next());
    c.send({ type: 'control', enabled: true });
    for (;;) {
      const m = await c.next();
      if (m.text && JSON.parse(m.text).type === 'control') { assert.equal(JSON.parse(m.text).enabled, true); break; }
    }
  }
  const origin = `http://127.0.0.1:${host.port}`;
  return {
    c, token,
    put: (body, type = 'text/plain', more = {}) => curl(host.port, { method: 'PUT', body,
      headers: { Authorization: `Bearer ${token}`, Origin: origin, 'Content-Type': type, ...more } }),
    get: () => curl(host.port, { headers: { Authorization: `Bearer ${token}` } }),
  };
}
const clipboardRequests = (host) => host.requests().filter((r) => String(r.type).startsWith('clipboard'));

test('PUT and GET of text by the viewer in control', async () => {
  const host = await startHost({ script: script() });
  try {
    const v = await controller(host);
    const put = await v.put('héllo', 'TEXT/PLAIN; charset=x');
    assert.equal(put.status, 200, put.text);
    assert.deepEqual(json(put), { ok: true });
    const written = clipboardRequests(host).at(-1);
    assert.deepEqual(written, { type: 'clipboard_write', mime: 'text/plain', data: 'aMOpbGxv' });

    const get = await v.get();
    assert.equal(get.status, 200);
    assert.equal(get.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(get.text, 'héllo');

    const image = png(300, 200);
    assert.equal((await v.put(image, 'image/png')).status, 200);
    assert.deepEqual(clipboardRequests(host).at(-1), { type: 'clipboard_write', mime: 'image/png', data: image.toString('base64') });

    const empty = await v.put('');
    assert.equal(empty.status, 200);
    assert.equal(clipboardRequests(host).at(-1).data, '');

    // Exactly the text limit passes the size check, one byte more is refused, both before
    // the engine. The text at the limit fails its very first byte's check instead of going
    // on to the engine: a whole mebibyte through the host's checks, its Base64 and the
    // fake engine takes longer than the host's 10 s for a request in a sanitizer build on
    // two busy cores. The content's own path is shown by the smaller PUTs above.
    const before = clipboardRequests(host).length;
    const atLimit = await v.put(Buffer.concat([Buffer.from([0xff]), Buffer.alloc(1_048_575, 'a')]));
    assert.equal(atLimit.status, 400, atLimit.text);
    assert.deepEqual(json(atLimit), { error: '剪贴板文字不是有效 UTF-8' });
    const over = await v.put(Buffer.alloc(1_048_577, 'a'));
    assert.equal(over.status, 413);
    assert.deepEqual(json(over), { error: '剪贴板内容超出大小限制' });
    assert.equal(clipboardRequests(host).length, before);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('refusals before the engine: origin, login, control, type and content', async () => {
  const host = await startHost({ script: script() });
  try {
    const v = await controller(host, { control: false });
    const cases = [
      [await curl(host.port, { method: 'PUT', body: 'x', headers: { Authorization: `Bearer ${v.token}`, 'Content-Type': 'text/plain' } }),
        403, '来源不匹配'],
      [await curl(host.port, { method: 'PUT', body: 'x', headers: { Authorization: `Bearer ${v.token}`, Origin: 'http://evil.example', 'Content-Type': 'text/plain' } }),
        403, '来源不匹配'],
      [await curl(host.port, { method: 'PUT', body: 'x', headers: { Origin: `http://127.0.0.1:${host.port}`, 'Content-Type': 'text/plain' } }),
        401, '请先登录'],
      [await curl(host.port), 401, '请先登录'],
      [await v.put('x'), 403, '请先开启控制，再使用剪贴板'],
      [await v.get(), 403, '请先开启控制，再使用剪贴板'],
    ];
    for (const [r, status, error] of cases) {
      assert.equal(r.status, status, r.head);
      assert.deepEqual(json(r), { error });
    }
    assert.equal(clipboardRequests(host).length, 0);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('content checks of a PUT', async () => {
  const host = await startHost({ script: script() });
  try {
    const v = await controller(host);
    const table = [
      ['image/jpeg', Buffer.from('xx'), 415, '剪贴板只支持 text/plain 或 image/png'],
      ['', Buffer.from('xx'), 415, '剪贴板只支持 text/plain 或 image/png'],
      ['text/plain', Buffer.from([0x61, 0xc3]), 400, '剪贴板文字不是有效 UTF-8'],
      ['text/plain', Buffer.from('a\0b'), 400, '剪贴板文字不能含空字符'],
      ['image/png', pngHead(10, 10, 32), 400, '剪贴板图片不是有效 PNG'],
      ['image/png', Buffer.concat([Buffer.from('GIF89a'), pngHead(10, 10, 64).subarray(6)]), 400, '剪贴板图片不是有效 PNG'],
      ['image/png', pngHead(16385, 1), 400, '剪贴板图片尺寸超过限制'],
      ['image/png', pngHead(4097, 4097), 400, '剪贴板图片尺寸超过限制'],
      ['image/png', pngHead(0, 10), 400, '剪贴板图片尺寸超过限制'],
      ['image/png', Buffer.alloc(4_194_305), 413, '剪贴板内容超出大小限制'],
      ['image/png', pngHead(16384, 1024), 200, null],
      ['Image/PNG ; x=y', pngHead(1, 1, 33), 200, null],
    ];
    for (const [type, body, status, error] of table) {
      const r = await v.put(body, type);
      assert.equal(r.status, status, `${type}: ${r.text}`);
      if (error) assert.deepEqual(json(r), { error }, type);
    }
    assert.equal(clipboardRequests(host).length, 2);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

// The host answers "100 Continue" before it reads the body, and takes a large image.
// Large, not at the 4 MiB limit: a body goes through the host's checks and Base64 and the
// fake engine's JSON at several seconds a mebibyte in a sanitizer build on two busy cores,
// and the host gives a request 10 s. (A body over the 1 MiB of a parser's default is shown
// by the text limit above.)
test('a large PNG through Expect: 100-continue', async () => {
  // No request log: the fake would spend longer writing the request than the host needs.
  const host = await startHost({ script: script(), env: { LK_FAKE_DESKTOP_LOG: '' } });
  try {
    const v = await controller(host);
    const image = png(256, 256, { random: true });
    assert.ok(image.length > 256 * 1024, `${image.length}`);
    // Asked for, not left to curl, which adds it only above a size of its own choosing.
    const big = await v.put(image, 'image/png', { Expect: '100-continue' });
    assert.equal(big.status, 200, big.text);
    assert.match(big.head, /100 Continue/);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('one transfer at a time: a write while a read is at the engine is refused', async () => {
  const host = await startHost({ script: script({ clipboard_read: { delay_ms: 8000, json: { mime: 'text/plain', data: '' } } }) });
  try {
    const v = await controller(host);
    // The engine holds the read for 8 s from the moment its log shows it, which is after
    // the host took the slot: the write comes well inside that, however busy the machine.
    const slow = v.get();
    await waitFor(() => host.requests().some((r) => r.type === 'clipboard_read'), 30000, 'the read at the engine');
    const second = await v.put('x');
    assert.equal(second.status, 429);
    assert.deepEqual(json(second), { error: '剪贴板正在传输，请稍后重试' });
    assert.equal((await slow).status, 200);
    assert.equal((await v.put('x')).status, 200);  // the slot is free again
    assert.equal(clipboardRequests(host).filter((r) => r.type === 'clipboard_write').length, 1);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('engine replies that a GET refuses', async () => {
  const replies = [
    [{ json: { mime: 'text/plain', data: 'aMOpbGxv\n' } }, '剪贴板数据无效'],
    [{ json: { mime: 'text/html', data: '' } }, '剪贴板只支持 text/plain 或 image/png'],
    [{ json: { data: '' } }, '剪贴板格式无效'],
    [{ json: { mime: 'text/plain', data: 5 } }, '剪贴板数据无效'],
    [{ json: { mime: 'text/plain', data: 'YQBi' } }, '剪贴板文字不能含空字符'],
    [{ json: { mime: 'text/plain', data: 'a'.repeat(1_398_108) } }, '剪贴板内容超出大小限制'],
    [{ error: 'Mac 剪贴板中没有可读取的文字或图片' }, 'Mac 剪贴板中没有可读取的文字或图片'],
    [{ raw: 'not json' }, '剪贴板响应无效'],
    [{ size: 5_593_433 }, '剪贴板内容超出大小限制'],
  ];
  const host = await startHost({ script: script({ clipboard_read: replies.map(([r]) => r) }) });
  try {
    const v = await controller(host);
    for (const [, error] of replies) {
      const r = await v.get();
      assert.equal(r.status, 409, error);
      assert.deepEqual(json(r), { error });
    }
  } finally {
    assert.equal(await host.stop(), 0);
  }
});

test('control given up or the session logged out: the clipboard closes', async () => {
  const host = await startHost({ script: script() });
  try {
    const v = await controller(host);
    assert.equal((await v.get()).status, 200);
    v.c.send({ type: 'control', enabled: false });
    for (;;) {
      const m = await v.c.next();
      if (m.text && JSON.parse(m.text).type === 'control') break;
    }
    assert.equal((await v.get()).status, 403);

    const w = await controller(host);
    assert.equal((await w.get()).status, 200);
    const out = await new Promise((resolve) => execFile('curl', ['-sS', '-X', 'POST', '-H', `Authorization: Bearer ${w.token}`,
      `http://127.0.0.1:${host.port}/api/logout`], (e, so) => resolve(so)));
    assert.match(out, /"ok":true/);
    const after = await w.get();
    assert.equal(after.status, 401);
  } finally {
    assert.equal(await host.stop(), 0);
  }
});
