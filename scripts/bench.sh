#!/bin/sh
# Builds the Release tree and runs the benchmark suite of bench/: SHA-256
# and gzip decoding, ours next to OpenSSL, zlib, libdeflate and the
# command-line tools (gzip -dc, sha256sum) on the same data, all in one
# binary and one run; then installs one generated package closure with
# orp, dpkg and pacman side by side (scripts/bench_install.sh alone runs
# that half). Prints a Markdown report of both with the ratios against the
# targets. Never part of the test run.
#
#   scripts/bench.sh [REPETITIONS]     (default 5; medians are reported)
#
# The data sets are made once in build/bench-data/ from files every
# machine set up by scripts/setup.sh has: a tar of /usr/include (text), a
# tar of /usr/bin (binaries), seeded random bytes (incompressible), and
# package archives (<name>-<version>/files/... as gzip'd tar) holding the
# installed files of a few Debian packages. All are compressed with
# `gzip -6`.
set -eu
cd "$(dirname "$0")/.."
reps=${1:-5}
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELKOR_BENCHMARKS=ON >/dev/null
cmake --build build -j2 --target archive_bench orp >/dev/null

data=build/bench-data
if [ ! -f "$data/.complete" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  size=$((32 * 1024 * 1024))
  tar -cf - -C /usr include 2>/dev/null | head -c $size > "$data/text"
  tar -cf - -C /usr bin 2>/dev/null | head -c $size > "$data/binary"
  python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(14).randbytes($size))" > "$data/incompressible"
  for f in text binary incompressible; do gzip -6 -c "$data/$f" > "$data/$f.gz"; done
  for p in zlib1g-dev libgtest-dev python3.11-minimal libssl-dev; do
    v=$(dpkg-query -W -f='${Version}' "$p" | tr ':~' '__')
    top="$p-$v"
    work=$(mktemp -d)
    mkdir -p "$work/$top/files"
    printf 'name: %s\nversion: %s\narch: x86_64\n' "$p" "$v" > "$work/$top/PKGINFO"
    dpkg -L "$p" | while IFS= read -r f; do
      if [ -f "$f" ] && [ ! -L "$f" ]; then printf '%s\n' "${f#/}"; fi
    done > "$work/list"
    tar -cf - -C / -T "$work/list" | tar -xf - -C "$work/$top/files"
    tar -cf - -C "$work" "$top" | gzip -6 > "$data/pkg-$p.gz"
    rm -rf "$work"
  done
  touch "$data/.complete"
fi

VELKOR_BENCH_DATA=$data build/bench/archive_bench --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
  --benchmark_out=build/bench-results.json --benchmark_out_format=json >&2
python3 bench/report.py build/bench-results.json "$data" "$reps"
echo
python3 bench/install_closure.py --reps "$reps" --out build/bench-install/report.md
