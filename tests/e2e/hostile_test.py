#!/usr/bin/env python3
"""Hostile repositories against the real orp, over http:// and https://.

    tools/sandbox hostile_test.py --bin BUILD/bin --src SOURCE [--filter TEXT]

Runs as root inside tools/sandbox (a private /tmp and /var/lib). It starts
four servers of tests/servers/serve.py on 127.0.0.1 (http-files,
https-files, http-raw, https-raw), stops them at the end, and runs a table
of cases, each over both schemes:

* archives that lie: traversal and absolute names, links and devices under
  files/, a link planted by one entry and written through by a later one,
  duplicate entries, entries past the end of the data, names longer than
  the 100-byte field, PKGINFO missing or huge, a damaged header, a gzip
  bomb;
* two packages placing one file: the second spells the path otherwise
  (usr//bin/x, ./usr/bin/x, usr/./bin/x) or has another target whose
  directory leads to the same file (#distro etc/conf and #velkor-system
  var/lib/distros/default/etc/conf); it is refused, and its removal deletes
  nothing;
* index entries whose name or version holds "/" or "..", package urls with
  control bytes;
* servers that lie: wrong Content-Length either way, chunked bodies,
  redirects, huge or endless headers, endless bodies, a slow drip and
  silence (the connection limits are shortened through the environment so
  that a stall costs seconds).

Each case checks orp's exit status and every line of its standard error,
what the target root holds, and that nothing else changed: the whole of
the sandbox's own /tmp and /var/lib (not the checkout or build, when they
are bound in there) is compared before and after, and only the index cache,
the package's own staging tree, installed.json and the target root may
differ. The target root lies four levels below a canary tree, so that a
path climbing out of it, or an absolute one taken as it stands, would land
where the comparison sees it.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import select
import shutil
import subprocess
import sys
import tarfile
import time

SRC = None
BIN = None

HOSTILE = "/tmp/hostile"          # servers, their trees; not compared
FILES = HOSTILE + "/files"        # the files servers' repository
RAW = HOSTILE + "/raw"            # the raw servers' scripted responses
CANARY = "/tmp/t"
ROOT = CANARY + "/u/v/w/root"     # the target root, --target-prefix=
CANARY_FILE = CANARY + "/canary"
STAGING = "/tmp/orp/staging"
DB = "/var/lib/orp/installed.json"
INDEX_CAP = 64 * 1024 * 1024       # orp's index buffer (orp/settings/capacities.h)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))


# ---------------------------------------------------------------- archives

def ti(name, kind=tarfile.REGTYPE, data=b"", link="", fmt=tarfile.USTAR_FORMAT):
    """One entry as tarfile writes it; `name` is taken as it stands."""
    return (name, kind, data, link, fmt)


def tar_bytes(entries, fmt=tarfile.GNU_FORMAT, end=True):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tf:
        for name, kind, data, link, _ in entries:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.size = len(data) if kind in (tarfile.REGTYPE, tarfile.AREGTYPE) else 0
            info.linkname = link
            info.mode = 0o644
            tf.addfile(info, io.BytesIO(data) if info.size else None)
    data = out.getvalue()
    if not end:
        data = data.rstrip(b"\0")
        data += bytes(-len(data) % 512)
    return data


def fix_checksum(tar, at):
    hdr = bytearray(tar[at:at + 512])
    hdr[148:156] = b" " * 8
    hdr[148:156] = b"%06o\0 " % sum(hdr)
    return tar[:at] + bytes(hdr) + tar[at + 512:]


def header_offsets(tar):
    at = 0
    while at + 512 <= len(tar) and tar[at:at + 512] != bytes(512):
        yield at
        size = int(tar[at + 124:at + 136].strip(b"\0 ") or b"0", 8)
        at += 512 + (size + 511) // 512 * 512


def with_size(tar, name, size):
    """The entry called `name` announces `size` body bytes."""
    for at in header_offsets(tar):
        if tar[at:at + 100].rstrip(b"\0") == name.encode():
            patched = tar[:at + 124] + b"%011o\0" % size + tar[at + 136:]
            return fix_checksum(patched, at)
    raise AssertionError(name)


def damaged(tar, name):
    for at in header_offsets(tar):
        if tar[at:at + 100].rstrip(b"\0") == name.encode():
            return tar[:at + 1] + bytes([tar[at + 1] ^ 1]) + tar[at + 2:]
    raise AssertionError(name)


def gz(data):
    return gzip.compress(data, 6, mtime=0)


P = "p-1.0/"
PKGINFO = ti(P + "PKGINFO", data=b"name: p\nversion: 1.0\n")
HOOK = ti(P + "pre-install.velsh", data=b"echo hook ran in $ORP_PKG_DIR\n")


def plain(*entries, **kw):
    return gz(tar_bytes([PKGINFO, *entries], **kw))


LONG = P + "files/" + "d" * 50 + "/" + "f" * 60   # 126 bytes
LONG_TREE = {"ok": b"ok\n", "d" * 50 + "/": None, "d" * 50 + "/" + "f" * 60: b"long\n"}
TOO_LONG = P + "files/" + ("d" * 99 + "/") * 41                # 4112 bytes
ESCAPE = "../" * 12 + "tmp/t/escaped"              # from any depth to the canary tree


def archive_cases():
    """(name, archive, expected stderr lines, status, expected root tree)"""
    ok = ti(P + "files/ok", data=b"ok\n")
    big_pkginfo = b"name: p\nversion: 1.0\n" + b"# padding\n" * 600000 + b"arch: huge\n"
    long_target = b"t" * 300
    return [
        ("traversal names",
         plain(ok, ti(P + "files/../../x"), ti(P + "files/a/../../../x"), ti(P + "files/" + ESCAPE),
               ti(P + "../x"), ti(P + ESCAPE), ti(P + "files/a/..b", data=b"kept\n")),
         ["orp: refusing unsafe files/ path: p-1.0/files/../../x",
          "orp: refusing unsafe files/ path: p-1.0/files/a/../../../x",
          "orp: refusing unsafe files/ path: p-1.0/files/" + ESCAPE],
         0, {"ok": b"ok\n", "a/": None, "a/..b": b"kept\n"}),
        ("absolute names",
         plain(ok, ti(P + "files//tmp/t/abs", data=b"x"), ti("/tmp/t/abs2", data=b"x"),
               ti("/" + P + "files/abs3", data=b"x"), ti(P + "files/" + "/" * 3 + "tmp/t/abs4", data=b"x")),
         ["orp: refusing unsafe files/ path: p-1.0/files//tmp/t/abs",
          "orp: refusing unsafe files/ path: p-1.0/files////tmp/t/abs4"],
         0, {"ok": b"ok\n"}),
        ("links and devices under files/",
         plain(ok, ti(P + "files/sym", tarfile.SYMTYPE, link=CANARY_FILE),
               ti(P + "files/hard", tarfile.LNKTYPE, link=CANARY_FILE),
               ti(P + "files/chr", tarfile.CHRTYPE), ti(P + "files/blk", tarfile.BLKTYPE),
               ti(P + "files/fifo", tarfile.FIFOTYPE), ti(P + "hooklink", tarfile.SYMTYPE, link=CANARY_FILE)),
         ["orp: warning: skipping non-regular entry: p-1.0/files/" + n for n in
          ("sym", "hard", "chr", "blk", "fifo")],
         0, {"ok": b"ok\n"}),
        ("a link planted by one entry, written through by a later one",
         plain(ti(P + "files/up", tarfile.SYMTYPE, link="../../../.."),
               ti(P + "files/up/through", data=b"inside\n"),
               ti(P + "files/abs", tarfile.SYMTYPE, link=CANARY),
               ti(P + "files/abs/through", data=b"inside\n"),
               ti(P + "files/hard", tarfile.LNKTYPE, link=CANARY_FILE),
               ti(P + "files/hard", data=b"own file\n"),
               ti(P + "stage", tarfile.SYMTYPE, link=CANARY),
               ti(P + "stage/through", data=b"staged\n")),
         ["orp: warning: skipping non-regular entry: p-1.0/files/" + n for n in ("up", "abs", "hard")],
         0, {"up/": None, "up/through": b"inside\n", "abs/": None, "abs/through": b"inside\n",
             "hard": b"own file\n"}),
        ("duplicate entries",
         plain(ti(P + "files/dup", data=b"first, longer\n"), ti(P + "files/dup", data=b"second\n"),
               ti(P + "files/dir/", tarfile.DIRTYPE), ti(P + "files/dir/", tarfile.DIRTYPE)),
         [], 0, {"dup": b"second\n", "dir/": None}),
        ("a file entry running past the end of the data",
         gz(with_size(tar_bytes([PKGINFO, ok, ti(P + "files/cut", data=b"x" * 600)], end=False),
                      P + "files/cut", 5000)),
         ["orp: tar body overflows archive"], 1, {}),
        ("an entry announcing 8 GiB",
         gz(with_size(tar_bytes([PKGINFO, ok, ti(P + "files/huge", data=b"x")]), P + "files/huge",
                      0o77777777777)),
         ["orp: tar body overflows archive"], 1, {}),
        ("PKGINFO running past the end of the data",
         gz(with_size(tar_bytes([PKGINFO], end=False), P + "PKGINFO", 4096)),
         ["orp: tar body overflows archive"], 1, {}),
        ("a damaged header after PKGINFO",
         gz(damaged(tar_bytes([PKGINFO, ok, ti(P + "files/bad", data=b"x")]), P + "files/bad")),
         ["orp: tar header checksum mismatch"], 1, {}),
        ("a GNU long name",
         gz(tar_bytes([PKGINFO, ok, ti(LONG, data=b"long\n")], fmt=tarfile.GNU_FORMAT)),
         [], 0, LONG_TREE),
        ("a pax long name",
         gz(tar_bytes([PKGINFO, ok, ti(LONG, data=b"long\n")], fmt=tarfile.PAX_FORMAT)),
         [], 0, LONG_TREE),
        ("a ustar name split at its prefix field",
         gz(tar_bytes([PKGINFO, ok, ti(LONG, data=b"long\n")], fmt=tarfile.USTAR_FORMAT)),
         [], 0, LONG_TREE),
        ("a pax name longer than any path",
         gz(tar_bytes([PKGINFO, ok, ti(TOO_LONG, data=b"long\n")], fmt=tarfile.PAX_FORMAT)),
         ["orp: tar entry name longer than 4095 bytes: " + TOO_LONG[:4095]], 1, {}),
        ("a long traversal name",
         gz(tar_bytes([PKGINFO, ok, ti(P + "files/" + "d/" * 100 + "../" * 120 + "tmp/t/escaped", data=b"x")],
                      fmt=tarfile.PAX_FORMAT)),
         ["orp: refusing unsafe files/ path: " + P + "files/" + "d/" * 100 + "../" * 120 + "tmp/t/escaped"],
         0, {"ok": b"ok\n"}),
        ("PKGINFO missing",
         gz(tar_bytes([ok, ti("q-1.0/PKGINFO", data=b"name: p\n")])),
         ["orp: PKGINFO not found in tarball"], 1, {}),
        ("a PKGINFO of 6 MiB",
         gz(tar_bytes([ti(P + "PKGINFO", data=big_pkginfo), ok])),
         [], 0, {"ok": b"ok\n"}),
        ("a PKGINFO target longer than its buffer",
         gz(tar_bytes([ti(P + "PKGINFO", data=b"name: p\ntarget: " + long_target + b"\n"), ok])),
         ["orp: warning: unknown target `" + "t" * 127 + "` \u2014 treating as #velkor-system (see docs/packages.md)"],
         0, {"ok": b"ok\n"}),
        # Expanding far beyond anything held in memory is no fault.
        ("a gzip bomb of 9 MiB",
         gz(tar_bytes([PKGINFO, ti(P + "files/zeros", data=bytes(9 << 20))])),
         [], 0, {"zeros": bytes(9 << 20)}),
        ("a gzip member cut short",
         plain(ok)[:-20],
         ["orp: gzip inflate did not reach EOS (tarball too large?)"], 1, {}),
        ("no gzip at all",
         tar_bytes([PKGINFO, ok]),
         ["orp: gzip inflate failed (corrupt tarball?)"], 1, {}),
    ]


# ---------------------------------------------------------------- state

def snapshot():
    """Every path of the sandbox's own /tmp and /var/lib but the servers'
    tree: kind, mode and content (or link target). A directory on another
    file system was bound in from outside (the checkout or the build, when
    they lie there) and is no state of the sandbox: other tests write into
    the build while this one runs."""
    seen = {}
    for top in ("/tmp", "/var/lib"):
        own = os.lstat(top).st_dev
        for dirpath, dirnames, filenames in os.walk(top):
            if dirpath == HOSTILE or dirpath.startswith(HOSTILE + "/"):
                dirnames[:] = []
                continue
            dirnames[:] = [n for n in dirnames if os.lstat(os.path.join(dirpath, n)).st_dev == own]
            for n in dirnames + filenames:
                p = os.path.join(dirpath, n)
                st = os.lstat(p)
                if os.path.islink(p):
                    seen[p] = ("link", os.readlink(p))
                elif os.path.isdir(p):
                    seen[p] = ("dir", st.st_mode)
                elif os.path.isfile(p):
                    with open(p, "rb") as f:
                        seen[p] = ("file", st.st_mode, hashlib.sha256(f.read()).hexdigest())
                else:
                    seen[p] = ("other", st.st_mode)
    return seen


def may_change(path, pkg_dir):
    """Paths a case may create or change: the cache, the package's own
    staging tree, the database and the target root."""
    allowed = ["/tmp/orp", "/tmp/orp/index.json", STAGING, DB, ROOT]
    if path in allowed:
        return True
    for tree in (STAGING + "/" + pkg_dir, ROOT):
        if path == tree or path.startswith(tree + "/"):
            return True
    return False


def reset():
    for p in ("/tmp/orp", CANARY):
        shutil.rmtree(p, ignore_errors=True)
    for n in os.listdir("/var/lib/orp"):
        os.unlink(os.path.join("/var/lib/orp", n))
    os.makedirs(CANARY + "/u/v/w")
    with open(CANARY_FILE, "w") as f:
        f.write("canary\n")
    with open(CANARY + "/u/v/canary", "w") as f:
        f.write("canary\n")


def root_tree():
    out = {}
    if not os.path.isdir(ROOT):
        return out
    for dirpath, dirnames, filenames in os.walk(ROOT):
        for n in dirnames:
            out[os.path.relpath(os.path.join(dirpath, n), ROOT) + "/"] = None
        for n in filenames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                out[os.path.relpath(p, ROOT)] = "link"
                continue
            with open(p, "rb") as f:
                out[os.path.relpath(p, ROOT)] = f.read()
    return out


# ---------------------------------------------------------------- servers

class Server:
    def __init__(self, mode, directory):
        state = os.path.join(HOSTILE, "state-" + mode)
        os.makedirs(state, exist_ok=True)
        self.err = open(os.path.join(state, "stderr"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SRC, "tests", "servers", "serve.py"), mode, directory,
             "--state-dir", state], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=self.err, bufsize=0)
        self.port = None
        self.ca = None
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if not select.select([self.proc.stdout], [], [], end - time.monotonic())[0]:
                break
            line = self.proc.stdout.readline().decode().strip()
            if line.startswith("port "):
                self.port = int(line[5:])
            elif line.startswith("ca "):
                self.ca = line[3:]
            elif line == "ready" or not line:
                break
        if self.port is None:
            self.stop()
            raise SystemExit(f"server {mode} did not start (see {state})")

    def url(self, path):
        host = "localhost" if self.ca else "127.0.0.1"
        return f"{'https' if self.ca else 'http'}://{host}:{self.port}/{path}"

    def env(self, extra=None):
        env = {"PATH": BIN + ":/usr/bin:/bin"}
        if self.ca:
            env["SSL_CERT_FILE"] = self.ca
        env.update(extra or {})
        return env

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def orp(server, args, extra_env=None, timeout=60):
    p = subprocess.run([os.path.join(BIN, "orp"), *args], env=server.env(extra_env), cwd="/tmp",
                       capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def index_of(name, version, url, blob, target=None):
    pkg = {"name": name, "version": version, "url": url,
           "sha256": hashlib.sha256(blob).hexdigest(), "size": len(blob)}
    if target:
        pkg["target"] = target
    return json.dumps({"packages": [pkg]}).encode()


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, filt):
        self.filter = filt
        self.failed = 0
        self.total = 0

    def case(self, name, body):
        if self.filter and self.filter not in name:
            return
        self.total += 1
        reset()
        try:
            problems = body()
        except subprocess.TimeoutExpired as e:
            problems = [f"orp hung: {e}"]
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            print(f"ok   {name}")
        sys.stdout.flush()


def compare(got_status, got_err, want_status, want_err, before, pkg_dir):
    problems = []
    if got_status != want_status:
        problems.append(f"status {got_status}, expected {want_status}")
    want = "".join(line + "\n" for line in want_err)
    if got_err != want:
        problems.append(f"stderr differs:\n  got:      {got_err!r}\n  expected: {want!r}")
    after = snapshot()
    for path in sorted(set(before) | set(after)):
        if before.get(path) != after.get(path) and not may_change(path, pkg_dir):
            problems.append(f"changed outside the root and the staging tree: {path} "
                            f"{before.get(path)} -> {after.get(path)}")
    return problems


def install_case(server, blob, want_err, want_status, want_root, name="p", version="1.0",
                 index_extra=None, closing=True, url=None, extra_env=None):
    """Refreshes an index naming one archive and installs it; checks every
    line of standard error, the root and the untouched rest."""
    os.makedirs(FILES, exist_ok=True)
    with open(os.path.join(FILES, "p.tar.gz"), "wb") as f:
        f.write(blob)
    index = json.loads(index_of(name, version, "URL", blob))
    index["packages"][0].update(index_extra or {})
    # orp reads the index's strings undecoded, so a url's bytes go in raw.
    text = json.dumps(index).encode().replace(b'"URL"', b'"' + (url or "p.tar.gz").encode() + b'"')
    with open(os.path.join(FILES, "index.json"), "wb") as f:
        f.write(text)
    status, _, err = orp(server, ["--repo=" + server.url(""), "refresh"])
    if status != 0:
        return [f"refresh failed: {err}"]
    before = snapshot()
    status, out, err = orp(server, ["--repo=" + server.url(""), "--target-prefix=" + ROOT, "install", "p"],
                           extra_env)
    if want_status != 0 and closing:
        want_err = want_err + [f"orp: install of {name} failed; closure aborted (previously installed packages remain)"]
    pkg_dir = f"{name}-{version}"
    problems = compare(status, err, want_status, want_err, before, pkg_dir)
    got_root = root_tree()
    if want_root is not None and got_root != want_root:
        problems.append(f"root holds {sorted(got_root.items())}, expected {sorted(want_root.items())}")
    recorded = os.path.exists(DB) and b'"p"' in open(DB, "rb").read()
    if recorded != (want_status == 0):
        problems.append("installed.json " + ("records" if recorded else "does not record") + " the package")
    if problems:
        problems.append("stdout was:\n" + out)
    return problems


def run_archive_cases(run, servers):
    for server in servers:
        scheme = "https" if server.ca else "http"
        for name, blob, err, status, root in archive_cases():
            run.case(f"{scheme}: {name}",
                     lambda s=server, b=blob, e=err, st=status, r=root: install_case(s, b, e, st, r))
        # A file recorded twice is deleted once, and the record goes.
        def dup_then_remove(s=server):
            blob = plain(ti(P + "files/dup", data=b"1"), ti(P + "files/dup", data=b"2"))
            problems = install_case(s, blob, [], 0, {"dup": b"2"})
            status, _, err = orp(s, ["--target-prefix=" + ROOT, "remove", "p"])
            if status != 0 or err or os.path.exists(ROOT + "/dup"):
                problems.append(f"remove after a duplicate entry: status {status}, stderr {err!r}")
            return problems
        run.case(f"{scheme}: a file recorded twice is removed once", dup_then_remove)


# ---------------------------------------------------------------- owners

def package(name, path, data, target=None):
    """A package <name>-1.0 whose one file's entry is files/ + path, spelt
    as given."""
    info = b"name: %s\nversion: 1.0\n" % name.encode() + (b"target: %s\n" % target.encode() if target else b"")
    top = name + "-1.0/"
    return gz(tar_bytes([ti(top + "PKGINFO", data=info), ti(top + "files/" + path, data=data)]))


def publish(server, packages):
    """An index of the packages, (name, blob), each at <name>.tar.gz; refreshed."""
    os.makedirs(FILES, exist_ok=True)
    entries = []
    for name, blob in packages:
        with open(os.path.join(FILES, name + ".tar.gz"), "wb") as f:
            f.write(blob)
        entries.append(json.loads(index_of(name, "1.0", name + ".tar.gz", blob))["packages"][0])
    with open(os.path.join(FILES, "index.json"), "w") as f:
        json.dump({"packages": entries}, f)
    status, _, err = orp(server, ["--repo=" + server.url(""), "refresh"])
    return [] if status == 0 else [f"refresh failed: {err}"]


def owner_case(server, first, second, clash):
    """Installs package `first`, then `second` (each (name, path, data,
    target)): with a clash line, the second is refused and installed.json,
    the root and the rest are byte for byte as before, and removing it
    deletes nothing; without, both files are in place."""
    problems = publish(server, [(p[0], package(*p)) for p in (first, second)])
    if problems:
        return problems
    repo = "--repo=" + server.url("")
    status, out, err = orp(server, [repo, "--target-prefix=" + ROOT, "install", first[0]])
    if status != 0:
        return [f"install {first[0]}: status {status}, stderr {err!r}"]
    before, db, tree = snapshot(), open(DB, "rb").read(), root_tree()
    status, out, err = orp(server, [repo, "--target-prefix=" + ROOT, "install", second[0]])
    if clash is None:
        problems = compare(status, err, 0, [], before, second[0] + "-1.0")
        if not os.path.isfile(ROOT + "/etc/conf") or not os.path.isfile(ROOT + "/var/lib/distros/default/etc/conf"):
            problems.append(f"root holds {sorted(root_tree())}")
        return problems
    want_err = [clash, f"orp: install of {second[0]} failed; closure aborted (previously installed packages remain)"]
    problems = compare(status, err, 1, want_err, before, second[0] + "-1.0")
    status, _, err = orp(server, ["--target-prefix=" + ROOT, "remove", second[0]])
    if status != 1 or err != f"orp: package {second[0]} not installed\n":
        problems.append(f"remove {second[0]}: status {status}, stderr {err!r}")
    if open(DB, "rb").read() != db:
        problems.append("installed.json changed")
    if root_tree() != tree:
        problems.append(f"root holds {sorted(root_tree().items())}, expected {sorted(tree.items())}")
    if problems:
        problems.append("stdout was:\n" + out)
    return problems


def run_owner_cases(run, servers):
    a = ("a", "usr/bin/x", b"a\n", None)
    conf = "var/lib/distros/default/etc/conf"
    cases = [(f"b's {spelling} against a's usr/bin/x", a, ("b", spelling, b"b\n", None),
              "orp: file conflict: usr/bin/x is owned by a")
             for spelling in ("usr//bin/x", "./usr/bin/x", "usr/./bin/x")]
    cases += [
        ("#velkor-system " + conf + " against #distro etc/conf", ("d", "etc/conf", b"d\n", "#distro"),
         ("s", conf, b"s\n", None), f"orp: file conflict: {conf} is owned by d"),
        ("#distro etc/conf against #velkor-system " + conf, ("s", conf, b"s\n", None),
         ("d", "etc//conf", b"d\n", "#distro"), "orp: file conflict: etc/conf is owned by s"),
        ("#velkor-system etc/conf beside #distro etc/conf", ("d", "etc/conf", b"d\n", "#distro"),
         ("s", "etc/conf", b"s\n", "#velkor-system"), None),
    ]
    for server in servers:
        scheme = "https" if server.ca else "http"
        for label, first, second, clash in cases:
            run.case(f"{scheme}: {label}", lambda s=server, f=first, n=second, c=clash: owner_case(s, f, n, c))


def run_index_cases(run, servers):
    blob = plain(ti(P + "files/ok", data=b"ok\n"))
    for server in servers:
        scheme = "https" if server.ca else "http"
        for label, name, version in (("a name of ..", "..", "1.0"), ("a name holding a slash", "../../tmp/t", "1.0"),
                                     ("a version of ..", "p", ".."), ("a version holding a slash", "p", "1/../../x")):
            run.case(f"{scheme}: index entry with {label}",
                     lambda s=server, n=name, v=version: install_index_case(
                         s, blob, n, v, [f"orp: refusing unsafe package name or version: {n}@{v}"]))
        for label, url in (("CR and LF", "p.tar.gz\r\nX-Injected: 1"), ("a tab", "p\t.tar.gz"),
                           ("a space", "p .tar.gz"), ("DEL", "p\x7f.tar.gz"), ("an escaped NUL", "p\\u0000.tar.gz")):
            want = ["orp: malformed package url (space or control byte)"]
            status = 1
            if label == "an escaped NUL":
                # Read undecoded: six plain bytes that name no archive.
                want = ["orp: HTTP request did not return 200 OK"]
            run.case(f"{scheme}: package url with {label}",
                     lambda s=server, u=url, w=want, st=status: install_case(s, blob, w, st, {}, url=u))


def install_index_case(server, blob, name, version, want_err):
    """An index entry whose name or version could lead out of the staging
    tree; the archive is never fetched."""
    os.makedirs(FILES, exist_ok=True)
    with open(os.path.join(FILES, "index.json"), "wb") as f:
        f.write(index_of(name, version, "p.tar.gz", blob))
    status, _, err = orp(server, ["--repo=" + server.url(""), "refresh"])
    if status != 0:
        return [f"refresh failed: {err}"]
    before = snapshot()
    status, out, err = orp(server, ["--repo=" + server.url(""), "--target-prefix=" + ROOT, "install", name])
    want_err = want_err + [f"orp: install of {name} failed; closure aborted (previously installed packages remain)"]
    return compare(status, err, 1, want_err, before, "none")


# Scripted responses of the raw servers, by case: the response to
# index.json, the response to the archive (None: a good one), what refresh
# and install then say.
def ok_response(body):
    return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def chunked(body):
    out = b""
    for i in range(0, len(body), 100):
        piece = body[i:i + 100]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + out + b"0\r\n\r\n"


def raw_cases(index, blob):
    mismatch = ["orp: SHA-256 mismatch \u2014 refusing to install"]
    not_ok = ["orp: HTTP request did not return 200 OK"]
    cap = ["orp: HTTP response exceeds buffer cap"]
    return [
        # name, index response, refresh stderr, archive response, install stderr
        ("a Content-Length larger than the body",
         b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(index) + 50) + index[:-1],
         ["orp: refresh: index.json parse failed"],
         b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(blob) + 50) + blob[:-1], mismatch),
        ("a Content-Length smaller than the body",
         b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(index) - 1) + index,
         ["orp: refresh: index.json parse failed"],
         b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % (len(blob) - 1) + blob, mismatch),
        # Chunk sizes and the last chunk make the body longer than the archive.
        ("a chunked body", chunked(index),
         ["orp: index: top-level is not a JSON object", "orp: refresh: index.json parse failed"],
         chunked(blob), ["orp: archive larger than the %d bytes the index gives; refusing it" % len(blob)]),
        ("a redirect",
         b"HTTP/1.1 302 Found\r\nLocation: /elsewhere/index.json\r\nContent-Length: 0\r\n\r\n",
         not_ok + ["orp: refresh failed"],
         b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/p.tar.gz\r\n\r\n", not_ok),
        ("headers larger than the buffer",
         b"HTTP/1.0 200 OK\r\n" + b"X-Padding: " + b"a" * (INDEX_CAP + 1000) + b"\r\n\r\n" + index,
         cap + ["orp: refresh failed"],
         b"HTTP/1.0 200 OK\r\n" + (b"X-Padding: " + b"a" * 1000 + b"\r\n") * 4500 + b"\r\n" + blob, cap),
        ("large headers that fit",
         b"HTTP/1.0 200 OK\r\n" + (b"X-Padding: " + b"a" * 1000 + b"\r\n") * 100 + b"\r\n" + index, [],
         b"HTTP/1.0 200 OK\r\n" + (b"X-Padding: " + b"a" * 1000 + b"\r\n") * 1000 + b"\r\n" + blob, []),
        ("a status line with no header block end",
         b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n{}",
         ["orp: HTTP response has no header terminator", "orp: refresh failed"],
         b"HTTP/1.0 200 OK\r\n" + blob, ["orp: HTTP response has no header terminator"]),
    ]


def run_raw_cases(run, servers):
    blob = plain(ti(P + "files/ok", data=b"ok\n"))
    index = index_of("p", "1.0", "p.tar.gz", blob)
    for server in servers:
        scheme = "https" if server.ca else "http"
        for n, (name, idx_resp, refresh_err, blob_resp, install_err) in enumerate(raw_cases(index, blob)):
            case_dir = os.path.join(RAW, f"c{n}")
            good_dir = os.path.join(RAW, f"g{n}")
            for d, i_resp, b_resp in ((case_dir, idx_resp, blob_resp), (good_dir, ok_response(index), blob_resp)):
                os.makedirs(d, exist_ok=True)
                with open(os.path.join(d, "index.json"), "wb") as f:
                    f.write(i_resp)
                with open(os.path.join(d, "p.tar.gz"), "wb") as f:
                    f.write(b_resp)
            run.case(f"{scheme}: refresh, {name}",
                     lambda s=server, c=f"c{n}", e=refresh_err: raw_refresh_case(s, c, e))
            run.case(f"{scheme}: install, {name}",
                     lambda s=server, c=f"g{n}", e=install_err: raw_install_case(s, c, e))
        limits = {"VELKOR_NET_DEADLINE_MS": "1500", "VELKOR_NET_IDLE_TIMEOUT_MS": "1000"}
        read_error = ["orp: read() error on HTTP response"]
        # An archive is never taken beyond the size the index gives it.
        too_big = ["orp: archive larger than the %d bytes the index gives; refusing it" % len(blob)]
        for behaviour, err, install_err, env in (("endless", cap_err(), too_big, None),
                                                 ("endless-header", cap_err(), cap_err(), None),
                                                 ("drip", read_error, read_error, limits),
                                                 ("silent", read_error, read_error, limits)):
            os.makedirs(os.path.join(RAW, "good"), exist_ok=True)
            with open(os.path.join(RAW, "good", "index.json"), "wb") as f:
                f.write(ok_response(index))
            run.case(f"{scheme}: refresh, server behaviour {behaviour}",
                     lambda s=server, b=behaviour, e=err, v=env: raw_refresh_case(s, b, e + ["orp: refresh failed"], v))
            run.case(f"{scheme}: install, server behaviour {behaviour}",
                     lambda s=server, b=behaviour, e=install_err, v=env: raw_install_case(s, "good", e, v, b))


def cap_err():
    return ["orp: HTTP response exceeds buffer cap"]


OLD_CACHE = b'{"packages": [], "old": 1}'


def raw_refresh_case(server, path, want_err, env=None):
    """A refresh from a lying server fails with its lines and leaves the
    previous cache as it was."""
    os.makedirs("/tmp/orp", mode=0o700)
    with open("/tmp/orp/index.json", "wb") as f:
        f.write(OLD_CACHE)
    before = snapshot()
    start = time.monotonic()
    status, _, err = orp(server, ["--repo=" + server.url(path + "/"), "refresh"], env, timeout=30)
    problems = compare(status, err, 0 if not want_err else 1, want_err, before, "none")
    if want_err:
        with open("/tmp/orp/index.json", "rb") as f:
            if f.read() != OLD_CACHE:
                problems.append("the previous cache was not kept")
        if os.path.exists("/tmp/orp/index.json.new"):
            problems.append("a temporary cache file was left")
    if time.monotonic() - start > 20:
        problems.append("took longer than 20 s")
    return problems


def raw_install_case(server, good, want_err, env=None, archive_path=None):
    """The index comes whole from `good`; the archive from `archive_path`
    (by default the same directory) lies."""
    status, _, err = orp(server, ["--repo=" + server.url(good + "/"), "refresh"])
    if status != 0:
        return [f"refresh failed: {err}"]
    before = snapshot()
    repo = server.url((archive_path or good) + "/")
    status, out, err = orp(server, ["--repo=" + repo, "--target-prefix=" + ROOT, "install", "p"], env, timeout=30)
    want_status = 1 if want_err else 0
    if want_err:
        want_err = want_err + ["orp: install of p failed; closure aborted (previously installed packages remain)"]
    problems = compare(status, err, want_status, want_err, before, "p-1.0")
    want_root = {"ok": b"ok\n"} if want_status == 0 else {}
    if root_tree() != want_root:
        problems.append(f"root holds {root_tree()}")
    if (want_status == 0) != os.path.exists(DB):
        problems.append("installed.json " + ("missing" if want_status == 0 else "written"))
    if problems:
        problems.append("stdout was:\n" + out)
    return problems


def main():
    global SRC, BIN
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--filter", default="")
    args = ap.parse_args()
    SRC = os.path.abspath(args.src)
    BIN = os.path.abspath(args.bin)
    if os.getuid() != 0 or not os.path.isdir("/var/lib/orp") or os.listdir("/var/lib/orp"):
        raise SystemExit("run inside tools/sandbox: it needs root and an empty private /var/lib/orp")
    os.makedirs(FILES)
    os.makedirs(RAW)
    servers = []
    try:
        files = [Server("http-files", FILES), Server("https-files", FILES)]
        raw = [Server("http-raw", RAW), Server("https-raw", RAW)]
        servers = files + raw
        run = Run(args.filter)
        run_archive_cases(run, files)
        run_owner_cases(run, files)
        run_index_cases(run, files)
        run_raw_cases(run, raw)
    finally:
        for s in servers:
            s.stop()
    print(f"{run.total - run.failed} of {run.total} cases passed")
    return 1 if run.failed or run.total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
