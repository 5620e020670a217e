#!/usr/bin/env python3
"""The sandboxed tests and the image builder work from a checkout under
/tmp, which tools/sandbox replaces with a fresh one.

    checkout_under_tmp_test.py --bin BUILD/bin --src SOURCE --default-repo URL

It copies what the runs need into a checkout of its own below /tmp (the
tools, the scenario driver, one scenario file and the sample packages,
with the programs in its build/bin/), then from there

* runs a scenario that uses the programs, the source tree and the case's
  scratch directory inside the sandbox and lists what the case left in
  /tmp;
* builds a disk image with tools/velkor-image from programs that are
  links to that checkout's build/bin/ (as the image builder's own tests
  link a stand-in), with nothing kept visible by the caller: the builder
  must carry orp into the sandbox itself.

The copy is removed at the end.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

SCENARIO = "disktools/copy/copy.scn"
# A case whose check lists /tmp, the checkout's parent here.
CASE = "nothing appears beside the image"
PROGRAMS = ("orp", "velkor_partition", "blk_copy", "fmt_fat", "fmt_ext4")
COPIED = ("tools/sandbox", "tools/velkor-image", "tools/orp_repo.py", "tests/e2e/run_scenarios.py", SCENARIO,
          "samples/repo")


def make_checkout(top, src, bin_dir):
    checkout = os.path.join(top, "checkout")
    for rel in COPIED:
        dst = os.path.join(checkout, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.isdir(os.path.join(src, rel)):
            shutil.copytree(os.path.join(src, rel), dst)
        else:
            shutil.copy2(os.path.join(src, rel), dst)
    os.makedirs(os.path.join(checkout, "build", "bin"))
    for name in PROGRAMS:
        shutil.copy2(os.path.join(bin_dir, name), os.path.join(checkout, "build", "bin", name))
    return checkout


def run(argv, env):
    r = subprocess.run(argv, capture_output=True, text=True, env=env)
    return r.returncode, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--default-repo", required=True)
    args = ap.parse_args()
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    env.pop("VELKOR_SANDBOX_KEEP", None)
    top = tempfile.mkdtemp(prefix="velkor-checkout.", dir="/tmp")
    problems = []
    try:
        checkout = make_checkout(top, os.path.abspath(args.src), os.path.abspath(args.bin))
        build = os.path.join(checkout, "build")

        status, out = run([sys.executable, os.path.join(checkout, "tests/e2e/run_scenarios.py"),
                           "--bin", os.path.join(build, "bin"), "--src", checkout,
                           "--work", os.path.join(build, "e2e-work"), "--default-repo", args.default_repo,
                           "--filter", CASE, os.path.join(checkout, SCENARIO)], env)
        if status != 0 or "1 of 1 cases passed" not in out:
            problems.append(f"the scenario from {checkout} (status {status}):\n{out}")

        repo = os.path.join(top, "repo")
        status, out = run([sys.executable, os.path.join(checkout, "tools/orp_repo.py"), repo,
                           os.path.join(checkout, "samples/repo")], env)
        if status != 0:
            problems.append(f"orp_repo.py (status {status}):\n{out}")
        links = os.path.join(top, "links")
        os.mkdir(links)
        for name in PROGRAMS:
            os.symlink(os.path.join(build, "bin", name), os.path.join(links, name))
        img = os.path.join(top, "velkor.img")
        status, out = run([os.path.join(checkout, "tools/velkor-image"), "--bin", links, "--size", "256M",
                           "--repo", "file://" + repo, "--output", img, "hello", "boot-efi"], env)
        if status != 0 or not os.path.isfile(img) or f"velkor-image: wrote {img}: " not in out:
            problems.append(f"velkor-image from {checkout} (status {status}):\n{out}")
    finally:
        shutil.rmtree(top, ignore_errors=True)
    for p in problems:
        print("FAIL " + p.replace("\n", "\n  "))
    if not problems:
        print("ok   a scenario and velkor-image from a checkout under /tmp")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
