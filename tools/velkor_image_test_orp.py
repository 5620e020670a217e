#!/usr/bin/env python3
"""A stand-in for orp in the tests of tools/velkor-image.

It answers `install` the way docs/packages.md and the README describe orp's
install, as far as the image builder relies on it: the spec is resolved
against the index cache /tmp/orp/index.json and the installed packages
(dependencies first), each archive is fetched from the repository and
checked against the index's SHA-256, the target comes from PKGINFO or the
index, #esp packages are recorded with no files and nothing extracted, the
others are staged under /tmp/orp/staging, their hooks run through
/bin/velsh (or /bin/sh) with the four ORP_ variables, their files/ land
under --target-prefix= plus the target's root, and installed.json is
rewritten in orp's format. Every other command, and a run without one, is
handed to the real orp, named by VELKOR_IMAGE_TEST_REAL_ORP (the image
builder runs a copy of this file, so nothing beside it can be found).

Only what the tests' fixture repository needs is here: dependency entries
are matched by name (the newest version wins), and --repo= must be given.
"""

import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import urllib.request

INDEX = "/tmp/orp/index.json"
DB = "/var/lib/orp/installed.json"
STAGING = "/tmp/orp/staging"
BASES = {"#distro": "var/lib/distros/default/", "#esp": None}


def version_key(v):
    return [int(x) for x in re.findall(r"\d+", v)]


def jstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_db(records):
    texts = []
    for r in records:
        texts.append("    {\n      \"name\": " + jstr(r["name"]) + ",\n      \"version\": " + jstr(r["version"]) +
                     ",\n      \"installed_at\": " + jstr(r.get("installed_at", "")) + ",\n      \"pinned\": " +
                     ("true" if r.get("pinned") else "false") + ",\n      \"target\": " +
                     jstr(r.get("target") or "#velkor-system") + ",\n      \"files\": [" +
                     ", ".join(jstr(f) for f in r["files"]) + "]\n    }")
    with open(DB, "w", encoding="utf-8", newline="") as f:
        f.write("{\n  \"schema\": 1,\n  \"packages\": [\n" + ",\n".join(texts) + "\n  ]\n}\n")


def run_hook(root, hook, pkg, target):
    path = os.path.join(root, hook)
    if not os.path.exists(path):
        return True
    with open(path, "rb") as f:
        text = f.read(16384)
    with open(path + ".exec", "wb") as f:
        f.write(text + b"\nexit\n")
    print(f"orp: running hook {hook}", flush=True)
    shell = "/bin/velsh" if os.path.exists("/bin/velsh") else "/bin/sh"
    env = {"ORP_PKG_NAME": pkg["name"], "ORP_PKG_VERSION": pkg["version"], "ORP_PKG_DIR": root,
           "ORP_TARGET": target}
    rc = subprocess.call([shell, path + ".exec"], env=env)
    if rc != 0:
        print(f"orp: hook {hook} exited non-zero ({rc})", file=sys.stderr)
    return rc == 0


def install_one(pkg, repo, prefix, records):
    name, version = pkg["name"], pkg["version"]
    print(f"orp:   installing {name}@{version}", flush=True)
    path = repo.rstrip("/") + "/" + pkg["url"]
    try:
        if path.startswith(("http://", "https://")):
            with urllib.request.urlopen(path, timeout=60) as r:
                data = r.read()
        else:
            with open(path[len("file://"):], "rb") as f:
                data = f.read()
    except OSError:
        print(f"orp: cannot fetch {path}", file=sys.stderr)
        return False
    if hashlib.sha256(data).hexdigest() != pkg["sha256"].lower():
        print("orp: SHA-256 mismatch — refusing to install", file=sys.stderr)
        return False
    print("orp: SHA-256 verified", flush=True)
    top = f"{name}-{version}/"
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        members = [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()]
    target = pkg.get("target") or "#velkor-system"
    for m, body in members:
        if m.name == top + "PKGINFO":
            for line in body.decode().split("\n"):
                if line.startswith("target:") and line[7:].strip():
                    target = line[7:].lstrip(" \t")
    files = []
    if target == "#esp":
        print("orp: target=#esp — extraction skipped; installer handles ESP placement", flush=True)
    else:
        root = f"{STAGING}/{name}-{version}"
        for m, body in members:
            if m.name.startswith(top) and m.name != top and m.isfile():
                dest = os.path.join(root, m.name[len(top):])
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                with open(dest, "wb") as f:
                    f.write(body)
        os.makedirs(root, exist_ok=True)
        if not run_hook(root, "pre-install.velsh", pkg, target):
            return False
        base = prefix + BASES.get(target, "")
        for m, body in members:
            if m.name.startswith(top + "files/") and m.isfile():
                rel = m.name[len(top + "files/"):]
                dest = base + rel
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                with open(dest, "wb") as f:
                    f.write(body)
                files.append(rel)
        print(f"orp: extracted {len(files)} files", flush=True)
        if not run_hook(root, "install.velsh", pkg, target):
            return False
    records[:] = [r for r in records if r["name"] != name]
    records.append({"name": name, "version": version, "target": target, "files": files})
    write_db(records)
    print(f"orp: installed {name}@{version}", flush=True)
    return True


def install(spec, repo, prefix):
    if not os.path.exists(INDEX):
        print("orp: no cached index; run `orp refresh` first", file=sys.stderr)
        return 1
    with open(INDEX, encoding="utf-8") as f:
        index = json.load(f)["packages"]
    records = []
    if os.path.exists(DB):
        with open(DB, encoding="utf-8") as f:
            records = json.load(f)["packages"]
    installed = {r["name"] for r in records}
    order = []

    def resolve(name, version=None):
        if name in installed or any(p["name"] == name for p in order):
            return True
        cands = [p for p in index if p["name"] == name and version in (None, p["version"])]
        if not cands:
            print(f"orp: cannot resolve {name}", file=sys.stderr)
            return False
        pkg = max(cands, key=lambda p: version_key(p["version"]))
        for dep in pkg.get("depends", []):
            if not resolve(re.match(r"[^<>=]+", dep).group(0)):
                return False
        order.append(pkg)
        return True

    name, _, version = spec.partition("@")
    if not resolve(name, version or None):
        return 1
    print(f"orp: resolved {len(order)} package(s):")
    for p in order:
        print(f"  {p['name']}@{p['version']}")
    for pkg in order:
        if not install_one(pkg, repo, prefix, records):
            print(f"orp: install of {pkg['name']} failed; closure aborted (previously installed packages remain)",
                  file=sys.stderr)
            return 1
    return 0


def main():
    real = os.environ["VELKOR_IMAGE_TEST_REAL_ORP"]
    args = sys.argv[1:]
    repo, prefix = None, "/"
    while args and args[0].startswith(("--repo=", "--target-prefix=")):
        flag, _, value = args.pop(0).partition("=")
        if flag == "--repo":
            repo = value
        else:
            prefix = value.rstrip("/") + "/" if value else "/"
            print(f"orp: target-prefix={prefix}", flush=True)
    if len(args) < 2 or args[0] != "install":
        os.execv(real, [real] + sys.argv[1:])
    if not repo:
        print("orp: the test stand-in needs --repo=", file=sys.stderr)
        return 1
    return install(args[1], repo, prefix)


if __name__ == "__main__":
    sys.exit(main())
