#!/usr/bin/env python3
"""Tests of tools/orp_repo.py. Archives are checked with GNU tar, bsdtar,
gzip and sha256sum, not with the tool's own readers."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "orp_repo.py")
sys.path.insert(0, HERE)
import orp_repo  # noqa: E402


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def make_package(root, name="tool", version="1.2", extra_pkginfo="", files=None, hooks=None):
    d = os.path.join(root, f"{name}-{version}")
    write(os.path.join(d, "PKGINFO"), f"name: {name}\nversion: {version}\n{extra_pkginfo}")
    for rel, data in (files or {}).items():
        write(os.path.join(d, "files", rel), data)
    for hook, text in (hooks or {}).items():
        write(os.path.join(d, hook), text)
    return d


class RepoToolTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orp_repo_test.")
        self.src = os.path.join(self.tmp, "src")
        self.out = os.path.join(self.tmp, "repo")
        os.makedirs(self.src)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def build(self, *extra):
        r = run_tool(*extra, self.out, self.src)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.out, "index.json"), "rb") as f:
            return json.loads(f.read().decode("utf-8"))["packages"]

    def refused(self, fragment):
        """The build fails with one line holding fragment and writes nothing."""
        shutil.rmtree(self.out, ignore_errors=True)
        r = run_tool(self.out, self.src)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("orp_repo.py: error: "), r.stderr)
        self.assertIn(fragment, r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        if os.path.isdir(self.out):
            self.assertEqual(os.listdir(self.out), [])

    def test_archive_layout_read_by_gnu_tar_and_bsdtar(self):
        d = make_package(self.src, extra_pkginfo="arch: x86_64\ntarget: #distro\n",
                         files={"usr/bin/tool": "#!/bin/velsh\necho hi\n", "usr/share/tool/data": "x" * 1000,
                                "etc/empty": ""},
                         hooks={"pre-install.velsh": "echo pre\n", "install.velsh": "echo post\n"})
        os.chmod(os.path.join(d, "files/usr/bin/tool"), 0o700)
        os.makedirs(os.path.join(d, "files/var/cache"))
        self.build()
        archive = os.path.join(self.out, "tool-1.2.tar.gz")
        subprocess.run(["gzip", "-t", archive], check=True)
        listing = subprocess.run(["tar", "-tvzf", archive], capture_output=True, text=True, check=True).stdout
        rows = [line.split() for line in listing.splitlines()]
        # mode, owner, size, date, time, name
        self.assertEqual([r[5] for r in rows], [
            "tool-1.2/", "tool-1.2/PKGINFO", "tool-1.2/files/", "tool-1.2/files/etc/", "tool-1.2/files/etc/empty",
            "tool-1.2/files/usr/", "tool-1.2/files/usr/bin/", "tool-1.2/files/usr/bin/tool",
            "tool-1.2/files/usr/share/", "tool-1.2/files/usr/share/tool/", "tool-1.2/files/usr/share/tool/data",
            "tool-1.2/files/var/", "tool-1.2/files/var/cache/", "tool-1.2/install.velsh",
            "tool-1.2/pre-install.velsh"])
        modes = {r[5]: r[0] for r in rows}
        self.assertEqual(modes["tool-1.2/"], "drwxr-xr-x")
        self.assertEqual(modes["tool-1.2/files/usr/bin/tool"], "-rwxr-xr-x")
        self.assertEqual(modes["tool-1.2/files/usr/share/tool/data"], "-rw-r--r--")
        self.assertTrue(all(r[1] == "root/root" and r[3] == "1970-01-01" for r in rows), listing)
        # Only ustar headers, no pax or GNU long-name records.
        bsd = subprocess.run(["bsdtar", "-tvf", archive], capture_output=True, text=True, check=True).stdout
        self.assertEqual(len(bsd.splitlines()), len(rows))
        raw = subprocess.run(["gzip", "-dc", archive], capture_output=True, check=True).stdout
        self.assertEqual(len(raw) % 512, 0)
        for off in range(0, len(raw) - 1024, 512):
            if raw[off + 257:off + 263] == b"ustar\0":
                self.assertIn(raw[off + 156:off + 157], (b"0", b"5"))
                self.assertEqual(raw[off + 345:off + 500], bytes(155))  # no prefix field
        self.assertEqual(raw[-1024:], bytes(1024))

        x = os.path.join(self.tmp, "x")
        os.makedirs(x)
        subprocess.run(["tar", "-xzf", archive, "-C", x], check=True)
        for rel in ("PKGINFO", "files/usr/bin/tool", "files/usr/share/tool/data", "files/etc/empty",
                    "pre-install.velsh", "install.velsh"):
            with open(os.path.join(d, rel), "rb") as a, open(os.path.join(x, "tool-1.2", rel), "rb") as b:
                self.assertEqual(a.read(), b.read(), rel)
        self.assertTrue(os.path.isdir(os.path.join(x, "tool-1.2/files/var/cache")))

    def test_index_fields(self):
        make_package(self.src, extra_pkginfo=(
            "description: a tool for t\u00e4sks\n"
            "depends: lib>=1.0, base\ndepends: extra<2\nconflicts: oldtool\nprovides: tools t\n"))
        make_package(self.src, name="lib", version="1.0")
        packages = self.build("--pool", "pool")
        self.assertEqual([(p["name"], p["version"]) for p in packages], [("lib", "1.0"), ("tool", "1.2")])
        tool = packages[1]
        self.assertEqual(list(tool), ["name", "version", "arch", "url", "sha256", "size", "description", "target",
                                      "depends", "conflicts", "provides"])
        archive = os.path.join(self.out, "pool", "tool-1.2.tar.gz")
        digest = subprocess.run(["sha256sum", archive], capture_output=True, text=True, check=True).stdout
        self.assertEqual(tool["url"], "pool/tool-1.2.tar.gz")
        self.assertEqual(tool["sha256"], digest.split()[0])
        self.assertEqual(tool["size"], os.path.getsize(archive))
        self.assertEqual(tool["arch"], "x86_64")
        self.assertEqual(tool["target"], "#velkor-system")
        self.assertEqual(tool["description"], "a tool for t\u00e4sks")
        self.assertEqual(tool["depends"], ["lib>=1.0", "base", "extra<2"])
        self.assertEqual(tool["conflicts"], ["oldtool"])
        self.assertEqual(tool["provides"], ["tools", "t"])
        # orp does not decode escapes, so text is written as UTF-8 bytes.
        with open(os.path.join(self.out, "index.json"), "rb") as f:
            self.assertIn("t\u00e4sks".encode(), f.read())

    def test_index_fields_file_overrides_the_entry(self):
        d = make_package(self.src, extra_pkginfo="target: #distro\n")
        write(os.path.join(d, "index-fields.json"),
              '{"sha256": "00", "target": null, "size": "12", "note": [1]}')
        tool = self.build()[0]
        self.assertEqual(tool["sha256"], "00")
        self.assertNotIn("target", tool)
        self.assertEqual(tool["size"], "12")
        self.assertEqual(tool["note"], [1])
        names = subprocess.run(["tar", "-tzf", os.path.join(self.out, "tool-1.2.tar.gz")], capture_output=True,
                               text=True, check=True).stdout.split()
        self.assertNotIn("tool-1.2/index-fields.json", names)

    def test_builds_are_byte_identical(self):
        d = make_package(self.src, files={"a/b": "data", "c": "more"}, hooks={"install.velsh": "echo\n"})
        make_package(self.src, name="other", version="2.0~rc1", extra_pkginfo="depends: tool\n")
        self.build()
        first = self.snapshot()
        # Other timestamps, permissions and umask change nothing.
        os.utime(os.path.join(d, "files/a/b"), (12345, 12345))
        os.chmod(os.path.join(d, "files/c"), 0o600)
        old = os.umask(0o077)
        try:
            shutil.rmtree(self.out)
            self.build()
        finally:
            os.umask(old)
        self.assertEqual(self.snapshot(), first)
        # --mtime changes the archives and only them.
        self.build("--mtime", "1700000000")
        second = self.snapshot()
        self.assertNotEqual(second["tool-1.2.tar.gz"], first["tool-1.2.tar.gz"])
        listing = subprocess.run(["tar", "-tvzf", os.path.join(self.out, "tool-1.2.tar.gz")], capture_output=True,
                                 text=True, check=True, env={**os.environ, "TZ": "UTC"}).stdout
        self.assertIn("2023-11-14 22:13", listing)

    def snapshot(self):
        out = {}
        for name in sorted(os.listdir(self.out)):
            with open(os.path.join(self.out, name), "rb") as f:
                out[name] = f.read()
        return out

    def test_stored_gzip_holds_the_same_tar(self):
        big = bytes(range(256)) * 700  # 179,200 bytes: several stored blocks
        make_package(self.src, files={"big": big, "empty": ""})
        self.build()
        compressed = subprocess.run(["gzip", "-dc", os.path.join(self.out, "tool-1.2.tar.gz")],
                                    capture_output=True, check=True).stdout
        self.build("--store")
        archive = os.path.join(self.out, "tool-1.2.tar.gz")
        subprocess.run(["gzip", "-t", archive], check=True)
        stored = subprocess.run(["gzip", "-dc", archive], capture_output=True, check=True).stdout
        self.assertEqual(stored, compressed)
        self.assertGreater(os.path.getsize(archive), len(big))
        # An empty input is one empty final stored block.
        self.assertEqual(subprocess.run(["gzip", "-dc"], input=orp_repo.gzip_member(b"", store=True),
                                        capture_output=True, check=True).stdout, b"")

    def test_long_paths_in_pax_records(self):
        # Paths past the 100-byte name field, up to 3,000 bytes deep, read
        # back whole by Python's tarfile and by GNU tar.
        deep = "/".join(c * 200 for c in "abcdefghijklmn") + "/file"
        make_package(self.src, files={"f" * 86: "just past the field", deep: "deep", "short": "s"})
        entries = self.build()
        archive = os.path.join(self.out, entries[0]["url"])
        with tarfile.open(archive) as t:
            names = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
        self.assertEqual(names["tool-1.2/files/" + "f" * 86], b"just past the field")
        self.assertEqual(names["tool-1.2/files/" + deep], b"deep")
        self.assertEqual(names["tool-1.2/files/short"], b"s")
        listed = subprocess.run(["tar", "-tzf", archive], capture_output=True, check=True, text=True).stdout
        self.assertIn("tool-1.2/files/" + deep + "\n", listed)

    def test_refuses_what_orp_cannot_use(self):
        cases = [
            ("no name", lambda: write(os.path.join(self.src, "p", "PKGINFO"), "version: 1\n"),
             "PKGINFO has no name"),
            ("no PKGINFO", lambda: os.makedirs(os.path.join(self.src, "p")), "cannot read PKGINFO"),
            ("bad name", lambda: make_package(self.src, name="to ol"), "bad package name"),
            ("bad version", lambda: make_package(self.src, version="1 2"), "bad version '1 2'"),
            ("unknown target", lambda: make_package(self.src, extra_pkginfo="target: #Distro\n"),
             "unknown target '#Distro'"),
            ("lone equals", lambda: make_package(self.src, extra_pkginfo="depends: lib=1.0\n"),
             "bad depends entry 'lib=1.0'"),
            ("quote in description", lambda: make_package(self.src, extra_pkginfo='description: a "b"\n'),
             "description holds a quote"),
            ("long arch", lambda: make_package(self.src, extra_pkginfo="arch: " + "a" * 32 + "\n"),
             "arch longer than 31 bytes"),
            ("long hook", lambda: make_package(self.src, hooks={"install.velsh": "#" * 16385}),
             "hook install.velsh is longer than 16384 bytes"),
            ("symlink", lambda: os.symlink("/etc/passwd", os.path.join(make_package(self.src), "files")),
             "symbolic links cannot be packaged"),
            ("fifo", lambda: os.mkfifo(os.path.join(make_package(self.src), "fifo")),
             "only regular files and directories"),
        ]
        for name, setup, fragment in cases:
            with self.subTest(name):
                shutil.rmtree(self.src)
                os.makedirs(self.src)
                setup()
                self.refused(fragment)

    def test_failed_build_leaves_the_repository_as_it_was(self):
        make_package(self.src, name="a", files={"x": "1"})
        self.build()
        before = self.snapshot()
        make_package(self.src, name="a", files={"x": "2", "y": "new"})  # same version, new content
        make_package(self.src, name="b", extra_pkginfo="arch: " + "a" * 32 + "\n")
        r = run_tool(self.out, self.src)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.snapshot(), before)

    def test_refuses_a_package_built_twice(self):
        a = make_package(os.path.join(self.tmp, "a"))
        b = make_package(os.path.join(self.tmp, "b"))
        r = run_tool(self.out, a, b)
        self.assertEqual(r.returncode, 1)
        self.assertIn("tool 1.2 is also built from", r.stderr)

    def test_limit_checks_can_be_turned_off(self):
        make_package(self.src, hooks={"install.velsh": "#" * 16385})
        self.build("--no-limit-checks")

    def test_sample_repository_builds(self):
        samples = os.path.join(os.path.dirname(HERE), "samples")
        r = run_tool(self.out, os.path.join(samples, "repo"), os.path.join(samples, "updates"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.out, "index.json"), "rb") as f:
            packages = json.loads(f.read())["packages"]
        for p in packages:
            with open(os.path.join(self.out, p["url"]), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), p["sha256"])
        versions = [(p["name"], p["version"]) for p in packages]
        self.assertIn(("hello", "1.10"), versions)
        self.assertIn(("hello", "1.11"), versions)
        self.assertIn("#distro", [p["target"] for p in packages])


def tree(root):
    """Every file under root: relative path -> bytes."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def check_whole(test, out):
    """index.json parses and every archive it names is there with the
    digest and size it promises."""
    with open(os.path.join(out, "index.json"), "rb") as f:
        packages = json.loads(f.read())["packages"]
    for p in packages:
        path = os.path.join(out, p["url"])
        test.assertTrue(os.path.isfile(path), p["url"])
        with open(path, "rb") as f:
            data = f.read()
        test.assertEqual((hashlib.sha256(data).hexdigest(), len(data)), (p["sha256"], p["size"]), p["url"])
    return packages


