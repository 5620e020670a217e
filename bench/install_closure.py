#!/usr/bin/env python3
"""Whole-process install benchmark: orp beside dpkg and pacman.

    bench/install_closure.py [--reps N] [--orp PATH] [--work DIR] [--out FILE]

Generates one package closure in the three formats and installs it with
each package manager N times (default 5), into a fresh empty root every
time, then prints a Markdown report of the medians and the ratios. Never
part of the test run; scripts/bench_install.sh builds orp and calls this.

The closure: 64 packages bench-00 .. bench-63, version 1.0, package k
depending on k+1 and k+2, each holding 20 files of 1 to 8 KiB (seeded
pseudo-random text, so the same bytes every time) under usr/lib/bench-NN/
and usr/share/doc/bench-NN/. All three formats are compressed with gzip at
level 9 (what tools/orp_repo.py writes):

- orp: a file:// repository written by tools/orp_repo.py;
- dpkg: .deb files written by dpkg-deb (gzip members, root-owned);
- pacman: .pkg.tar.gz files with a .PKGINFO (no .MTREE, no signatures).

The installers, each timed as one process from start to exit:

- orp: `orp --repo=file://REPO --target-prefix=ROOT/ install bench-00`,
  after an untimed `orp refresh` of the same repository; its cache and
  staging trees (/tmp/orp) and its database (/var/lib/orp) are fresh for
  every run;
- dpkg: `dpkg --root=ROOT --admindir=ROOT/var/lib/dpkg -i` with all 64
  .deb files (dpkg orders unpacking and configuring itself), once as it
  comes (it flushes every file to storage before renaming it into place)
  and once with --force-unsafe-io (no flushing), to show what the flushes
  cost;
- pacman: `pacman -U --root ROOT --dbpath ROOT/var/lib/pacman` with all 64
  files, signature checks off (SigLevel = Never), no scriptlets, an empty
  hook directory, no log.

Everything runs in a private mount namespace (unshare, mapped to root when
not root, which pacman insists on) where /tmp and /var/lib are fresh
directories on the same file system as the roots, so every installer
writes to the same kind of storage and orp's files under /tmp and
/var/lib are real disk files, not tmpfs. Wall time is measured around
each process; peak memory is the largest resident set of the process and
the children it waited for, as GNU time reports it (ru_maxrss: dpkg's
includes the dpkg-deb processes it starts). After the first run of each installer the roots are
compared: the same 1280 files with the same bytes.
"""

import argparse
import hashlib
import io
import json
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import time

PACKAGES = 64
FILES_PER_PACKAGE = 20
MIN_FILE = 1024
MAX_FILE = 8192
SEED = 14
TIME = "/usr/bin/time"
TOOLS = ("orp", "pacman", "dpkg", "dpkg-unsafe-io")
LABELS = {"orp": "orp", "pacman": "pacman", "dpkg": "dpkg", "dpkg-unsafe-io": "dpkg --force-unsafe-io"}
VERSION = "1.0"
GZIP_LEVEL = 9

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
WORDS = (
    "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
    "quebec romeo sierra tango uniform victor whiskey xray yankee zulu 0 1 2 3 4 5 6 7 8 9 the of and to "
    "in is for on with as by at from package install closure velkor orp file data byte block"
).split()


def name_of(k):
    return "bench-%02d" % k


def depends_of(k):
    return [name_of(d) for d in (k + 1, k + 2) if d < PACKAGES]


def payload(rng, size):
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 14)))
        out += line.encode() + b"\n"
    return bytes(out[:size])


def closure_files():
    """[(package k, [(relative path, bytes)])], the same every time."""
    rng = random.Random(SEED)
    result = []
    for k in range(PACKAGES):
        files = []
        for m in range(FILES_PER_PACKAGE):
            where = "usr/lib/%s" % name_of(k) if m % 2 == 0 else "usr/share/doc/%s" % name_of(k)
            files.append(("%s/f%02d.dat" % (where, m), payload(rng, rng.randint(MIN_FILE, MAX_FILE))))
        result.append((k, files))
    return result


def write_tree(root, files):
    for rel, data in files:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def make_orp(work, closure):
    src = os.path.join(work, "orp-src")
    repo = os.path.join(work, "orp-repo")
    for k, files in closure:
        top = os.path.join(src, "%s-%s" % (name_of(k), VERSION))
        write_tree(os.path.join(top, "files"), files)
        info = "name: %s\nversion: %s\narch: x86_64\ndescription: benchmark package %d\n" % (name_of(k), VERSION, k)
        if depends_of(k):
            info += "depends: %s\n" % ", ".join(depends_of(k))
        with open(os.path.join(top, "PKGINFO"), "w") as f:
            f.write(info)
    subprocess.run([sys.executable, os.path.join(SRC, "tools/orp_repo.py"), repo, src], check=True,
                   stdout=subprocess.DEVNULL)
    return repo


