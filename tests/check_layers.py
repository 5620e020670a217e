#!/usr/bin/env python3
"""Fails when an #include of the system's code runs against the layers, or
when units include one another in a circle.

    check_layers.py [SOURCE_ROOT]

A unit is a folder of frame/, orp/ or disktools/. Every `#include "..."`
of a C++ file there is read; a path is taken relative to the including
file's folder when it names a file there (as the preprocessor looks first),
else relative to the source root, where the build's include path starts
(a generated header counts for the folder its path names). Test code is
left out: tests, fuzz targets, benchmarks and test helpers may include
whatever they exercise.

Each fault is one line naming the file, its line and the include; a
circle is one line naming its units in order, then one line per include
that closes a step of it.
"""

import fnmatch
import os
import re
import sys

# The units and their places, bottom to top. A unit may include a unit of
# its own stack whose rank is no higher than its own (on one rank sideways
# includes are fine, a circle is not) and any unit of the "base" stack, on
# which every program stands. A folder that matches no row fails the
# check, so that a new unit gets its place here on purpose.
#
#   unit (fnmatch pattern)   stack       rank
LAYERS = """
    frame                    base        0
    orp/settings             orp         1
    orp/transport            orp         2
    orp/index                orp         2
    orp/installed            orp         2
    orp/archive              orp         2
    orp/solver               orp         3
    orp/lifecycle            orp         4
    orp/commands             orp         5
    orp/cli                  orp         6
    disktools                disktools   1
    disktools/*              disktools   1
"""

TOPS = ("frame", "orp", "disktools")
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp", ".inc", ".h.in")
# Test code, by folder and by file name.
TEST_FOLDERS = {"tests", "testdata", "fuzz", "bench"}
TEST_NAME = re.compile(r"_(test|fuzz|fixture)")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_table():
    rows = []
    for line in LAYERS.strip().splitlines():
        pattern, stack, rank = line.split()
        rows.append((pattern, stack, int(rank)))
    return rows


def place(unit, table):
    """(stack, rank) of a unit, or None where the table does not know it."""
    for pattern, stack, rank in table:
        if fnmatch.fnmatchcase(unit, pattern):
            return stack, rank
    return None


def allowed(src, dst):
    """Whether a unit placed at src may include one placed at dst."""
    return dst[0] == "base" or (dst[0] == src[0] and dst[1] <= src[1])


def system_files(root):
    for top in TOPS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in TEST_FOLDERS and not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES) and not TEST_NAME.search(name):
                    yield os.path.relpath(os.path.join(folder, name), root)


def includes(root, rel):
    """(line number, text as written, path from the root) of each include."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            beside = os.path.normpath(os.path.join(os.path.dirname(rel), m.group(1)))
            target = beside if os.path.isfile(os.path.join(root, beside)) else os.path.normpath(m.group(1))
            yield number, m.group(1), target


def circles(edges):
    """Circles of units, at least one in every group of units that reach
    one another: the units in order, the first again at the end."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    found = []
    done = set()
    for start in sorted(graph):
        if start in done:
            continue
        # The shortest way back to start, breadth first.
        back = {start: None}
        queue = [start]
        path = None
        while queue and path is None:
            nxt = []
            for u in queue:
                for v in sorted(graph.get(u, ())):
                    if v == start:
                        path = [v]
                        while u is not None:
                            path.append(u)
                            u = back[u]
                        break
                    if v not in back:
                        back[v] = u
                        nxt.append(v)
                if path:
                    break
            queue = nxt
        if path:
            path.reverse()
            found.append(path)
            done.update(path)
    return found


def check(root):
    table = layer_table()
    faults = []
    edges = {}  # (unit, unit) -> first "file:line: #include ..." that makes it
    for rel in system_files(root):
        unit = os.path.dirname(rel)
        src = place(unit, table)
        if src is None:
            faults.append(f"{rel}: {unit} is not in the layer table of tests/check_layers.py")
            continue
        for number, text, target in includes(root, rel):
            to = os.path.dirname(target)
            if to == unit:
                continue
            where = f'{rel}:{number}: #include "{text}"'
            dst = place(to, table)
            if dst is None:
                faults.append(f"{where}: {to or '.'} is not in the layer table of tests/check_layers.py")
            elif not allowed(src, dst):
                faults.append(f"{where}: {unit} may not include {to}")
            edges.setdefault((unit, to), where)
    for path in circles(edges):
        faults.append("circle: " + " -> ".join(path))
        faults += [f"  {edges[(a, b)]}" for a, b in zip(path, path[1:])]
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root)
    for line in faults:
        print(line)
    if faults:
        print("check_layers: the includes run against the layers")
        return 1
    print("check_layers: every include runs down the layers, no circles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
