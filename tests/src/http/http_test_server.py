#!/usr/bin/env python3
"""The HTTP server of the loader's HTTP tests, on 127.0.0.1 only.

Prints "ports <http> <tls> <closed>" once it listens: a plain HTTP port, a TLS port with the
certificate given on the command line, and a port that is bound but never accepts (connections
to it are refused). It stops when its standard input is closed, so it never outlives the test.
Responses are written byte by byte as listed in ROUTES, to control every header line.
"""

import argparse
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

PROGRESS_CHUNK = 16384
PROGRESS_CHUNKS = 4


def progress_body():
    return bytes(i % 251 for i in range(PROGRESS_CHUNK * PROGRESS_CHUNKS))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def raw(self, status, headers, body=b"", pieces=None, pause=0.0):
        """Writes the status line, the header lines as given, and the body (in pieces)."""
        head = "HTTP/1.1 " + status + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
        self.wfile.write(head.encode("latin-1"))
        self.wfile.flush()
        for piece in pieces if pieces is not None else [body]:
            if pause:
                time.sleep(pause)
            self.wfile.write(piece)
            self.wfile.flush()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        route = ROUTES.get(path)
        if route is None:
            self.raw("404 Not Found", ["Content-Length: 9"], b"not found")
            return
        route(self, query)


def sized(status, body, extra=()):
    return (status, ["Content-Length: %d" % len(body)] + list(extra), body)


def route_progress(h, _):
    body = progress_body()
    pieces = [body[i:i + PROGRESS_CHUNK] for i in range(0, len(body), PROGRESS_CHUNK)]
    h.raw("200 OK", ["Content-Length: %d" % len(body)], pieces=pieces, pause=0.15)


def route_chunked(h, _):
    pieces = [b"%x\r\n%s\r\n" % (len(p), p) for p in (b"first-", b"second-", b"third")]
    pieces.append(b"0\r\n\r\n")
    h.raw("200 OK", ["Transfer-Encoding: chunked"], pieces=pieces, pause=0.15)


def route_slow(h, query):
    milliseconds = int(query.split("=", 1)[1]) if query.startswith("ms=") else 1000
    time.sleep(milliseconds / 1000.0)
    h.raw(*sized("200 OK", b"slow"))


def route_agent(h, _):
    h.raw(*sized("200 OK", h.headers.get("User-Agent", "").encode("latin-1")))


def query_int(query, name, default):
    for pair in query.split("&"):
        key, _, value = pair.partition("=")
        if key == name:
            return int(value)
    return default


def route_big(h, query):
    size = query_int(query, "bytes", 1 << 20)
    h.raw("200 OK", ["Content-Length: %d" % size], b"b" * size)


def route_to_ftp(h, query):
    port = query_int(query, "port", 21)
    h.raw(*sized("302 Found", b"", ["Location: ftp://127.0.0.1:%d/file" % port]))


def route_hops(h, query):
    """Redirects n times (n from the query, then one fewer each time) before the page."""
    hops = query_int(query, "n", 0)
    if hops > 0:
        h.raw(*sized("302 Found", b"", ["Location: /hops?n=%d" % (hops - 1)]))
    else:
        h.raw(*sized("200 OK", b"arrived"))


# Responses counted per key, for tests that check every request was made exactly once, even
# by a process that has exited since.
TALLIES = {}
TALLY_LOCK = threading.Lock()


def route_tally(h, query):
    """Waits ms milliseconds, counts the response under its key, replies with its number."""
    time.sleep(query_int(query, "ms", 0) / 1000.0)
    key = dict(pair.partition("=")[::2] for pair in query.split("&")).get("key", "")
    with TALLY_LOCK:
        number = TALLIES.get(key, 0)
        TALLIES[key] = number + 1
    h.raw(*sized("200 OK", b"%d" % number))


def route_served(h, query):
    key = dict(pair.partition("=")[::2] for pair in query.split("&")).get("key", "")
    with TALLY_LOCK:
        count = TALLIES.get(key, 0)
    h.raw(*sized("200 OK", b"%d" % count))


def fixed(status, body, extra=()):
    return lambda h, q: h.raw(*sized(status, body, extra))


ROUTES = {
    "/single": fixed("200 OK", b"0123456789"),
    "/missing": fixed("404 Not Found", b"no such page"),
    "/redirect": fixed("301 Moved Permanently", b"moved",
                       ["Location: /final", "X-Shared: first", "X-First: one"]),
    "/final": fixed("200 OK", b"final page", ["X-Shared: second", "X-Second: two"]),
    "/zeros": fixed("200 OK", b"a\0b\0\0c"),
    "/empty": fixed("200 OK", b""),
    # A bare "Name: " line, a one-character value, a line without ": ", a value holding ": ".
    "/raw-headers": fixed("200 OK", b"raw",
                          ["X-Empty: ", "X-One: a", "X-Nospace:b", "X-Inner: a: b"]),
    "/progress": route_progress,
    "/chunked": route_chunked,
    "/slow": route_slow,
    "/agent": route_agent,
    "/big": route_big,
    "/to-ftp": route_to_ftp,
    "/hops": route_hops,
    "/tally": route_tally,
    "/served": route_served,
    "/loop": fixed("302 Found", b"", ["Location: /loop"]),  # for ever
}


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Hundreds of requests connect at once; a short backlog would drop their connections and
    # make libcurl retry a second later.
    request_queue_size = 512

    def handle_error(self, request, client_address):
        pass  # clients that give up (failed TLS verification) are part of the tests


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    plain = Server(("127.0.0.1", 0), Handler)
    tls = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused

    serve(plain)
    serve(tls)
    ports = (plain.server_address[1], tls.server_address[1], closed.getsockname()[1])
    print("ports %d %d %d" % ports, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
