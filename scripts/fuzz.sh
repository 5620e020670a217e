#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a while
# (default 60 seconds; scripts/fuzz.sh SECONDS [TARGET]). New inputs go to
# build-fuzz/corpus/<target>/; the committed seed corpus is only read.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
scripts/setup.sh
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON -DVELKOR_BENCHMARKS=OFF
cmake --build build-fuzz -j2
while IFS='=' read -r name corpora; do
  [ -n "$name" ] || continue
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  mkdir -p "build-fuzz/corpus/$name"
  echo "== $name ($seconds s)"
  # shellcheck disable=SC2046
  build-fuzz/fuzz/"$name" -max_total_time="$seconds" "build-fuzz/corpus/$name" $(echo "$corpora" | tr ';' ' ')
done < build-fuzz/fuzz_targets.txt
