#!/bin/sh
# The demo itself, run inside tools/sandbox by scripts/demo.sh. Its one
# argument is the source tree (with the build in build/).
set -u
src=$1
PATH="$src/build/bin:$PATH"
export PATH

step() { printf '\n$ %s\n' "$*"; "$@"; echo "(exit status $?)"; }

echo "== orp: the command line"
step orp
step orp --repo=ftp://mirror.example/ list
step orp --target-prefix=/mnt/newroot frobnicate
