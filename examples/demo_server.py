#!/usr/bin/env python3
"""The demo's news server, on 127.0.0.1 only: demo_server.py [folder]

Serves /news.txt, announcing its size and sending it in pieces, so that a download shows its
progress, and, when a folder is given, the files below it. Prints "port <n>" once it listens
and stops when its standard input is closed, so it never outlives the demo (or the test) that
started it.
"""

import os
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

PIECES = 8
NEWS = ("Demo news: the loader is running.\n"
        + "".join("Line %d of the news.\n" % n for n in range(1, 4000))).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/news.txt":
            self.send(NEWS, PIECES)
            return
        if FOLDER:
            path = os.path.realpath(os.path.join(FOLDER, self.path.lstrip("/")))
            if path.startswith(FOLDER + os.sep) and os.path.isfile(path):
                with open(path, "rb") as served:
                    self.send(served.read(), 1)
                return
        self.send_error(404)

    def send(self, body, pieces):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        size = max(1, (len(body) + pieces - 1) // pieces)
        for start in range(0, len(body), size):
            self.wfile.write(body[start:start + size])
            self.wfile.flush()
            if pieces > 1:
                time.sleep(0.02)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True


FOLDER = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
