#!/usr/bin/env python3
"""Progress lines of orp on a terminal, and none anywhere else.

    tools/sandbox progress_test.py --bin BUILD/bin

Runs inside tools/sandbox. A server started here on 127.0.0.1 sends one
package's archive slowly (about three seconds), so that the download runs
longer than the second after which orp shows its progress. orp installs it
twice: once with standard error on a pseudo-terminal, where a status line
must appear, be redrawn in place and be erased before the next message
line; once with standard error a pipe, where not one byte more than the
messages may appear. Standard output is a pipe both times and must be the
same. Exit status 0 when every check held.
"""

import argparse
import gzip
import hashlib
import http.server
import io
import json
import os
import pty
import shutil
import subprocess
import sys
import tarfile
import threading
import time

REPO = "/tmp/progress-repo"
ROOT = "/tmp/progress-root"
SECONDS = 3.0


def archive():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tf:
        for name, data in (("slow-1.0/PKGINFO", b"name: slow\nversion: 1.0\n"),
                           ("slow-1.0/files/blob", os.urandom(1 << 20))):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
    return gzip.compress(out.getvalue(), 6, mtime=0)


class Slow(http.server.BaseHTTPRequestHandler):
    files = {}

    def do_GET(self):
        body = self.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.path.endswith("index.json"):
            self.wfile.write(body)
            return
        pieces = 60
        step = (len(body) + pieces - 1) // pieces
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            self.wfile.flush()
            time.sleep(SECONDS / pieces)

    def log_message(self, *args):
        pass


def install(orp, url, on_terminal):
    """Runs the install; its stdout and its stderr bytes."""
    shutil.rmtree(ROOT, ignore_errors=True)
    if os.path.exists("/var/lib/orp/installed.json"):
        os.unlink("/var/lib/orp/installed.json")
    cmd = [orp, "--repo=" + url, "--target-prefix=" + ROOT, "install", "slow"]
    if not on_terminal:
        p = subprocess.run(cmd, capture_output=True, timeout=60)
        return p.returncode, p.stdout, p.stderr
    master, slave = pty.openpty()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        err += chunk
    out = p.stdout.read()
    p.wait(timeout=60)
    os.close(master)
    return p.returncode, out, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    orp = os.path.join(ap.parse_args().bin, "orp")
    blob = archive()
    index = json.dumps({"packages": [{"name": "slow", "version": "1.0", "url": "slow.tar.gz",
                                      "sha256": hashlib.sha256(blob).hexdigest(), "size": len(blob)}]}).encode()
    Slow.files = {"/index.json": index, "/slow.tar.gz": blob}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    failures = []
    try:
        subprocess.run([orp, "--repo=" + url, "refresh"], check=True, capture_output=True, timeout=60)
        status, out_plain, err_plain = install(orp, url, False)
        if status != 0 or err_plain != b"":
            failures.append("without a terminal: status %d, stderr %r" % (status, err_plain))
        status, out_tty, err_tty = install(orp, url, True)
        if status != 0:
            failures.append("on a terminal: status %d, stderr %r" % (status, err_tty))
        if out_tty != out_plain:
            failures.append("standard output differs on a terminal:\n%r\n%r" % (out_tty, out_plain))
        lines = err_tty.split(b"\r")
        drawn = [l for l in lines if l.startswith(b"orp: [1/1] downloading slow@1.0: ")]
        if len(drawn) < 2:
            failures.append("the download's status line was not drawn and redrawn: %r" % err_tty[:400])
        for l in drawn:
            if not l.endswith(b" MiB/s\x1b[K") or b" of 1.0 MiB, " not in l:
                failures.append("a malformed status line: %r" % l)
                break
        # Every status line is erased: the text ends with the erase, and
        # nothing but status lines and erases was written.
        if not err_tty.endswith(b"\r\x1b[K"):
            failures.append("the last status line was not erased: %r" % err_tty[-60:])
        if any(l not in (b"", b"\x1b[K") and not l.startswith(b"orp: [1/1] ") for l in lines):
            failures.append("something besides status lines on standard error: %r" % err_tty[:400])
    finally:
        server.shutdown()
    for f in failures:
        print("FAIL " + f)
    print("progress: %s" % ("ok" if not failures else "%d failure(s)" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
