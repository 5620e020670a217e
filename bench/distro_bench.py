#!/usr/bin/env python3
"""Distribution benchmark: orp on indexes, closures and archives of a whole
distribution, beside python3, grep and pacman on the same data.

    bench/distro_bench.py [--reps N] [--orp PATH] [--work DIR] [--out FILE] [generator options]

Generates a distribution with bench/distro_gen.py (once per set of
generator options and version of the generator, kept in
WORK/data-<digest>/), then times, side by side
in one run, the medians of N repetitions (default 5) of wall time, CPU time
and peak memory:

- on each index of the distribution (1k, 2k, 10k, 20k, 50k and 100k
  packages by default): `orp refresh` of it, `orp search` of a name
  fragment, `orp show` of the last name, `orp list` (of an empty
  database), and beside them `python3 -c 'import json,sys;
  json.load(open(sys.argv[1]))'` and `grep -F` of the same fragment on
  the same index.json;
- the solve and install of each named closure (10, 20, 100, 200, 1,000 and
  2,000 packages) from the whole index, into a fresh root, and `orp list`
  after it; the closure of 1,000 packages (50,000 files) with pacman too,
  on the same payload;
- the 100 MiB text and incompressible packages with orp and with pacman
  (time per MiB of payload), and the package holding one 1 GiB file with
  orp (peak memory);
- tools/orp_repo.py --update and --remove of one package on the whole
  index (a copy of it).

Every command runs as one process under GNU time (its peak memory is the
largest resident set, ru_maxrss), in a private mount namespace whose /tmp
and /var/lib are fresh directories on the disk that holds the roots (as
bench/install_closure.py does): orp's cache, staging trees and database
start empty for every closure and archive install, after an untimed
`orp refresh` of the whole index. The first run of each install is
checked: the files the closure holds, the same paths and bytes from orp
and pacman, the big file's size.

A command that fails (orp's capacities today stop it beyond about 1,000
packages, 256 KiB of index, closures of 64 and archives of 4 MiB) becomes
a row saying so, with its message, and the benchmark goes on.

Prints a Markdown report: the figures, the scaling curve (the cost at
twice the work over the cost at the work, for each doubling the sizes
hold), and each goal of the distribution work with its ratio. Never part
of the test run; scripts/bench_distro.sh builds orp and calls this.
"""

import argparse
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import install_closure  # noqa: E402
from install_closure import clear, fresh, run_timed  # noqa: E402

REPO_TOOL = os.path.join(SRC, "tools", "orp_repo.py")
RUN_TIMEOUT = 1800
MIB = 1 << 20

# The goals, as the issue states them.
SCALING_MAX = 2.2
REFRESH_VS_JSON = 3.0
SEARCH_VS_GREP = 2.0
CLOSURE_VS_PACMAN = 3.0
BIG_VS_PACMAN = 1.5
BIG_FILE_RSS_MIB = 64


def last_lines(log, count=2):
    """The last lines a run printed, joined: orp's message and the closing
    line a caller adds to it."""
    try:
        with open(log, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return "no output"
    return " / ".join(lines[-count:]) if lines else "no output"


def tree_digest(root):
    """(regular files, digest of their paths and bytes) under root/usr."""
    h = hashlib.sha256()
    count = 0
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "usr")):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            h.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                while True:
                    piece = f.read(MIB)
                    if not piece:
                        break
                    h.update(piece)
            count += 1
    return count, h.hexdigest()


