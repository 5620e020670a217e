#!/usr/bin/env python3
"""Kills orp with SIGKILL after each of its kernel calls in turn, during an
install, a remove, an update and a pin, and checks after every kill that
the installed database is whole and the next orp run works.

    tools/sandbox kill_sweep.py --orp BIN/orp --orp-kill TEST-BIN/orp_killpoints --src SRC
                                [--stride N] [--only OP] [--report FILE]

Runs inside tools/sandbox (a fresh /tmp and /var/lib of its own), since orp
works on /var/lib/orp and /tmp/orp. Packages go below --target-prefix=
/tmp/root; the repositories are built from tests/killpoints/packages (and
packages-next) by tools/orp_repo.py.

For each operation:

1. The reference states: the "before" state (target root, /var/lib/orp,
   /tmp/orp), the "after" state the operation reaches, and the states in
   between that a kill may rightly leave, each made by the shipped orp
   with commands of its own:
     install app   before; base, lib and app installed one by one (the
                   closure is installed package by package, and each
                   package recorded once its files are in place)
     remove app    before; after
     update        before; tool removed (an upgrade prepares the new
                   version, then removes the old one and installs the
                   new one, under its journal); after
     pin tool      before; after
   Each reference has the bytes of installed.json (or none) and what the
   shipped `orp list` prints for it.
2. One run of orp_killpoints without a kill counts its kernel calls: N.
3. For k = 1..N (every --stride-th k, plus every call that touches
   installed.json and the few after it): restore the before state, run the
   operation with VELKOR_KILL_AFTER=k, and check
   - that the process died by SIGKILL;
   - that installed.json holds exactly the bytes of one of the reference
     states (so it loads, as JSON and as orp reads it), and that the
     shipped `orp list` prints what it prints for that state: a temporary
     file left by the kill (installed.json.new, index.json.new) is never
     read in place of the real one, not even when it holds a whole newer
     document;
   - that the index cache is its old or its new content;
   - that the next run works: the operation again (it must succeed; a
     remove whose record is already gone says the package is not
     installed; an update killed anywhere in its switch is finished by the
     next update, from its journal, so tool is never missing; swept a
     second time as update-install, where `install tool` comes first and
     must leave tool installed at 1.0 or 2.0), after
     which the database, the target root and the staging trees are exactly
     those of the "after" state.

Prints one line per operation and, with --report, writes the figures as a
Markdown table. Exit status 0 when every check of every kill held.
"""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

ROOT = "/tmp/root"
DB_DIR = "/var/lib/orp"
DB = DB_DIR + "/installed.json"
DB_TMP = DB + ".new"
CACHE_DIR = "/tmp/orp"
CACHE = CACHE_DIR + "/index.json"
STAGING = CACHE_DIR + "/staging"
WORK = "/tmp/kill-sweep"
REPO = WORK + "/repo"
REPO_NEXT = WORK + "/repo-next"
STATE_DIRS = (ROOT, DB_DIR, CACHE_DIR)

# Calls after one that names installed.json which a sampled sweep still
# tries: the writes, flush, close and rename of a rewrite follow its open.
REWRITE_WINDOW = 6

PR_SET_CHILD_SUBREAPER = 36


class Failure(Exception):
    pass


# ---------------------------------------------------------------------------
# processes


