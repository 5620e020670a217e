#!/bin/sh
# Remakes the seed corpora of this unit's fuzz targets, one folder each
# beside this script: inflate, inflate_diff, tar and pkginfo (run from
# anywhere; needs gzip, pigz, zopfli, libdeflate-gzip, GNU tar, bsdtar and
# python3). The committed seeds were made with it; remaking them gives
# equivalent, not byte-identical, files (tools store times).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inf="$here/inflate"
diff_out="$here/inflate_diff"
tar_out="$here/tar"
pkginfo="$here/pkginfo"
rm -rf "$inf" "$diff_out" "$tar_out" "$pkginfo"
mkdir -p "$inf" "$diff_out" "$tar_out" "$pkginfo"

# ---- gzip members from real producers ----
python3 -c "
import random
r = random.Random(1)
words = ['orp', 'package', 'velkor', 'files/', 'PKGINFO', 'target', '#distro', '\n']
open('$work/text', 'w').write(' '.join(r.choice(words) for _ in range(600)))
open('$work/runs', 'wb').write(b''.join(bytes([r.randrange(4)]) * r.randrange(1, 300) for _ in range(40)))
open('$work/rand', 'wb').write(bytes(r.randrange(256) for _ in range(1500)))
"
gzip -9 -c "$work/text" > "$inf/gzip9-named.gz"
gzip -1 -c < "$work/runs" > "$inf/gzip1-runs.gz"
pigz -0 -c < "$work/rand" > "$inf/pigz0-stored.gz"
pigz -11 -c < "$work/text" > "$inf/pigz11.gz"
zopfli --i5 -c "$work/runs" > "$inf/zopfli.gz"
libdeflate-gzip -12 -c < "$work/text" > "$inf/libdeflate12.gz"

# ---- hand-made members: fixed codes, every optional header field, and
# the raw DEFLATE rows of zlib's vectors wrapped in gzip ----
python3 - "$here/../testdata/zlib-inflate/vectors.tsv" "$inf" <<'PY'
import struct, sys, zlib
vectors, out = sys.argv[1], sys.argv[2]
def member(raw, plain, flg=0, fields=b''):
    return (b'\x1f\x8b\x08' + bytes([flg]) + b'\0\0\0\0\0\xff' + fields + raw +
            struct.pack('<II', zlib.crc32(plain), len(plain) & 0xffffffff))
