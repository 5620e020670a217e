#!/usr/bin/env python3
"""Builds an orp package repository from package sources.

    tools/orp_repo.py [options] OUTPUT SOURCE...

Each SOURCE is a package directory (one holding a PKGINFO file) or a
directory whose subdirectories are package directories. For every package
the tool writes the archive <name>-<version>.tar.gz into OUTPUT (or into
OUTPUT/<pool>/ with --pool), and then OUTPUT/index.json listing them all.
Serve OUTPUT as it is: `orp --repo=file:///path/to/OUTPUT refresh`.

A package directory holds:

    PKGINFO              "key: value" lines (see docs/packages.md)
    files/...            the payload, installed under the package's target
    pre-install.velsh    optional hooks, run by /bin/velsh
    install.velsh
    remove.velsh
    post-remove.velsh
    index-fields.json    optional, not packaged: a JSON object whose members
                         replace or add members of the package's index entry
                         (a null value removes the member); meant for test
                         fixtures that need an index at odds with the archive

Everything else in the directory is packaged as well (orp stages it with the
hooks but installs only files/). Only regular files and directories are
accepted.

The output is reproducible: archive entries are sorted, every timestamp is
--mtime (default 0), owner and group are 0/root, modes are 0755 for
directories and executable files and 0644 otherwise, and the gzip header
carries no name and no time. Building the same sources twice gives the same
bytes.

The archive format is the one orp reads: a gzip member holding a ustar
archive whose entries all lie under the top directory <name>-<version>/.
orp reads only the 100-byte name field of a tar header, so every entry's
whole path must fit in 100 bytes; longer paths are refused. orp's own
limits are checked too (archive and index sizes, package, entry and file
counts, hook length); --no-limit-checks turns those checks off for test
fixtures that need to exceed them.

Options:
    --pool DIR          put the archives in OUTPUT/DIR/ (url "DIR/<file>")
    --store             write the gzip data uncompressed (stored deflate
                        blocks): larger archives whose bytes do not depend on
                        the zlib version, for byte-exact test expectations
    --mtime N           timestamp of every archive entry (default 0)
    --no-limit-checks   skip the checks of orp's capacities
"""

import argparse
import hashlib
import json
import os
import re
import stat
import struct
import sys
import zlib

# orp's capacities, which a repository must stay within.
INDEX_CAP = 67108864  # index.json must be smaller than this
TARBALL_CAP = 4194304  # a downloaded archive must be smaller than this
TAR_CAP = 8388608  # an archive's tar data must be smaller than this
PKG_MAX = 262144  # packages in one index
DEP_ENTRIES_MAX = 2097152  # depends (and conflicts, provides) entries in one index
FILES_PER_PKG = 1024  # regular files under files/ in one package
FILE_NAMES_CAP = 131072  # bytes of those files' paths (each counted with one more byte)
HOOK_CAP = 16384  # orp refuses to run a longer hook
URL_MAX = 511  # orp cuts a package url to this many bytes
NAME_FIELD = 100  # tar name field; orp reads no other
PREFIX_MAX = 127  # "<name>-<version>/" in orp's prefix buffer
PKGINFO_CAPS = {"name": 63, "version": 63, "arch": 31, "target": 127}

HOOKS = ("pre-install.velsh", "install.velsh", "remove.velsh", "post-remove.velsh")
TARGETS = ("#velkor-system", "#distro", "#esp")
OVERRIDE_FILE = "index-fields.json"

NAME_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*\Z")
VERSION_RE = re.compile(r"[A-Za-z0-9._+~-]+\Z")
ARCH_RE = re.compile(r"[A-Za-z0-9._-]+\Z")
# A constraint: a name, optionally followed by an operator and a version.
CONSTRAINT_RE = re.compile(r"([A-Za-z0-9][A-Za-z0-9._+-]*)(?:(>=|<=|==|>|<)([A-Za-z0-9._+~-]+))?\Z")

INDEX_KEYS = ("name", "version", "arch", "url", "sha256", "size", "description", "target", "depends",
              "conflicts", "provides")


class RepoError(Exception):
    """A package source or repository that cannot be built, with the reason."""


# ---------------------------------------------------------------------------
# tar and gzip


def _octal(value, width):
    """A ustar numeric field: octal digits and a NUL, filling `width` bytes."""
    digits = b"%o" % value
    if value < 0 or len(digits) > width - 1:
        raise RepoError(f"value {value} does not fit a {width}-byte tar field")
    return digits.rjust(width - 1, b"0") + b"\0"


