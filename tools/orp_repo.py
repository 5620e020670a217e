#!/usr/bin/env python3
"""Builds and maintains orp package repositories from package sources.

    tools/orp_repo.py [options] OUTPUT SOURCE...
    tools/orp_repo.py --update [options] OUTPUT SOURCE...
    tools/orp_repo.py --remove NAME[@VERSION] [--remove ...] [--update] [options] OUTPUT [SOURCE...]

Each SOURCE is a package directory (one holding a PKGINFO file) or a
directory whose subdirectories are package directories. For every package
the tool writes the archive <name>-<version>.tar.gz into OUTPUT (or into
OUTPUT/<pool>/ with --pool), and then OUTPUT/index.json listing them all.
Serve OUTPUT as it is: `orp --repo=file:///path/to/OUTPUT refresh`.

Without --update or --remove the tool builds OUTPUT anew: index.json lists
exactly the packages of the sources. With --update (or --remove) OUTPUT must
already hold index.json, and the tool changes only what it is told to:

- the packages of the SOURCEs are added; one whose name and version the
  index lists already replaces that entry (other versions of the name stay);
- each --remove NAME drops every version of NAME, NAME@VERSION that version
  alone (the version spelled as the index spells it); one that matches
  nothing is noted and changes nothing. Removals apply to the entries
  already there, so `--remove hello --update OUTPUT hello-1.11` leaves
  hello 1.11 as the only hello.

No other archive is read or rebuilt, and every other entry of index.json
keeps its text byte for byte (the document around the entries is written
as the tool writes it; members besides "packages" are not kept). New
entries go to their place in name and version order, and a package rebuilt
with the same bytes keeps its url. The steps keep the repository whole at
every point: the new archives are written and flushed to storage first,
under names the old index does not use for other bytes (a new archive whose
<name>-<version>.tar.gz the old index names with another digest is written
as <name>-<version>.<digest prefix>.tar.gz); then index.json is replaced by
renaming a flushed temporary file over it, and the directory is flushed;
only then are the archives of removed and replaced entries that the new
index no longer names deleted. A reader, a kill or a loss of power finds
the old index or the new one, never a mix, and every archive the index it
finds names is there with its bytes. A kill after the index is replaced may
leave archives that nothing names; running the same command again gives the
same index. Only archives inside OUTPUT are deleted: an url leading
elsewhere is left alone, with a note. Updating a 100,000-package index
takes a few seconds, almost all of it reading and writing index.json.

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
A path longer than the header's 100-byte name field is written as a pax
`path` record before its header. orp's own limits are checked too (index
size, package, entry and file counts, path and hook lengths; the table
ORP_LIMITS below holds every one of them);
--no-limit-checks turns those checks off for test fixtures that need to
exceed them.

Options:
    --update            add or replace the SOURCE packages in an existing OUTPUT
    --remove NAME[@VERSION]
                        drop packages from an existing OUTPUT (repeatable)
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
import posixpath
import re
import stat
import struct
import sys
import zlib

# Every capacity of orp that this tool checks a repository against, in one
# table: when orp's capacities change, change them here and nowhere else
# (the checks and their messages read them from this table).
ORP_LIMITS = {
    "index_bytes": 67108864,  # index.json must be smaller than this
    "packages": 262144,  # packages in one index
    "list_entries": 2097152,  # depends (and conflicts, provides) entries in one index
    "files_per_package": 2097152,  # regular files under files/ in one package: what installed.json records in all
    "hook_bytes": 16384,  # orp refuses to run a longer hook
    "url_bytes": 511,  # orp cuts a package url to this many bytes
    "tar_name_bytes": 4095,  # a tar entry's whole path, kept in a pax header past the 100-byte name field
    "prefix_bytes": 127,  # "<name>-<version>/" in orp's prefix buffer
    "name_bytes": 63,  # PKGINFO and index values, as orp's buffers hold them
    "version_bytes": 63,
    "arch_bytes": 31,
    "target_bytes": 127,
}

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
    if len(name) > 100:
        raise RepoError(f"tar path longer than the 100-byte name field: {name!r}")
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
        if len(name) > 100:
            # The whole name goes to a pax header's path record; the name
            # field keeps its first 100 bytes for readers without pax.
            record = _pax_record(b"path", name)
            out += ustar_header(b"././@PaxHeader", len(record), b"x", 0o644, mtime)
            out += record + bytes(-len(record) % 512)
            name = name[:100]
        out += ustar_header(name, len(data), kind, mode, mtime)
        out += data
        out += bytes(-len(data) % 512)
    out += bytes(1024)
    return bytes(out)


def _pax_record(key, value):
    """One pax extended header record, "<length> <key>=<value>\n", whose
    length counts its own digits."""
    body = b" " + key + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n = len(str(n)) + len(body)
    return str(n).encode() + body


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
    for key in ("name", "version", "arch", "target"):
        cap = ORP_LIMITS[key + "_bytes"]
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
    if len(prefix) > ORP_LIMITS["prefix_bytes"]:
        raise RepoError(f"{where}: {prefix.decode()!r} is longer than {ORP_LIMITS['prefix_bytes']} bytes")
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
    for rel, is_dir, path in meta["entries"]:
        name = meta["prefix"] + rel + (b"/" if is_dir and rel else b"")
        if len(name) > ORP_LIMITS["tar_name_bytes"]:
            raise RepoError(f"{where}: archive path {name.decode(errors='replace')[:60]!r}... is longer than "
                            f"{ORP_LIMITS['tar_name_bytes']} bytes")
        if is_dir:
            tar_entries.append((name, b"5", b"", 0o755))
            continue
        with open(path, "rb") as f:
            data = f.read()
        executable = os.stat(path).st_mode & 0o111
        tar_entries.append((name, b"0", data, 0o755 if executable else 0o644))
        if check_limits and rel.decode(errors="replace") in HOOKS and len(data) > ORP_LIMITS["hook_bytes"]:
            raise RepoError(f"{where}: hook {rel.decode()} is longer than {ORP_LIMITS['hook_bytes']} bytes")
        if rel.startswith(b"files/"):
            files += 1
    if check_limits and files > ORP_LIMITS["files_per_package"]:
        raise RepoError(f"{where}: more than {ORP_LIMITS['files_per_package']} files under files/")
    tar = tar_archive(tar_entries, mtime)
    return gzip_member(tar, store)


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


def entry_text(record):
    """One package's entry in the index document, as the tool writes it: one
    member per line, lists on one line, indented to sit in the packages
    array (UTF-8 bytes)."""
    members = [f"      {json.dumps(k)}: {json.dumps(v, ensure_ascii=False)}" for k, v in record.items()]
    return ("    {\n" + ",\n".join(members) + "\n    }").encode("utf-8")


def index_document(entries, indent=()):
    """The index document holding the given entry texts (bytes, or views
    of bytes) in order; those whose positions indent holds get the four
    spaces that entry_text puts before an entry."""
    parts = [b'{\n  "packages": [\n']
    for i, entry in enumerate(entries):
        parts += (b",\n" if i else b"", b"    " if i in indent else b"", entry)
    parts.append(b"\n  ]\n}\n" if entries else b"  ]\n}\n")
    return b"".join(parts)


def index_json(records):
    """The index document of these records."""
    return index_document([entry_text(r) for r in records])


def read_sources(sources):
    """The packages of the sources, sorted by name and version; a name and
    version built from two sources is refused."""
    metas = [read_package(d) for d in find_packages(sources)]
    metas.sort(key=lambda m: (m["name"].encode(), m["version"].encode()))
    seen = {}
    for m in metas:
        key = (m["name"], m["version"])
        if key in seen:
            raise RepoError(f"{m['source']}: {m['name']} {m['version']} is also built from {seen[key]}")
        seen[key] = m["source"]
    return metas


def check_index_totals(packages, list_totals):
    """orp's capacities of a whole index: its package count and the entries
    of its depends, conflicts and provides lists."""
    if packages > ORP_LIMITS["packages"]:
        raise RepoError(f"{packages} packages; an index holds at most {ORP_LIMITS['packages']}")
    for key in ("depends", "conflicts", "provides"):
        if list_totals[key] > ORP_LIMITS["list_entries"]:
            raise RepoError(f"{list_totals[key]} {key} entries; an index holds at most "
                            f"{ORP_LIMITS['list_entries']}")


def check_index_size(index):
    if len(index) >= ORP_LIMITS["index_bytes"]:
        raise RepoError(f"index.json would be {len(index)} bytes, orp takes less than "
                        f"{ORP_LIMITS['index_bytes']}")


def archive_url(pool, file_name, where, check_limits):
    url = f"{pool}/{file_name}" if pool else file_name
    if check_limits and len(url.encode()) > ORP_LIMITS["url_bytes"]:
        raise RepoError(f"{where}: url {url!r} is longer than {ORP_LIMITS['url_bytes']} bytes")
    return url


def index_record(meta, url, archive):
    """The index entry of a package whose archive lies at url."""
    record = {
        "name": meta["name"],
        "version": meta["version"],
        "arch": meta["arch"],
        "url": url,
        "sha256": hashlib.sha256(archive).hexdigest(),
        "size": len(archive),
        "description": meta["description"],
        "target": meta["target"],
        "depends": meta["depends"],
        "conflicts": meta["conflicts"],
        "provides": meta["provides"],
    }
    for key, value in meta["override"].items():
        if value is None:
            record.pop(key, None)
        else:
            record[key] = value
    return record


def build_repository(output, sources, pool="", store=False, mtime=0, check_limits=True):
    """Builds the repository; returns the index records written."""
    metas = read_sources(sources)
    if check_limits:
        check_index_totals(len(metas), {k: sum(len(m[k]) for m in metas) for k in ("depends", "conflicts",
                                                                                 "provides")})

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
            url = archive_url(pool, file_name, m["source"], check_limits)
            path = os.path.join(archive_dir, file_name)
            with open(path + ".tmp", "wb") as f:
                written.append(path)
                f.write(archive)
            records.append(index_record(m, url, archive))
        index = index_json(records)
        if check_limits:
            check_index_size(index)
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


# ---------------------------------------------------------------------------
# maintaining an existing repository


_WHITESPACE = re.compile(r"[ \t\n\r]*")


class Entry:
    """One package entry of an existing index: where its text lies in the
    document, and the members the tool looks at."""

    __slots__ = ("start", "end", "name", "version", "url", "sha256", "lists")

    def key(self):
        return (self.name.encode("utf-8", "surrogateescape"), self.version.encode("utf-8", "surrogateescape"))


def _text(value):
    """A string member as the index's UTF-8 bytes mean it (the document is
    read as Latin-1, one character per byte); anything else as None."""
    if not isinstance(value, str):
        return None
    return value if value.isascii() else value.encode("latin-1").decode("utf-8", "surrogateescape")


def read_index(path):
    """The bytes of the index document at path and its entries, in
    document order.

    Only the entries are kept; the document around them is the tool's own
    when it is written again. Each entry keeps the bytes it had: the text is
    read as Latin-1, so every character stands for one byte of the file,
    and each array element is cut out of the bytes where the JSON decoder
    found it."""
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("latin-1")
    decoder = json.JSONDecoder()

    def fail(why):
        raise RepoError(f"{path}: not an index document ({why})")

    def skip_ws(pos):
        return _WHITESPACE.match(text, pos).end()

    def value_at(pos):
        try:
            return decoder.raw_decode(text, pos)
        except ValueError as e:
            fail(e)

    pos = skip_ws(0)
    if text[pos:pos + 1] != "{":
        fail("no JSON object")
    pos = skip_ws(pos + 1)
    entries = None
    while text[pos:pos + 1] != "}":
        key, pos = value_at(pos)
        pos = skip_ws(pos)
        if not isinstance(key, str) or text[pos:pos + 1] != ":":
            fail(f"a member name and a colon expected at offset {pos}")
        pos = skip_ws(pos + 1)
        if key != "packages":
            _, pos = value_at(pos)
        elif entries is not None:
            fail("two packages members")
        else:
            entries = []
            if text[pos:pos + 1] != "[":
                fail("packages is not an array")
            pos = skip_ws(pos + 1)
            while text[pos:pos + 1] != "]":
                e = Entry()
                e.start = pos
                value, pos = value_at(pos)
                e.end = pos
                if not isinstance(value, dict):
                    fail(f"entry {len(entries) + 1} is not an object")
                e.name, e.version = _text(value.get("name")), _text(value.get("version"))
                if e.name is None or e.version is None:
                    fail(f"entry {len(entries) + 1} has no name and version")
                e.url, e.sha256 = _text(value.get("url")), value.get("sha256")
                e.lists = {k: len(v) for k, v in value.items() if k in ("depends", "conflicts", "provides")
                           and isinstance(v, list)}
                entries.append(e)
                pos = skip_ws(pos)
                if text[pos:pos + 1] == ",":
                    pos = skip_ws(pos + 1)
                elif text[pos:pos + 1] != "]":
                    fail(f"a comma or ] expected at offset {pos}")
            pos += 1
        pos = skip_ws(pos)
        if text[pos:pos + 1] == ",":
            pos = skip_ws(pos + 1)
        elif text[pos:pos + 1] != "}":
            fail(f"a comma or }} expected at offset {pos}")
    if skip_ws(pos + 1) != len(text):
        fail("text after the object")
    if entries is None:
        fail("no packages member")
    return data, entries


# Stands for the digest of a url that two entries of an index name with
# different digests: no new archive matches it.
MIXED = object()


def _normal(url):
    """url with "." and ".." components and doubled slashes resolved, the
    way a file:// fetch would resolve them."""
    if "/." in url or "//" in url or url[:1] == "." or url[-1:] == "/":
        return posixpath.normpath(url)
    return url