def raw(plain, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(plain) + c.flush()
text = b'fixed Huffman codes only ' * 20
open(out + '/fixed.gz', 'wb').write(member(raw(text, 6, zlib.Z_FIXED), text))
fields = b'\x04\x00AB\x00\x00' + b'name.tar\x00' + b'a comment\x00' + b'\x12\x34'
open(out + '/all-fields.gz', 'wb').write(member(raw(text), text, 0x1e, fields))
for line in open(vectors):
    if line.startswith('#') or line.startswith('id\t'):
        continue
    col = line.rstrip('\n').split('\t')
    if col[2] == 'zlib' or col[3].startswith('file:'):
        continue
    data = bytes.fromhex(col[3])
    if col[2] == 'gzip':
        body = data
    else:
        d = zlib.decompressobj(-15)
        try:
            plain = d.decompress(data)
            ok = d.eof
        except zlib.error:
            plain, ok = b'', False
        used = data[:len(data) - len(d.unused_data)] if ok else data
        body = member(used, plain) + (d.unused_data if ok else b'')
    open('%s/vec-%s.gz' % (out, col[0]), 'wb').write(body)
PY

# ---- larger members for the differential target, on which the decoder's
# fast path runs: matches across 32 KiB, stored blocks longer than 64 KiB,
# fixed and dynamic blocks mixed ----
python3 -c "
import random
r = random.Random(2)
words = ['orp', 'package', 'velkor', 'files/', 'PKGINFO', 'target', '#distro', '\\n', 'usr/lib/']
parts = []
for k in range(60):
    kind = k % 3
    if kind == 0: parts.append(' '.join(r.choice(words) for _ in range(300)).encode())
    if kind == 1: parts.append(bytes(r.randrange(256) for _ in range(900)))
    if kind == 2: parts.append(bytes([r.randrange(3)]) * r.randrange(1, 700))
open('$work/mixed', 'wb').write(b''.join(parts))
open('$work/rand70k', 'wb').write(bytes(r.randrange(256) for _ in range(70000)))
"
gzip -6 -c < "$work/mixed" > "$diff_out/gzip6-mixed.gz"
gzip -1 -c < "$work/mixed" > "$diff_out/gzip1-mixed.gz"
pigz -0 -c < "$work/rand70k" > "$diff_out/pigz0-70k.gz"
libdeflate-gzip -1 -c < "$work/mixed" > "$diff_out/libdeflate1-mixed.gz"

# ---- tar archives of a tiny package p-1 ----
mkdir -p "$work/p-1/files/bin" "$work/p-1/files/empty-dir"
printf 'name: p\nversion: 1\r\ntarget:  #distro\n# comment\n' > "$work/p-1/PKGINFO"
printf 'echo hi\n' > "$work/p-1/files/bin/tool"
ln -s tool "$work/p-1/files/bin/link"
for f in ustar gnu posix; do
  (cd "$work" && tar --format=$f -cf "$tar_out/gnu-$f.tar" p-1)
done
(cd "$work" && bsdtar -cf "$tar_out/bsdtar.tar" p-1)
head -c 1500 "$tar_out/gnu-ustar.tar" > "$tar_out/truncated.tar"
python3 - "$tar_out" <<'PY'
import io, sys, tarfile
out = sys.argv[1]
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
    for name, kind in [('p-1/files/../x', tarfile.REGTYPE), ('p-1/files//etc/x', tarfile.REGTYPE),
                       ('p-1/files/link', tarfile.SYMTYPE), ('p-1/PKGINFO', tarfile.REGTYPE)]:
        i = tarfile.TarInfo(name)
        i.type = kind
        body = b'name: hostile\n' if name.endswith('PKGINFO') else b''
        if kind == tarfile.SYMTYPE:
            i.linkname = '../../..'
        i.size = len(body)
        t.addfile(i, io.BytesIO(body))
open(out + '/hostile.tar', 'wb').write(buf.getvalue())

# Extraction: nested directories, a file rewritten by a later entry, an
# empty file, "." components, links, a ".." that climbs out from below and
# a "..b" that does not; cut to its entries and two zero records.
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
    for name, kind, body in [('p-1/files/', tarfile.DIRTYPE, b''), ('p-1/files/a/b/', tarfile.DIRTYPE, b''),
                             ('p-1/files/a/b/c', tarfile.REGTYPE, b'first\n'), ('p-1/files/empty', tarfile.REGTYPE, b''),
                             ('p-1/files/./d/./e', tarfile.REGTYPE, b'dots\n'),
                             ('p-1/files/hard', tarfile.LNKTYPE, b''), ('p-1/files/sym', tarfile.SYMTYPE, b''),
                             ('p-1/files/a/../../x', tarfile.REGTYPE, b'out\n'),
                             ('p-1/files/a/..b', tarfile.REGTYPE, b'in\n'),
                             ('p-1/files/a/b/c', tarfile.REGTYPE, b'second\n'), ('p-1/PKGINFO', tarfile.REGTYPE, b'')]:
        i = tarfile.TarInfo(name)
        i.type = kind
        i.size = len(body)
        if kind in (tarfile.LNKTYPE, tarfile.SYMTYPE):
            i.linkname = '../../outside'
        t.addfile(i, io.BytesIO(body))
data = buf.getvalue().rstrip(b'\0')
data += b'\0' * (-len(data) % 512) + b'\0' * 1024
open(out + '/extract.tar', 'wb').write(data)

# A name longer than the name field, kept where each format keeps it.
for fmt, name in [(tarfile.GNU_FORMAT, 'long-gnu'), (tarfile.PAX_FORMAT, 'long-pax'),
                  (tarfile.USTAR_FORMAT, 'long-ustar')]:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=fmt) as t:
        for path, body in [('p-1/files/' + 'd' * 50 + '/' + 'f' * 60, b'x'), ('p-1/PKGINFO', b'name: p\n')]:
            i = tarfile.TarInfo(path)
            i.size = len(body)
            t.addfile(i, io.BytesIO(body))
    open(out + '/' + name + '.tar', 'wb').write(buf.getvalue())

