#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a while from
# its committed seeds (default 60 seconds; scripts/fuzz.sh SECONDS
# [TARGET]). New inputs go to build-fuzz/corpus/<target>/ (the committed
# seed corpus is only read), a crashing or hanging input to
# build-fuzz/artifacts/, each run's log to build-fuzz/logs/. Every target
# runs even when an earlier one found something; the script fails when any
# did, naming them. An input that takes longer than 10 seconds counts as a
# hang. A finding becomes a regression test by adding the input to the
# target's seed folder, <unit>/fuzz/<target>/, which ctest replays.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
scripts/setup.sh
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON -DVELKOR_BENCHMARKS=OFF
targets=$(cut -d= -f1 build-fuzz/fuzz_targets.txt | grep . || true)
if [ -n "$only" ]; then
  echo "$targets" | grep -qx "$only" || { echo "fuzz.sh: no fuzz target $only" >&2; exit 1; }
  targets=$only
fi
# Only the fuzz binaries: the rest of this build is never run.
# shellcheck disable=SC2086
cmake --build build-fuzz -j2 --target $targets
mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=""
while IFS='=' read -r name corpora; do
  [ -n "$name" ] || continue
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  mkdir -p "build-fuzz/corpus/$name"
  log="build-fuzz/logs/$name.log"
  # The targets' own messages (every refused input prints one) are
  # dropped; libFuzzer's and the sanitizers' reports stay in the log.
  # shellcheck disable=SC2046
  if build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=10 -close_fd_mask=3 \
       -artifact_prefix="build-fuzz/artifacts/$name-" \
       "build-fuzz/corpus/$name" $(echo "$corpora" | tr ';' ' ') > "$log" 2>&1; then
    echo "== $name ($seconds s): $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
  else
    echo "== $name: FINDING, see $log and build-fuzz/artifacts/$name-*"
    tail -n 40 "$log"
    failed="$failed $name"
  fi
done < build-fuzz/fuzz_targets.txt
if [ -n "$failed" ]; then
  echo "fuzz.sh: findings in:$failed" >&2
  exit 1
fi
echo "fuzz.sh: no findings"