class Bench:
    """The measuring half, inside the namespace."""

    def __init__(self, args, manifest):
        self.orp = os.path.abspath(args.orp)
        self.data = os.path.abspath(args.data)
        self.scratch = os.path.abspath(args.scratch)
        self.manifest = manifest
        self.root = os.path.join(self.scratch, "root")
        self.logs = os.path.join(self.scratch, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.pacman = install_closure.Pacman(self.scratch)
        self.full_url = "file://" + os.path.join(self.data, manifest["full"])
        self.rows = {}
        self.serial = 0
        self.orp_digest = None  # the files closure as orp placed it

    def row(self, key):
        return self.rows.setdefault(key, {"wall": [], "cpu": [], "peak": [], "failed": None})

    def fail(self, key, why):
        if self.row(key)["failed"] is None:
            self.row(key)["failed"] = why

    def measure(self, key, argv, accept=None):
        """Runs argv timed unless the row failed before; returns the log
        when the run counts, else None (the row then says why)."""
        r = self.row(key)
        if r["failed"]:
            return None
        self.serial += 1
        log = os.path.join(self.logs, "%05d-%s.log" % (self.serial, key.replace("/", "-")))
        try:
            wall, peak, cpu, rc = run_timed(argv, log, RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail(key, "timed out after %d s" % RUN_TIMEOUT)
            return None
        if rc != 0 and not (accept and accept(rc, log)):
            self.fail(key, "exit status %d: %s" % (rc, last_lines(log)))
            return None
        r["wall"].append(wall)
        r["cpu"].append(cpu)
        r["peak"].append(peak)
        return log

    def fresh_state(self):
        """Empty /tmp and /var/lib of the namespace, an empty root."""
        clear("/tmp")
        clear("/var/lib")
        os.makedirs("/var/lib/orp")
        fresh(self.root)

    def refresh_full(self):
        """An untimed refresh of the whole index; None, or why it failed."""
        log = os.path.join(self.logs, "refresh-full.log")
        _, _, _, rc = run_timed([self.orp, "--repo=" + self.full_url, "refresh"], log, RUN_TIMEOUT)
        return None if rc == 0 else "refresh of the whole index failed: " + last_lines(log)

    def orp_install(self, key, spec):
        self.fresh_state()
        why = self.refresh_full()
        if why:
            self.fail(key, why)
            return None
        return self.measure(key, [self.orp, "--repo=" + self.full_url, "--target-prefix=" + self.root + "/",
                                  "install", spec])

    # ---- the parts

    def index_commands(self, rep):
        pattern = self.manifest["search"]
        for n, info in sorted(self.manifest["indexes"].items(), key=lambda kv: int(kv[0])):
            index = os.path.join(self.data, info["dir"], "index.json")
            url = "file://" + os.path.join(self.data, info["dir"])
            self.fresh_state()
            no_match = lambda rc, log: rc == 1 and "no packages match" in last_lines(log, 1)  # noqa: E731
            self.measure("refresh/" + n, [self.orp, "--repo=" + url, "refresh"])
            if self.row("refresh/" + n)["failed"]:
                for what in ("search", "show"):
                    self.fail(what + "/" + n, "no index: " + self.row("refresh/" + n)["failed"])
            self.measure("json/" + n, [sys.executable, "-c", "import json,sys; json.load(open(sys.argv[1]))", index])
            self.measure("search/" + n, [self.orp, "search", pattern], no_match)
            self.measure("grep/" + n, ["grep", "-F", pattern, index], lambda rc, log: rc == 1)
            self.measure("show/" + n, [self.orp, "show", info["show"]])
            self.measure("list-empty/" + n, [self.orp, "list"])

    def closures(self, rep):
        files_closure = self.manifest["files_closure"]
        for size, info in sorted(self.manifest["closures"].items(), key=lambda kv: int(kv[0])):
            key = "install/" + size
            self.orp_digest = None
            log = self.orp_install(key, info["meta"])
            if log is None:
                self.fail("list/" + size, "no install")
            else:
                self.measure("list/" + size, [self.orp, "list"])
                if rep == 0:
                    count, digest = tree_digest(self.root)
                    if count != info["files"]:
                        self.fail(key, "placed %d files, the closure holds %d" % (count, info["files"]))
                    self.orp_digest = digest
            if size == files_closure:
                pkgs = [os.path.join(self.data, "pacman", f) for f in self.manifest["pacman"]["closure"]]
                log = self.measure("pacman/" + size, self.pacman.install_argv(self.root, pkgs))
                if log and rep == 0:
                    count, digest = tree_digest(self.root)
                    if count != info["files"] or self.orp_digest not in (None, digest):
                        self.fail("pacman/" + size, "pacman placed other files than orp (%d)" % count)

    def big(self, rep):
        for kind, info in sorted(self.manifest["big"].items()):
            key = "big-orp/" + kind
            log = self.orp_install(key, info["name"])
            if log and rep == 0:
                path = os.path.join(self.root, "usr/share", info["name"], kind + ".dat")
                if not os.path.isfile(path) or os.path.getsize(path) != info["payload_bytes"]:
                    self.fail(key, "the installed file is not %d bytes" % info["payload_bytes"])
            fresh(self.root)
            if kind in self.manifest["pacman"]["big"]:
                pkg = os.path.join(self.data, "pacman", self.manifest["pacman"]["big"][kind])
                self.measure("big-pacman/" + kind, self.pacman.install_argv(self.root, [pkg]))
                fresh(self.root)

    def repo_tool(self, rep):
        maint = os.path.join(self.scratch, "maint")
        fresh(maint)
        index = os.path.join(self.data, self.manifest["full"], "index.json")
        shutil.copyfile(index, os.path.join(maint, "index.json"))
        src = os.path.join(self.scratch, "maint-src", "added-1.0")
        os.makedirs(os.path.join(src, "files/usr/share/added"), exist_ok=True)
        with open(os.path.join(src, "PKGINFO"), "w") as f:
            f.write("name: added\nversion: 1.0\ndescription: one package more\n")
        with open(os.path.join(src, "files/usr/share/added/README"), "w") as f:
            f.write("added\n")
        tool = [sys.executable, REPO_TOOL, "--no-limit-checks"]
        self.measure("repo-update", tool + ["--update", maint, src])
        self.measure("repo-remove", tool + ["--remove", "added", maint])
        if rep == 0 and not self.row("repo-remove")["failed"]:
            with open(index, "rb") as a, open(os.path.join(maint, "index.json"), "rb") as b:
                if a.read() != b.read():
                    self.fail("repo-remove", "the index after adding and removing one package differs")

    def run(self, reps):
        for rep in range(reps):
            self.index_commands(rep)
            self.closures(rep)
            self.big(rep)
            self.repo_tool(rep)
            fresh(self.root)
        return self.rows


# ---------------------------------------------------------------------------
# the report


def median(xs):
    return statistics.median(xs) if xs else None


def fmt_time(seconds):
    if seconds is None:
        return "—"
    return "%.1f ms" % (seconds * 1e3) if seconds < 1 else "%.2f s" % seconds


def fmt_mib(kib):
    return "—" if kib is None else "%.1f MiB" % (kib / 1024)


class Report:
    def __init__(self, rows, manifest, reps):
        self.rows = rows
        self.m = manifest
        self.reps = reps
        self.failures = []
        self.full = manifest["indexes"][manifest["full"].split("-", 1)[1]]

    def get(self, key, what="wall"):
        r = self.rows.get(key)
        if not r or r["failed"]:
            return None
        return median(r[what])

    def cell(self, key):
        """Median wall time / peak memory, or the number of the failure."""
        r = self.rows.get(key)
        if r is None:
            return "—"
        if r["failed"]:
            why = [w for w, _ in self.failures]
            if r["failed"] not in why:
                self.failures.append((r["failed"], []))
                why.append(r["failed"])
            n = why.index(r["failed"])
            if key not in self.failures[n][1]:
                self.failures[n][1].append(key)
            return "failed (%d)" % (n + 1)
        return "%s / %s" % (fmt_time(median(r["wall"])), fmt_mib(median(r["peak"])))

    def ratio(self, a, b):
        """a / b of the median wall times, or None."""
        x, y = self.get(a), self.get(b)
        return None if x is None or y is None or y == 0 else x / y

    def text(self, header):
        out = list(header)
        sizes = sorted(self.m["indexes"], key=int)
        out += ["", "### Index commands", "",
                "Median wall time / peak memory; the search fragment is `%s`." % self.m["search"], ""]
        out.append("| command | " + " | ".join("%s packages (%.2f MB)" % (
            "{:,}".format(int(n)), self.m["indexes"][n]["bytes"] / 1e6) for n in sizes) + " |")
        out.append("|---" * (len(sizes) + 1) + "|")
        for label, what in (("orp refresh", "refresh"), ("python3 json.load", "json"), ("orp search", "search"),
                            ("grep -F", "grep"), ("orp show", "show"), ("orp list (empty database)", "list-empty")):
            out.append("| %s | " % label + " | ".join(self.cell("%s/%s" % (what, n)) for n in sizes) + " |")

        closures = sorted(self.m["closures"], key=int)
        out += ["", "### Closures", "",
                "Solve and install of `bench-closure-N` from the %s-package index into a fresh root "
                "(median wall time / peak memory), then `orp list`." % "{:,}".format(self.full["packages"]), ""]
        out.append("| closure | files | payload | requests | install | install CPU | orp list after |")
        out.append("|---|---|---|---|---|---|---|")
        for c in closures:
            info = self.m["closures"][c]
            cpu = self.get("install/" + c, "cpu")
            out.append("| %s | %s | %.1f MB | %s | %s | %s | %s |" % (
                "{:,}".format(info["packages"]), "{:,}".format(info["files"]), info["payload_bytes"] / 1e6,
                "{:,}".format(info["requests"]), self.cell("install/" + c),
                "—" if cpu is None else "%.2f s" % cpu, self.cell("list/" + c)))

        out += ["", "### Against pacman, the same payload", ""]
        out.append("| install | orp | pacman | orp faster by |")
        out.append("|---|---|---|---|")
        fc = self.m["files_closure"]
        if fc:
            info = self.m["closures"][fc]
            r = self.ratio("pacman/" + fc, "install/" + fc)
            out.append("| closure of %s packages, %s files | %s | %s | %s |" % (
                "{:,}".format(info["packages"]), "{:,}".format(info["files"]), self.cell("install/" + fc),
                self.cell("pacman/" + fc), "—" if r is None else "%.2fx" % r))
        for kind in ("text", "random"):
            if kind not in self.m["big"]:
                continue
            mib = self.m["big"][kind]["payload_bytes"] / MIB
            o, p = self.get("big-orp/" + kind), self.get("big-pacman/" + kind)
            out.append("| %d MiB %s, per MiB | %s | %s | %s |" % (
                mib, "text" if kind == "text" else "incompressible",
                self.cell("big-orp/" + kind) if o is None else "%.2f ms / %s" % (
                    o / mib * 1e3, fmt_mib(self.get("big-orp/" + kind, "peak"))),
                self.cell("big-pacman/" + kind) if p is None else "%.2f ms / %s" % (
                    p / mib * 1e3, fmt_mib(self.get("big-pacman/" + kind, "peak"))),
                "—" if o is None or p is None else "%.2fx" % (p / o)))
        if "zero" in self.m["big"]:
            out.append("| one file of %d MiB (zeros) | %s | | |" % (
                self.m["big"]["zero"]["payload_bytes"] / MIB, self.cell("big-orp/zero")))

        out += ["", "### The repository tool", "",
                "`tools/orp_repo.py --update` adding one package to, and `--remove` taking it from, "
                "the whole index (%.1f MB): %s and %s." % (
                    self.full["bytes"] / 1e6,
                    self.cell("repo-update"), self.cell("repo-remove"))]

        out += ["", "### Scaling", "",
                "Cost at twice the work over the cost at the work (median wall times); the goal is at most "
                "%.1f." % SCALING_MAX, ""]
        curve = self.curve()
        out.append("| command | " + " | ".join(label for label, _ in curve["columns"]) + " |")
        out.append("|---" * (len(curve["columns"]) + 1) + "|")
        for label, values in curve["rows"]:
            out.append("| %s | " % label + " | ".join("—" if v is None else "%.2f" % v for v in values) + " |")

        out += ["", "### Goals", ""]
        out.append("| goal | result | met? |")
        out.append("|---|---|---|")
        for goal, result, met in self.goals(curve):
            out.append("| %s | %s | %s |" % (goal, result, met))
        out.append("")
        out.append("The 64-package closure against pacman and dpkg: `scripts/bench_install.sh`.")
        if self.failures:
            out += ["", "### Failures", ""]
            for i, (why, keys) in enumerate(self.failures):
                out.append("%d. %s (%s)" % (i + 1, why, ", ".join("`%s`" % k for k in keys)))
        out += ["", "Every run (wall seconds / CPU seconds / peak MiB):", ""]
        for key in sorted(self.rows):
            r = self.rows[key]
            runs = ", ".join("%.3f/%.2f/%.1f" % (w, c, p / 1024) for w, c, p in zip(r["wall"], r["cpu"], r["peak"]))
            out.append("- %s: %s%s" % (key, runs or "none", " (failed)" if r["failed"] else ""))
        return "\n".join(out)

    def curve(self):
        index_pairs = [(a, b) for a in self.m["indexes"] for b in self.m["indexes"] if int(b) == 2 * int(a)]
        index_pairs.sort(key=lambda p: int(p[0]))
        closure_pairs = [(a, b) for a in self.m["closures"] for b in self.m["closures"] if int(b) == 2 * int(a)]
        closure_pairs.sort(key=lambda p: int(p[0]))
        columns = [("index %s→%s" % (a, b), ("index", a, b)) for a, b in index_pairs]
        columns += [("closure %s→%s" % (a, b), ("closure", a, b)) for a, b in closure_pairs]
        rows = []
        for label, what in (("orp refresh", "refresh"), ("orp search", "search"), ("orp show", "show"),
                            ("python3 json.load", "json"), ("grep -F", "grep")):
            rows.append((label, [self.ratio("%s/%s" % (what, b), "%s/%s" % (what, a)) if kind == "index" else None
                                 for _, (kind, a, b) in columns]))
        for label, what in (("orp install", "install"), ("orp list", "list")):
            rows.append((label, [self.ratio("%s/%s" % (what, b), "%s/%s" % (what, a)) if kind == "closure"
                                 else None for _, (kind, a, b) in columns]))
        return {"columns": columns, "rows": rows}

    def goals(self, curve):
        def verdict(value, good):
            return "not measured" if value is None else ("yes" if good(value) else "no")

        out = []
        orp_rows = [v for label, values in curve["rows"] if label.startswith("orp") for v in values
                    if v is not None]
        worst = max(orp_rows) if orp_rows else None
        out.append(("every orp command: cost at twice the index or closure at most %.1fx" % SCALING_MAX,
                    "—" if worst is None else "worst %.2fx" % worst, verdict(worst, lambda v: v <= SCALING_MAX)))
        top = max(self.m["indexes"], key=int)
        r = self.ratio("json/" + top, "refresh/" + top)
        out.append(("refresh of the %s-package index at least %.0fx faster than python3 json.load" % (
            "{:,}".format(int(top)), REFRESH_VS_JSON), "—" if r is None else "%.2fx" % r,
            verdict(r, lambda v: v >= REFRESH_VS_JSON)))
        r = self.ratio("search/" + top, "grep/" + top)
        out.append(("orp search at most %.0fx the time of grep -F (%s packages)" % (
            SEARCH_VS_GREP, "{:,}".format(int(top))), "—" if r is None else "%.2fx" % r,
            verdict(r, lambda v: v <= SEARCH_VS_GREP)))
        fc = self.m["files_closure"]
        if fc:
            r = self.ratio("pacman/" + fc, "install/" + fc)
            out.append(("the %s-package, %s-file closure at least %.0fx faster than pacman" % (
                "{:,}".format(int(fc)), "{:,}".format(self.m["closures"][fc]["files"]), CLOSURE_VS_PACMAN),
                "—" if r is None else "%.2fx" % r, verdict(r, lambda v: v >= CLOSURE_VS_PACMAN)))
        if "zero" in self.m["big"]:
            peak = self.get("big-orp/zero", "peak")
            limit = BIG_FILE_RSS_MIB + self.full["bytes"] / MIB
            out.append(("a %d MiB file installs with peak memory below %d MiB + the index (%.1f MiB)" % (
                self.m["big"]["zero"]["payload_bytes"] / MIB, BIG_FILE_RSS_MIB, limit),
                fmt_mib(peak), verdict(peak, lambda v: v / 1024 < limit)))
        for kind in ("text", "random"):
            if kind in self.m["big"]:
                r = self.ratio("big-pacman/" + kind, "big-orp/" + kind)
                out.append(("%d MiB %s archive at least %.1fx faster than pacman per MiB" % (
                    self.m["big"][kind]["payload_bytes"] / MIB, "text" if kind == "text" else "incompressible",
                    BIG_VS_PACMAN), "—" if r is None else "%.2fx" % r, verdict(r, lambda v: v >= BIG_VS_PACMAN)))
        return out


def header(manifest, reps, orp, load, generated):
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    pacman = [line for line in subprocess.run(["pacman", "--version"], capture_output=True,
                                              text=True).stdout.splitlines() if "Pacman v" in line]
    o = manifest["options"]
    return [
        "Machine: %s, %d cores (%s); load average at start %s." % (
            cpu, os.cpu_count(), platform.platform(), ", ".join("%.2f" % x for x in load)),
        "orp: %s; %s; %s." % (orp, pacman[0].strip(" .-/|'").split(" - ")[0] if pacman else "pacman",
                              subprocess.run(["python3", "--version"], capture_output=True,
                                             text=True).stdout.strip()),
        "Distribution: bench/distro_gen.py --seed %d --packages %d --path-max %d%s (%s); medians of %d runs." % (
            o["seed"], o["packages"], o["path_max"], "" if o["no_big"] else " --big-mib %s" % ",".join(
                map(str, o["big_mib"])), generated, reps),
    ]


def generator_argv(args):
    argv = ["--seed", str(args.seed), "--packages", str(args.packages), "--path-max", str(args.path_max),
            "--sizes", args.sizes, "--closures", args.closures, "--pacman-closure", str(args.pacman_closure),
            "--closure-files", str(args.closure_files), "--big-mib", args.big_mib]
    return argv + (["--no-big"] if args.no_big else [])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--orp", default=os.path.join(SRC, "build/bin/orp"))
    ap.add_argument("--work", default=os.path.join(SRC, "build/bench-distro"))
    ap.add_argument("--out", help="also write the report to this file")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--packages", type=int, default=100000)
    ap.add_argument("--sizes", default="1000,2000,10000,20000,50000")
    ap.add_argument("--closures", default="10,20,100,200,1000,2000")
    ap.add_argument("--pacman-closure", type=int, default=1000)
    ap.add_argument("--closure-files", type=int, default=50000)
    ap.add_argument("--path-max", type=int, default=100)
    ap.add_argument("--big-mib", default="100,100,1024")
    ap.add_argument("--no-big", action="store_true")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    ap.add_argument("--results", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        with open(os.path.join(args.data, "manifest.json")) as f:
            manifest = json.load(f)
        install_closure.private_tmp_and_var_lib(os.path.abspath(args.scratch))
        rows = Bench(args, manifest).run(args.reps)
        with open(args.results, "w") as f:
            json.dump(rows, f)
        return

    work = os.path.abspath(args.work)
    gen = generator_argv(args)
    # The data depend on the options and on the generator's code.
    with open(os.path.join(HERE, "distro_gen.py"), "rb") as f:
        key = hashlib.sha256(f.read() + " ".join(gen).encode()).hexdigest()[:12]
    data = os.path.join(work, "data-" + key)
    generated = "generated before"
    if not os.path.exists(os.path.join(data, ".complete")):
        started = time.time()
        subprocess.run([sys.executable, os.path.join(HERE, "distro_gen.py")] + gen + [data], check=True)
        with open(os.path.join(data, ".complete"), "w") as f:
            f.write(" ".join(gen) + "\n")
        generated = "generated in %.0f s" % (time.time() - started)
    with open(os.path.join(data, "manifest.json")) as f:
        manifest = json.load(f)
    scratch = os.path.join(work, "scratch")
    fresh(scratch)
    results = os.path.join(work, "results.json")
    load = os.getloadavg()
    subprocess.run(install_closure.isolated([
        sys.executable, os.path.abspath(__file__), "--inside", "--reps", str(args.reps),
        "--orp", os.path.abspath(args.orp), "--data", data, "--scratch", scratch, "--results", results]),
        check=True)
    with open(results) as f:
        rows = json.load(f)
    text = Report(rows, manifest, args.reps).text(
        header(manifest, args.reps, os.path.relpath(os.path.abspath(args.orp), SRC), load, generated))
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
