// PNG files for the clipboard tests: a real image of given size, or just a head that
// claims one (the host reads no more than the header).
import zlib from 'node:zlib';
import crypto from 'node:crypto';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}
const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
function ihdr(w, h) {
  const d = Buffer.alloc(13);
  d.writeUInt32BE(w, 0); d.writeUInt32BE(h, 4);
  d[8] = 8; d[9] = 6;  // 8-bit RGBA
  return chunk('IHDR', d);
}

// A whole RGBA image; `random` pixels with level 0 make the file about 4·w·h bytes.
export function png(w, h, { random = false } = {}) {
  const row = 1 + w * 4;
  const raw = random ? crypto.randomBytes(row * h) : Buffer.alloc(row * h, 0x40);
  for (let y = 0; y < h; y++) raw[y * row] = 0;  // filter type none
  const idat = zlib.deflateSync(raw, { level: random ? 0 : 9 });
  return Buffer.concat([signature, ihdr(w, h), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

// Signature and IHDR only, then filler up to `size` bytes.
export function pngHead(w, h, size = 64) {
  const head = Buffer.concat([signature, ihdr(w, h)]);
  return Buffer.concat([head, Buffer.alloc(Math.max(0, size - head.length))]).subarray(0, size);
}
