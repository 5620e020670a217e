#!/usr/bin/env python3
"""Tests of bench/distro_gen.py on a small distribution: the same seed
gives the same bytes, and what it writes is what the benchmark relies on.
Archives are read with GNU tar and bsdtar, closures checked by a solve
written here the way orp solves (newest satisfying version, first choice
stands)."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "distro_gen.py")
sys.path.insert(0, HERE)
import distro_gen  # noqa: E402

SMALL = ["--packages", "260", "--sizes", "100", "--closures", "10,20", "--big-mib", "1,1,1"]


def generate(out, *extra):
    subprocess.run([sys.executable, GEN, *SMALL, *extra, out], check=True, capture_output=True)


def tree(root):
    out = {}
    for dirpath, dirnames, files in os.walk(root):
        for name in files + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                out[os.path.relpath(path, root)] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def tar_names(path, tool="tar"):
    return subprocess.run([tool, "-tzf", path], capture_output=True, text=True, check=True).stdout.splitlines()


def solve(index, spec):
    """The names and versions a solve of spec chooses, as orp solves."""
    chosen = {}
    queue = [(spec, None, None)]
    while queue:
        name, op, wanted = queue.pop(0)
        if name in chosen:
            assert op is None or distro_gen.version_satisfies(chosen[name], op, wanted), (name, op, wanted)
            continue
        fits = [e for e in index if e["name"] == name and (op is None or distro_gen.version_satisfies(
            e["version"], op, wanted))]
        best = max(fits, key=lambda e: distro_gen.version_key(e["version"]))
        for other in chosen:
            assert other not in best["conflicts"] and name not in by_name(index, other, chosen)["conflicts"]
        chosen[name] = best["version"]
        queue += [distro_gen.split_entry(d) for d in best["depends"]]
    return chosen


def by_name(index, name, chosen):
    return next(e for e in index if e["name"] == name and e["version"] == chosen[name])


class DistroGenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="distro_gen_test.")
        cls.out = os.path.join(cls.tmp, "a")
        generate(cls.out, "--path-max", "160")
        with open(os.path.join(cls.out, "manifest.json")) as f:
            cls.manifest = json.load(f)
        with open(os.path.join(cls.out, cls.manifest["full"], "index.json"), "rb") as f:
            cls.index = json.loads(f.read())["packages"]
        cls.generated = tree(cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_the_same_seed_gives_the_same_bytes(self):
        again = os.path.join(self.tmp, "again")
        generate(again, "--path-max", "160")
        self.assertEqual(tree(again), self.generated)
        other = os.path.join(self.tmp, "other")
        generate(other, "--path-max", "160", "--seed", "2")
        self.assertNotEqual(tree(other)["repo-100/index.json"], self.generated["repo-100/index.json"])

    def test_every_index_entry_names_its_archive(self):
        pool = os.path.join(self.out, "pool")
        written = set(os.listdir(pool))
        light = [e for e in self.index if os.path.basename(e["url"]) not in written]
        self.assertTrue(light)
        # Light archives are written on demand, the bytes the index promises.
        subprocess.run([sys.executable, GEN, "--materialize", self.out] +
                       ["%s@%s" % (e["name"], e["version"]) for e in light[:3]], check=True)
        for e in self.index:
            path = os.path.join(self.out, self.manifest["full"], e["url"])
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                self.assertEqual((hashlib.sha256(data).hexdigest(), len(data)), (e["sha256"], e["size"]), e["url"])
        for e in light[:3]:
            self.assertTrue(os.path.exists(os.path.join(pool, os.path.basename(e["url"]))))
        # The smaller index is the first packages: every dependency in it.
        with open(os.path.join(self.out, "repo-100", "index.json"), "rb") as f:
            small = json.loads(f.read())["packages"]
        names = {e["name"] for e in small}
        self.assertEqual(len(names), 100)
        self.assertTrue(all(distro_gen.split_entry(d)[0] in names for e in small for d in e["depends"]))

    def test_closures_hold_what_the_manifest_says(self):
        longest = 0
        for size, info in self.manifest["closures"].items():
            with self.subTest(size):
                chosen = solve(self.index, info["meta"])
                self.assertEqual(len(chosen), int(size))
                self.assertEqual(sorted(chosen), info["members"])
                files = 0
                owners = {}
                for name, version in chosen.items():
                    archive = os.path.join(self.out, "pool", "%s-%s.tar.gz" % (name, version))
                    names = tar_names(archive)
                    if max(len(n) for n in names) > 100:
                        self.assertEqual(tar_names(archive, "bsdtar"), names)
                    top = "%s-%s/" % (name, version)
                    self.assertTrue(all(n.startswith(top) and len(n.encode()) <= 160 for n in names), names)
                    payload = [n[len(top + "files/"):] for n in names
                               if n.startswith(top + "files/") and not n.endswith("/")]
                    files += len(payload)
                    # No two packages of a closure hold the same file.
                    for path in payload:
                        self.assertEqual(owners.setdefault(path, name), name, path)
                    longest = max([longest] + [len(n) for n in names])
                self.assertEqual(files, info["files"])
        # The pacman closure holds 50 files per package, and names longer
        # than the tar name field were written (in the ustar prefix field).
        self.assertEqual(self.manifest["closures"]["20"]["files"], 1000)
        self.assertGreater(longest, 100)

    def test_pacman_packages_hold_the_same_payload(self):
        fc = self.manifest["files_closure"]
        for pkg in self.manifest["pacman"]["closure"]:
            name, version = pkg.rsplit("-", 3)[:2]
            entry = next(e for e in self.index if (e["name"], e["version"]) == (name, version))
            top = "%s-%s/files/" % (name, entry["version"])
            x, y = os.path.join(self.tmp, "x"), os.path.join(self.tmp, "y")
            for d in (x, y):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
            subprocess.run(["tar", "-xzf", os.path.join(self.out, "pacman", pkg), "-C", x], check=True)
            subprocess.run(["tar", "-xzf", os.path.join(self.out, "pool", os.path.basename(entry["url"])),
                            "-C", y], check=True)
            os.remove(os.path.join(x, ".PKGINFO"))
            payload = os.path.join(y, top)
            self.assertEqual(tree(x), tree(payload) if os.path.isdir(payload) else {}, pkg)
        self.assertEqual(len(self.manifest["pacman"]["closure"]), int(fc))


if __name__ == "__main__":
    unittest.main()
