#!/usr/bin/env python3
"""Upgrades that never lose a package, against the real orp.

    tools/sandbox upgrade_test.py --bin BUILD/bin --src SOURCE

Runs inside tools/sandbox (a private /tmp and /var/lib). Package `up` 1.0
is installed beside `other`, then the repository offers an `up` 2.0 that
fails in one way or another, and `orp update` runs, over file:// and over
http:// (Python's http.server on 127.0.0.1, started and stopped here):

* every failure that can be known before anything changes (a digest that
  does not match, an archive that is no gzip, a dependency the repository
  cannot satisfy, a file another package owns) leaves up 1.0 installed,
  its files byte for byte and installed.json byte for byte as they were;
* a pre-install hook of 2.0 that refuses, which only runs after 1.0's
  removal, leaves 1.0 installed again;
* every time the update goes on and ends with status 1, its summary
  counting the failure, and leaves no journal and no archive behind.

Last, SIGTERM to orp alone while a hook runs stops the hook and what it
started, and orp fails as for a failed hook. Exit status 0 when every
check held.
"""

import argparse
import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

REPO = "/tmp/up-repo"
SRC_DIR = "/tmp/up-src"
ROOT = "/tmp/up-root"
DB = "/var/lib/orp/installed.json"
ORP = None
TOOL = None

MISMATCH = "orp: SHA-256 mismatch \u2014 refusing to install"


def package(name, version, files, hooks=None, pkginfo_extra=""):
    d = os.path.join(SRC_DIR, "%s-%s" % (name, version))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "files"))
    with open(os.path.join(d, "PKGINFO"), "w") as f:
        f.write("name: %s\nversion: %s\n%s" % (name, version, pkginfo_extra))
    for rel, data in files.items():
        p = os.path.join(d, "files", rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(data)
    for hook, text in (hooks or {}).items():
        with open(os.path.join(d, hook), "w") as f:
            f.write(text)
    return d


def build_repo(dirs):
    shutil.rmtree(REPO, ignore_errors=True)
    subprocess.run([sys.executable, TOOL, "--store", REPO] + dirs, check=True, capture_output=True)


def edit_index(name, version, **fields):
    path = os.path.join(REPO, "index.json")
    with open(path) as f:
        index = json.load(f)
    for pkg in index["packages"]:
        if pkg["name"] == name and pkg["version"] == version:
            pkg.update(fields)
    with open(path, "w") as f:
        json.dump(index, f)


def archive_of(name, version):
    with open(os.path.join(REPO, "index.json")) as f:
        for pkg in json.load(f)["packages"]:
            if pkg["name"] == name and pkg["version"] == version:
                return os.path.join(REPO, pkg["url"])
    raise AssertionError(name)


def orp(url, *args, **kw):
    return subprocess.run([ORP, "--repo=" + url, "--target-prefix=" + ROOT] + list(args),
                          capture_output=True, text=True, timeout=120, **kw)


def tree():
    out = {}
    for dirpath, _, filenames in os.walk(ROOT):
        for n in filenames:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, ROOT)] = f.read()
    return out


UP1 = {"usr/bin/up": "up one\n", "usr/share/up/data": "data one\n"}
UP2 = {"usr/bin/up": "up two\n", "usr/share/up/data": "data two\n"}


def breakers():
    """(name, how 2.0 is broken, the lines standard error must hold, whether
    the failure comes after 1.0's removal)"""
    def mismatch():
        edit_index("up", "2.0", sha256="0" * 64)

    def not_gzip():
        path = archive_of("up", "2.0")
        data = subprocess.run(["gzip", "-dc", path], capture_output=True, check=True).stdout
        with open(path, "wb") as f:
            f.write(data)
        edit_index("up", "2.0", sha256=hashlib.sha256(data).hexdigest(), size=len(data))

    def missing_dep():
        edit_index("up", "2.0", depends=["nowhere"])

    before = "orp: upgrade of up to 2.0 failed before anything was changed; up stays at 1.0"
    return [
        ("a digest that does not match", None, mismatch, [MISMATCH, before], False),
        ("an archive that is no gzip", None, not_gzip, ["orp: gzip inflate failed (corrupt tarball?)", before], False),
        ("a dependency the repository lacks", None, missing_dep, ["orp: no candidate for nowhere", before], False),
        ("a file another package owns", {"usr/bin/taken": "mine\n"}, None,
         ["orp: file conflict: usr/bin/taken is owned by other", before], False),
        ("a pre-install hook that refuses", {"pre-install.velsh": "exit 3\n"}, None,
         ["orp: hook pre-install.velsh exited non-zero (3)",
          "orp: install of up failed; closure aborted (previously installed packages remain)",
          "orp: up 1.0 was removed and 2.0 could not be installed: 1.0 is installed again"], True),
    ]


