#!/usr/bin/env python3
"""Runs command scenarios against the real programs and compares their
standard output, standard error and exit status byte for byte.

Every case runs in its own private mount namespace (tools/sandbox): a fresh
tmpfs on /tmp and on /var/lib with an empty /var/lib/orp, so no case sees
the host's /tmp/orp or /var/lib/orp, nor another case's.

Scenario file format (UTF-8 text):

    # a comment (outside the expected-output blocks)
    === name of the case
    setup: shell line, run before the command (any number, in order)
    run: orp --repo=file:///tmp/repo refresh
    status: 0
    stdout:
    |expected line one
    |expected line two
    stderr:
    |...
    check: shell line that must succeed afterwards (any number)

* `run:` is split like a shell command line (quotes work, '' is an empty
  argument) and runs with the build's bin/ first on PATH; setup and check
  lines are bash, run with `set -e` in /tmp inside the same sandbox.
* The source tree, the programs and the case's scratch directory stay
  visible in the sandbox at their own paths, also when they lie under
  /tmp. In setup and check lines `case_ls` lists the current directory as
  `ls` does, without those directories: what a case made in /tmp, wherever
  the checkout lies.
* An expected block is the `|` lines after `stdout:` or `stderr:`; each
  stands for its text and a line feed. A line holding only `\\` removes the
  line feed of the line before it. A missing block expects no output.
* Placeholders: @SRC@ (source tree), @BIN@ (programs), @WORK@ (a scratch
  directory of the case outside the sandbox's /tmp), and in expected output
  also @DEFAULT_REPO@ (the build's default repository URL).
* `timeout: N` sets the case's time limit in seconds (default 60).
* `server: MODE DIR [OPTION...]` starts a test server of
  tests/servers/serve.py for the case, outside the sandbox, on an ephemeral
  port of 127.0.0.1, and stops it when the case is over. MODE is
  http-files or https-files (a repository mirror serving DIR) or http-raw
  or https-raw (scripted responses from DIR; see serve.py for the
  behaviours and for options such as `--record @WORK@/requests`).
  @SRC@ and @WORK@ work in the line; DIR may be filled by setup lines
  (under @WORK@, which the server sees too, unlike the sandbox's /tmp).
  Its port replaces @PORT@ in setup, run, check and expected lines. For
  the https modes the server's test CA certificate replaces @CA@ and is
  exported as SSL_CERT_FILE for the case's commands, so they trust it.
  One server per case.
* `define: NAME` outside a case, followed by `|` lines, names a text; a
  line `+NAME` inside an expected block stands for that text.
"""

import argparse
import os
import select
import shlex
import shutil
import subprocess
import sys
import time

SERVER_START_SECONDS = 30


class Case:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.setup = []
        self.run = None
        self.status = 0
        self.expect = {"stdout": b"", "stderr": b""}
        self.check = []
        self.timeout = 60
        self.server = None


def parse(path):
    cases = []
    case = None
    block = None
    defines = {}
    define = None
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, line in enumerate(lines, 1):
        if line.startswith("|") and define is not None:
            defines[define] += line[1:].encode("utf-8") + b"\n"
            continue
        if line.startswith("|") and block is not None:
            case.expect[block] += line[1:].encode("utf-8") + b"\n"
            continue
        if line.startswith("+") and block is not None:
            if line[1:] not in defines:
                raise SystemExit(f"{path}:{number}: no text named {line[1:]!r}")
            case.expect[block] += defines[line[1:]]
            continue
        if line == "\\" and block is not None:
            if not case.expect[block].endswith(b"\n"):
                raise SystemExit(f"{path}:{number}: nothing to join")
            case.expect[block] = case.expect[block][:-1]
            continue
        block = None
        define = None
        if line.startswith("define:"):
            define = line[len("define:"):].strip()
            defines[define] = b""
            continue
        if line.startswith("==="):
            case = Case(line[3:].strip(), number)
            cases.append(case)
            continue
        if not line.strip() or line.startswith("#"):
            continue
        if case is None:
            raise SystemExit(f"{path}:{number}: text before the first case")
        key, sep, value = line.partition(":")
        if not sep:
            raise SystemExit(f"{path}:{number}: expected 'key: value'")
        value = value[1:] if value.startswith(" ") else value
        if key == "setup":
            case.setup.append(value)
        elif key == "check":
            case.check.append(value)
        elif key == "run":
            case.run = value
        elif key == "status":
            case.status = int(value)
        elif key == "timeout":
            case.timeout = int(value)
        elif key == "server":
            if case.server is not None:
                raise SystemExit(f"{path}:{number}: one server per case")
            if not value.strip():
                raise SystemExit(f"{path}:{number}: server: needs a mode and a directory")
            case.server = value
        elif key in ("stdout", "stderr") and value.strip() == "":
            block = key
            case.expect[key] = b""
        else:
            raise SystemExit(f"{path}:{number}: unknown key {key!r}")
    for c in cases:
        if c.run is None:
            raise SystemExit(f"{path}:{c.line}: case {c.name!r} has no run: line")
    return cases