class RepoUpdateTest(unittest.TestCase):
    """--update and --remove on an existing repository."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orp_repo_update_test.")
        self.src = os.path.join(self.tmp, "src")
        self.out = os.path.join(self.tmp, "repo")
        self.dirs = {}
        for name, version, extra in (("a", "1.0", ""), ("a", "2.0", ""), ("b", "1.0", "depends: a>=1.0\n"),
                                     ("c", "1.0", "conflicts: b\n"), ("a", "1.1", ""), ("d", "0.9", "")):
            self.dirs[f"{name}@{version}"] = make_package(self.src, name, version, extra,
                                                          files={f"share/{name}/{version}": f"{name} {version}\n"})

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_ok(self, *args):
        r = run_tool(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def build_from(self, out, specs, *extra):
        self.run_ok(*extra, out, *[self.dirs[s] for s in specs])

    def test_update_and_remove(self):
        # (case, maintenance arguments, packages the result holds, pool):
        # the result must be byte for byte the repository that a full build
        # of those packages writes, stale archives gone.
        cases = [
            ("add a package", ["--update", "d@0.9"], ["a@1.0", "a@2.0", "b@1.0", "c@1.0", "d@0.9"], []),
            ("add a version between two", ["--update", "a@1.1"], ["a@1.0", "a@1.1", "a@2.0", "b@1.0", "c@1.0"],
             []),
            ("add what is there already", ["--update", "b@1.0"], ["a@1.0", "a@2.0", "b@1.0", "c@1.0"], []),
            ("remove every version", ["--remove", "a"], ["b@1.0", "c@1.0"], ["--pool", "pool"]),
            ("remove one version", ["--remove", "a@2.0"], ["a@1.0", "b@1.0", "c@1.0"], []),
            ("replace a version in one write", ["--remove", "a@1.0", "--update", "a@1.1"],
             ["a@1.1", "a@2.0", "b@1.0", "c@1.0"], ["--pool", "pool"]),
            ("remove a name and add it back", ["--remove", "a", "a@1.1", "d@0.9"],
             ["a@1.1", "b@1.0", "c@1.0", "d@0.9"], []),
            ("remove what is not there", ["--remove", "zz", "--remove", "a@9"],
             ["a@1.0", "a@2.0", "b@1.0", "c@1.0"], []),
        ]
        for case, args, result, pool in cases:
            with self.subTest(case):
                shutil.rmtree(self.out, ignore_errors=True)
                self.build_from(self.out, ["a@1.0", "a@2.0", "b@1.0", "c@1.0"], *pool)
                self.run_ok(*pool, *self.maintenance_argv(args))
                expected = os.path.join(self.tmp, "expected")
                shutil.rmtree(expected, ignore_errors=True)
                self.build_from(expected, result, *pool)
                self.assertEqual(tree(self.out), tree(expected))

    def test_new_bytes_for_a_listed_version_take_a_name_of_their_own(self):
        self.build_from(self.out, ["a@1.0", "b@1.0"])
        with open(os.path.join(self.out, "index.json"), "rb") as f:
            b_entry = f.read().split(b"    {\n")[2]
        rebuilt = make_package(os.path.join(self.tmp, "new"), "a", "1.0", files={"share/a/1.0": "rebuilt\n"})
        self.run_ok("--update", self.out, rebuilt)
        packages = check_whole(self, self.out)
        a = packages[0]
        # The old index named a-1.0.tar.gz with other bytes: the new archive
        # is written beside it, and the old one goes once nothing names it.
        self.assertEqual(a["url"], "a-1.0.%s.tar.gz" % a["sha256"][:16])
        self.assertEqual(sorted(os.listdir(self.out)), sorted([a["url"], "b-1.0.tar.gz", "index.json"]))
        with open(os.path.join(self.out, "index.json"), "rb") as f:
            self.assertTrue(f.read().endswith(b"    {\n" + b_entry))
        names = subprocess.run(["tar", "-tzf", os.path.join(self.out, a["url"])], capture_output=True, text=True,
                               check=True).stdout.split()
        self.assertIn("a-1.0/files/share/a/1.0", names)
        # The same bytes again keep the name they have.
        self.run_ok("--update", self.out, rebuilt)
        self.assertEqual(check_whole(self, self.out), packages)

    def test_refusals_change_nothing(self):
        def full_index():
            # One package over the package count when b is added.
            limit = orp_repo.ORP_LIMITS["packages"]
            records = [{"name": "p%06d" % i, "version": "1"} for i in range(limit - 1)]
            records.append(json.loads(json.dumps(check_whole(self, self.out)[0])))
            write(os.path.join(self.out, "index.json"), orp_repo.index_json(records))

        bad = make_package(os.path.join(self.tmp, "bad"), "e", "1.0", extra_pkginfo="target: #nowhere\n")
        cases = [
            ("an empty version", lambda: None, ["--remove", "a@", self.out], "bad --remove operand 'a@'"),
            ("a package orp cannot use", lambda: None, ["--update", self.out, self.dirs["d@0.9"], bad],
             "unknown target '#nowhere'"),
            ("a package too many", full_index, ["--update", self.out, self.dirs["b@1.0"]],
             "%d packages; an index holds at most %d" % (orp_repo.ORP_LIMITS["packages"] + 1,
                                                          orp_repo.ORP_LIMITS["packages"])),
            ("no repository", lambda: shutil.rmtree(self.out), ["--update", self.out, self.dirs["b@1.0"]],
             "holds no index.json to update"),
            ("not an index", lambda: write(os.path.join(self.out, "index.json"), '{"packages": [{"name": 1}]}'),
             ["--remove", "a", self.out], "not an index document (entry 1 has no name and version)"),
        ]
        for case, setup, args, fragment in cases:
            with self.subTest(case):
                shutil.rmtree(self.out, ignore_errors=True)
                self.build_from(self.out, ["a@1.0"])
                setup()
                before = tree(self.out) if os.path.isdir(self.out) else None
                r = run_tool(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(fragment, r.stderr)
                self.assertEqual(tree(self.out) if os.path.isdir(self.out) else None, before)

    def test_entries_of_any_index_keep_their_bytes(self):
        # An index written by hand: one line, escapes and UTF-8, an unknown
        # member, an entry out of order, an url outside the repository.
        os.makedirs(self.out)
        outside = os.path.join(self.tmp, "outside.tar.gz")
        write(outside, "not ours")
        write(os.path.join(self.out, "\u00fc.tar.gz"), "u")
        entries = [
            '{"name":"m","version":"1","url":"m.tar.gz","description":"caf\\u00e9 \\"q\\" \u00e9","x":{"y":[1]}}',
            '{"version":"2","name":"k","url":"k.tar.gz"}',
            '{"name":"z","version":"1","url":"../outside.tar.gz"}',
            '{"name":"\u00fc","version":"1","url":"\u00fc.tar.gz"}',
        ]
        write(os.path.join(self.out, "index.json"), '{"other":0,"packages":[' + ",".join(entries) + "]}")
        r = self.run_ok("--remove", "z", "--remove", "\u00fc", "--update", self.out, self.dirs["d@0.9"],
                        self.dirs["a@1.0"])
        self.assertIn("left '../outside.tar.gz' alone", r.stderr)
        with open(os.path.join(self.out, "index.json"), "rb") as f:
            text = f.read().decode()
        packages = json.loads(text)["packages"]
        # Old entries in their order, each new one before the first old one
        # that sorts after it.
        self.assertEqual([p["name"] for p in packages], ["a", "d", "m", "k"])
        self.assertIn("    " + entries[0] + ",\n", text)
        self.assertIn("    " + entries[1] + "\n", text)
        self.assertTrue(os.path.exists(outside))
        self.assertFalse(os.path.exists(os.path.join(self.out, "\u00fc.tar.gz")))

    def test_a_kill_at_any_step_leaves_a_whole_repository(self):
        # a 1.0 gets new bytes, d 0.9 comes, c goes.
        self.build_from(self.out, ["a@1.0", "b@1.0", "c@1.0"])
        old = tree(self.out)
        rebuilt = make_package(os.path.join(self.tmp, "new"), "a", "1.0", files={"share/a/1.0": "rebuilt\n"})
        argv = ["--remove", "c", "--update", self.out, rebuilt, self.dirs["d@0.9"]]

        def run(kill_after):
            """Runs the tool in a child process that dies right after its
            call number kill_after that changes files or flushes them (none:
            it runs to the end); returns the calls it made."""
            log_read, log_write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(log_read)
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, 1)
                os.dup2(null, 2)
                calls = []
                paths = {}
                real = {name: getattr(os, name) for name in ("open", "write", "fsync", "replace", "remove")}

                def traced(name):
                    def call(*args, **kwargs):
                        result = real[name](*args, **kwargs)
                        if name == "open":
                            paths[result] = args[0]
                            return result
                        what = paths[args[0]] if name in ("write", "fsync") else args[0]
                        calls.append([name, os.path.relpath(what, self.out)] + (
                            [os.path.relpath(args[1], self.out)] if name == "replace" else []))
                        if len(calls) == kill_after:
                            os._exit(0)
                        return result
                    return call

                for name in real:
                    setattr(os, name, traced(name))
                orp_repo.main(argv)
                real["write"](log_write, json.dumps(calls).encode())
                os._exit(0)
            os.close(log_write)
            with os.fdopen(log_read, "rb") as f:
                calls = f.read()
            os.waitpid(pid, 0)
            return json.loads(calls) if calls else None

        calls = run(None)
        new = tree(self.out)
        for k in range(1, len(calls) + 1):
            with self.subTest(kill_after=calls[k - 1]):
                shutil.rmtree(self.out)
                for rel, data in old.items():
                    write(os.path.join(self.out, rel), data)
                run(k)
                check_whole(self, self.out)
                # The same command again ends where an uninterrupted run
                # does; archives the kill kept from deletion may stay, but
                # nothing names them.
                self.run_ok(*argv)
                now = tree(self.out)
                named = {p["url"] for p in check_whole(self, self.out)}
                self.assertEqual({rel: data for rel, data in now.items() if rel in new}, new)
                self.assertFalse(named & (set(now) - set(new)))

        # What a loss of power keeps: every renamed file was flushed after
        # its last write, the archives' directory after their renames and
        # before index.json's, index.json's directory after that and before
        # the first deletion.
        flushed = set()
        for call in calls:
            if call[0] == "write":
                flushed.discard(call[1])
            elif call[0] == "fsync":
                flushed.add(call[1])
            elif call[0] == "replace":
                self.assertIn(call[1], flushed, calls)
        ops = [tuple(c[:2]) for c in calls]
        index_rename = ops.index(("replace", "index.json.tmp"))
        last_archive_rename = max(i for i, c in enumerate(ops[:index_rename]) if c[0] == "replace")
        self.assertIn(("fsync", "."), ops[last_archive_rename:index_rename])
        first_removal = ops.index(("remove", "a-1.0.tar.gz"))
        self.assertIn(("fsync", "."), ops[index_rename:first_removal])
        self.assertEqual(sorted(c[1] for c in ops[first_removal:]), ["a-1.0.tar.gz", "c-1.0.tar.gz"])

    def maintenance_argv(self, args):
        """--update/--remove arguments with package specs turned into the
        package directories, OUTPUT put before them."""
        options, sources = [], []
        it = iter(args)
        for a in it:
            if a == "--remove":
                options += [a, next(it)]
            elif a == "--update":
                options.append(a)
            else:
                sources.append(self.dirs[a])
        return options + [self.out] + sources


if __name__ == "__main__":
    unittest.main()