def ustar_header(name, size=0, kind=b"0", mode=0o644, mtime=0):
    """One 512-byte ustar header. `name` is bytes and goes whole into the
    100-byte name field (the prefix field stays empty); `kind` is the type
    flag: b"0" regular file, b"5" directory, anything else for fixtures."""
    if len(name) > NAME_FIELD:
        raise RepoError(f"tar path longer than {NAME_FIELD} bytes: {name!r}")
    header = bytearray(512)
    header[0:len(name)] = name
    header[100:108] = _octal(mode, 8)
    header[108:116] = _octal(0, 8)  # uid
    header[116:124] = _octal(0, 8)  # gid
    header[124:136] = _octal(size, 12)
    header[136:148] = _octal(mtime, 12)
    header[148:156] = b" " * 8  # counted as spaces while summing
    header[156:157] = kind
    header[257:263] = b"ustar\0"
    header[263:265] = b"00"
    header[265:269] = b"root"  # uname
    header[297:301] = b"root"  # gname
    header[329:337] = _octal(0, 8)  # devmajor
    header[337:345] = _octal(0, 8)  # devminor
    header[148:156] = b"%06o\0 " % sum(header)
    return bytes(header)


def tar_archive(entries, mtime=0):
    """A ustar archive of (name, kind, data, mode) entries in the given
    order, closed by two zero records. No name is checked beyond its
    length, so fixtures can build archives orp must refuse."""
    out = bytearray()
    for name, kind, data, mode in entries:
        out += ustar_header(name, len(data), kind, mode, mtime)
        out += data
        out += bytes(-len(data) % 512)
    out += bytes(1024)
    return bytes(out)


def _stored_deflate(data):
    """Raw DEFLATE of stored blocks only (RFC 1951, 3.2.4)."""
    out = bytearray()
    pos = 0
    while True:
        chunk = data[pos:pos + 65535]
        pos += len(chunk)
        final = pos >= len(data)
        out.append(1 if final else 0)  # BFINAL, BTYPE 00, padded to the byte
        out += struct.pack("<HH", len(chunk), len(chunk) ^ 0xFFFF)
        out += chunk
        if final:
            return bytes(out)


def gzip_member(data, store=False):
    """One gzip member (RFC 1952) without file name or time."""
    if store:
        body, xfl = _stored_deflate(data), 0
    else:
        comp = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
        body, xfl = comp.compress(data) + comp.flush(), 2
    # ID1 ID2, CM deflate, no flags, MTIME 0, XFL, OS unknown.
    header = b"\x1f\x8b\x08\x00" + bytes(4) + bytes([xfl, 255])
    return header + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


# ---------------------------------------------------------------------------
# package sources


def parse_pkginfo(text):
    """(key, value) pairs of PKGINFO text, read as orp reads it: lines end
    with LF (a CR before it is dropped); empty lines, lines starting with
    "#", a space or a tab, and lines without ":" are ignored; the value
    starts after the ":" and the blanks that follow it."""
    pairs = []
    for line in text.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line or line[:1] in (b"#", b" ", b"\t") or b":" not in line:
            continue
        key, _, value = line.partition(b":")
        pairs.append((key.decode("utf-8", "replace"), value.lstrip(b" \t").decode("utf-8", "replace")))
    return pairs


def _entries(value):
    """The list entries of one PKGINFO line: separated by commas or blanks."""
    return [e for e in re.split(r"[,\s]+", value) if e]


def _check_text(where, key, value):
    if any(c in '"\\' or ord(c) < 0x20 or ord(c) == 0x7F for c in value):
        raise RepoError(f"{where}: {key} holds a quote, backslash or control character; "
                        "orp shows index text exactly as written")


