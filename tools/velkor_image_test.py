#!/usr/bin/env python3
"""Tests of tools/velkor-image: images of 256 MiB and 2 GiB built from a
fixture repository (an ESP package, packages with hooks and dependencies, a
#distro package, a package whose hook fails), judged by the host's tools:
sfdisk and sgdisk for the table, fsck.fat, mdir and mcopy for the ESP,
e2fsck and debugfs for the root file system, and orp list for the database;
reproducible images (SOURCE_DATE_EPOCH) built twice under different clocks
(faketime), time zones, umasks and work directories, and --verify.

    velkor_image_test.py --bin BUILD/bin --work DIR --orp real|stand-in

--orp real uses the build's orp; while that orp has no install command the
test exits with status 77 (skipped). --orp stand-in puts
tools/velkor_image_test_orp.py in orp's place for installing (every other
orp command still runs the real one), so that everything around the install
step is tested meanwhile.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "velkor-image")
REPO_TOOL = os.path.join(HERE, "orp_repo.py")
SANDBOX = os.path.join(HERE, "sandbox")
SERVE = os.path.join(os.path.dirname(HERE), "tests", "servers", "serve.py")
SKIP = 77
SECTOR = 512
HOST_PATH = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
MTOOLS_ENV = {"MTOOLS_SKIP_CHECK": "1", "MTOOLSRC": "/dev/null"}

OPTS = None  # the command line, set in main

# Payloads: bytes of every byte value, and a file larger than one blk_copy
# chunk.
BOOT_EFI = bytes(range(256)) * 64
KERNEL = hashlib.sha256(b"kernel").digest() * 40000


def sh(*argv, env=None, check=True):
    e = dict(os.environ, PATH=HOST_PATH, **(env or {}))
    r = subprocess.run(argv, capture_output=True, env=e)
    if check and r.returncode != 0:
        raise AssertionError(f"{argv} exited {r.returncode}: {r.stdout!r} {r.stderr!r}")
    return r.stdout


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def package(src, name, version, pkginfo="", files=None, hooks=None):
    d = os.path.join(src, f"{name}-{version}")
    write(os.path.join(d, "PKGINFO"), f"name: {name}\nversion: {version}\n{pkginfo}")
    for rel, data in (files or {}).items():
        write(os.path.join(d, "files", rel), data)
    for hook, text in (hooks or {}).items():
        write(os.path.join(d, hook), text)


def fixture_repo(work):
    """The fixture sources, built into work/repo. Hooks leave a marker in
    work/hooks (outside the sandbox, so the test sees it)."""
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    marks = os.path.join(work, "hooks")
    shutil.rmtree(marks, ignore_errors=True)
    os.makedirs(marks)
    mark = f'echo "$ORP_TARGET" > {marks}/$ORP_PKG_NAME-'
    package(src, "boot", "1.0", "target: #esp\n",
            {"EFI/BOOT/BOOTX64.EFI": BOOT_EFI, "EFI/velkor/Boot Entry.conf": "title velkor\n"})
    package(src, "kernel", "2.1", "target: #esp\ndepends: boot\n", {"EFI/velkor/kernel.elf": KERNEL})
    package(src, "boot-shadow", "1.0", "target: #esp\n", {"efi/boot/bootx64.efi": "other\n"})
    package(src, "libgreet", "1.0", "", {"usr/lib/greet/phrases": "hello\n"})
    package(src, "libgreet", "1.1", "", {"usr/lib/greet/phrases": "hello, world\n"})
    package(src, "hello", "1.2", "depends: libgreet>=1.1\n",
            {"usr/bin/hello": "#!/bin/velsh\necho hello\n", "usr/share/doc/hello/README": "greets\n", "etc/empty": ""},
            {"pre-install.velsh": mark + "pre\n", "install.velsh": mark + "install\n"})
    package(src, "base", "1.0", "target: #distro\n", {"etc/os-release": "NAME=velkor\n"},
            {"install.velsh": mark + "install\n"})
    package(src, "broken", "0.1", "", {"usr/bin/broken": "x\n"}, {"pre-install.velsh": "exit 3\n"})
    repo = os.path.join(work, "repo")
    shutil.rmtree(repo, ignore_errors=True)
    sh(sys.executable, REPO_TOOL, repo, src)
    return repo


def stand_in_bin(work):
    """A program directory with the stand-in as orp and the real disk tools
    beside it."""
    d = os.path.join(work, "stand-in-bin")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name in ("velkor_partition", "blk_copy", "fmt_fat", "fmt_ext4"):
        os.symlink(os.path.join(OPTS.bin, name), os.path.join(d, name))
    os.symlink(os.path.join(HERE, "velkor_image_test_orp.py"), os.path.join(d, "orp"))
    return d


def manifest_of(img):
    with open(img + ".manifest.json", encoding="utf-8") as f:
        return json.load(f)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def install_available():
    r = subprocess.run([os.path.join(OPTS.bin, "orp"), "install", "x"], capture_output=True)
    return b"not available in this build" not in r.stderr


class Image:
    """A built image, looked at with the host's tools only."""

    def __init__(self, path, scratch):
        self.path = path
        table = json.loads(sh("sfdisk", "--json", path))["partitiontable"]
        self.parts = [(p["start"] * SECTOR, p["size"] * SECTOR, p["type"]) for p in table["partitions"]]
        self.esp = os.path.join(scratch, "esp.img")
        start, size, _ = self.parts[0]
        sh("dd", f"if={path}", f"of={self.esp}", "bs=1M", "iflag=skip_bytes,count_bytes", f"skip={start}",
           f"count={size}", "conv=sparse", "status=none")
        self.root = f"{path}?offset={self.parts[1][0]}"
        self.scratch = scratch

    def esp_list(self):
        out = sh("mdir", "-i", self.esp, "-/", "-b", "::/", env=MTOOLS_ENV).decode()
        return sorted(line[3:] for line in out.splitlines() if not line.endswith("/"))

    def esp_file(self, path):
        out = os.path.join(self.scratch, "esp-file")
        sh("mcopy", "-n", "-i", self.esp, "::/" + path, out, env=MTOOLS_ENV)
        with open(out, "rb") as f:
            return f.read()

    def root_list(self, directory):
        out = sh("debugfs", "-R", f"ls -p {directory}", self.root).decode()
        # /inode/mode/uid/gid/name/size/
        rows = [line.split("/") for line in out.splitlines() if line.startswith("/")]
        return sorted(r[5] for r in rows if r[5] not in (".", ".."))

    def root_file(self, path):
        return sh("debugfs", "-R", f"cat {path}", self.root)


class VelkorImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = OPTS.work
        cls.repo = fixture_repo(cls.work)
        cls.bin = stand_in_bin(cls.work) if OPTS.orp == "stand-in" else OPTS.bin
        # A blank in the output directory reaches every program the builder
        # runs.
        cls.out = os.path.join(cls.work, "out dir")

    def setUp(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.clear_hook_marks()

    def clear_hook_marks(self):
        for name in os.listdir(os.path.join(self.work, "hooks")):
            os.remove(os.path.join(self.work, "hooks", name))

    def build(self, *args, repo=None, env=None, clock=None, umask=0o022):
        argv = [sys.executable, BUILDER, "--bin", self.bin, "--repo", repo or "file://" + self.repo, *args]
        if clock:
            faketime = shutil.which("faketime")
            self.assertIsNotNone(faketime, "faketime is missing; scripts/setup.sh installs it")
            argv = [faketime, clock] + argv
        env = self.builder_env(env)
        if clock:
            # faketime preloads its library into every program, before the
            # sanitizers' runtime of a sanitizer build.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return subprocess.run(argv, capture_output=True, text=True, env=env, preexec_fn=lambda: os.umask(umask))

    def builder_env(self, extra=None):
        # The hooks' marks stay visible in the sandbox wherever the work
        # directory lies, and so does the real orp to which the stand-in
        # hands its other commands (the builder itself needs no more). A
        # SOURCE_DATE_EPOCH of the caller's would make every image
        # reproducible.
        base = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        keep = [self.work] + ([OPTS.bin] if OPTS.orp == "stand-in" else [])
        return dict(base, VELKOR_SANDBOX_KEEP=":".join(keep),
                    VELKOR_IMAGE_TEST_REAL_ORP=os.path.join(OPTS.bin, "orp"), **(extra or {}))

    def assert_no_image(self, r, message, kept=None):
        """The build failed with `message` and left the output directory as
        it found it."""
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(message, r.stderr)
        self.assertIn("velkor-image: no image written", r.stderr)
        self.assertEqual(os.listdir(self.out), [os.path.basename(kept)] if kept else [])

    def check_manifest(self, img, size, esp_mb):
        """The manifest beside an image names what is in it."""
        manifest = manifest_of(img)
        self.assertEqual((manifest["image"], manifest["size"], manifest["esp_mb"], manifest["sha256"]),
                         (os.path.basename(img), size, esp_mb, sha256_of(img)))
        with open(os.path.join(self.repo, "index.json"), "rb") as f:
            index = f.read()
        self.assertEqual(manifest["repository"]["index_sha256"], hashlib.sha256(index).hexdigest())
        entries = {(e["name"], e["version"]): e for e in json.loads(index)["packages"]}
        self.assertEqual([(p["name"], p["version"], p["target"]) for p in manifest["packages"]],
                         [("libgreet", "1.1", "#velkor-system"), ("hello", "1.2", "#velkor-system"),
                          ("base", "1.0", "#distro"), ("boot", "1.0", "#esp"), ("kernel", "2.1", "#esp")])
        for p in manifest["packages"]:
            with open(os.path.join(self.repo, p["url"]), "rb") as f:
                archive = f.read()
            self.assertEqual((p["sha256"], p["size"]), (hashlib.sha256(archive).hexdigest(), len(archive)))
            self.assertEqual(p["sha256"], entries[(p["name"], p["version"])]["sha256"])
        table = json.loads(sh("sfdisk", "--json", img))["partitiontable"]
        disk = manifest["disk"]
        self.assertEqual(disk["guid"], table["id"].lower())
        self.assertEqual([(p["guid"], p["first_lba"], p["last_lba"] - p["first_lba"] + 1) for p in disk["partitions"]],
                         [(p["uuid"].lower(), p["start"], p["size"]) for p in table["partitions"]])
        esp, root = disk["partitions"]
        scratch = os.path.join(self.work, "scratch")
        os.makedirs(scratch, exist_ok=True)
        image = Image(img, scratch)
        self.assertEqual(f"Volume Serial Number is {esp['volume_id']}".encode(),
                         re.search(rb"Volume Serial Number is \S+", sh("mdir", "-i", image.esp, "::/", env=MTOOLS_ENV))
                         .group(0))
        dump = sh("dumpe2fs", "-h", image.root).decode()
        self.assertIn(f"Filesystem UUID:          {root['uuid']}\n", dump)
        self.assertIn(f"Directory Hash Seed:      {root['hash_seed']}\n", dump)
        return manifest

    def check_image(self, img, size, esp_mb):
        self.assertEqual(os.path.getsize(img), size)
        self.assertLess(os.stat(img).st_blocks * 512, size // 8, "the image is not sparse")
        self.assertIn(b"No problems found", sh("sgdisk", "-v", img))
        scratch = os.path.join(self.work, "scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        image = Image(img, scratch)
        self.assertEqual([(p[0], p[2]) for p in image.parts],
                         [(2048 * SECTOR, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
                          ((2048 + esp_mb * 2048) * SECTOR, "0FC63DAF-8483-4772-8E79-3D69D8477DE4")])
        self.assertEqual(image.parts[0][1], esp_mb << 20)

        sh("fsck.fat", "-n", image.esp)
        self.assertEqual(image.esp_list(), ["EFI/BOOT/BOOTX64.EFI", "EFI/velkor/Boot Entry.conf",
                                            "EFI/velkor/kernel.elf"])
        self.assertEqual(image.esp_file("EFI/BOOT/BOOTX64.EFI"), BOOT_EFI)
        self.assertEqual(image.esp_file("EFI/velkor/kernel.elf"), KERNEL)
        self.assertEqual(image.esp_file("EFI/velkor/Boot Entry.conf"), b"title velkor\n")

        sh("e2fsck", "-fn", image.root)
        self.assertEqual(image.root_list("/"), ["etc", "lost+found", "usr", "var"])
        self.assertEqual(image.root_list("/usr/bin"), ["hello"])
        self.assertEqual(image.root_list("/etc"), ["empty"])
        self.assertEqual(image.root_file("/usr/bin/hello"), b"#!/bin/velsh\necho hello\n")
        self.assertEqual(image.root_file("/usr/lib/greet/phrases"), b"hello, world\n")
        self.assertEqual(image.root_file("/etc/empty"), b"")
        self.assertEqual(image.root_file("/var/lib/distros/default/etc/os-release"), b"NAME=velkor\n")

        db = image.root_file("/var/lib/orp/installed.json")
        records = {r["name"]: r for r in json.loads(db)["packages"]}
        self.assertEqual(sorted(records), ["base", "boot", "hello", "kernel", "libgreet"])
        self.assertEqual(records["boot"]["files"], [])
        self.assertEqual(records["kernel"]["target"], "#esp")
        self.assertEqual(records["base"]["target"], "#distro")
        self.assertEqual(sorted(records["hello"]["files"]),
                         ["etc/empty", "usr/bin/hello", "usr/share/doc/hello/README"])
        self.assertEqual(records["libgreet"]["version"], "1.1")

        # orp on the new system reads the database the image carries.
        db_copy = os.path.join(scratch, "installed.json")
        write(db_copy, db)
        listing = sh(SANDBOX, "sh", "-c", 'cp "$1" /var/lib/orp/installed.json && exec "$2" list', "sh", db_copy,
                     os.path.join(OPTS.bin, "orp"), env={"VELKOR_SANDBOX_KEEP": f"{self.work}:{OPTS.bin}"}).decode()
        for name in records:
            self.assertIn(name, listing)

        # Hooks ran, for the packages orp extracted and with their targets.
        marks = os.path.join(self.work, "hooks")
        self.assertEqual(sorted(os.listdir(marks)), ["base-install", "hello-install", "hello-pre"])
        with open(os.path.join(marks, "base-install")) as f:
            self.assertEqual(f.read(), "#distro\n")

    def test_images_of_256_mib_and_2_gib(self):
        packages = ["hello", "base", "kernel"]
        for size, esp_mb, label in ((256 << 20, None, "256M"), (2 << 30, 100, "2G")):
            with self.subTest(size=label):
                img = os.path.join(self.out, f"velkor-{label}.img")
                args = ["--size", label, "--output", img] + (["--esp-mb", str(esp_mb)] if esp_mb else [])
                r = self.build(*args, *packages)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(len([line for line in lines if line.startswith("[")]), 11)
                self.assertTrue(lines[-4].startswith(f"velkor-image: wrote {img}: "), lines[-4])
                self.assertIn("2 package(s), 3 file(s)", lines[-3])
                self.assertIn("3 package(s), 6 file(s)", lines[-2])
                self.assertEqual(sorted(os.listdir(self.out)),
                                 [os.path.basename(img), os.path.basename(img) + ".manifest.json"])
                self.check_image(img, size, esp_mb or 32)
                manifest = self.check_manifest(img, size, esp_mb or 32)
                self.assertIsNone(manifest["reproducible"])
                self.assertEqual(lines[-1], f"  SHA-256 {manifest['sha256']}, manifest {img}.manifest.json")
                # Its identifiers came from chance: no rebuild can match it.
                r = self.build("--verify", img + ".manifest.json")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("built without SOURCE_DATE_EPOCH", r.stderr)
                os.remove(img)
                os.remove(img + ".manifest.json")
                self.clear_hook_marks()

    def test_https_repository(self):
        server = subprocess.Popen([sys.executable, SERVE, "https-files", self.repo], stdout=subprocess.PIPE, text=True)
        try:
            info = {}
            for line in server.stdout:
                key, _, value = line.strip().partition(" ")
                if key == "ready":
                    break
                info[key] = value
            img = os.path.join(self.out, "https.img")
            r = self.build("--size", "256M", "--output", img, "hello", "base", "kernel",
                           repo=f"https://localhost:{info['port']}/", env={"SSL_CERT_FILE": info["ca"]})
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.check_image(img, 256 << 20, 32)
        finally:
            server.terminate()
            server.wait()
            server.stdout.close()

    def test_failures_leave_no_image(self):
        old = os.path.join(self.out, "velkor.img")
        cases = [
            ("a hook fails", ["hello", "broken"], None, "orp install broken failed"),
            ("an unknown package", ["hello", "nosuch"], None, "orp install nosuch failed"),
            ("ESP names that FAT cannot tell apart", ["boot", "boot-shadow"], None, "differ only in case"),
            ("no repository", ["hello"], "file://" + os.path.join(self.work, "nothing"), "orp refresh failed"),
        ]
        for name, packages, repo, message in cases:
            with self.subTest(name):
                write(old, "an older image\n")
                r = self.build("--size", "256M", "--output", old, *packages, repo=repo)
                self.assert_no_image(r, message, kept=old)
                with open(old) as f:
                    self.assertEqual(f.read(), "an older image\n")

    def test_interrupted_build_leaves_no_image(self):
        img = os.path.join(self.out, "velkor.img")
        argv = [sys.executable, BUILDER, "--bin", self.bin, "--repo", "file://" + self.repo, "--size", "256M",
                "--output", img, "hello", "base", "kernel"]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.builder_env())
        seen = b""
        while b"[4/" not in seen:
            byte = proc.stdout.read(1)
            self.assertTrue(byte, seen)
            seen += byte
        proc.terminate()
        out, err = proc.communicate()
        self.assertEqual(proc.returncode, 1, seen + out + err)
        self.assertIn(b"velkor-image: interrupted; no image written", err)
        self.assertEqual(os.listdir(self.out), [])

    def test_reproducible_images(self):
        if OPTS.orp != "real":
            self.skipTest("reproducibility is tested with the real orp")
        epoch = {"SOURCE_DATE_EPOCH": "1700000000"}
        packages = ["hello", "base", "kernel"]

        def build_image(name, *args, **kw):
            d = os.path.join(self.out, name)
            os.makedirs(d)
            img = os.path.join(d, "velkor.img")
            r = self.build("--size", "256M", "--output", img, *args, *packages, **kw)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("  reproducible: SOURCE_DATE_EPOCH=", r.stdout)
            return img

        first = build_image("first", env=dict(epoch, TZ="UTC0"))
        self.check_image(first, 256 << 20, 32)
        manifest = self.check_manifest(first, 256 << 20, 32)
        self.clear_hook_marks()
        # Another clock, time zone, umask, locale and work directory.
        second = build_image("second dir", env=dict(epoch, TZ="XYZ-13:45", LC_ALL="C.UTF-8"),
                             clock="2031-05-04 10:00:00", umask=0o077)
        self.assertEqual(sha256_of(second), sha256_of(first))
        with open(first + ".manifest.json", "rb") as f, open(second + ".manifest.json", "rb") as g:
            self.assertEqual(f.read(), g.read())

        # The seed and the identifiers as docs/images.md derives them.
        text = (f"velkor-image seed 1\nsource-date-epoch 1700000000\n"
                f"index-sha256 {manifest['repository']['index_sha256']}\nsize {256 << 20}\nesp-mb 32\n"
                "package hello\npackage base\npackage kernel\n")
        seed = hashlib.sha256(text.encode()).hexdigest()
        self.assertEqual(manifest["reproducible"], {"source_date_epoch": 1700000000, "seed": seed, "seed_given": False})
        guid = bytearray(hashlib.sha256(seed.encode() + b"\0gpt-disk").digest()[:16])
        guid[6] = guid[6] & 0x0F | 0x80
        guid[8] = guid[8] & 0x3F | 0x80
        self.assertEqual(manifest["disk"]["guid"], str(uuid.UUID(bytes=bytes(guid))))

        # Another epoch, or a seed given, makes another image; so does one
        # byte of one package under the same seed.
        changed_src = os.path.join(self.work, "src-changed")
        changed_repo = os.path.join(self.work, "repo-changed")
        shutil.rmtree(changed_src, ignore_errors=True)
        shutil.rmtree(changed_repo, ignore_errors=True)
        shutil.copytree(os.path.join(self.work, "src"), changed_src)
        write(os.path.join(changed_src, "libgreet-1.1", "files", "usr", "lib", "greet", "phrases"), "hello, World\n")
        sh(sys.executable, REPO_TOOL, changed_repo, changed_src)
        later = build_image("later", env={"SOURCE_DATE_EPOCH": "1700000001"})
        seeded = build_image("seeded", "--seed", "release 1", env=epoch)
        changed = build_image("changed", "--seed", "release 1", env=epoch, repo="file://" + changed_repo)
        self.assertEqual(len({sha256_of(img) for img in (first, later, seeded, changed)}), 4)
        self.assertEqual(manifest_of(seeded)["disk"], manifest_of(changed)["disk"])

        r = self.build("--verify", first + ".manifest.json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"velkor-image: verify: velkor.img matches: its manifest's inputs build it again, SHA-256 "
                      f"{sha256_of(first)}", r.stdout)

        # A published image whose file differs by one byte from what its
        # manifest's inputs build.
        planted = os.path.join(self.out, "planted", "velkor.img")
        os.makedirs(os.path.dirname(planted))
        shutil.copy(first, planted)
        shutil.copy(first + ".manifest.json", planted + ".manifest.json")
        root = f"{planted}?offset={manifest['disk']['partitions'][1]['first_lba'] * SECTOR}"
        block = int(sh("debugfs", "-R", "bmap /usr/lib/greet/phrases 0", root))
        block_size = int(re.search(rb"^Block size:\s+(\d+)", sh("dumpe2fs", "-h", root), re.MULTILINE).group(1))
        with open(planted, "r+b") as f:
            f.seek(manifest["disk"]["partitions"][1]["first_lba"] * SECTOR + block * block_size)
            self.assertEqual(f.read(1), b"h")
            f.seek(-1, os.SEEK_CUR)
            f.write(b"H")
        r = self.build("--verify", planted + ".manifest.json")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("velkor-image: verify: velkor.img does not match what its manifest's inputs build; it differs "
                      "first in p2 root (ext4), file /usr/lib/greet/phrases\n", r.stdout)
        self.assertIn(f"  velkor.img: SHA-256 {sha256_of(planted)}, the manifest records {sha256_of(first)}\n",
                      r.stdout)
        self.assertEqual(sorted(os.listdir(os.path.dirname(planted))), ["velkor.img", "velkor.img.manifest.json"])

    def test_arguments(self):
        d = os.path.join(self.out, "dir")
        os.mkdir(d)
        epoch = {"SOURCE_DATE_EPOCH": "1700000000"}
        cases = [
            ("no package", [], None, 2, "the following arguments are required: PACKAGE"),
            ("size not in sectors", ["--size", "1000", "x"], None, 2, "not a whole number of 512-byte sectors"),
            ("size not a number", ["--size", "2X", "x"], None, 2, "bad size '2X'"),
            ("ESP of 0 MiB", ["--esp-mb", "0", "x"], None, 2, "bad ESP size '0'"),
            ("no room for the root", ["--size", "64M", "--esp-mb", "64", "x"], None, 2, "leaves no room for a root"),
            ("output is a directory", ["--output", d, "x"], None, 1, "is not a regular file; not replacing it"),
            ("manifest is a directory", ["--output", os.path.join(self.out, "x"), "x"], None, 1,
             "x.manifest.json exists and is not a regular file"),
            ("epoch not a number", ["x"], {"SOURCE_DATE_EPOCH": "today"}, 2,
             "SOURCE_DATE_EPOCH='today' is not a number of seconds"),
            ("epoch before FAT's first date", ["x"], {"SOURCE_DATE_EPOCH": "0"}, 2, "SOURCE_DATE_EPOCH='0'"),
            ("seed without an epoch", ["--seed", "s", "x"], None, 2, "set SOURCE_DATE_EPOCH too"),
            ("verify with other inputs", ["--verify", "m.json", "--size", "1G", "x"], epoch, 2,
             "--verify takes its inputs from the manifest, not from PACKAGE, --size"),
            ("verify without a manifest", ["--verify", os.path.join(d, "m.json")], None, 1, "cannot read"),
        ]
        os.mkdir(os.path.join(self.out, "x.manifest.json"))
        for name, args, env, status, message in cases:
            with self.subTest(name):
                r = self.build(*args, env=env)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(sorted(os.listdir(self.out)), ["dir", "x.manifest.json"])
                self.assertEqual(os.listdir(d), [])
        r = subprocess.run([sys.executable, BUILDER, "--bin", self.out, "x"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"orp not found in {self.out}", r.stderr)


def main():
    global OPTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--orp", choices=["real", "stand-in"], required=True)
    OPTS, rest = ap.parse_known_args()
    OPTS.bin = os.path.abspath(OPTS.bin)
    OPTS.work = os.path.abspath(OPTS.work)
    if OPTS.orp == "real" and not install_available():
        print("velkor_image_test: orp has no install command in this build; skipped")
        return SKIP
    os.makedirs(OPTS.work, exist_ok=True)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
