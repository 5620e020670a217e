#!/bin/sh
# Installs, with apt-get, whatever the build, the tests and the demo need and
# this Debian machine lacks. Safe to run again: it installs nothing when all
# is present.
set -eu

# Build: compiler, CMake, GoogleTest, Google Benchmark, OpenSSL (the host
# kernel layer's TLS), Python (test drivers and the repository tool).
# Tests: zlib as a decoding oracle, clang for the fuzz targets, the gzip and
# tar producers whose output the decoder must read, the partitioning and
# file-system tools that check the disk tools' work, util-linux for the
# sandbox (unshare), openssl for test certificates.
# The image builder (tools/velkor-image): e2fsprogs and mtools to make and
# fill the file systems, gdisk, dosfstools and e2fsprogs to check them and
# to set the identifiers of a reproducible image; faketime for its test that
# builds one image twice under different clocks.
# Benchmarks (scripts/bench.sh): libdeflate as a yardstick beside zlib and
# OpenSSL; (scripts/bench_install.sh, scripts/bench_distro.sh) pacman beside
# dpkg as the package managers orp's install is timed against, and GNU time
# for their peak memory.
PACKAGES="g++ cmake make libgtest-dev libbenchmark-dev libssl-dev openssl python3 libdeflate-dev
zlib1g-dev clang libclang-rt-14-dev
gzip pigz zopfli busybox libdeflate-tools tar libarchive-tools
dosfstools mtools e2fsprogs gdisk fdisk util-linux faketime
pacman-package-manager time"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "setup: installing$missing"
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
else
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