def run_upgrade_cases(url_of, failures):
    for name, extra, edit, want_err, after_switch in breakers():
        for scheme in ("file", "http"):
            label = "%s: %s" % (scheme, name)
            shutil.rmtree(ROOT, ignore_errors=True)
            shutil.rmtree("/tmp/orp", ignore_errors=True)
            for n in os.listdir("/var/lib/orp"):
                os.unlink(os.path.join("/var/lib/orp", n))
            up1 = package("up", "1.0", UP1)
            other = package("other", "1.0", {"usr/bin/taken": "other's\n"})
            build_repo([up1, other])
            url = url_of(scheme)
            for cmd in (("refresh",), ("install", "up"), ("install", "other")):
                r = orp(url, *cmd)
                if r.returncode != 0:
                    failures.append("%s: setup %s failed: %s" % (label, cmd, r.stderr))
            files2 = dict(UP2)
            hooks = {}
            for k, v in (extra or {}).items():
                (hooks if k.endswith(".velsh") else files2)[k] = v
            up2 = package("up", "2.0", files2, hooks)
            build_repo([up1, other, up2])
            if edit:
                edit()
            with open(DB, "rb") as f:
                db_before = f.read()
            root_before = tree()
            r = orp(url, "update")
            err = r.stderr.splitlines()
            if r.returncode != 1:
                failures.append("%s: status %d\n%s%s" % (label, r.returncode, r.stdout, r.stderr))
            if err != want_err:
                failures.append("%s: stderr\n%s\nwanted\n%s" % (label, "\n".join(err), "\n".join(want_err)))
            if not r.stdout.rstrip("\n").endswith("orp: update done (upgraded=0 pinned=0 failed=1)"):
                failures.append("%s: summary %r" % (label, r.stdout[-120:]))
            if tree() != root_before:
                failures.append("%s: the root changed: %r" % (label, sorted(tree().items())))
            with open(DB, "rb") as f:
                db_after = f.read()
            if not after_switch and db_after != db_before:
                failures.append("%s: installed.json changed" % label)
            if after_switch:
                recs = {p["name"]: p["version"] for p in json.loads(db_after)["packages"]}
                if recs != {"up": "1.0", "other": "1.0"}:
                    failures.append("%s: records %r" % (label, recs))
            left = [n for n in os.listdir("/tmp/orp") if n.startswith("archive")] + \
                [n for n in os.listdir("/var/lib/orp") if n != "installed.json"]
            if left:
                failures.append("%s: left behind: %r" % (label, left))
            print(("ok   " if not any(f.startswith(label + ":") for f in failures) else "FAIL ") + label)


def run_stop_case(url_of, failures):
    """SIGTERM to orp alone while an install hook runs."""
    label = "SIGTERM to orp stops a running hook and what it started"
    shutil.rmtree(ROOT, ignore_errors=True)
    pidfile = "/tmp/up-sleeper"
    hang = package("hang", "1.0", {"usr/bin/hang": "x\n"},
                   {"install.velsh": "sleep 300 &\necho $! > %s\nwait\n" % pidfile})
    build_repo([hang])
    url = url_of("file")
    orp(url, "refresh")
    p = subprocess.Popen([ORP, "--repo=" + url, "--target-prefix=" + ROOT, "install", "hang"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for _ in range(500):
        if os.path.exists(pidfile) and open(pidfile).read().strip():
            break
        time.sleep(0.02)
    sleeper = int(open(pidfile).read())
    p.send_signal(signal.SIGTERM)
    try:
        out, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        failures.append(label + ": orp did not stop")
        return
    if p.returncode != 1 or "orp: hook install.velsh exited non-zero (143)" not in err:
        failures.append("%s: status %d, stderr %r" % (label, p.returncode, err))
    for _ in range(100):
        try:
            os.kill(sleeper, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        failures.append(label + ": the hook's child still runs")
        os.kill(sleeper, signal.SIGKILL)
    print(("ok   " if not any(f.startswith(label) for f in failures) else "FAIL ") + label)


def main():
    global ORP, TOOL
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--src", required=True)
    a = ap.parse_args()
    ORP = os.path.join(a.bin, "orp")
    TOOL = os.path.join(a.src, "tools", "orp_repo.py")
    os.makedirs(REPO, exist_ok=True)
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory="/tmp")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    def url_of(scheme):
        return "file://" + REPO if scheme == "file" else "http://127.0.0.1:%d/up-repo/" % port

    failures = []
    try:
        run_upgrade_cases(url_of, failures)
        run_stop_case(url_of, failures)
    finally:
        server.shutdown()
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