def become_subreaper():
    """Hooks started by a killed orp outlive it; as their subreaper the
    sweep can wait for them before it restores the next state."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise SystemExit("kill_sweep: prctl(PR_SET_CHILD_SUBREAPER) failed")


def reap_orphans():
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


class Run:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def text(self):
        return (f"status {self.status}\n  stdout: {self.stdout!r}\n  stderr: {self.stderr!r}")


def run(argv, kill_after=None, trace=None):
    env = dict(os.environ)
    env.pop("VELKOR_KILL_AFTER", None)
    env.pop("VELKOR_KILL_TRACE", None)
    if kill_after is not None:
        env["VELKOR_KILL_AFTER"] = str(kill_after)
    if trace is not None:
        env["VELKOR_KILL_TRACE"] = trace
    proc = subprocess.run(argv, env=env, capture_output=True, timeout=120, cwd="/tmp")
    reap_orphans()
    return Run(proc.returncode, proc.stdout, proc.stderr)


# ---------------------------------------------------------------------------
# states on disk


def save_state(name):
    dest = os.path.join(WORK, "states", name)
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    for i, d in enumerate(STATE_DIRS):
        if os.path.lexists(d):
            shutil.copytree(d, os.path.join(dest, str(i)), symlinks=True)


def restore_state(name):
    # cp -a keeps modes and owners, as orp's private directories need, and
    # is several times faster than shutil here.
    src = os.path.join(WORK, "states", name)
    script = []
    for i, d in enumerate(STATE_DIRS):
        script.append(f"rm -rf {d}")
        if os.path.lexists(os.path.join(src, str(i))):
            script.append(f"cp -a {src}/{i} {d}")
    subprocess.run(["/bin/sh", "-ec", "; ".join(script)], check=True)


def tree(top, skip=()):
    """Every entry below top: a directory, a link and its target, or a
    file and its bytes."""
    out = {}
    if not os.path.lexists(top):
        return out
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            if rel in skip:
                continue
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir",)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def tree_diff(got, want):
    lines = []
    for rel in sorted(set(got) | set(want)):
        g = got.get(rel)
        w = want.get(rel)
        if g == w:
            continue
        if g is None:
            lines.append(f"missing {rel}")
        elif w is None:
            lines.append(f"extra {rel}")
        else:
            lines.append(f"differs {rel}")
    return "; ".join(lines[:8]) + (" ..." if len(lines) > 8 else "")


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# ---------------------------------------------------------------------------
# the operations


class Reference:
    """A state a kill may leave: installed.json's bytes (None: no file)
    and what `orp list` prints for it."""

    def __init__(self, label, db, listing):
        self.label = label
        self.db = db
        self.listing = listing


class Operation:
    def __init__(self, name, title, argv, before):
        self.name = name
        self.title = title
        self.argv = argv          # orp's arguments
        self.before = before      # the saved state it starts from
        self.refs = []            # References, "before" first, "after" last
        self.caches = []          # index cache contents a kill may leave
        self.after_root = None
        self.after_staging = None
        self.finish = None        # orp's arguments of a run before the operation again

    def after(self):
        return self.refs[-1]


class Sweep:
    def __init__(self, args):
        self.args = args
        self.orp = os.path.abspath(args.orp)
        self.orp_kill = os.path.abspath(args.orp_kill)

    def orp_run(self, *argv):
        return run([self.orp, *argv])

    def must(self, *argv):
        r = self.orp_run(*argv)
        if r.status != 0:
            raise SystemExit(f"kill_sweep: setup step orp {' '.join(argv)} failed: {r.text()}")
        return r

    def reference(self, label):
        r = self.orp_run("list")
        if r.status != 0:
            raise SystemExit(f"kill_sweep: orp list failed in reference state {label}: {r.text()}")
        return Reference(label, read_bytes(DB), r.stdout)

    # -- setting up ---------------------------------------------------------

    def build_repos(self):
        tool = os.path.join(self.args.src, "tools", "orp_repo.py")
        pkgs = os.path.join(self.args.src, "tests", "killpoints", "packages")
        nxt = os.path.join(self.args.src, "tests", "killpoints", "packages-next")
        for out, sources in ((REPO, [pkgs]), (REPO_NEXT, [pkgs, nxt])):
            subprocess.run([sys.executable, tool, out, *sources], check=True, stdout=subprocess.DEVNULL)

    def prepare(self):
        """Makes the saved states and the reference states of every
        operation."""
        repo = f"--repo=file://{REPO}"
        repo_next = f"--repo=file://{REPO_NEXT}"
        prefix = f"--target-prefix={ROOT}"
        for d in STATE_DIRS:
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(DB_DIR)

        # install: a fresh system with no database at all, and the index
        # of the first repository in the cache.
        self.must(repo, "refresh")
        save_state("fresh")
        fresh_cache = read_bytes(CACHE)
        install = Operation("install", "install app (closure base, lib, app; 5 hooks)",
                            [repo, prefix, "install", "app"], "fresh")
        install.refs.append(self.reference("before"))
        for name in ("base", "lib", "app"):
            self.must(repo, prefix, "install", name)
            install.refs.append(self.reference(f"{name} installed"))
        install.caches = [fresh_cache]
        install.after_root = tree(ROOT)
        install.after_staging = tree(STAGING)

        # remove, update and pin start from base, lib, app and tool 1.0.
        self.must(repo, prefix, "install", "tool")
        save_state("installed")
        installed = self.reference("before")

        remove = Operation("remove", "remove app (remove and post-remove hooks)",
                           [prefix, "remove", "app"], "installed")
        remove.refs.append(installed)
        self.must(prefix, "remove", "app")
        remove.refs.append(self.reference("after"))
        remove.caches = [fresh_cache]
        remove.after_root = tree(ROOT)
        remove.after_staging = tree(STAGING)

        restore_state("installed")
        update = Operation("update", "update (refresh, tool 1.0 -> 2.0; 4 hooks)",
                           [repo_next, prefix, "update"], "installed")
        update.refs.append(installed)
        self.must(prefix, "remove", "tool")
        update.refs.append(self.reference("tool removed"))
        restore_state("installed")
        self.must(repo_next, prefix, "update")
        update.refs.append(self.reference("after"))
        update.caches = [fresh_cache, read_bytes(CACHE)]
        update.after_root = tree(ROOT)
        update.after_staging = tree(STAGING)

        # The same kills, finished by an install of the name instead: it
        # completes or undoes the upgrade its journal records first, so
        # tool is installed at 1.0 or 2.0 after it; one update then reaches
        # the after state.
        update_install = Operation("update-install", "update, the next run `install tool` (then update)",
                                   update.argv, "installed")
        update_install.refs = update.refs
        update_install.caches = update.caches
        update_install.after_root = update.after_root
        update_install.after_staging = update.after_staging
        update_install.finish = [repo_next, prefix, "install", "tool"]

        restore_state("installed")
        pin = Operation("pin", "pin tool", ["pin", "tool"], "installed")
        pin.refs.append(installed)
        self.must("pin", "tool")
        pin.refs.append(self.reference("after"))
        pin.caches = [fresh_cache]
        pin.after_root = tree(ROOT)
        pin.after_staging = tree(STAGING)

        ops = [install, remove, update, update_install, pin]
        for op in ops:
            dbs = [ref.db for ref in op.refs]
            if len(set(dbs)) != len(dbs):
                raise SystemExit(f"kill_sweep: reference states of {op.name} are not all different")
        return ops

    # -- one operation ------------------------------------------------------

    def learn(self, op):
        """Runs the operation once without a kill: its kernel calls, one a
        line, as the trace has them."""
        restore_state(op.before)
        trace = os.path.join(WORK, f"trace-{op.name}")
        if os.path.exists(trace):
            os.unlink(trace)
        r = run([self.orp_kill, *op.argv], trace=trace)
        if r.status != 0:
            raise SystemExit(f"kill_sweep: {op.name} fails without a kill: {r.text()}")
        with open(trace) as f:
            calls = f.read().splitlines()
        problems = self.check_after(op)
        if read_bytes(DB) != op.after().db or problems:
            raise SystemExit(f"kill_sweep: {op.name} without a kill does not reach its after state: {problems}")
        return calls

    def points(self, calls):
        stride = self.args.stride
        chosen = set(range(1, len(calls) + 1, stride))
        chosen.add(len(calls))
        if stride > 1:
            for i, line in enumerate(calls, 1):
                if "installed.json" in line:
                    chosen.update(range(i, min(i + REWRITE_WINDOW, len(calls)) + 1))
        return sorted(chosen)

    def check_after(self, op):
        problems = []
        root = tree(ROOT)
        if root != op.after_root:
            problems.append("target root differs from the after state: " + tree_diff(root, op.after_root))
        staging = tree(STAGING)
        if staging != op.after_staging:
            problems.append("staging trees differ from the after state: " + tree_diff(staging, op.after_staging))
        return problems

    def recover(self, op, state):
        """The next runs after a kill that left reference state `state`;
        the problems found."""
        problems = []
        if op.finish is not None:
            r = self.orp_run(*op.finish)
            listing = self.orp_run("list").stdout
            if r.status != 0:
                problems.append(f"{' '.join(op.finish[2:])}: {r.text()}")
            elif not any(line.startswith((b"tool  1.0  ", b"tool  2.0  ")) for line in listing.splitlines()):
                problems.append(f"tool is not installed after {' '.join(op.finish[2:])}: {listing!r}")
        r = self.orp_run(*op.argv)
        if op.name == "remove" and state is op.after():
            if r.status != 1 or r.stderr != b"orp: package app not installed\n":
                problems.append(f"remove again: {r.text()}")
        elif r.status != 0:
            problems.append(f"{op.name} again: {r.text()}")
        if read_bytes(DB) != op.after().db:
            problems.append("installed.json after the next runs is not the after state")
        problems += self.check_after(op)
        return problems

    def kill_at(self, op, k, stats):
        restore_state(op.before)
        r = run([self.orp_kill, *op.argv], kill_after=k)
        if r.status != -signal.SIGKILL:
            raise Failure(f"not killed (the run is not repeatable): {r.text()}")
        stats["killed"] += 1

        db = read_bytes(DB)
        state = next((ref for ref in op.refs if ref.db == db), None)
        if state is None:
            what = "missing" if db is None else f"{len(db)} bytes, none of the reference states"
            raise Failure(f"installed.json damaged or lost: {what}")
        listing = self.orp_run("list")
        if listing.status != 0 or listing.stdout != state.listing or listing.stderr != b"":
            raise Failure(f"orp list in state '{state.label}' does not show that state: {listing.text()}")
        cache = read_bytes(CACHE)
        if cache not in op.caches:
            raise Failure("index cache damaged: neither its old nor its new content")
        stats["intact"] += 1
        stats["states"][state.label] = stats["states"].get(state.label, 0) + 1

        tmp = read_bytes(DB_TMP)
        if tmp is not None:
            stats["tmp_left"] += 1
            if tmp != db and any(tmp == ref.db for ref in op.refs):
                stats["tmp_newer"] += 1

        problems = self.recover(op, state)
        if problems:
            raise Failure(f"next run after a kill in state '{state.label}': " + " / ".join(problems))
        stats["recovered"] += 1

    def sweep(self, op):
        calls = self.learn(op)
        points = self.points(calls)
        stats = {"calls": len(calls), "tried": 0, "killed": 0, "intact": 0, "recovered": 0,
                 "tmp_left": 0, "tmp_newer": 0, "states": {}, "failures": []}
        started = time.monotonic()
        for k in points:
            stats["tried"] += 1
            try:
                self.kill_at(op, k, stats)
            except Failure as e:
                stats["failures"].append(f"{op.name}: kill after call {calls[k - 1]}: {e}")
        stats["seconds"] = time.monotonic() - started
        # Every sweep must have met the moment that matters most: a whole
        # new database written but not yet renamed into place.
        if stats["tmp_newer"] == 0:
            stats["failures"].append(f"{op.name}: no kill left a whole new document in {DB_TMP}")
        return stats


def report_table(ops, results, stride):
    lines = ["| Operation | Kernel calls | Kill points tried | Killed | Databases intact "
             "| Next run worked | States left (count) | Temp file left (whole newer document) |",
             "|---|---|---|---|---|---|---|---|"]
    for op in ops:
        s = results[op.name]
        states = ", ".join(f"{ref.label} {s['states'].get(ref.label, 0)}" for ref in op.refs)
        lines.append(f"| {op.title} | {s['calls']} | {s['tried']} | {s['killed']} | {s['intact']} "
                     f"| {s['recovered']} | {states} | {s['tmp_left']} ({s['tmp_newer']}) |")
    lines.append("")
    lines.append(f"Every {stride}th kill point, and every one around a rewrite of installed.json."
                 if stride > 1 else "Every kill point.")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orp", required=True, help="the shipped orp, for every run but the killed ones")
    ap.add_argument("--orp-kill", required=True, help="orp_killpoints")
    ap.add_argument("--src", required=True)
    ap.add_argument("--stride", type=int, default=1,
                    help="try every N-th kill point (and all around each rewrite of installed.json)")
    ap.add_argument("--only", default="", help="sweep this operation only")
    ap.add_argument("--report", help="write the figures as a Markdown table to this file")
    args = ap.parse_args()
    if not os.path.isdir(DB_DIR) or os.listdir(DB_DIR) or os.path.exists(CACHE_DIR):
        raise SystemExit("kill_sweep: run it in tools/sandbox (needs an empty /var/lib/orp of its own)")
    become_subreaper()
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)

    sweep = Sweep(args)
    sweep.build_repos()
    ops = sweep.prepare()
    if args.only:
        ops = [op for op in ops if op.name == args.only]
    results = {}
    failures = []
    for op in ops:
        s = sweep.sweep(op)
        results[op.name] = s
        failures += s["failures"]
        print(f"{op.name}: {s['calls']} kernel calls, {s['tried']} kill points tried, {s['killed']} killed, "
              f"{s['intact']} databases intact, {s['recovered']} next runs worked, "
              f"{s['tmp_left']} temporary files left ({s['tmp_newer']} holding a whole newer document); "
              f"{s['seconds']:.1f} s", flush=True)
    table = report_table(ops, results, args.stride)
    print(table, end="")
    if args.report:
        with open(args.report, "w") as f:
            f.write(table)
    for line in failures:
        print("FAIL " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