# Whole names kept outside the name field, at the 4095-byte limit and one
# byte past it; link targets kept the same ways; a pax header whose path
# comes after a record of another kind; a size in base 256.
deep = 'p-1/files/' + '/'.join(c * 199 for c in 'abcdefghijklmnopqrs') + '/' + 'z' * 200
for fmt, name in [(tarfile.GNU_FORMAT, 'long-4000-gnu'), (tarfile.PAX_FORMAT, 'long-4000-pax')]:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=fmt) as t:
        for path, kind, body in [('p-1/PKGINFO', tarfile.REGTYPE, b'name: p\n'), (deep, tarfile.REGTYPE, b'deep\n'),
                                 ('p-1/files/' + 'l' * 150, tarfile.SYMTYPE, b'')]:
            i = tarfile.TarInfo(path)
            i.type = kind
            i.size = len(body)
            if kind == tarfile.SYMTYPE:
                i.linkname = '../' * 40 + 't' * 100
            t.addfile(i, io.BytesIO(body))
    open(out + '/' + name + '.tar', 'wb').write(buf.getvalue())
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('p-1/PKGINFO')
    i.size = 8
    t.addfile(i, io.BytesIO(b'name: p\n'))
    i = tarfile.TarInfo('p-1/files/' + 'n' * 4086)
    i.size = 1
    t.addfile(i, io.BytesIO(b'x'))
open(out + '/too-long-pax.tar', 'wb').write(buf.getvalue())
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('p-1/files/' + 'x' * 120)
    i.size = 2
    i.pax_headers = {'SCHILY.xattr.user.big': 'v' * 3000}
    t.addfile(i, io.BytesIO(b'xa'))
    i = tarfile.TarInfo('p-1/PKGINFO')
    i.size = 8
    t.addfile(i, io.BytesIO(b'name: p\n'))
open(out + '/pax-xattr.tar', 'wb').write(buf.getvalue())
# The header of a 700-byte file with its size rewritten in base 256.
i = tarfile.TarInfo('p-1/files/b256')
i.size = 700
h = bytearray(i.tobuf(tarfile.USTAR_FORMAT))
h[124:136] = b'\x80' + (700).to_bytes(11, 'big')
h[148:156] = b' ' * 8
h[148:156] = b'%06o\0 ' % sum(h)
pkginfo = tarfile.TarInfo('p-1/PKGINFO')
pkginfo.size = 8
data = pkginfo.tobuf(tarfile.USTAR_FORMAT) + b'name: p\n'.ljust(512, b'\0') + bytes(h) + b'b' * 700
data += b'\0' * (-len(data) % 512) + b'\0' * 1024
open(out + '/base256.tar', 'wb').write(data)
PY

# ---- PKGINFO bodies: the first byte picks the entries around p-1/PKGINFO
# (see pkginfo_fuzz.cpp), the rest is its body ----
python3 - "$pkginfo" <<'PY'
import sys
out = sys.argv[1]
seeds = {
    'keys-and-line-rules': (0x20, '# comment: name: not this\r\nname: tool\r\n\nno colon on this line\n'
                                  'version:\t \t1.2\r\nTarget: capital T is another key\n'
                                  'target :space before the colon is another key\narch: ' + 'a' * 40 + '\n'
                                  'target:   #distro  \ndescription: other keys are ignored\n'
                                  '  version: indented, ignored\n\tarch: tab-indented, ignored\nname: tool-final'),
    'crlf-comment': (0, 'name: p\nversion: 1\r\ntarget:  #distro\n# comment\n'),
    'second-pkginfo': (0x04, 'target: #esp'),
    'decoys': (0x03, 'name: tool\n'),
    'cut-in-body': (0x10, 'name: tool\n'),
    'no-end-records': (0x08, 'arch: x86_64'),
    # The top two bits: names in the ustar prefix field, GNU long names,
    # pax path records (decoys whose name fields read p-1/PKGINFO).
    'decoys-ustar': (0x40 | 0x27, 'name: tool\n'),
    'decoys-gnu': (0x80 | 0x07, 'name: tool\nversion: 1\n'),
    'decoys-pax': (0xC0 | 0x07, 'target: #distro\n'),
    'cut-pax': (0xC0 | 0x10, 'name: tool\n'),
    'blanks-before-values': (0, 'arch:' + ' ' * 1100 + 'x86_64\nname:' + '\t' * 1030 + 'p\n'),
}
for name, (flags, body) in seeds.items():
    open('%s/%s' % (out, name), 'wb').write(bytes([flags]) + body.encode())
PY
echo "seeds: $(ls "$inf" | wc -l) gzip, $(ls "$tar_out" | wc -l) tar, $(ls "$pkginfo" | wc -l) PKGINFO"
