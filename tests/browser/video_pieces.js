// Video pieces for the browser tests of HEVC playback. Headless Chromium decodes no HEVC
// through Media Source Extensions, so the tests make H.264 fragmented MP4 with ffmpeg's
// libx264 (one fragment a frame), frame it as the host's video packets, and install an init
// script that turns the page's "hvc1" codec strings into this stream's H.264 one.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const H264_CODEC = 'avc1.42E01E'; // constrained baseline, level 3.0: what ffmpeg is asked for
const HEADER_CODEC = 'hvc1.1.6.L93.B0';

// The top-level boxes of an MP4 file: [{type, start, end}].
function topBoxes(bytes) {
  const boxes = [];
  for (let at = 0; at + 8 <= bytes.length;) {
    const size = bytes.readUInt32BE(at);
    if (size < 8 || at + size > bytes.length) throw new Error(`bad box at ${at}`);
    boxes.push({ type: bytes.toString('latin1', at + 4, at + 8), start: at, end: at + size });
    at += size;
  }
  return boxes;
}

function packetHeader({ reset, width, height, fps, codec = HEADER_CODEC }) {
  return { reset, codec, width, height, fps, bitrate: 2000000, hardware: false };
}

// A video packet: big-endian header length, the header as JSON, the media bytes.
function framePacket(header, media) {
  const json = Buffer.from(JSON.stringify(header));
  const len = Buffer.alloc(4);
  len.writeUInt32BE(json.length, 0);
  return Buffer.concat([len, json, media]);
}

// `seconds` of a moving test picture with a key frame every second (as the host's encoder): pieces[0] holds ftyp, moov, moof and mdat (the trailing
// mfra box dropped), every later piece one moof and mdat. Returns the media pieces, the
// packet files written to `dir` and the header values.
function makeH264Pieces(dir, { seconds = 30, fps = 30, width = 320, height = 240 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const mp4 = path.join(dir, 'h264.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${fps}`,
    '-t', String(seconds), '-c:v', 'libx264', '-profile:v', 'baseline', '-level', '3.0', '-pix_fmt', 'yuv420p',
    '-bf', '0', '-g', String(fps), '-sc_threshold', '0', '-tune', 'zerolatency', '-b:v', '1M',
    '-movflags', 'empty_moov+default_base_moof+frag_keyframe+frag_every_frame', '-f', 'mp4', mp4]);
  const bytes = fs.readFileSync(mp4);
  const boxes = topBoxes(bytes).filter((b) => b.type !== 'mfra');
  const slice = (b) => bytes.subarray(b.start, b.end);
  if (boxes[0].type !== 'ftyp' || boxes[1].type !== 'moov') throw new Error('unexpected MP4 layout');
  const pieces = [];
  for (let i = 2; i + 1 < boxes.length; i += 2) {
    if (boxes[i].type !== 'moof' || boxes[i + 1].type !== 'mdat') throw new Error(`unexpected box ${boxes[i].type}`);
    const fragment = Buffer.concat([slice(boxes[i]), slice(boxes[i + 1])]);
    pieces.push(i === 2 ? Buffer.concat([slice(boxes[0]), slice(boxes[1]), fragment]) : fragment);
  }
  const files = pieces.map((media, i) => {
    const file = path.join(dir, `packet-${i}.bin`);
    fs.writeFileSync(file, framePacket(packetHeader({ reset: i === 0, width, height, fps }), media));
    return file;
  });
  return { pieces, files, header: (reset) => packetHeader({ reset, width, height, fps }) };
}

// The init script (run in the page before its own scripts): HEVC codec strings become the
// test stream's H.264 one in the type check and in addSourceBuffer.
function installHevcShim(codec) {
  const rewrite = (type) => (typeof type === 'string' ? type.replace(/codecs="hvc1[^"]*"/, `codecs="${codec}"`) : type);
  const MS = window.MediaSource;
  const isTypeSupported = MS.isTypeSupported.bind(MS);
  MS.isTypeSupported = (type) => isTypeSupported(rewrite(type));
  const addSourceBuffer = MS.prototype.addSourceBuffer;
  MS.prototype.addSourceBuffer = function (type) { return addSourceBuffer.call(this, rewrite(type)); };
}

async function withHevcShim(context) {
  await context.addInitScript(installHevcShim, H264_CODEC);
}

module.exports = { makeH264Pieces, framePacket, packetHeader, withHevcShim, H264_CODEC, HEADER_CODEC };