def substitute(text, values):
    for key, val in values.items():
        text = text.replace("@" + key + "@", val)
    return text


def start_server(case, args, work, values):
    """Starts the case's server; returns the process and the port and CA
    file it reported (the CA is None for plain HTTP), or a problem text."""
    words = shlex.split(substitute(case.server, values))
    state = os.path.join(work, "server")
    os.makedirs(state)
    cmd = [sys.executable, os.path.join(args.src, "tests", "servers", "serve.py"),
           *words, "--state-dir", state]
    with open(os.path.join(state, "stderr"), "wb") as err:
        # Unbuffered, so that select() sees every line not yet read.
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=err, bufsize=0)
    port = None
    ca = None
    end = time.monotonic() + SERVER_START_SECONDS
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            break
        line = proc.stdout.readline().decode().strip()
        if not line:
            break
        if line.startswith("port "):
            port = line[5:]
        elif line.startswith("ca "):
            ca = line[3:]
        elif line == "ready":
            if port is not None:
                return proc, port, ca
            break
    stop_server(proc)
    return None, f"server {' '.join(words)!r} did not start (see {state})", None


def stop_server(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


def run_case(case, args, index, sandbox):
    work = os.path.join(args.work, f"{index:03d}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    values = {"SRC": args.src, "BIN": args.bin, "WORK": work}
    if case.server is None:
        return run_sandboxed(case, args, work, values, sandbox, [])
    proc, port, ca = start_server(case, args, work, values)
    if proc is None:
        return [port]
    try:
        values["PORT"] = port
        exports = []
        if ca is not None:
            values["CA"] = ca
            exports.append(f"export SSL_CERT_FILE={shlex.quote(ca)}")
        return run_sandboxed(case, args, work, values, sandbox, exports)
    finally:
        stop_server(proc)


def kept(args):
    """The directories the sandbox binds back into its fresh /tmp and
    /var/lib: the source tree, the programs and the scratch directories."""
    return [args.src, args.bin, args.work]


def kept_in_tmp(args):
    """The names in /tmp under which kept directories lie."""
    return sorted({d.split("/")[2] for d in kept(args) if d.startswith("/tmp/")})


def run_sandboxed(case, args, work, values, sandbox, exports):
    argv = shlex.split(substitute(case.run, values))
    hidden = "".join(f" -I {shlex.quote(name)}" for name in kept_in_tmp(args))
    script = ["set -e", f"export PATH={shlex.quote(args.bin)}:\"$PATH\"", *exports,
              f'case_ls() {{ ls{hidden} "$@"; }}', "cd /tmp"]
    script += [substitute(s, values) for s in case.setup]
    script.append("set +e")
    script.append(" ".join(shlex.quote(a) for a in argv)
                  + f" >{shlex.quote(work)}/stdout 2>{shlex.quote(work)}/stderr")
    script.append(f"echo $? >{shlex.quote(work)}/status")
    script.append("set -e")
    for check in case.check:
        line = substitute(check, values)
        script.append(f"( {line} ) || {{ echo 'check failed: '{shlex.quote(line)} >&2; exit 99; }}")
    script_path = os.path.join(work, "case.sh")
    with open(script_path, "w") as f:
        f.write("\n".join(script) + "\n")
    try:
        proc = subprocess.run([sandbox, "/bin/bash", script_path], capture_output=True,
                              timeout=case.timeout)
    except subprocess.TimeoutExpired:
        return [f"timed out after {case.timeout} s"]
    problems = []
    if proc.returncode != 0:
        problems.append(f"sandbox script failed ({proc.returncode}):\n"
                        + proc.stderr.decode("utf-8", "replace"))
        return problems
    with open(os.path.join(work, "status")) as f:
        status = int(f.read())
    if status != case.status:
        problems.append(f"status {status}, expected {case.status}")
    for stream in ("stdout", "stderr"):
        with open(os.path.join(work, stream), "rb") as f:
            got = f.read()
        want = substitute(case.expect[stream].decode("utf-8"), {
            "DEFAULT_REPO": args.default_repo, **values}).encode("utf-8")
        if got != want:
            problems.append(f"{stream} differs:\n  got:      {got!r}\n  expected: {want!r}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--default-repo", required=True)
    ap.add_argument("--filter", default="")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.src = os.path.abspath(args.src)
    args.work = os.path.abspath(args.work)
    # A checkout or build under /tmp or /var/lib stays visible in the sandbox.
    os.environ["VELKOR_SANDBOX_KEEP"] = ":".join(kept(args))
    sandbox = os.path.join(args.src, "tools", "sandbox")
    failed = 0
    total = 0
    for path in args.files:
        for index, case in enumerate(parse(path)):
            if args.filter and args.filter not in case.name:
                continue
            total += 1
            problems = run_case(case, args, total, sandbox)
            if problems:
                failed += 1
                print(f"FAIL {os.path.basename(path)}:{case.line}: {case.name}")
                for p in problems:
                    print("  " + p.replace("\n", "\n  "))
            else:
                print(f"ok   {case.name}")
    print(f"{total - failed} of {total} cases passed")
    return 1 if failed or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
