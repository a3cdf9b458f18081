#!/usr/bin/env python3
"""A loopback HTTPS feed server for the updater's transport tests.

Usage: feed_server.py WORKDIR. Makes a test CA and a server certificate for
primary.updates.test and mirror.updates.test in WORKDIR (ca.pem is what the client
trusts), listens on 127.0.0.1 on a free port, prints "PORT <n>" and serves until it is
killed. Every request is appended to WORKDIR/requests.log as one JSON line
{"path", "headers"}; a response the client cut short adds {"event": "cut", "path"}.

Paths: /m/... answer like a manifest feed, /d/<size>/<mode> like an installer host.
Under /updates/ and /p2p/ the file WORKDIR/files/<last component> is served as it is
when the request comes (404 when absent); a last component "status-<code>.<ext>"
answers that status; one ending in "-stall.dmg" announces the whole file, sends its
first half and then waits until the client closes.
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading

WORK = sys.argv[1]
LOG_LOCK = threading.Lock()


def log(record):
    with LOG_LOCK, open(os.path.join(WORK, "requests.log"), "a") as f:
        f.write(json.dumps(record) + "\n")


def make_certificates():
    def run(*args):
        subprocess.run(["openssl", *args], cwd=WORK, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Updater Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=primary.updates.test")
    with open(os.path.join(WORK, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:primary.updates.test,DNS:mirror.updates.test\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wait_for_close(self):
        """Blocks until the client closes the connection, and logs it as cut."""
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.settimeout(None)
            while self.connection.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        log({"event": "cut", "path": self.path})

    def do_GET(self):
        log({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
        p = self.path
        if p == "/m/exact":
            self.answer(200, b"a" * 262144)
        elif p == "/m/echo":
            self.answer(200, b"{}")
        elif p == "/m/cookie":
            self.answer(200, b"{}", [("Set-Cookie", "session=abc; Path=/; Secure")])
        elif p in ("/m/redirect", "/d/redirect"):
            self.answer(302, b"moved", [("Location", "https://primary.updates.test/target")])
        elif p == "/m/missing":
            self.answer(404, b"not here")
        elif p == "/m/announce-large":
            self.send_response(200)
            self.send_header("Content-Length", "300000")
            self.end_headers()
            self.wait_for_close()
        elif p == "/m/unannounced-large":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = b"b" * 262145
            try:
                for i in range(0, len(body), 16384):
                    piece = body[i:i + 16384]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            except (OSError, ssl.SSLError):
                log({"event": "cut", "path": p})
            self.close_connection = True
        elif p == "/m/hang":
            self.wait_for_close()
        elif p.startswith("/d/"):
            _, _, size, mode = p.split("/")
            size = int(size)
            announced = {"exact": size, "short": size - 1, "over": size + 1, "hang": size}[mode]
            self.send_response(200)
            self.send_header("Content-Length", str(announced))
            self.end_headers()
            if mode == "hang":
                self.wfile.write(b"d" * (size // 2))
                self.wait_for_close()
                return
            try:
                self.wfile.write(bytes(i % 251 for i in range(announced)))
            except (OSError, ssl.SSLError):
                log({"event": "cut", "path": p})
                self.close_connection = True
        elif p.startswith("/updates/") or p.startswith("/p2p/"):
            name = os.path.basename(p)
            if name.startswith("status-"):
                self.answer(int(name[len("status-"):].split(".")[0]), b"unavailable")
                return
            f = os.path.join(WORK, "files", name)
            if os.path.isfile(f) and name.endswith("-stall.dmg"):
                with open(f, "rb") as data:
                    body = data.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wait_for_close()
            elif os.path.isfile(f):
                with open(f, "rb") as data:
                    self.answer(200, data.read())
            else:
                self.answer(404)
        else:
            self.answer(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True), addr

    def handle_error(self, request, client_address):
        pass  # a client that drops a connection is part of the tests


def main():
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(WORK, "server.pem"), os.path.join(WORK, "server.key"))
    server = Server(context)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
