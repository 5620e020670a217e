#!/bin/sh
# Builds the Release tree and runs the distribution benchmark: a generated
# distribution of 100,000 packages (bench/distro_gen.py), orp's refresh,
# search, show and list on indexes of 1,000 to 100,000 packages beside
# python3's json.load and grep -F, solve and install of closures of 10 to
# 2,000 packages, a 50,000-file closure and 100 MiB archives beside pacman,
# a 1 GiB file's peak memory, and the repository tool's updates. Prints a
# Markdown report with the scaling curve and each goal's ratio. Never part
# of the test run.
#
#   scripts/bench_distro.sh [REPETITIONS] [bench/distro_bench.py options]
#
# REPETITIONS defaults to 5 (medians are reported). The distribution is
# generated once per set of options in build/bench-distro/data-<digest>/
# (about 650 MB with the big packages); the roots, the private /tmp and
# /var/lib and the logs are in build/bench-distro/scratch/. A small run
# that today's orp can do whole:
#
#   scripts/bench_distro.sh 1 --packages 400 --sizes 100,200 --closures 10,20 --big-mib 1,1,2
#
# Needs unprivileged user namespaces (or root): pacman installs only as
# root, so everything runs mapped to root in a private mount namespace.
set -eu
cd "$(dirname "$0")/.."
reps=5
case "${1:-}" in
  [0-9]*) reps=$1; shift ;;
esac
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target orp >/dev/null
mkdir -p build/bench-distro
python3 bench/distro_bench.py --reps "$reps" --out build/bench-distro/report.md "$@"