def read_package(pkg_dir):
    """The package in pkg_dir: its metadata from PKGINFO and the list of
    archive entries (relative path bytes, is-directory, absolute path)."""
    where = os.fsdecode(pkg_dir)
    try:
        with open(os.path.join(pkg_dir, "PKGINFO"), "rb") as f:
            pkginfo = f.read()
    except OSError as e:
        raise RepoError(f"{where}: cannot read PKGINFO: {e.strerror}") from None
    meta = {"depends": [], "conflicts": [], "provides": []}
    for key, value in parse_pkginfo(pkginfo):
        if key in ("depends", "conflicts", "provides"):
            meta[key] += _entries(value)
        elif key in ("name", "version", "arch", "target", "description"):
            meta[key] = value  # a later line wins, as in orp
    for key in ("name", "version"):
        if not meta.get(key):
            raise RepoError(f"{where}: PKGINFO has no {key}")
    if not NAME_RE.match(meta["name"]):
        raise RepoError(f"{where}: bad package name {meta['name']!r} (letters, digits and ._+- only, "
                        "starting with a letter or digit)")
    if not VERSION_RE.match(meta["version"]):
        raise RepoError(f"{where}: bad version {meta['version']!r} (letters, digits and ._+~- only)")
    meta.setdefault("arch", "x86_64")
    if not ARCH_RE.match(meta["arch"]):
        raise RepoError(f"{where}: bad arch {meta['arch']!r}")
    meta.setdefault("target", "#velkor-system")
    if meta["target"] not in TARGETS:
        raise RepoError(f"{where}: unknown target {meta['target']!r} (use one of {', '.join(TARGETS)})")
    for key, cap in PKGINFO_CAPS.items():
        if len(meta[key].encode()) > cap:
            raise RepoError(f"{where}: {key} longer than {cap} bytes")
    meta.setdefault("description", "")
    _check_text(where, "description", meta["description"])
    for key in ("depends", "conflicts"):
        for entry in meta[key]:
            if not CONSTRAINT_RE.match(entry):
                raise RepoError(f"{where}: bad {key} entry {entry!r} (a name, optionally followed by "
                                ">=, >, ==, <= or < and a version)")
    for entry in meta["provides"]:
        if not NAME_RE.match(entry):
            raise RepoError(f"{where}: bad provides entry {entry!r}")

    prefix = f"{meta['name']}-{meta['version']}/".encode()
    if len(prefix) > PREFIX_MAX:
        raise RepoError(f"{where}: {prefix.decode()!r} is longer than {PREFIX_MAX} bytes")
    entries = [(b"", True, pkg_dir)]
    for root, dirs, files in os.walk(os.fsencode(pkg_dir)):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, os.fsencode(pkg_dir))
            if rel == os.fsencode(OVERRIDE_FILE):
                continue
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                raise RepoError(f"{os.fsdecode(path)}: symbolic links cannot be packaged")
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                raise RepoError(f"{os.fsdecode(path)}: only regular files and directories can be packaged")
            entries.append((rel, stat.S_ISDIR(mode), path))
    # Parents before children, PKGINFO first after the top directory.
    entries.sort(key=lambda e: (e[0] != b"", e[0] != b"PKGINFO", e[0].split(b"/")))
    meta["prefix"] = prefix
    meta["entries"] = entries
    meta["source"] = where
    override_path = os.path.join(pkg_dir, OVERRIDE_FILE)
    meta["override"] = {}
    if os.path.exists(override_path):
        try:
            with open(override_path, encoding="utf-8") as f:
                meta["override"] = json.load(f)
        except (OSError, ValueError) as e:
            raise RepoError(f"{override_path}: {e}") from None
        if not isinstance(meta["override"], dict):
            raise RepoError(f"{override_path}: not a JSON object")
    return meta


def build_archive(meta, mtime=0, store=False, check_limits=True):
    """The .tar.gz bytes of a package read by read_package."""
    where = meta["source"]
    tar_entries = []
    files = 0
    file_names = 0
    for rel, is_dir, path in meta["entries"]:
        name = meta["prefix"] + rel + (b"/" if is_dir and rel else b"")
        if len(name) > NAME_FIELD:
            raise RepoError(f"{where}: archive path {name.decode(errors='replace')!r} is longer than "
                            f"{NAME_FIELD} bytes; orp reads only the tar name field")
        if is_dir:
            tar_entries.append((name, b"5", b"", 0o755))
            continue
        with open(path, "rb") as f:
            data = f.read()
        executable = os.stat(path).st_mode & 0o111
        tar_entries.append((name, b"0", data, 0o755 if executable else 0o644))
        if check_limits and rel.decode(errors="replace") in HOOKS and len(data) > HOOK_CAP:
            raise RepoError(f"{where}: hook {rel.decode()} is longer than {HOOK_CAP} bytes")
        if rel.startswith(b"files/"):
            files += 1
            file_names += len(rel) - len(b"files/") + 1
    if check_limits and files > FILES_PER_PKG:
        raise RepoError(f"{where}: more than {FILES_PER_PKG} files under files/")
    if check_limits and file_names > FILE_NAMES_CAP:
        raise RepoError(f"{where}: the paths under files/ take more than {FILE_NAMES_CAP} bytes")
    tar = tar_archive(tar_entries, mtime)
    if check_limits and len(tar) >= TAR_CAP:
        raise RepoError(f"{where}: the tar data is {len(tar)} bytes, orp takes less than {TAR_CAP}")
    archive = gzip_member(tar, store)
    if check_limits and len(archive) >= TARBALL_CAP:
        raise RepoError(f"{where}: the archive is {len(archive)} bytes, orp takes less than {TARBALL_CAP}")
    return archive


# ---------------------------------------------------------------------------
# repository