def make_deb(work, closure):
    src = os.path.join(work, "deb-src")
    out = os.path.join(work, "deb")
    os.makedirs(out)
    for k, files in closure:
        top = os.path.join(src, name_of(k))
        write_tree(top, files)
        os.makedirs(os.path.join(top, "DEBIAN"))
        size_kib = sum((len(d) + 1023) // 1024 for _, d in files)
        control = ("Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: bench <bench@example.org>\n"
                   "Installed-Size: %d\n" % (name_of(k), VERSION, size_kib))
        if depends_of(k):
            control += "Depends: %s\n" % ", ".join(depends_of(k))
        control += "Description: benchmark package %d\n" % k
        with open(os.path.join(top, "DEBIAN", "control"), "w") as f:
            f.write(control)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z%d" % GZIP_LEVEL, "--build", top,
                        os.path.join(out, "%s_%s_amd64.deb" % (name_of(k), VERSION))],
                       check=True, stdout=subprocess.DEVNULL)
    return out


def tar_add(tar, name, data=None):
    info = tarfile.TarInfo(name)
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    info.mtime = 0
    if data is None:
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        tar.addfile(info)
    else:
        info.mode = 0o644
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))


def make_pacman(work, closure):
    out = os.path.join(work, "pacman")
    os.makedirs(out)
    for k, files in closure:
        info = ("pkgname = %s\npkgbase = %s\npkgver = %s-1\npkgdesc = benchmark package %d\nbuilddate = 0\n"
                "packager = bench\nsize = %d\narch = x86_64\n" % (name_of(k), name_of(k), VERSION, k,
                                                                   sum(len(d) for _, d in files)))
        for d in depends_of(k):
            info += "depend = %s\n" % d
        path = os.path.join(out, "%s-%s-1-x86_64.pkg.tar.gz" % (name_of(k), VERSION))
        with tarfile.open(path, "w:gz", compresslevel=GZIP_LEVEL, format=tarfile.GNU_FORMAT) as tar:
            tar_add(tar, ".PKGINFO", info.encode())
            dirs = sorted({os.path.dirname(rel) for rel, _ in files} |
                          {p for rel, _ in files for p in parents(rel)})
            for d in dirs:
                tar_add(tar, d)
            for rel, data in files:
                tar_add(tar, rel, data)
    return out


def parents(rel):
    parts = rel.split("/")[:-1]
    return ["/".join(parts[:i]) for i in range(1, len(parts) + 1)]


def make_closure(work):
    stamp = os.path.join(work, ".complete")
    if os.path.exists(stamp):
        return
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    closure = closure_files()
    make_orp(work, closure)
    make_deb(work, closure)
    make_pacman(work, closure)
    with open(stamp, "w") as f:
        f.write("%d packages\n" % PACKAGES)


# ---- running the installers ----

