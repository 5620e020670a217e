#!/usr/bin/env python3
"""Generates a distribution-sized orp repository, reproducibly from a seed.

    bench/distro_gen.py [options] OUT
    bench/distro_gen.py --materialize OUT NAME@VERSION...

Makes, under OUT, a file:// repository of --packages packages shaped like a
real distribution, the same bytes for the same options every time:

    OUT/pool/                 the archives (see "Which archives exist")
    OUT/repo-<n>/index.json   an index of the first n packages, for each n of
                              --sizes (and n = --packages), beside a link
                              pool -> ../pool; repo-<--packages> is the whole
                              distribution, with the closures' meta-packages
                              and the big packages
    OUT/pacman/               the same payload as pacman packages, for the
                              closure of --pacman-closure packages and the
                              100 MB text and incompressible packages
    OUT/manifest.json         what the benchmark needs to know: the options,
                              each index's size, each closure's packages,
                              files and bytes, the search pattern and the
                              names to show

The shape:

- Packages come in an order in which every dependency points to an earlier
  package, so the first n packages are a distribution of their own (the
  smaller indexes are those prefixes). About a fifth are libraries, named
  lib...; the others are programs, data, documentation, language modules.
- Fan-out: programs have 0 to 10 dependencies mostly (median 2 to 3, 6%
  none), with a long tail to 100; libraries fewer. A dependency is a
  library three times in five, chosen with a Zipf-like preference for
  early, popular ones: the first library is needed by about a tenth of all
  packages, directly. A random package's closure holds about 20 packages
  (median), 110 at the 90th percentile, a few hundred at most.
- Versions: numeric, dotted; one package in twelve lists one or two older
  versions as well. Dependency entries carry constraints (>=, >, <, <=, ==)
  that the newest version of the package named always satisfies, so a
  solve that takes the newest version of each name (as orp does) never
  runs into its own choices. One program in seventy declares conflicts,
  and one in fifty provides a virtual name.
- Files: a few to a few hundred per package (median 15, a tail to 600),
  under usr/ (bin, lib, include, share/doc, share/locale, share/<name>/
  trees, python modules), every path holding the package's name so no two
  packages share a file; about one file in twenty lies deep, its whole tar
  entry name (<name>-<version>/files/<path>) as long as --path-max allows.
  --path-max is the longest tar entry name written; orp reads only the
  100-byte tar name field today, so it defaults to 100; with more, longer
  names go into the ustar prefix field (or a pax path record when no split
  fits). Sizes: text and binary-like files of 1 KiB median, a tail to
  256 KiB, shared libraries larger (30 KiB median).
- Named closures: for each n of --closures, a meta-package
  bench-closure-<n> whose closure (itself included) is exactly n packages.
  They are nested: each is the one before with more roots added. The
  files of the closure of --pacman-closure packages (default 1000) are
  scaled to --closure-files files in all (default 50,000).
- Big packages (unless --no-big): bigdata-zero, one file of --big-mib's
  third figure MiB of zeros (1 GiB by default: a small archive, a big
  file); bigdata-text, one file of 100 MiB of text; bigdata-random, one
  file of 100 MiB of seeded random bytes (incompressible).

Which archives exist: building and hashing 100,000 archives of realistic
size would take most of an hour, so only packages a benchmark installs get
their full payload: every package in a named closure, the meta-packages
and the big packages. Every other package (and every older version) gets a
light archive: its PKGINFO and a README, nothing under files/. Every index
entry carries the SHA-256 and size of its archive; light archives are not
written unless --all-archives is given, and --materialize writes any of
them later (the same bytes, rebuilt from the manifest's options and
checked against the index). Archives are gzip level 6 (the gzip default)
in both formats.
"""

import argparse
import bisect
import hashlib
import json
import os
import random
import shutil
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import orp_repo  # noqa: E402

GZIP_LEVEL = 6
MIB = 1 << 20

# The shape of the distribution (see the docstring).
LIBRARY_SHARE = 0.18
CORE_LIBRARIES = 30  # the first packages are all libraries: nothing earlier to depend on
LIBRARY_ZIPF = 0.8  # weight of the k-th library: 1 / (k + 1) ** LIBRARY_ZIPF
PROGRAM_ZIPF = 0.7
DEP_ON_LIBRARY = 0.6  # share of a program's dependencies that are libraries
NO_DEPS = 0.06  # share of programs without dependencies
MAX_DEPS = 100
OLDER_VERSIONS = 1 / 12
CONFLICTS = 1 / 70
PROVIDES = 1 / 50
DEEP_FILES = 0.05
MAX_FILES = 600
MAX_FILE = 256 * 1024

