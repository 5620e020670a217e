#!/usr/bin/env python3
"""Turns one run of archive_bench (Google Benchmark JSON, median
aggregates; `gzip -dc` and `sha256sum` are measured by it too) into the
Markdown tables of docs/performance.md, with each ratio the speed targets
name.

usage: report.py RESULTS.json DATA_DIR REPETITIONS
"""
import json
import os
import platform
import subprocess
import sys


def cpu_line():
    with open('/proc/cpuinfo') as f:
        info = f.read()
    model = next((l.split(':', 1)[1].strip() for l in info.splitlines() if l.startswith('model name')), '?')
    flags = next((l.split(':', 1)[1].split() for l in info.splitlines() if l.startswith('flags')), [])
    has = [x for x in ('sha_ni', 'pclmulqdq', 'avx2', 'bmi2') if x in flags]
    return '%s, %d cores, %s (%s)' % (model, os.cpu_count(), ', '.join(has) or 'none of sha_ni/pclmulqdq/avx2/bmi2',
                                     platform.platform())


def main():
    results, data, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    doc = json.load(open(results))
    rate = {}
    for b in doc['benchmarks']:
        if b.get('aggregate_name') == 'median':
            rate[b['run_name'].replace('/manual_time', '')] = b['bytes_per_second'] / 1e6
    ctx = doc['context']
    print('Machine: %s; %s MHz; load average at start %s.' % (cpu_line(), ctx.get('mhz_per_cpu'),
                                                            ctx.get('load_avg')))
    print('Build: CMAKE_BUILD_TYPE=Release; medians of %d repetitions (CPU time). MB/s = 10^6 bytes per second '
          '(decoders: output bytes; SHA-256: input bytes); benchmarks interleaved at random.\n' % reps)

    sha256sum = rate['sha256/sha256sum']
    ours = rate['sha256/ours']
    portable = rate['sha256/ours_portable']
    openssl = rate['sha256/openssl']
    print('| SHA-256 (4 MiB) | MB/s | target | ratio |')
    print('|---|---|---|---|')
    print('| ours (best engine here) | %.0f | >= 0.9x OpenSSL | %.2fx OpenSSL |' % (ours, ours / openssl))
    print('| ours, portable engine | %.0f | >= 1.2x sha256sum | %.2fx sha256sum |' % (portable, portable / sha256sum))
    print('| OpenSSL (EVP) | %.0f | | |' % openssl)
    print('| `sha256sum` (whole process) | %.0f | | |' % sha256sum)
    print()

    print('| gzip decoding | output MiB | ours | reference | zlib | libdeflate | `gzip -dc` | memcpy | '
          'ours/libdeflate | ours/zlib | ours/gzip | ours/memcpy |')
    print('|---|---|---|---|---|---|---|---|---|---|---|---|')
    names = sorted({k.split('/')[1] for k in rate if k.startswith('inflate/')})
    for n in names:
        gz = os.path.join(data, n + '.gz')
        plain_size = int(subprocess.run(['gzip', '-l', '--quiet', gz], capture_output=True, text=True,
                                        check=True).stdout.split()[1])
        gzip_rate = rate['inflate/%s/gzip' % n]
        o = rate['inflate/%s/ours' % n]
        r = rate['inflate/%s/ours_reference' % n]
        z = rate['inflate/%s/zlib' % n]
        ld = rate['inflate/%s/libdeflate' % n]
        mc = rate['inflate/%s/memcpy' % n]
        print('| %s | %.1f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f |' %
              (n, plain_size / 2**20, o, r, z, ld, gzip_rate, mc, o / ld, o / z, o / gzip_rate, o / mc))


if __name__ == '__main__':
    main()
