#!/usr/bin/env python3
"""Servers that tests start on 127.0.0.1 for orp's HTTP client.

    serve.py MODE DIR [--state-dir D] [--cert-name NAME] [--record DIR]
    serve.py make-ca DIR

Modes:

  http-files DIR    serves the files under DIR like a repository mirror:
                    HTTP/1.0 responses with Content-Length, 404 for what
                    is missing
  https-files DIR   the same over TLS
  http-raw DIR      scripted responses: the request path names a file under
                    DIR whose bytes are sent verbatim as the whole response
                    (status line and headers included), then the server
                    closes; a missing file gives a 404. The first path
                    component may instead name a behaviour:
                      /endless/...  a 200 header block, then a body that
                                    never ends
                      /endless-header/...
                                    a 200 status line, then one header
                                    line that never ends
                      /drip/...     a 200 header block, then one body byte
                                    every 50 ms, for ever
                      /silent/...   nothing at all; the connection stays
                                    open until the client closes it
                      /hold/REST    the file REST, after which the
                                    connection stays open until the client
                                    closes it
                    A request that is no "GET <path> HTTP/..." line (a TLS
                    ClientHello, say) is answered with a plain 400.
  https-raw DIR     the same over TLS
  make-ca DIR       writes a fresh test CA (DIR/ca.pem, DIR/ca.key), exits

The TLS modes issue, at start-up, a test CA and a server certificate for
localhost and 127.0.0.1 (or only for the DNS name --cert-name) into the
state directory (--state-dir, else a temporary one). --record DIR stores the
bytes each connection sent, before the server answers, as DIR/1, DIR/2, ...
in the order the connections came (in the files modes, the request line
and the header block as the server parsed them).

Once listening on an ephemeral port of 127.0.0.1 the server prints, one per
line, "port N", for TLS "ca PATH" (the CA certificate to trust, for example
through SSL_CERT_FILE), and "ready". It runs until it is terminated or its
parent process ends.
"""

import argparse
import http.server
import os
import secrets
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HOLD_SECONDS = 120
REQUEST_MAX = 65536
REQUEST_QUIET_SECONDS = 1.0
DRIP_SECONDS = 0.05


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(directory):
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, "ca.key")
    cert = os.path.join(directory, "ca.pem")
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "2",
            "-subj", f"/CN=velkor test CA {secrets.token_hex(4)}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_server_cert(directory, ca_cert, ca_key, cert_name):
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    names = f"DNS:{cert_name}" if cert_name else "DNS:localhost,IP:127.0.0.1"
    with open(ext, "w") as f:
        f.write(f"subjectAltName={names}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={cert_name or 'localhost'}")
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
            "-set_serial", "0x" + secrets.token_hex(8), "-days", "2", "-out", cert,
            "-extfile", ext)
    return cert, key


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, tls_context, record_dir, log):
        self.tls_context = tls_context
        self.record_dir = record_dir
        self.record_count = 0
        self.record_lock = threading.Lock()
        self.log = log
        super().__init__(("127.0.0.1", 0), handler)

    def record(self, data):
        if self.record_dir is None:
            return
        with self.record_lock:
            self.record_count += 1
            path = os.path.join(self.record_dir, str(self.record_count))
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.rename(path + ".part", path)

    def handle_error(self, request, client_address):
        # A client that gives up (a rejected certificate, a timeout) is
        # part of the tests, not a server fault.
        exc = sys.exc_info()[1]
        self.log.write(f"{client_address}: {exc!r}\n")
        self.log.flush()


def start_tls(handler):
    """Wraps the accepted socket in TLS inside the handler's own thread, so
    that a client stalling in the handshake holds up nobody else."""
    ctx = handler.server.tls_context
    if ctx is not None:
        handler.request = ctx.wrap_socket(handler.request, server_side=True)


class FilesHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def setup(self):
        start_tls(self)
        super().setup()

    def log_message(self, fmt, *args):
        self.server.log.write("%s %s\n" % (self.address_string(), fmt % args))
        self.server.log.flush()

    def parse_request(self):
        ok = super().parse_request()
        if self.raw_requestline:
            headers = self.headers.as_string() if self.headers is not None else ""
            self.server.record(self.raw_requestline + headers.encode("latin-1"))
        return ok


def read_request(sock):
    """The request's bytes: up to the blank line ending its header block,
    what came before the client went quiet or closed, or REQUEST_MAX."""
    data = b""
    sock.settimeout(REQUEST_QUIET_SECONDS)
    while b"\r\n\r\n" not in data and len(data) < REQUEST_MAX:
        try:
            chunk = sock.recv(4096)
        except (socket.timeout, ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    sock.settimeout(None)
    return data


def hold_open(sock):
    """Keeps the connection until the client closes it (or HOLD_SECONDS)."""
    sock.settimeout(HOLD_SECONDS)
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def not_found():
    return b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"


class RawHandler(socketserver.BaseRequestHandler):
    def setup(self):
        start_tls(self)

    def handle(self):
        sock = self.request
        request = read_request(sock)
        self.server.record(request)
        words = request.split(b"\r\n", 1)[0].split(b" ")
        if len(words) != 3 or words[0] != b"GET" or not words[2].startswith(b"HTTP/") \
                or not words[1].startswith(b"/"):
            sock.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        path = words[1].decode("latin-1")
        first, _, rest = path[1:].partition("/")
        try:
            if first == "endless":
                sock.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
                chunk = b"x" * 65536
                while True:
                    sock.sendall(chunk)
            elif first == "endless-header":
                sock.sendall(b"HTTP/1.0 200 OK\r\nX-Padding: ")
                chunk = b"a" * 65536
                while True:
                    sock.sendall(chunk)
            elif first == "drip":
                sock.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
                while True:
                    time.sleep(DRIP_SECONDS)
                    sock.sendall(b"x")
            elif first == "silent":
                hold_open(sock)
            elif first == "hold":
                sock.sendall(self.response_for(rest))
                hold_open(sock)
            else:
                sock.sendall(self.response_for(path[1:]))
        except OSError:
            pass  # the client stopped reading: the end of every endless case

    def response_for(self, relative):
        parts = relative.split("/")
        if any(p in ("", ".", "..") for p in parts):
            return not_found()
        full = os.path.join(self.server.directory, *parts)
        if not os.path.isfile(full):
            return not_found()
        with open(full, "rb") as f:
            return f.read()


def watch_parent():
    """Ends the server when the process that started it is gone, so that a
    crashed test leaves no server behind."""
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["http-files", "https-files", "http-raw", "https-raw",
                                     "make-ca"])
    ap.add_argument("dir")
    ap.add_argument("--state-dir")
    ap.add_argument("--cert-name")
    ap.add_argument("--record")
    args = ap.parse_args()

    if args.mode == "make-ca":
        make_ca(args.dir)
        return 0

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    state = os.path.abspath(args.state_dir or tempfile.mkdtemp(prefix="velkor-server-"))
    os.makedirs(state, exist_ok=True)
    if args.record:
        os.makedirs(args.record, exist_ok=True)
    log = open(os.path.join(state, "server.log"), "a")

    tls_context = None
    ca_cert = None
    if args.mode.startswith("https"):
        ca_cert, ca_key = make_ca(state)
        cert, key = make_server_cert(state, ca_cert, ca_key, args.cert_name)
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(cert, key)

    directory = os.path.abspath(args.dir)
    if args.mode.endswith("files"):
        class Handler(FilesHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=directory, **kw)
        server = Server(Handler, tls_context, args.record, log)
    else:
        server = Server(RawHandler, tls_context, args.record, log)
        server.directory = directory

    threading.Thread(target=watch_parent, daemon=True).start()
    print(f"port {server.server_address[1]}")
    if ca_cert:
        print(f"ca {ca_cert}")
    print("ready", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
