#!/usr/bin/env python3
"""Changes a repository built by tools/orp_repo.py for the install scenarios.

    fixture.py edit REPO NAME[@VERSION] FIELD EXPR
        Sets FIELD of the package's index entry to the Python expression
        EXPR, in which `v` is the field's current value (for example
        "v.upper()" or "v[:63]"); None removes the field.
    fixture.py retar REPO SOURCE TOOL
        Replaces the archive of the package in the package directory SOURCE
        with one made by TOOL (gnu: GNU tar, bsd: bsdtar) from the same
        files, and puts its digest and size into the index.
    fixture.py rename REPO SOURCE NAME
        Renames the package in the package directory SOURCE to NAME in the
        index (written by json.dumps, so a '"' or '\\' is escaped there) and
        rebuilds its archive under the top directory that spells the name
        exactly as the index text does, escapes included.
    fixture.py respell REPO SOURCE PATH SPELLING
        Rebuilds the archive of the package in the package directory SOURCE
        with the entry of PATH (below the package's top directory, such as
        files/usr/bin/x) named SPELLING instead (files/usr//bin/x), and puts
        its digest and size into the index.
    fixture.py filldb RECORDS FILES BYTES
        Writes /var/lib/orp/installed.json as orp writes it, holding
        RECORDS records "p0", "p1", ... of version 1, the first of them with
        FILES paths "f"; with BYTES other than 0, the first record has one
        path more, of as many "x" as make the document BYTES bytes long.
    fixture.py records [--sorted]
        Prints the records of /var/lib/orp/installed.json, one a line: name,
        version, "pinned" when pinned, target, ":" and the files (sorted
        with --sorted), as the file's text spells them.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import orp_repo  # noqa: E402


def load(repo):
    with open(os.path.join(repo, "index.json"), encoding="utf-8") as f:
        return json.load(f)


def save(repo, index):
    with open(os.path.join(repo, "index.json"), "w", encoding="utf-8") as f:
        json.dump(index, f, indent=2, ensure_ascii=False)


def entry(index, spec):
    name, _, version = spec.partition("@")
    for pkg in index["packages"]:
        if pkg["name"] == name and (not version or pkg["version"] == version):
            return pkg
    raise SystemExit(f"fixture.py: no package {spec} in the index")


def put_archive(repo, pkg, data):
    with open(os.path.join(repo, pkg["url"]), "wb") as f:
        f.write(data)
    pkg["sha256"] = hashlib.sha256(data).hexdigest()
    pkg["size"] = len(data)


def edit(repo, spec, field, expr):
    index = load(repo)
    pkg = entry(index, spec)
    value = eval(expr, {}, {"v": pkg.get(field)})  # noqa: S307 - test fixture
    if value is None:
        pkg.pop(field, None)
    else:
        pkg[field] = value
    save(repo, index)


def retar(repo, source, tool):
    meta = orp_repo.read_package(source)
    top = f"{meta['name']}-{meta['version']}"
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(source, os.path.join(tmp, top), ignore=shutil.ignore_patterns(orp_repo.OVERRIDE_FILE))
        out = os.path.join(tmp, "out.tar.gz")
        if tool == "gnu":
            cmd = ["tar", "--format=gnu", "--sort=name", "-czf", out, "-C", tmp, top]
        elif tool == "bsd":
            cmd = ["bsdtar", "-czf", out, "-C", tmp, top]
        else:
            raise SystemExit(f"fixture.py: unknown tar tool {tool}")
        subprocess.run(cmd, check=True)
        with open(out, "rb") as f:
            data = f.read()
    index = load(repo)
    put_archive(repo, entry(index, f"{meta['name']}@{meta['version']}"), data)
    save(repo, index)


def rename(repo, source, name):
    meta = orp_repo.read_package(source)
    index = load(repo)
    pkg = entry(index, f"{meta['name']}@{meta['version']}")
    pkg["name"] = name
    # The name as the index text spells it: json.dumps without its quotes.
    meta["prefix"] = (json.dumps(name, ensure_ascii=False)[1:-1] + "-" + meta["version"] + "/").encode()
    put_archive(repo, pkg, orp_repo.build_archive(meta, check_limits=False))
    save(repo, index)


def respell(repo, source, path, spelling):
    meta = orp_repo.read_package(source)
    path, spelling = os.fsencode(path), os.fsencode(spelling)
    if not any(rel == path for rel, _, _ in meta["entries"]):
        raise SystemExit(f"fixture.py: no entry {path!r} in {source}")
    meta["entries"] = [(spelling if rel == path else rel, is_dir, p) for rel, is_dir, p in meta["entries"]]
    index = load(repo)
    put_archive(repo, entry(index, f"{meta['name']}@{meta['version']}"), orp_repo.build_archive(meta))
    save(repo, index)


def filldb(records_n, files_n, size):
    # Written piece by piece: the document may be as large as orp takes.
    head = '{\n  "schema": 1,\n  "packages": [\n'
    tail = "\n  ]\n}\n"

    def record(k, paths):
        return ('    {\n      "name": "p%d",\n      "version": "1",\n      "installed_at": "",\n'
                '      "pinned": false,\n      "target": "#velkor-system",\n      "files": [%s]\n    }' % (k, paths))

    first = ", ".join(['"f"'] * files_n + (['""'] if size else []))
    rest = [record(k, "") for k in range(1, records_n)]
    pieces = [head, record(0, first)] + [",\n" + r for r in rest] + [tail]
    pad = size - sum(len(p) for p in pieces) if size else 0
    with open("/var/lib/orp/installed.json", "wb") as f:
        written = 0
        for i, piece in enumerate(pieces):
            data = piece.encode()
            if i == 1 and pad:
                # The pad goes inside the first record's last path, "".
                at = data.rindex(b'""') + 1
                f.write(data[:at])
                chunk = b"x" * (1 << 20)
                for n in range(0, pad, len(chunk)):
                    f.write(chunk[:pad - n])
                f.write(data[at:])
                written += len(data) + pad
                continue
            f.write(data)
            written += len(data)
    assert not size or written == size


def records(sort_files):
    # The reader keeps escapes undecoded; so does this, by reading the
    # strings' text from the document instead of decoding them.
    with open("/var/lib/orp/installed.json", encoding="utf-8") as f:
        doc = json.load(f, object_pairs_hook=dict)
    for rec in doc["packages"]:
        files = sorted(rec["files"]) if sort_files else rec["files"]
        text = [json.dumps(v, ensure_ascii=False)[1:-1] for v in (rec["name"], rec["version"])]
        if rec["pinned"]:
            text.append("pinned")
        text.append(json.dumps(rec["target"], ensure_ascii=False)[1:-1] + ":")
        text += [json.dumps(p, ensure_ascii=False)[1:-1] for p in files]
        print(" ".join(text))


def main(argv):
    if len(argv) == 5 and argv[0] == "edit":
        edit(*argv[1:])
    elif len(argv) == 4 and argv[0] == "retar":
        retar(*argv[1:])
    elif len(argv) == 4 and argv[0] == "rename":
        rename(*argv[1:])
    elif len(argv) == 5 and argv[0] == "respell":
        respell(*argv[1:])
    elif len(argv) == 4 and argv[0] == "filldb":
        filldb(*(int(a) for a in argv[1:]))
    elif argv == ["records"] or argv == ["records", "--sorted"]:
        records(len(argv) == 2)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
