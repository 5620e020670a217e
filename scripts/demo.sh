#!/bin/sh
# Sets up a fresh Debian machine, builds the programs and runs the demo in a
# sandbox (private /tmp and /var/lib), so nothing on this machine changes.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j2
# A checkout under /tmp stays visible inside the sandbox.
export VELKOR_SANDBOX_KEEP="$(pwd)"
exec tools/sandbox /bin/sh scripts/demo_steps.sh "$(pwd)"
