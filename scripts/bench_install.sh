#!/bin/sh
# Builds the Release tree and times a whole install of one generated
# package closure (64 packages, 1280 files) with orp, dpkg and pacman, each
# into fresh empty roots, then prints a Markdown report of wall time, peak
# memory and the ratios. Never part of the test run.
#
#   scripts/bench_install.sh [REPETITIONS]     (default 5; medians are reported)
#
# The closure is generated once, in all three package formats, in
# build/bench-install/data/ (see bench/install_closure.py for what it holds
# and how each installer is run); the installers' roots and scratch
# directories are in build/bench-install/scratch/. Needs unprivileged user
# namespaces (or root): pacman installs only as root, so everything runs
# mapped to root in a private mount namespace.
set -eu
cd "$(dirname "$0")/.."
reps=${1:-5}
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target orp >/dev/null
python3 bench/install_closure.py --reps "$reps" --out build/bench-install/report.md
