#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into DIR/<target>/: a handful of valid
inputs each (a few KB in all), made here rather than kept as binary files."""
import json
import os
import struct
import sys
import zlib


def box(kind, payload=b""):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def packet(reset):
    header = json.dumps({"reset": reset, "codec": "hvc1.1.6.L93.B0", "width": 640, "height": 360,
                         "fps": 30, "bitrate": 2000000, "hardware": False}, separators=(",", ":")).encode()
    media = (box(b"ftyp", b"iso6") + box(b"moov", b"\0" * 8) if reset else b"") + box(b"moof", b"\0" * 8) + box(b"mdat", b"\x01")
    return struct.pack(">I", len(header)) + header + media


def frp(kind, body):
    data = json.dumps(body, separators=(",", ":")).encode()
    return kind + struct.pack(">q", len(data)) + data


def png(width=2, height=2):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x80\x40\x20\xff" * width for _ in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def tiff():
    # Little-endian baseline TIFF: 1x1 RGB, uncompressed.
    entries = [(256, 3, 1, 1), (257, 3, 1, 1), (258, 3, 3, 8 + 2 + 12 * 9 + 4), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 8 + 2 + 12 * 9 + 4 + 6), (277, 3, 1, 3), (278, 3, 1, 1), (279, 4, 1, 3)]
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + struct.pack("<I", 0)
    return b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<HHH", 8, 8, 8) + b"\xff\x00\x80"


def hvcc():
    # A configuration record with one VPS, SPS and PPS array of one unit each.
    record = bytes([1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 3])
    for nal_type in (32, 33, 34):
        unit = bytes([nal_type << 1, 1, 0x0C, 0x01])
        record += bytes([0x80 | nal_type]) + struct.pack(">HH", 1, len(unit)) + unit
    return record


def nal_frame():
    units = [bytes([32 << 1, 1, 1]), bytes([1 << 1, 1, 0xAF, 0x00])]
    return b"".join(struct.pack(">I", len(u)) + u for u in units)


SEEDS = {
    "client_message": [json.dumps(m, separators=(",", ":")).encode() for m in [
        {"type": "frame"}, {"type": "frame", "batch": True}, {"type": "stream", "format": "hevc-fmp4"},
        {"type": "video_ready", "generation": 3}, {"type": "ping", "clientTime": 1700000000000},
        {"type": "control", "enabled": True}, {"type": "release"}, {"type": "pointer", "x": 0.5, "y": 0.25},
        {"type": "button", "x": 0.1, "y": 0.9, "button": 0, "down": True, "clicks": 2},
        {"type": "scroll", "dx": 0, "dy": -120}, {"type": "key", "code": "KeyA", "down": True, "repeat": False},
        {"type": "text", "text": "héllo 世界"}]],
    "json": [b'{"a":[1,2.5,-3e2,true,null],"b":{"c":"\\u00e9\\n"}}', b'[{"k":1},{"k":1}]', b'"x"', b'{"a":1,"a":2}'],
    "host_config": [b'{"port":8787,"lan":false,"password":"secret-pass","fps":30}',
                    b'{"port":8787,"lan":false,"password":"secret-pass","fps":30,"frp":{}}',
                    b'{"port":9000,"lan":true,"password":"","fps":60,"tunnel":{"relay_url":"wss://relay.example/ws"}}'],
    "video_packet": [packet(True), packet(False)],
    "hevc_parameters": [b"\x01" + hvcc(), b"\x00" + nal_frame()],
    "base64_utf8": [b"aGVsbG8=", "héllo 世界 🎉".encode(), b"AAEC", b""],
    "clipboard_image": [png(), png(3, 1), tiff()],
    "clipboard_request": [b"\x00hello", b"\x01" + png(), b'\x00{"mime":"text/plain","data":"aGk="}'],
    "update_manifest": [b"\x00" + json.dumps({
        "schemaVersion": 1, "product": "Quorvel", "platform": "macos-arm64", "channel": "experimental",
        "variant": "frp", "version": "1.4.0", "notes": "Faster frames",
        "installer": {"url": "https://primary.updates.test/p2p/downloads/Quorvel-macOS-1.4.0.dmg",
                      "sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                      "bytes": 1000}}).encode(),
        b"\x011.10.0.65535", b"\x02https://mirror.updates.test/updates/macos-arm64/feed.json",
        b"\x06https://primary.updates.test/p2p/downloads/Quorvel-macOS-1.4.0.dmg"],
    "http_head": [b"\x00GET / HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n",
                  b"\x00GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Origin: http://127.0.0.1:8787\r\n\r\n",
                  b"\x06POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nOrigin: http://127.0.0.1:8787\r\n"
                  b"Content-Length: 2\r\n\r\n{}",
                  b"\x0bHEAD /index.html HTTP/1.0\r\nHost: 192.168.1.5:8443\r\n\r\n"],
    "tunnel_frames": [struct.pack(">H", 9) + b"\x01\0\0\0\x07abcd", struct.pack(">H", 7) + b"\x81\0\0\0\x03ab"
                      + struct.pack(">H", 7) + b"\x01\0\0\0\x03cd"],
    "http_response": [b"\x07HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhello",
                      b"\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n",
                      b"\xffHTTP/1.0 404 Not Found\r\nX: y\r\n\r\nuntil close"],
    "request_headers": [json.dumps(m, separators=(",", ":")).encode() for m in [
        {"method": "POST", "path": "/api/login?x=1", "headers": {"Host": "e.example", "Origin": "https://e.example",
                                                                   "Content-Type": "application/json", "X-N": 5}},
        {"method": "GET", "path": "/", "headers": {"Connection": "keep-alive", "Accept-Encoding": "gzip"}}]],
    "ws_open_meta": [json.dumps(m, separators=(",", ":")).encode() for m in [
        {"path": "/ws", "cookie": "lk_session=ab", "protocols": ["larkspire.v1", "auth.00ff"]},
        {"code": 4000, "reason": "bye"}, {"path": "@127.0.0.2/"}]],
    "signaling_message": [json.dumps(m, separators=(",", ":")).encode() for m in [
        {"type": "challenge", "nonce": "abc"}, {"type": "auth_ok", "ice_servers": [{"urls": "stun:127.0.0.1:3478"}]},
        {"type": "signal", "data": {"type": "offer", "sdp": "v=0\r\n"}}, {"type": "peer_left"}]],
    "control_reply": [b"\x00" + json.dumps({
        "schema": 2, "deviceId": "123456", "leaseId": "lease-0123456789abcdef", "generation": 1,
        "publicOrigin": "https://127.0.0.1:9443/", "discoveryUrl": "https://127.0.0.1:8443/p2p/123456/",
        "renewAfter": 1800000300, "gatewayCaPem": "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n",
        "config": {"serverAddr": "127.0.0.1", "serverPort": 7000, "tlsServerName": "relay.test",
                   "trustedCaPem": "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n",
                   "token": "0123456789abcdef\"tok\\en", "proxyName": "desk-123456", "remotePort": 20000,
                   "leaseExpiresAt": 1800000600}}).encode(),
        b'\x01{"challengeId":"abc_-1","nonce":"nonceABC","expiresAt":1800000060}',
        b'\x02{"leaseId":"lease-0123456789abcdef","generation":1,"expiresAt":1800000900,"renewAfter":1800000600}',
        b'\x03{"errorCode":"CAPACITY"}', b'\x03{"errorCode":"capacity"}'],
    "debug_query": [b"token=" + b"a" * 64, b"token=%41%42+c", b"x=1&token=2", b"token=1&token=2"],
    "bridge_config": [json.dumps({
        "serverAddr": "127.0.0.1", "serverPort": 7000, "tlsServerName": "relay.test",
        "trustedCaPem": "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n",
        "token": "0123456789abcdef", "proxyName": "desk-123456", "remotePort": 20000,
        "leaseExpiresAt": 1800000600}).encode()],
    "frp_message": [frp(b"1", {"version": "0.71.0", "run_id": "abc"}) + frp(b"2", {"proxy_name": "p", "remote_addr": ":20000"}),
                    frp(b"s", {"proxy_name": "p", "src_addr": "127.0.0.1", "src_port": 5000}) + frp(b"r", {})],
    "yamux_header": [bytes.fromhex("000100010000000100 5c0000".replace(" ", "")) + bytes.fromhex("000200010000000000000007")],
}


def main():
    out = sys.argv[1]
    for target, seeds in SEEDS.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for i, seed in enumerate(seeds):
            with open(os.path.join(d, "seed-%02d" % i), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main()
