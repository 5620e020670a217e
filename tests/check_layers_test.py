#!/usr/bin/env python3
"""The layer check on planted trees: each fault must make it fail with the
line that names it, and a tree that keeps the rules must pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def inc(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


# name, files of the planted tree, lines the check must print (none: it passes)
CASES = [
    ("an include up a layer",
     {"orp/solver/solver.cpp": '#include "frame/types.h"\n#include "orp/lifecycle/install.h"\n'},
     ['orp/solver/solver.cpp:2: #include "orp/lifecycle/install.h": orp/solver may not include orp/lifecycle']),
    ("a circle of three units on one floor",
     {"orp/index/cache.cpp": inc("orp/transport/fetch.h"),
      "orp/transport/fetch.cpp": inc("frame/kernel.h", "orp/installed/installed.h"),
      "orp/installed/installed.cpp": inc("orp/index/json.h")},
     ["circle: orp/index -> orp/transport -> orp/installed -> orp/index",
      '  orp/index/cache.cpp:1: #include "orp/transport/fetch.h"',
      '  orp/transport/fetch.cpp:2: #include "orp/installed/installed.h"',
      '  orp/installed/installed.cpp:1: #include "orp/index/json.h"']),
    ("a disk tool on orp",
     {"disktools/copy/copy.cpp": inc("disktools/blkdev.h", "orp/archive/sha256.h")},
     ['disktools/copy/copy.cpp:2: #include "orp/archive/sha256.h": disktools/copy may not include orp/archive']),
    ("orp on the disk tools",
     {"orp/cli/cli.cpp": inc("disktools/blkdev.h")},
     ['orp/cli/cli.cpp:1: #include "disktools/blkdev.h": orp/cli may not include disktools']),
    ("a unit the table does not know, and test support in system code",
     {"orp/plugins/p.cpp": inc("frame/text.h"),
      "orp/cli/main.cpp": inc("orp/plugins/p.h", "tests/support/capture.h")},
     ["orp/plugins/p.cpp: orp/plugins is not in the layer table",
      'orp/cli/main.cpp:1: #include "orp/plugins/p.h": orp/plugins is not in the layer table',
      'orp/cli/main.cpp:2: #include "tests/support/capture.h": tests/support is not in the layer table']),
    ("sideways on one floor, a header beside its file, and test code, which may include anything",
     {"orp/installed/installed.cpp": inc("installed.h", "orp/index/json.h", "orp/settings/repo_default.h"),
      "orp/installed/installed.h": "",
      "orp/index/cache.cpp": inc("orp/transport/fetch.h"),
      "disktools/format/fat.cpp": inc("disktools/blkdev.h", "disktools/copy/copy.h", "frame/kernel.h"),
      "orp/index/index_test.cpp": inc("orp/cli/cli.h", "tests/support/capture.h"),
      "orp/index/index_fuzz.cpp": inc("orp/lifecycle/install.h"),
      "orp/index/index_fixture.h": inc("orp/solver/solver.h"),
      "orp/archive/fuzz/tar/seed.h": inc("orp/cli/cli.h"),
      "frame/testdata/x.cpp": inc("orp/cli/cli.h")},
     []),
]


class LayerCheck(unittest.TestCase):
    def test_planted_trees(self):
        for name, files, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for rel, text in files.items():
                    os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                    with open(os.path.join(root, rel), "w") as f:
                        f.write(text)
                r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
                lines = r.stdout.splitlines()
                self.assertEqual(r.returncode, 1 if want else 0, r.stdout + r.stderr)
                for line in want:
                    self.assertTrue(any(got.startswith(line) for got in lines),
                                    f"no line {line!r} in:\n{r.stdout}")


if __name__ == "__main__":
    unittest.main()