SYLLABLES = ("ka lo ru mi ne ta so vi de ga pe zu bo ri fa nu ke li ma do sa ti po we xi ly qu jo "
             "ar en ol is um ex ax or ux at in on").split()
WORDS = ("the a of and for with tool library data files support utilities plugin module bindings "
         "runtime development headers documentation client server daemon interface fast small "
         "simple portable secure network graphics audio video text image font parser compiler "
         "toolkit framework engine driver kernel shell editor viewer manager system service "
         "protocol format archive compression database query cache storage backup monitor").split()
LOCALES = "de fr es it ja ko pt_BR ru zh_CN sv nl pl cs fi da tr uk".split()
PROVIDED = ("mail-transport-agent x-terminal-emulator www-browser c-compiler awk editor "
            "httpd pager java-runtime").split()


# ---------------------------------------------------------------------------
# tar and gzip


def _octal(value, width):
    return b"%0*o\0" % (width - 1, value)


_HEADER_TAIL = (b"ustar\0" + b"00" + b"root".ljust(32, b"\0") + b"root".ljust(32, b"\0")
                + _octal(0, 8) + _octal(0, 8))


def _ustar(name, prefix, size, kind, mode):
    header = (name.ljust(100, b"\0") + _octal(mode, 8) + _octal(0, 8) + _octal(0, 8) + _octal(size, 12)
              + _octal(0, 12) + b" " * 8 + kind + bytes(100) + _HEADER_TAIL + prefix.ljust(155, b"\0")
              + bytes(12))
    return header[:148] + b"%06o\0 " % sum(header) + header[156:]


def tar_header(name, size=0, kind=b"0", mode=0o644):
    """The header blocks of one entry: a plain ustar header when the name
    fits the 100-byte name field, the ustar prefix field holding its
    leading directories when a split at a "/" fits (155 and 100 bytes),
    else a pax extended header with the path record first."""
    if len(name) <= 100:
        return _ustar(name, b"", size, kind, mode)
    # The last "/" that leaves at most 155 bytes before it; an earlier one
    # would only leave more after it.
    cut = name.rfind(b"/", 0, min(len(name) - 1, 156))
    if cut > 0 and len(name) - cut - 1 <= 100:
        return _ustar(name[cut + 1:], name[:cut], size, kind, mode)
    record = b" path=" + name + b"\n"
    digits = len(str(len(record)))
    while len(str(len(record) + digits)) != digits:
        digits += 1
    record = str(len(record) + digits).encode() + record
    pax = _ustar(b"PaxHeaders/" + name[-80:].rsplit(b"/", 1)[-1], b"", len(record), b"x", 0o644)
    return pax + record + bytes(-len(record) % 512) + _ustar(name[:100], b"", size, kind, mode)


def _gzip_header():
    # ID1 ID2, deflate, no flags, no time, XFL 0, OS unknown: the same
    # bytes whatever the machine.
    return b"\x1f\x8b\x08\x00" + bytes(4) + b"\x00\xff"


def gzip_bytes(data):
    comp = zlib.compressobj(GZIP_LEVEL, zlib.DEFLATED, -15, 9)
    return (_gzip_header() + comp.compress(data) + comp.flush()
            + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF))