def parse_removal(spec):
    """A --remove operand: (name, version), version None for every version."""
    name, at, version = spec.partition("@")
    if not name or (at and not version):
        raise RepoError(f"bad --remove operand {spec!r} (NAME or NAME@VERSION)")
    return name, (version if at else None)


def repo_file(output, url):
    """The path of a url's file inside the repository, or None when the url
    could lead outside it (absolute, or climbing with ..)."""
    norm = _normal(url)
    if norm.startswith("/") or norm == ".." or norm.startswith("../") or norm in ("", ".", "index.json"):
        return None
    return os.path.join(output, *norm.split("/"))


def write_durably(path, data):
    """Replaces path with data: a temporary file in the same directory,
    written whole and flushed to storage before it is renamed over path, so
    that a reader, a kill or a loss of power finds the old file or the new
    one, never part of either. The directory is flushed by the caller."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def sync_directory(path):
    """Flushes a directory, so that the names renamed into it stay."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def maintain_repository(output, sources=(), removals=(), pool="", store=False, mtime=0, check_limits=True):
    """Adds the packages of sources to the repository in output, each
    replacing an entry of the same name and version, and drops the entries
    that removals name (NAME or NAME@VERSION). Returns (added, replaced,
    removed, entries now listed).

    Nothing but the new packages' archives is built, and every other entry
    keeps its text. The order of the steps keeps the repository whole at
    each of them: the new archives go in under names the old index does not
    use for other bytes, and are flushed; then index.json is replaced in one
    rename and its directory flushed; only then are the archives that the
    index no longer names deleted. So a reader, a kill or a loss of power at
    any point finds the old index or the new one, and every archive either
    names with the bytes it promises."""
    index_path = os.path.join(output, "index.json")
    if not os.path.isfile(index_path):
        raise RepoError(f"{output}: holds no index.json to update (build the repository first)")
    data, old = read_index(index_path)
    metas = read_sources(sources) if sources else []

    dropped = set()
    absent = []
    for spec in removals:
        name, version = parse_removal(spec)
        hits = [i for i, e in enumerate(old) if e.name == name and version in (None, e.version)]
        if not hits:
            absent.append(spec)
        dropped.update(hits)
    new_keys = {(m["name"], m["version"]) for m in metas}
    replaced = {i for i, e in enumerate(old) if (e.name, e.version) in new_keys and i not in dropped}
    kept = [e for i, e in enumerate(old) if i not in dropped and i not in replaced]

    if check_limits:
        totals = {}
        for key in ("depends", "conflicts", "provides"):
            totals[key] = sum(len(m[key]) for m in metas)
            totals[key] += sum(e.lists.get(key, 0) for e in kept)
        check_index_totals(len(kept) + len(metas), totals)

    # The urls the old index names, with the digest it promises for each
    # (MIXED when two entries promise different ones), and the urls of the
    # entries that the new packages may keep.
    old_digests = {}
    for e in old:
        if e.url is not None:
            url = _normal(e.url)
            if old_digests.setdefault(url, e.sha256) != e.sha256:
                old_digests[url] = MIXED
    same = {}  # (name, version, digest) -> urls already naming those bytes
    for e in old:
        if (e.name, e.version) in new_keys and e.url is not None:
            same.setdefault((e.name, e.version, e.sha256), []).append(e.url)

    pool = pool.strip("/")
    if pool and repo_file(output, pool + "/archive") is None:
        raise RepoError(f"--pool {pool}: not a directory inside {output}")
    new_archives = []  # (path, bytes)
    added = []  # (key, entry text)
    used = set()
    for m in metas:
        archive = build_archive(m, mtime, store, check_limits)
        digest = hashlib.sha256(archive).hexdigest()
        # The same bytes keep the url they have. A file the old index names
        # with other bytes must stay as it is until the new index is in
        # place, so then the new archive takes a name of its own, made from
        # its digest.
        urls = [url for url in same.get((m["name"], m["version"], digest), []) if repo_file(output, url)]
        for file_name in (f"{m['name']}-{m['version']}.tar.gz", f"{m['name']}-{m['version']}.{digest[:16]}.tar.gz"):
            urls.append(archive_url(pool, file_name, m["source"], check_limits))
        for url in urls:
            if old_digests.get(_normal(url), digest) == digest and _normal(url) not in used:
                break
        else:
            raise RepoError(f"{m['source']}: no free archive name beside the ones {index_path} names")
        used.add(_normal(url))
        new_archives.append((repo_file(output, url), archive))
        key = (m["name"].encode(), m["version"].encode())
        added.append((key, entry_text(index_record(m, url, archive))))

    # Kept entries stay in their order; each new one goes before the first
    # kept entry that sorts after it, which for a sorted index (as the tool
    # writes them) is its sorted place.
    view = memoryview(data)
    entries = []
    indent = set()
    k = 0
    for key, text in added + [(None, None)]:
        while k < len(kept) and (key is None or kept[k].key() <= key):
            indent.add(len(entries))
            entries.append(view[kept[k].start:kept[k].end])
            k += 1
        if text is not None:
            entries.append(text)
    index = index_document(entries, indent)
    if check_limits:
        check_index_size(index)

    # Archives of dropped and replaced entries that nothing in the new index
    # names any more.
    gone = {_normal(old[i].url): old[i].url for i in sorted(dropped | replaced) if old[i].url is not None}
    for e in kept:
        if e.url is not None:
            gone.pop(_normal(e.url), None)
    stale = []
    for norm, url in gone.items():
        if norm not in used:
            path = repo_file(output, url)
            if path is None:
                print(f"orp_repo.py: left {url!r} alone: it lies outside {output}", file=sys.stderr)
            elif path not in stale:
                stale.append(path)

    for spec in absent:
        print(f"orp_repo.py: {spec} is not in {index_path}; nothing to remove", file=sys.stderr)
    directories = sorted({os.path.dirname(path) for path, _ in new_archives})
    for directory in directories:
        os.makedirs(directory, exist_ok=True)
    for path, archive in new_archives:
        write_durably(path, archive)
    for directory in directories:
        sync_directory(directory)
    write_durably(index_path, index)
    sync_directory(output)
    for path in stale:
        if os.path.isfile(path) and not os.path.islink(path):
            os.remove(path)
    replaced_keys = {(old[i].name, old[i].version) for i in replaced}
    replacing = sum(1 for m in metas if (m["name"], m["version"]) in replaced_keys)
    return len(metas) - replacing, replacing, len(dropped), len(entries)


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="orp_repo.py", description="Builds or updates an orp package repository from package sources.",
        epilog="Package directories and the archive format: docs/packages.md.")
    ap.add_argument("output", help="repository directory to write (created when missing)")
    ap.add_argument("sources", nargs="*", help="package directories, or directories of them")
    ap.add_argument("--update", action="store_true",
                    help="add the packages to the repository in OUTPUT instead of building it anew")
    ap.add_argument("--remove", action="append", default=[], metavar="NAME[@VERSION]",
                    help="drop these packages from the repository in OUTPUT (repeatable)")
    ap.add_argument("--pool", default="", help="subdirectory of OUTPUT for the archives")
    ap.add_argument("--store", action="store_true", help="stored (uncompressed) gzip data")
    ap.add_argument("--mtime", type=int, default=0, help="timestamp of every archive entry")
    ap.add_argument("--no-limit-checks", action="store_true", help="skip the checks of orp's capacities")
    args = ap.parse_args(argv)
    maintaining = args.update or args.remove
    if not args.sources and not args.remove:
        ap.error("no SOURCE given")
    try:
        if maintaining:
            added, replaced, removed, listed = maintain_repository(
                args.output, args.sources, args.remove, pool=args.pool, store=args.store, mtime=args.mtime,
                check_limits=not args.no_limit_checks)
        else:
            records = build_repository(args.output, args.sources, pool=args.pool, store=args.store,
                                       mtime=args.mtime, check_limits=not args.no_limit_checks)
    except RepoError as e:
        print(f"orp_repo.py: error: {e}", file=sys.stderr)
        return 1
    if maintaining:
        print(f"orp_repo.py: added {added}, replaced {replaced} and removed {removed} packages; "
              f"index.json of {args.output} lists {listed}")
    else:
        print(f"orp_repo.py: wrote {len(records)} packages and index.json to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
