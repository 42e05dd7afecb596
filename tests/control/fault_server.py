#!/usr/bin/env python3
"""HTTP server with faulty answers for the download tests.

Usage: fault_server.py DIR [CERT KEY]. Prints "PORT <n>" once listening on
127.0.0.1 (with CERT and KEY over TLS). /files/NAME serves DIR/NAME whole;
the other paths answer with one fault each, most with the bytes of
DIR/good.wav (see FAULTS below).
"""
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = None


def good():
    with open(os.path.join(DIR, "good.wav"), "rb") as f:
        return f.read()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, code, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def whole(self, code, body, headers=()):
        self.head(code, list(headers) + [("Content-Length", str(len(body)))])
        self.wfile.write(body)

    def chunks(self, body, size, end):
        self.head(200, [("Transfer-Encoding", "chunked"), ("Content-Type", "audio/wav")])
        for i in range(0, len(body), size):
            piece = body[i:i + size]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        if end:
            self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True

    def do_GET(self):
        path, _, query = self.path.partition("?")
        body = good()
        if path.startswith("/files/"):
            name = os.path.basename(path[len("/files/"):])
            try:
                with open(os.path.join(DIR, name), "rb") as f:
                    self.whole(200, f.read(), [("Content-Type", "audio/wav")])
            except OSError:
                self.whole(404, b"not found")
        elif path in ("/401", "/407"):
            challenge = "WWW-Authenticate" if path == "/401" else "Proxy-Authenticate"
            self.whole(int(path[1:]), b"<html>login</html>", [(challenge, 'Basic realm="k"')])
        elif path in ("/404", "/500"):
            self.whole(int(path[1:]), b"<html>no</html>", [("Content-Type", "text/html")])
        elif path == "/loop":
            self.whole(302, b"", [("Location", "/loop")])
        elif path == "/tofile":
            self.whole(302, b"", [("Location", "file://" + os.path.join(DIR, "good.wav"))])
        elif path == "/tohttp":
            # From the TLS server to the plain one (its port in the query).
            self.whole(302, b"", [("Location", "http://127.0.0.1:%s/files/good.wav" % query)])
        elif path == "/cut":
            # The first half of a promised whole, then the connection closes.
            self.head(200, [("Content-Length", str(len(body)))])
            self.wfile.write(body[:len(body) // 2])
            self.close_connection = True
        elif path == "/chunkedcut":
            self.chunks(body[:len(body) // 2], 4096, end=False)
        elif path == "/stall":
            self.head(200, [("Content-Length", str(len(body)))])
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        elif path == "/trickle":
            # A byte every 20 ms: never idle, never done.
            self.head(200, [("Content-Length", str(len(body)))])
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(0.02)
        elif path == "/huge":
            # The WAV's header, then silence without end, in chunks.
            self.head(200, [("Content-Type", "audio/wav"), ("Transfer-Encoding", "chunked")])
            block = bytes(65536)
            self.wfile.write(b"%x\r\n%s\r\n" % (44, body[:44]))
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
        elif path == "/html":
            self.whole(200, b"<html><body>The recording moved.</body></html>", [("Content-Type", "text/html")])
        elif path == "/empty":
            self.whole(200, b"")
        else:
            self.whole(404, b"not found")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up are what the tests make


if __name__ == "__main__":
    DIR = sys.argv[1]
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