class GzipFile:
    """A gzip member written as it is produced, hashed on the way: archives
    of any size in little memory."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.comp = zlib.compressobj(GZIP_LEVEL, zlib.DEFLATED, -15, 9)
        self.sha = hashlib.sha256()
        self.size = 0
        self.crc = 0
        self.length = 0
        self._out(_gzip_header())

    def _out(self, data):
        if data:
            self.file.write(data)
            self.sha.update(data)
            self.size += len(data)

    def write(self, data):
        self.crc = zlib.crc32(data, self.crc)
        self.length += len(data)
        self._out(self.comp.compress(data))

    def close(self):
        self._out(self.comp.flush())
        self._out(struct.pack("<II", self.crc, self.length & 0xFFFFFFFF))
        self.file.close()
        return self.sha.hexdigest(), self.size


# ---------------------------------------------------------------------------
# the distribution


class Package:
    __slots__ = ("rank", "name", "stem", "kind", "versions", "deps", "conflicts", "provides", "description",
                 "arch", "files", "role")

    def __init__(self, rank, name, stem, kind):
        self.rank = rank
        self.name = name
        self.stem = stem
        self.kind = kind
        self.versions = []  # newest first
        self.deps = []  # dependency entries (text)
        self.conflicts = []
        self.provides = []
        self.description = ""
        self.arch = "x86_64"
        self.files = 0  # files of the full payload; 0 for a light archive
        self.role = "light"  # "full", "meta", "big" or "light"


def version_key(v):
    return tuple(int(x) for x in v.split("."))


def version_satisfies(version, op, wanted):
    a, b = list(version_key(version)), list(version_key(wanted))
    n = max(len(a), len(b))
    a += [0] * (n - len(a))
    b += [0] * (n - len(b))
    c = (a > b) - (a < b)
    return {">=": c >= 0, ">": c > 0, "==": c == 0, "<=": c <= 0, "<": c < 0}[op]


def make_name(rng, kind, taken):
    while True:
        stem = "".join(rng.choice(SYLLABLES) for _ in range(rng.choice((2, 2, 3, 3, 4))))
        if kind == "lib":
            name = rng.choice(("lib{s}{n}", "lib{s}{n}", "lib{s}-{t}{n}", "lib{s}{n}-dev", "lib{s}-perl"))
        else:
            name = rng.choice(("{s}", "{s}", "{s}", "{s}-utils", "{s}-common", "{s}-data", "{s}-doc",
                               "python3-{s}", "python3-{s}", "ruby-{s}", "node-{s}", "r-cran-{s}", "fonts-{s}",
                               "{s}-{t}", "golang-github-{s}-{t}-dev", "gir1.2-{s}-1.0", "{s}-plugin-{t}"))
        name = name.format(s=stem, t="".join(rng.choice(SYLLABLES) for _ in range(3)),
                           n=rng.choice(("", "", "0", "1", "2", "3", "6")))
        if name not in taken and len(name) <= 60:
            taken.add(name)
            return name, stem


def make_version(rng):
    major = min(int(rng.expovariate(0.4)), 40)
    parts = [major, rng.randrange(30)] + ([rng.randrange(20)] if rng.random() < 0.7 else [])
    return ".".join(map(str, parts))


def older_versions(rng, newest):
    parts = list(version_key(newest))
    out = []
    for _ in range(rng.choice((1, 1, 2))):
        i = rng.randrange(len(parts))
        if parts[i] == 0:
            continue
        parts[i] -= rng.randint(1, parts[i])
        older = ".".join(map(str, parts))
        if older not in out and version_key(older) < version_key(newest):
            out.append(older)
    return out


def constraint(rng, target):
    """A dependency entry on target that its newest version satisfies."""
    newest = target.versions[0]
    roll = rng.random()
    if roll < 0.70:
        return target.name
    if roll < 0.85:
        return target.name + ">=" + rng.choice(target.versions)
    if roll < 0.88 and len(target.versions) > 1:
        return target.name + ">" + target.versions[-1]
    if roll < 0.94:
        return target.name + "<" + str(version_key(newest)[0] + 1)
    if roll < 0.96:
        return target.name + "<=" + newest
    return target.name + "==" + newest


def split_entry(entry):
    for op in (">=", "<=", "==", ">", "<"):
        i = entry.find(op)
        if i > 0:
            return entry[:i], op, entry[i + len(op):]
    return entry, None, None


def make_graph(rng, count):
    """count packages in dependency order, each depending on earlier ones."""
    taken = set()
    packages = []
    libs, lib_cum = [], []
    progs, prog_cum = [], []

    def pick(pool, cum):
        return pool[bisect.bisect_right(cum, rng.random() * cum[-1])]

    for rank in range(count):
        kind = "lib" if rank < CORE_LIBRARIES or rng.random() < LIBRARY_SHARE else "prog"
        name, stem = make_name(rng, kind, taken)
        p = Package(rank, name, stem, kind)
        p.versions = [make_version(rng)]
        if rng.random() < OLDER_VERSIONS:
            p.versions += older_versions(rng, p.versions[0])
        if kind == "lib":
            wanted = int(rng.lognormvariate(0.5, 0.8))
        else:
            wanted = 0 if rng.random() < NO_DEPS else int(rng.lognormvariate(1.2, 0.85))
        wanted = min(wanted, MAX_DEPS)
        chosen = {}
        for _ in range(4 * wanted):
            if len(chosen) >= wanted:
                break
            if (kind == "lib" or rng.random() < DEP_ON_LIBRARY or not progs) and libs:
                target = pick(libs, lib_cum)
            elif progs:
                target = pick(progs, prog_cum)
            else:
                break
            chosen.setdefault(target.rank, target)
        p.deps = [constraint(rng, t) for t in chosen.values()]
        p.description = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 10)))
        if name.endswith(("-doc", "-data", "-common")) or name.startswith("fonts-"):
            p.arch = "all"
        if kind == "prog" and rng.random() < CONFLICTS and packages:
            p.conflicts = sorted({rng.choice(packages).name for _ in range(rng.choice((1, 1, 2)))})
        if kind == "prog" and rng.random() < PROVIDES:
            p.provides = [rng.choice(PROVIDED)]
        packages.append(p)
        if kind == "lib":
            libs.append(p)
            lib_cum.append((lib_cum[-1] if lib_cum else 0.0) + 1.0 / len(libs) ** LIBRARY_ZIPF)
        else:
            progs.append(p)
            prog_cum.append((prog_cum[-1] if prog_cum else 0.0) + 1.0 / len(progs) ** PROGRAM_ZIPF)
    return packages


def closure_of(by_name, roots):
    """The names a solve of the roots chooses: every name reachable, each at
    its newest version (which satisfies every entry on it)."""
    seen = set(roots)
    stack = list(roots)
    while stack:
        for entry in by_name[stack.pop()].deps:
            name = split_entry(entry)[0]
            if name not in seen:
                seen.add(name)
                stack.append(name)
    return seen


def conflicting(by_name, names):
    return any(c in names for n in names for c in by_name[n].conflicts)


def make_closures(rng, packages, by_name, sizes):
    """Nested root sets whose closures hold exactly size - 1 packages each
    (the meta-package that depends on the roots makes size): roots are
    programs taken in a random order, each when its closure still fits;
    one skipped for an earlier size is tried again for a later one; any
    package whose dependencies are chosen already (it adds itself alone)
    closes the last gap."""
    programs = [p.name for p in packages if p.kind == "prog"]
    rng.shuffle(programs)
    anything = [p.name for p in packages]
    rng.shuffle(anything)
    chosen, roots, result = set(), [], {}
    skipped = []
    fresh = 0

    def take(name, gap):
        """The number of packages name adds, 0 when it does not fit."""
        new = closure_of(by_name, [name]) - chosen
        if not new or len(new) > gap or conflicting(by_name, chosen | new):
            return 0
        chosen.update(new)
        roots.append(name)
        return len(new)

    for size in sorted(sizes):
        gap = size - 1 - len(chosen)
        retry, skipped = skipped, []
        for name in retry:
            taken = take(name, gap) if gap else 0
            gap -= taken
            if not taken and name not in chosen:
                skipped.append(name)
        while gap and fresh < len(programs):
            name = programs[fresh]
            fresh += 1
            taken = take(name, gap)
            gap -= taken
            if not taken and name not in chosen:
                skipped.append(name)
        for name in anything:
            if not gap:
                break
            gap -= take(name, gap)
        if gap:
            raise SystemExit(f"distro_gen: no closure of {size} packages in this distribution")
        result[size] = (list(roots), set(chosen))
    return result


# ---------------------------------------------------------------------------
# package contents


class Corpus:
    """Seeded text and binary-like bytes that file contents are cut from."""

    def __init__(self, seed):
        rng = random.Random(f"{seed}/corpus")
        words = WORDS + ["".join(rng.choice(SYLLABLES) for _ in range(3)) for _ in range(400)]
        lines = []
        size = 0
        while size < MIB:
            line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + "\n"
            lines.append(line)
            size += len(line)
        self.text = "".join(lines).encode()
        chunks = []
        size = 0
        while size < MIB:
            kind = rng.random()
            n = rng.randint(64, 4096)
            if kind < 0.45:
                chunk = rng.randbytes(n)
            elif kind < 0.75:
                chunk = bytes(n)
            else:
                chunk = rng.randbytes(rng.randint(4, 32)) * (n // 4 + 1)
            chunks.append(chunk[:n])
            size += n
        self.binary = b"".join(chunks)

    def cut(self, rng, kind, size):
        data = self.text if kind == "text" else self.binary
        start = rng.randrange(len(data) - size)
        return data[start:start + size]


def file_list(pkg, version, path_max):
    """The payload of a full package: [(path, kind, size, executable)],
    every path holding the package's name."""
    rng = random.Random(f"{pkg.name}/{version}/files")
    top = len(f"{pkg.name}-{version}/files/")
    room = path_max - top
    short = "usr/p/%s/" % hashlib.sha1(pkg.name.encode()).hexdigest()[:8]
    paths = {}

    def add(path, kind, size, executable=False):
        if len(path) > room or path in paths:
            path = f"usr/share/{pkg.name}/f{len(paths)}"
            if len(path) > room:
                path = f"{short}{len(paths)}"
        paths[path] = (kind, max(0, min(size, MAX_FILE)), executable)

    def text_size():
        return int(rng.lognormvariate(7.0, 1.5))

    n = pkg.files
    if n >= 3:
        add(f"usr/share/doc/{pkg.name}/copyright", "text", rng.randint(600, 3000))
        add(f"usr/share/doc/{pkg.name}/changelog.gz", "binary", rng.randint(300, 8000))
    if pkg.kind == "lib":
        soname = pkg.name if pkg.name.startswith("lib") else "lib" + pkg.name
        add(f"usr/lib/x86_64-linux-gnu/{soname}.so.{version.split('.')[0]}", "binary",
            int(rng.lognormvariate(10.3, 1.2)), True)
    elif n >= 2:
        add(f"usr/bin/{pkg.name}", "binary", int(rng.lognormvariate(9.5, 1.3)), True)
    dirs = ["".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3))) for _ in range(1 + n // 12)]
    while len(paths) < n:
        roll = rng.random()
        j = len(paths)
        if roll < DEEP_FILES:
            # As long as the longest entry name allows, or about.
            want = rng.randint(min(room, 60), room)
            tail = f"f{j}.txt"
            path = f"usr/share/{pkg.name}/"
            while len(path) + len(tail) < want:
                path += "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 6))) + "/"
            keep = max(want - len(tail), len(f"usr/share/{pkg.name}/"))
            add(path[:keep].rstrip("/") + "/" + tail, "text", text_size())
        elif roll < 0.15:
            add(f"usr/share/locale/{rng.choice(LOCALES)}/LC_MESSAGES/{pkg.name}-{j}.mo", "binary", text_size())
        elif roll < 0.25:
            add(f"usr/share/man/man{rng.choice('1158')}/{pkg.name}-{j}.gz", "binary", text_size())
        elif roll < 0.40 and pkg.kind == "lib":
            add(f"usr/include/{pkg.name}/{rng.choice(dirs)}/h{j}.h", "text", text_size())
        elif roll < 0.40 and pkg.name.startswith("python3-"):
            add(f"usr/lib/python3/dist-packages/{pkg.name[8:]}/{rng.choice(dirs)}/m{j}.py", "text", text_size())
        elif roll < 0.55:
            add(f"usr/lib/{pkg.name}/{rng.choice(dirs)}/part{j}.so", "binary", int(rng.lognormvariate(7.8, 1.3)),
                True)
        else:
            sub = "/".join(rng.choice(dirs) for _ in range(rng.randint(1, 3)))
            add(f"usr/share/{pkg.name}/{sub}/{rng.choice(WORDS)}{j}.{rng.choice(('txt', 'xml', 'json', 'css'))}",
                "text", text_size())
    return [(p, k, s, x) for p, (k, s, x) in sorted(paths.items())]


def directories(paths):
    """Every leading directory of the paths, parents first."""
    out = set()
    for p in paths:
        parts = p.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            out.add("/".join(parts[:i]))
    return sorted(out, key=lambda d: d.split("/"))


def pkginfo(pkg, version):
    lines = [f"name: {pkg.name}", f"version: {version}", f"arch: {pkg.arch}", f"description: {pkg.description}"]
    if pkg.deps:
        lines.append("depends: " + ", ".join(pkg.deps))
    if pkg.conflicts:
        lines.append("conflicts: " + ", ".join(pkg.conflicts))
    if pkg.provides:
        lines.append("provides: " + ", ".join(pkg.provides))
    return ("\n".join(lines) + "\n").encode()


def pacman_info(pkg, version, size):
    lines = [f"pkgname = {pkg.name}", f"pkgbase = {pkg.name}", f"pkgver = {version}-1",
             f"pkgdesc = {pkg.description}", "builddate = 0", "packager = distro_gen", f"size = {size}",
             f"arch = {'any' if pkg.arch == 'all' else 'x86_64'}"]
    for entry in pkg.deps:
        name, op, wanted = split_entry(entry)
        lines.append("depend = " + (name + {"==": "="}.get(op, op) + wanted if op else name))
    lines += [f"conflict = {c}" for c in pkg.conflicts]
    lines += [f"provides = {p}" for p in pkg.provides]
    return ("\n".join(lines) + "\n").encode()


def package_archive(pkg, version, corpus, path_max, pacman=False):
    """(orp archive bytes, file count, payload bytes); with pacman, the
    pacman package of the same payload instead of the orp archive."""
    top = f"{pkg.name}-{version}/".encode()
    blocks = []
    payload = 0

    def entry(name, data=None, executable=False):
        if data is None:
            blocks.append(tar_header(name, 0, b"5", 0o755))
        else:
            blocks.append(tar_header(name, len(data), b"0", 0o755 if executable else 0o644))
            blocks.append(data)
            blocks.append(bytes(-len(data) % 512))

    if pkg.role == "light" or version != pkg.versions[0]:
        files = []
        readme = f"{pkg.name} {version}: {pkg.description}\n".encode()
    else:
        files = file_list(pkg, version, path_max) if pkg.files else []
        readme = None
    rng = random.Random(f"{pkg.name}/{version}/data")
    contents = [(p, corpus.cut(rng, k, s), x) for p, k, s, x in files]
    payload = sum(len(d) for _, d, _ in contents)
    dirs = directories(p for p, _, _, _ in files)
    if pacman:
        entry(b".PKGINFO", pacman_info(pkg, version, payload))
        for d in dirs:
            entry(d.encode() + b"/")
        for p, data, x in contents:
            entry(p.encode(), data, x)
    else:
        entry(top)
        entry(top + b"PKGINFO", pkginfo(pkg, version))
        if readme is not None:
            entry(top + b"README", readme)
        if files:
            entry(top + b"files/")
        for d in dirs:
            entry(top + b"files/" + d.encode() + b"/")
        for p, data, x in contents:
            entry(top + b"files/" + p.encode(), data, x)
    blocks.append(bytes(1024))
    return gzip_bytes(b"".join(blocks)), len(files), payload


def big_payload(kind, size, seed):
    """The bytes of a big package's one file, in 1 MiB pieces."""
    rng = random.Random(f"{seed}/big/{kind}")
    corpus = None
    if kind == "text":
        corpus = Corpus(seed).text
    left = size
    while left:
        n = min(left, MIB)
        if kind == "zero":
            yield bytes(n)
        elif kind == "random":
            yield rng.randbytes(n)
        else:
            piece = bytearray()
            while len(piece) < n:
                start = rng.randrange(len(corpus) - 65536)
                piece += corpus[start:start + 65536]
            yield bytes(piece[:n])
        left -= n


def write_big(path, pkg, version, kind, size, seed, pacman=False):
    """Writes a big package as it is produced; returns (sha256, size)."""
    out = GzipFile(path)
    rel = f"usr/share/{pkg.name}/{kind}.dat"
    dirs = directories([rel])
    if pacman:
        data = pacman_info(pkg, version, size)
        out.write(tar_header(b".PKGINFO", len(data)) + data + bytes(-len(data) % 512))
        for d in dirs:
            out.write(tar_header(d.encode() + b"/", 0, b"5", 0o755))
        name = rel.encode()
    else:
        top = f"{pkg.name}-{version}/".encode()
        data = pkginfo(pkg, version)
        out.write(tar_header(top, 0, b"5", 0o755) + tar_header(top + b"PKGINFO", len(data)) + data
                  + bytes(-len(data) % 512) + tar_header(top + b"files/", 0, b"5", 0o755))
        for d in dirs:
            out.write(tar_header(top + b"files/" + d.encode() + b"/", 0, b"5", 0o755))
        name = top + b"files/" + rel.encode()
    out.write(tar_header(name, size))
    for piece in big_payload(kind, size, seed):
        out.write(piece)
    out.write(bytes(-size % 512) + bytes(1024))
    return out.close()


# ---------------------------------------------------------------------------
# the whole repository


def model(opts):
    """The distribution the options describe: (packages in rank order, by
    name, closures {size: (meta name, member names)}, files closure size,
    big packages {kind: (package, payload bytes)})."""
    rng = random.Random(f"{opts['seed']}/graph")
    big_kinds = [] if opts["no_big"] else [("zero", opts["big_mib"][2]), ("text", opts["big_mib"][0]),
                                           ("random", opts["big_mib"][1])]
    extra = len(opts["closures"]) + len(big_kinds)
    if opts["packages"] - extra < CORE_LIBRARIES + 10:
        raise SystemExit("distro_gen: too few packages")
    packages = make_graph(rng, opts["packages"] - extra)
    by_name = {p.name: p for p in packages}
    closures = {}
    files_size = opts["pacman_closure"] if opts["pacman_closure"] in opts["closures"] else max(opts["closures"],
                                                                                               default=0)
    for size, (roots, members) in make_closures(rng, packages, by_name, opts["closures"]).items():
        meta = Package(len(packages), f"bench-closure-{size}", "bench", "prog")
        meta.versions = ["1.0"]
        meta.deps = sorted(roots)
        meta.description = f"every package of a {size}-package closure"
        meta.arch = "all"
        meta.role = "meta"
        packages.append(meta)
        by_name[meta.name] = meta
        closures[size] = (meta.name, sorted(members | {meta.name}))
    big = {}
    for kind, mib in big_kinds:
        p = Package(len(packages), f"bigdata-{kind}", "bigdata", "prog")
        p.versions = ["1.0"]
        p.description = f"one file of {mib} MiB of {kind} bytes"
        p.arch = "all"
        p.role = "big"
        packages.append(p)
        by_name[p.name] = p
        big[kind] = (p, mib * MIB)
    # File counts: only the packages a benchmark installs carry a payload.
    if closures:
        members = set(closures[max(closures)][1])
        for name in sorted(members):
            p = by_name[name]
            if p.role == "light":
                p.role = "full"
                r = random.Random(f"{p.name}/count")
                p.files = max(1, min(MAX_FILES, int(r.lognormvariate(2.7, 1.55))))
        if files_size:
            # The files of the pacman closure add up to --closure-files (in
            # proportion for a closure of another size).
            target = round(opts["closure_files"] * files_size / opts["pacman_closure"])
            group = [by_name[n] for n in closures[files_size][1] if by_name[n].role == "full"]
            scale = target / sum(p.files for p in group)
            for p in group:
                p.files = max(1, round(p.files * scale))
            group.sort(key=lambda p: (-p.files, p.name))
            group[0].files = max(1, group[0].files + target - sum(p.files for p in group))
    return packages, by_name, closures, files_size, big


def archive_name(pkg, version):
    return f"{pkg.name}-{version}.tar.gz"


def generate(opts, out, log):
    started = time.time()

    def say(what):
        log(f"distro_gen: {what} ({time.time() - started:.1f} s)")

    packages, by_name, closures, files_size, big = model(opts)
    say(f"{len(packages)} packages, closures {sorted(closures)}")
    if os.path.exists(out):
        shutil.rmtree(out)
    pool = os.path.join(out, "pool")
    os.makedirs(pool)
    corpus = Corpus(opts["seed"])
    records = {}
    stats = {}
    for p in packages:
        for version in p.versions:
            path = os.path.join(pool, archive_name(p, version))
            if p.role == "big":
                kind, size = next((k, s) for k, (q, s) in big.items() if q is p)
                digest, length = write_big(path, p, version, kind, size, opts["seed"])
                stats[p.name] = (1, size)
            else:
                data, files, payload = package_archive(p, version, corpus, opts["path_max"])
                digest, length = hashlib.sha256(data).hexdigest(), len(data)
                if p.role in ("full", "meta") and version == p.versions[0] or opts["all_archives"]:
                    with open(path, "wb") as f:
                        f.write(data)
                if version == p.versions[0]:
                    stats[p.name] = (files, payload)
            records[(p.name, version)] = {
                "name": p.name, "version": version, "arch": p.arch, "url": "pool/" + archive_name(p, version),
                "sha256": digest, "size": length, "description": p.description, "target": "#velkor-system",
                "depends": p.deps, "conflicts": p.conflicts, "provides": p.provides}
    say("archives")

    # Indexes: the first n packages, and the whole distribution, each
    # entry written as the repository tool writes it.
    texts = {key: orp_repo.entry_text(record) for key, record in records.items()}
    regular = [p for p in packages if p.role in ("light", "full")]
    indexes = {}
    search = pick_search_pattern(regular, opts["packages"])
    for n in sorted(set([s for s in opts["sizes"] if s < opts["packages"]] + [opts["packages"]])):
        subset = packages if n == opts["packages"] else regular[:n]
        rows = sorted(((p.name.encode(), v.encode()), (p.name, v)) for p in subset for v in p.versions)
        document = orp_repo.index_document([texts[key] for _, key in rows])
        d = os.path.join(out, f"repo-{n}")
        os.makedirs(d)
        with open(os.path.join(d, "index.json"), "wb") as f:
            f.write(document)
        os.symlink("../pool", os.path.join(d, "pool"))
        names = sorted(p.name.encode() for p in subset)
        indexes[n] = {"dir": f"repo-{n}", "packages": len(subset), "entries": len(rows), "bytes": len(document),
                      "show": names[-1].decode(), "search_matches": sum(search in p.name for p in subset)}
    say("indexes")

    # pacman packages of the same payloads.
    pacman = {"closure": [], "big": {}}
    if files_size or big:
        os.makedirs(os.path.join(out, "pacman"))
    if files_size:
        for name in closures[files_size][1]:
            p = by_name[name]
            data, _, _ = package_archive(p, p.versions[0], corpus, opts["path_max"], pacman=True)
            file_name = f"{p.name}-{p.versions[0]}-1-x86_64.pkg.tar.gz"
            with open(os.path.join(out, "pacman", file_name), "wb") as f:
                f.write(data)
            pacman["closure"].append(file_name)
    for kind, (p, size) in big.items():
        if kind == "zero":
            continue
        file_name = f"{p.name}-{p.versions[0]}-1-x86_64.pkg.tar.gz"
        write_big(os.path.join(out, "pacman", file_name), p, p.versions[0], kind, size, opts["seed"], pacman=True)
        pacman["big"][kind] = file_name
    say("pacman packages")

    manifest = {
        "options": opts,
        "full": f"repo-{opts['packages']}",
        "indexes": {str(n): v for n, v in indexes.items()},
        "search": search,
        "closures": {str(size): {
            "meta": meta, "packages": len(members),
            "files": sum(stats[n][0] for n in members), "payload_bytes": sum(stats[n][1] for n in members),
            "requests": 1 + sum(len(by_name[n].deps) for n in members), "members": members}
            for size, (meta, members) in closures.items()},
        "files_closure": str(files_size) if files_size else None,
        "big": {kind: {"name": p.name, "payload_bytes": size} for kind, (p, size) in big.items()},
        "pacman": pacman,
    }
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
        f.write("\n")
    say("done")
    return manifest


def pick_search_pattern(packages, total):
    """A name fragment that about one package in a thousand holds."""
    rng = random.Random("search")
    best = None
    for _ in range(40):
        pattern = rng.choice(SYLLABLES) + rng.choice(SYLLABLES)
        hits = sum(pattern in p.name for p in packages)
        if hits and (best is None or abs(hits - total / 1000) < abs(best[1] - total / 1000)):
            best = (pattern, hits)
    return best[0]


def materialize(out, specs):
    """Writes the archives named by specs (NAME@VERSION), rebuilt from the
    options in the manifest, after checking them against the index."""
    with open(os.path.join(out, "manifest.json")) as f:
        manifest = json.load(f)
    opts = manifest["options"]
    packages, by_name, _, _, _ = model(opts)
    with open(os.path.join(out, manifest["full"], "index.json"), "rb") as f:
        index = {(e["name"], e["version"]): e for e in json.loads(f.read())["packages"]}
    corpus = Corpus(opts["seed"])
    for spec in specs:
        name, _, version = spec.partition("@")
        p = by_name.get(name)
        if p is None or version not in p.versions or p.role == "big":
            raise SystemExit(f"distro_gen: {spec}: no such package (big packages are always written)")
        data, _, _ = package_archive(p, version, corpus, opts["path_max"])
        entry = index[(name, version)]
        if (hashlib.sha256(data).hexdigest(), len(data)) != (entry["sha256"], entry["size"]):
            raise SystemExit(f"distro_gen: {spec}: rebuilt archive differs from the index (other options?)")
        with open(os.path.join(out, "pool", archive_name(p, version)), "wb") as f:
            f.write(data)


def int_list(text):
    return [int(x) for x in text.split(",") if x]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("specs", nargs="*", help="with --materialize: NAME@VERSION of the archives to write")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--packages", type=int, default=100000, help="packages in the whole distribution")
    ap.add_argument("--sizes", type=int_list, default=[1000, 2000, 10000, 20000, 50000],
                    help="smaller indexes to write, comma-separated (default %(default)s)")
    ap.add_argument("--closures", type=int_list, default=[10, 20, 100, 200, 1000, 2000],
                    help="sizes of the named closures (default %(default)s)")
    ap.add_argument("--pacman-closure", type=int, default=1000,
                    help="the closure also written as pacman packages, its files scaled to --closure-files "
                         "(default %(default)s; the largest closure when that size is not asked for)")
    ap.add_argument("--closure-files", type=int, default=50000,
                    help="files of that closure (default %(default)s; in proportion for another size)")
    ap.add_argument("--path-max", type=int, default=100,
                    help="longest tar entry name, <name>-<version>/files/<path> (default %(default)s)")
    ap.add_argument("--big-mib", type=int_list, default=[100, 100, 1024],
                    help="MiB of the text, random and zero big packages (default %(default)s)")
    ap.add_argument("--no-big", action="store_true", help="no big packages")
    ap.add_argument("--all-archives", action="store_true", help="write the light archives too")
    ap.add_argument("--materialize", action="store_true", help="write the archives named by SPECS on demand")
    args = ap.parse_args(argv)
    if args.materialize:
        materialize(args.out, args.specs)
        return 0
    if args.specs:
        ap.error("NAME@VERSION operands go with --materialize")
    if args.path_max < 60 or len(args.big_mib) != 3:
        ap.error("--path-max below 60, or --big-mib not three figures")
    opts = {"seed": args.seed, "packages": args.packages, "sizes": args.sizes, "closures": sorted(set(args.closures)),
            "pacman_closure": args.pacman_closure, "closure_files": args.closure_files,
            "path_max": args.path_max, "big_mib": args.big_mib, "no_big": args.no_big,
            "all_archives": args.all_archives}
    generate(opts, args.out, lambda line: print(line, file=sys.stderr))
    return 0


if __name__ == "__main__":
    sys.exit(main())
