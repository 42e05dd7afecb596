#!/usr/bin/env python3
"""HTTP test server with scripted answers; also a forward proxy.

Prints "PORT <n>" once listening on 127.0.0.1. Every request is appended to
the --log file as one JSON line (method, target, version, headers) before it
is answered. A request whose target is an absolute http:// URL is forwarded
to that origin and its answer relayed (the forward-proxy role).
"""
import argparse
import http.client
import json
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


LOG_LOCK = threading.Lock()
LOG_PATH = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        with LOG_LOCK, open(LOG_PATH, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self, code, body, extra=(), length=None):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def chunked(self, pieces, end):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        if end:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True

    def forward(self):
        url = urllib.parse.urlsplit(self.path)
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=10)
        target = (url.path or "/") + ("?" + url.query if url.query else "")
        skip = ("host", "connection", "proxy-connection", "keep-alive")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in skip}
        conn.request(self.command, target, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        drop = ("content-length", "transfer-encoding", "connection", "keep-alive")
        self.answer(resp.status, body, [(k, v) for k, v in resp.getheaders() if k.lower() not in drop])
        conn.close()

    def do_GET(self):
        self.record()
        path = self.path
        if path.startswith("http://"):
            self.forward()
        elif path.startswith("/ok/"):
            self.answer(200, pattern(int(path[4:])))
        elif path == "/empty":
            self.answer(200, b"")
        elif path == "/partial":
            self.answer(206, pattern(300), [("Content-Range", "bytes 0-299/1000")])
        elif path == "/auth":
            self.answer(401, b"login required", [("WWW-Authenticate", 'Basic realm="k"')])
        elif path == "/proxyauth":
            self.answer(407, b"proxy login required", [("Proxy-Authenticate", 'Basic realm="k"')])
        elif path == "/error":
            self.answer(500, b"server error")
        elif path == "/redirect":
            self.answer(302, b"", [("Location", "/ok/1234")])
        elif path == "/loop":
            self.answer(302, b"", [("Location", "/loop")])
        elif path == "/cut":
            # Promises 100000 bytes, sends 5000 and closes.
            self.answer(200, pattern(5000), length=100000)
            self.close_connection = True
        elif path == "/stall":
            # Promises 10000 bytes, sends 1000 and goes quiet.
            self.answer(200, pattern(1000), length=10000)
            time.sleep(60)
            self.close_connection = True
        elif path.startswith("/chunked/"):
            self.chunked([pattern(int(path[9:]))], end=True)
        elif path == "/chunkedcut":
            # Two chunks of 1000 bytes, then the connection closes without
            # the last (empty) chunk.
            body = pattern(2000)
            self.chunked([body[:1000], body[1000:]], end=False)
        elif path == "/trickle":
            # One byte every 50 ms of a promised 100000: never idle, never done.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            for b in pattern(100000):
                self.wfile.write(bytes([b]))
                self.wfile.flush()
                time.sleep(0.05)
        elif path == "/huge":
            # Announces 2 GB; whatever the client takes of it is sent.
            self.send_response(200)
            self.send_header("Content-Length", str(2 << 30))
            self.end_headers()
            block = pattern(65536)
            for _ in range(32768):
                self.wfile.write(block)
        elif path == "/hugechunked":
            # An unannounced body without end.
            block = pattern(65536)
            self.chunked(iter(lambda: block, None), end=True)
        elif path == "/html":
            self.answer(200, b"<html><body>Not here</body></html>", [("Content-Type", "text/html")])
        elif path == "/silent":
            time.sleep(60)
            self.close_connection = True
        else:
            self.answer(404, b"not found")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


def main():
    global LOG_PATH
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    LOG_PATH = args.log
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
