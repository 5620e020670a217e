#!/bin/sh
# The demo itself, run inside tools/sandbox by scripts/demo.sh. Its one
# argument is the source tree (with the build in build/). Each part of the
# demo is a script in scripts/demo/, run in name order.
set -u
src=$1
PATH="$src/build/bin:$PATH"
export PATH
export DEMO_SRC="$src"

step() { printf '\n$ %s\n' "$*"; "$@"; echo "(exit status $?)"; }

for part in "$src"/scripts/demo/*.sh; do
  . "$part"
done
