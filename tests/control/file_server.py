#!/usr/bin/env python3
"""Serves the files of a directory on 127.0.0.1 for the control tests.

Usage: file_server.py DIR LOG [CERT KEY]. Prints "PORT <n>" once listening
(with CERT and KEY over TLS). Appends each request target to LOG, one per
line, before answering it.
"""
import functools
import ssl
import sys
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class Handler(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.path + "\n")
        super().do_GET()


if __name__ == "__main__":
    LOG = sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