def find_packages(sources):
    """Package directories named by the sources, in order."""
    found = []
    for source in sources:
        if os.path.isfile(os.path.join(source, "PKGINFO")):
            found.append(source)
            continue
        if not os.path.isdir(source):
            raise RepoError(f"{source}: not a directory")
        subdirs = sorted(d for d in os.listdir(source) if os.path.isdir(os.path.join(source, d)))
        packages = [os.path.join(source, d) for d in subdirs]
        if not packages:
            raise RepoError(f"{source}: holds no PKGINFO and no package directories")
        found += packages
    return found


def index_json(records):
    """The index document: one member per line, lists on one line."""
    lines = ["{", '  "packages": [']
    for i, record in enumerate(records):
        members = [f"      {json.dumps(k)}: {json.dumps(v, ensure_ascii=False)}" for k, v in record.items()]
        lines.append("    {")
        lines.append(",\n".join(members))
        lines.append("    }" + ("," if i + 1 < len(records) else ""))
    lines += ["  ]", "}", ""]
    return "\n".join(lines).encode("utf-8")


def build_repository(output, sources, pool="", store=False, mtime=0, check_limits=True):
    """Builds the repository; returns the index records written."""
    metas = [read_package(d) for d in find_packages(sources)]
    metas.sort(key=lambda m: (m["name"].encode(), m["version"].encode()))
    seen = {}
    for m in metas:
        key = (m["name"], m["version"])
        if key in seen:
            raise RepoError(f"{m['source']}: {m['name']} {m['version']} is also built from {seen[key]}")
        seen[key] = m["source"]
    if check_limits and len(metas) > PKG_MAX:
        raise RepoError(f"{len(metas)} packages; an index holds at most {PKG_MAX}")
    for key in ("depends", "conflicts", "provides"):
        total = sum(len(m[key]) for m in metas)
        if check_limits and total > DEP_ENTRIES_MAX:
            raise RepoError(f"{total} {key} entries; an index holds at most {DEP_ENTRIES_MAX}")

    pool = pool.strip("/")
    archive_dir = os.path.join(output, pool) if pool else output
    os.makedirs(archive_dir, exist_ok=True)
    # Archives are written under temporary names and renamed only when the
    # whole repository has been built, so a failed build leaves the output
    # as it was.
    written = []
    try:
        records = []
        for m in metas:
            archive = build_archive(m, mtime, store, check_limits)
            file_name = f"{m['name']}-{m['version']}.tar.gz"
            url = f"{pool}/{file_name}" if pool else file_name
            if check_limits and len(url.encode()) > URL_MAX:
                raise RepoError(f"{m['source']}: url {url!r} is longer than {URL_MAX} bytes")
            path = os.path.join(archive_dir, file_name)
            with open(path + ".tmp", "wb") as f:
                written.append(path)
                f.write(archive)
            record = {
                "name": m["name"],
                "version": m["version"],
                "arch": m["arch"],
                "url": url,
                "sha256": hashlib.sha256(archive).hexdigest(),
                "size": len(archive),
                "description": m["description"],
                "target": m["target"],
                "depends": m["depends"],
                "conflicts": m["conflicts"],
                "provides": m["provides"],
            }
            for key, value in m["override"].items():
                if value is None:
                    record.pop(key, None)
                else:
                    record[key] = value
            records.append(record)
        index = index_json(records)
        if check_limits and len(index) >= INDEX_CAP:
            raise RepoError(f"index.json would be {len(index)} bytes, orp takes less than {INDEX_CAP}")
    except BaseException:
        for path in written:
            os.remove(path + ".tmp")
        raise
    for path in written:
        os.replace(path + ".tmp", path)
    index_path = os.path.join(output, "index.json")
    with open(index_path + ".tmp", "wb") as f:
        f.write(index)
    os.replace(index_path + ".tmp", index_path)
    return records


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="orp_repo.py", description="Builds an orp package repository from package sources.",
        epilog="Package directories and the archive format: docs/packages.md.")
    ap.add_argument("output", help="repository directory to write (created when missing)")
    ap.add_argument("sources", nargs="+", help="package directories, or directories of them")
    ap.add_argument("--pool", default="", help="subdirectory of OUTPUT for the archives")
    ap.add_argument("--store", action="store_true", help="stored (uncompressed) gzip data")
    ap.add_argument("--mtime", type=int, default=0, help="timestamp of every archive entry")
    ap.add_argument("--no-limit-checks", action="store_true", help="skip the checks of orp's capacities")
    args = ap.parse_args(argv)
    try:
        records = build_repository(args.output, args.sources, pool=args.pool, store=args.store,
                                   mtime=args.mtime, check_limits=not args.no_limit_checks)
    except RepoError as e:
        print(f"orp_repo.py: error: {e}", file=sys.stderr)
        return 1
    print(f"orp_repo.py: wrote {len(records)} packages and index.json to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