def run_timed(argv, log, timeout=None):
    """Runs argv with stdout and stderr to log: (wall seconds, peak KiB, CPU seconds, status).

    The program is started through GNU time, a small C program, only for
    its peak-memory figure: a child forked from this Python process would
    carry Python's own resident set into the figure (the kernel keeps the
    larger of the figures before and after exec). After timeout seconds
    the program and everything it started are killed and
    subprocess.TimeoutExpired raised.
    """
    usage_file = log + ".usage"
    with open(log, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen([TIME, "-f", "%M %U %S", "-o", usage_file, "--"] + argv, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
        wall = time.perf_counter() - start
    with open(usage_file) as f:
        peak, user, system = f.read().splitlines()[-1].split()
    return wall, int(peak), float(user) + float(system), proc.returncode


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def clear(path):
    for entry in os.listdir(path):
        p = os.path.join(path, entry)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)


class Pacman:
    """pacman installing local package files into a root of their own:
    signature checks off, no scriptlets, an empty hook directory, no log,
    a fresh database and cache every time."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.conf = os.path.join(scratch, "pacman.conf")
        with open(self.conf, "w") as f:
            f.write("[options]\nArchitecture = auto\nSigLevel = Never\nLocalFileSigLevel = Never\n")
        self.hooks = os.path.join(scratch, "pacman-hooks")
        os.makedirs(self.hooks, exist_ok=True)

    def install_argv(self, root, pkgs):
        """Empties root and the cache; the command that installs pkgs there."""
        fresh(root)
        db = os.path.join(root, "var/lib/pacman")
        cache = os.path.join(self.scratch, "pacman-cache")
        fresh(cache)
        os.makedirs(db)
        return ["pacman", "-U", "--config", self.conf, "--root", root, "--dbpath", db,
                "--cachedir", cache, "--hookdir", self.hooks, "--gpgdir", cache, "--logfile", "/dev/null",
                "--noconfirm", "--noscriptlet", "--noprogressbar"] + pkgs


def isolated(argv):
    """argv run in a private mount namespace, mapped to root when not root
    (pacman installs only as root)."""
    isolate = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        isolate.insert(1, "--map-root-user")
    return isolate + argv


def private_tmp_and_var_lib(scratch):
    """Inside the namespace: fresh directories of scratch, on the disk that
    holds the roots, mounted over /tmp and /var/lib."""
    for d, where in (("ns-tmp", "/tmp"), ("ns-varlib", "/var/lib")):
        p = os.path.join(scratch, d)
        fresh(p)
        os.chmod(p, 0o1777 if where == "/tmp" else 0o755)
        subprocess.run(["mount", "--bind", p, where], check=True)


class Runner:
    def __init__(self, orp, work, scratch):
        self.orp = orp
        self.work = work
        self.scratch = scratch
        self.root = os.path.join(scratch, "root")
        self.logs = os.path.join(scratch, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.debs = sorted(os.path.join(work, "deb", f) for f in os.listdir(os.path.join(work, "deb")))
        self.pkgs = sorted(os.path.join(work, "pacman", f) for f in os.listdir(os.path.join(work, "pacman")))
        self.repo_url = "file://" + os.path.join(work, "orp-repo")
        self.pacman = Pacman(scratch)

    def prepare_orp(self):
        # Fresh /tmp and /var/lib of the namespace: no cache, no staging
        # trees, no database; then the index, untimed.
        clear("/tmp")
        clear("/var/lib")
        os.makedirs("/var/lib/orp")
        fresh(self.root)
        log = os.path.join(self.logs, "orp-refresh.log")
        _, _, _, rc = run_timed([self.orp, "--repo=" + self.repo_url, "refresh"], log)
        if rc != 0:
            sys.exit("orp refresh failed; see " + log)
        return [self.orp, "--repo=" + self.repo_url, "--target-prefix=" + self.root + "/", "install", name_of(0)]

    def prepare_dpkg(self, unsafe):
        fresh(self.root)
        admin = os.path.join(self.root, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        open(os.path.join(admin, "status"), "w").close()
        argv = ["dpkg", "--root=" + self.root, "--admindir=" + admin, "--force-not-root", "--log=/dev/null"]
        if unsafe:
            argv.append("--force-unsafe-io")
        return argv + ["-i"] + self.debs

    def prepare_pacman(self):
        return self.pacman.install_argv(self.root, self.pkgs)

    def prepare(self, tool):
        if tool == "orp":
            return self.prepare_orp()
        if tool == "dpkg":
            return self.prepare_dpkg(False)
        if tool == "dpkg-unsafe-io":
            return self.prepare_dpkg(True)
        return self.prepare_pacman()

    def payload_digest(self):
        """Digest of every regular file under the root's usr/: paths and bytes."""
        h = hashlib.sha256()
        count = 0
        base = os.path.join(self.root, "usr")
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for f in sorted(filenames):
                p = os.path.join(dirpath, f)
                h.update(os.path.relpath(p, self.root).encode() + b"\0")
                with open(p, "rb") as fh:
                    h.update(fh.read())
                count += 1
        return count, h.hexdigest()

    def run(self, tool, rep):
        argv = self.prepare(tool)
        log = os.path.join(self.logs, "%s-%d.log" % (tool, rep))
        wall, peak, cpu, rc = run_timed(argv, log)
        if rc != 0:
            sys.stderr.write(open(log, errors="replace").read()[-3000:])
            sys.exit("%s failed with status %d; see %s" % (tool, rc, log))
        return wall, peak, cpu


def median(xs):
    return statistics.median(xs)


def report(results, reps, orp, load):
    out = []
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = {
        "dpkg": subprocess.run(["dpkg", "--version"], capture_output=True, text=True).stdout.splitlines()[0].rstrip("."),
        "pacman": [l for l in subprocess.run(["pacman", "--version"], capture_output=True,
                                              text=True).stdout.splitlines() if "Pacman v" in l][0].strip(" .-/|'"),
    }
    out.append("Machine: %s, %d cores (%s); load average at start %s." %
               (cpu, os.cpu_count(), platform.platform(), ", ".join("%.2f" % x for x in load)))
    out.append("Installers: orp (%s), %s, %s." % (orp, versions["dpkg"], versions["pacman"].split("-")[0].strip()))
    out.append("Closure: %d packages, %d files of %d-%d bytes (%.1f MB payload); medians of %d runs, "
               "the installers taking turns; fresh empty roots, databases and caches every run; all on one "
               "file system." % (PACKAGES, PACKAGES * FILES_PER_PACKAGE, MIN_FILE, MAX_FILE,
                                 results["payload_bytes"] / 1e6, reps))
    out.append("")
    out.append("| installer | wall time, s | CPU time, s | peak memory, MiB | orp faster by (wall) | "
               "orp faster by (CPU) | orp's peak memory, share |")
    out.append("|---|---|---|---|---|---|---|")
    o_wall = median(results["orp"]["wall"])
    o_cpu = median(results["orp"]["cpu"])
    o_peak = median(results["orp"]["peak"])
    for tool in TOOLS:
        w = median(results[tool]["wall"])
        c = median(results[tool]["cpu"])
        p = median(results[tool]["peak"])
        label = LABELS[tool]
        if tool == "orp":
            out.append("| %s | %.3f | %.3f | %.1f | | | |" % (label, w, c, p / 1024))
        else:
            out.append("| %s | %.3f | %.3f | %.1f | %.1fx | %.1fx | %.2f |" %
                       (label, w, c, p / 1024, w / o_wall, c / max(o_cpu, 0.005), o_peak / p))
    out.append("")
    out.append("Every run (wall seconds / CPU seconds / peak MiB):")
    out.append("")
    for tool in TOOLS:
        r = results[tool]
        runs = ", ".join("%.3f/%.2f/%.1f" % (w, c, p / 1024) for w, c, p in zip(r["wall"], r["cpu"], r["peak"]))
        out.append("- %s: %s" % (LABELS[tool], runs))
    return "\n".join(out)


def inside(args):
    scratch = os.path.abspath(args.scratch)
    private_tmp_and_var_lib(scratch)
    runner = Runner(os.path.abspath(args.orp), os.path.abspath(args.work), scratch)
    tools = args.tools.split(",")
    results = {t: {"wall": [], "peak": [], "cpu": []} for t in tools}
    digests = {}
    for rep in range(args.reps):
        order = tools[rep % len(tools):] + tools[:rep % len(tools)]
        for tool in order:
            wall, peak, cpu = runner.run(tool, rep)
            results[tool]["wall"].append(wall)
            results[tool]["peak"].append(peak)
            results[tool]["cpu"].append(cpu)
            if rep == 0:
                digests[tool] = runner.payload_digest()
    if len(set(digests.values())) > 1:
        sys.exit("the installers placed different files: %s" % json.dumps(digests))
    count, _ = next(iter(digests.values()))
    if count != PACKAGES * FILES_PER_PACKAGE:
        sys.exit("expected %d files in the root, found %d" % (PACKAGES * FILES_PER_PACKAGE, count))
    results["payload_bytes"] = sum(len(d) for _, files in closure_files() for _, d in files)
    with open(args.results, "w") as f:
        json.dump(results, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--orp", default=os.path.join(SRC, "build/bin/orp"))
    ap.add_argument("--work", default=os.path.join(SRC, "build/bench-install"))
    ap.add_argument("--out", help="also write the report to this file")
    ap.add_argument("--tools", default=",".join(TOOLS),
                    help="comma-separated installers to run (default all: %(default)s); the report needs all")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    ap.add_argument("--results", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        inside(args)
        return
    work = os.path.abspath(args.work)
    make_closure(os.path.join(work, "data"))
    scratch = os.path.join(work, "scratch")
    fresh(scratch)
    results_path = os.path.join(work, "results.json")
    load = os.getloadavg()
    subprocess.run(isolated([sys.executable, os.path.abspath(__file__), "--inside", "--reps", str(args.reps),
                             "--orp", os.path.abspath(args.orp), "--work", os.path.join(work, "data"),
                             "--scratch", scratch, "--results", results_path, "--tools", args.tools]), check=True)
    with open(results_path) as f:
        results = json.load(f)
    if sorted(args.tools.split(",")) != sorted(TOOLS):
        for tool in args.tools.split(","):
            r = results[tool]
            print("%s: %s" % (tool, " ".join("%.3fs/%.3fs-cpu/%.1fMiB" % (w, c, p / 1024)
                                             for w, c, p in zip(r["wall"], r["cpu"], r["peak"]))))
        return
    text = report(results, args.reps, os.path.relpath(os.path.abspath(args.orp), SRC), load)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
