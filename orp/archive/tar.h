// Package archives: the tar entry walk over a tar stream (source.h), the
// package's PKGINFO, the first walk that checks a whole archive before
// anything of it is placed, and the extraction of its files/ payload
// under a target prefix.
//
// An archive is a gzip'd tar whose entries all lie under the package
// prefix `<name>-<version>/`: PKGINFO, files/ (the payload, installed as
// target prefix + the path below files/) and the hook scripts. Entries
// outside the prefix are ignored by every reader.
//
// A tar header gives an entry's name, size, checksum and type; modes,
// owners and times never reach the disk. A name longer than the header's
// 100-byte field is kept where the tar writers put it: the ustar prefix
// field (POSIX ustar), a pax extended header's "path" record (POSIX pax),
// or a GNU long-name entry. The walk reads all three and gives every
// entry its whole name, up to TAR_PATH_CAP - 1 bytes; a link's target,
// kept the same ways ("linkpath", GNU long-link entries), is read past.
#pragma once

#include "frame/types.h"
#include "orp/archive/source.h"
#include "orp/archive/target.h"
#include "orp/settings/capacities.h"

// Tar data is a sequence of 512-byte records.
inline constexpr u64 TAR_RECORD = 512;
// Header fields (POSIX ustar offsets and lengths).
inline constexpr u64 TAR_NAME_OFF = 0;
inline constexpr u64 TAR_NAME_LEN = 100;
inline constexpr u64 TAR_SIZE_OFF = 124;
inline constexpr u64 TAR_SIZE_LEN = 12;
inline constexpr u64 TAR_CHKSUM_OFF = 148;
inline constexpr u64 TAR_CHKSUM_LEN = 8;
inline constexpr u64 TAR_TYPEFLAG_OFF = 156;
inline constexpr u64 TAR_MAGIC_OFF = 257;
inline constexpr u64 TAR_USTAR_PREFIX_OFF = 345;
inline constexpr u64 TAR_USTAR_PREFIX_LEN = 155;
inline constexpr char TAR_TYPE_REGULAR = '0';
inline constexpr char TAR_TYPE_REGULAR_OLD = 0;
inline constexpr char TAR_TYPE_DIRECTORY = '5';
// Entries that describe the entry after them rather than being entries:
// a GNU long name or long link target, a pax extended header, and a pax
// global header (whose records the walk does not apply).
inline constexpr char TAR_TYPE_GNU_LONG_NAME = 'L';
inline constexpr char TAR_TYPE_GNU_LONG_LINK = 'K';
inline constexpr char TAR_TYPE_PAX_HEADER = 'x';
inline constexpr char TAR_TYPE_PAX_GLOBAL = 'g';

static_assert(PI_LINE_CAP > PI_TARGET_CAP + 16, "a recognised key and a whole value fit a line");

static_assert(NEW_FILES_TEXT_CAP <= SPAN_MAX, "spans address the store whole");

// `<name>-<version>/` of the package being installed, NUL-terminated, and
// its length: the top directory of every entry that belongs to it.
struct PkgPrefix {
  char text[PKG_PREFIX_CAP];
  u64 len;
};

// The values PKGINFO gave, NUL-terminated (empty when absent), each cut to
// its buffer.
struct PkgInfo {
  char name[PI_NAME_CAP];
  char version[PI_VERSION_CAP];
  char arch[PI_ARCH_CAP];
  char target[PI_TARGET_CAP];
};

// A package's files: path k is the span paths[k] of text, relative to the
// target prefix, in archive order.
struct NewFiles {
  Span paths[NEW_FILES_MAX];
  u64 n;
  char text[NEW_FILES_TEXT_CAP];
  u64 text_n;  // bytes of text in use
};

// ---- header fields ----

// An octal number of an n-byte header field: leading spaces skipped, then
// octal digits until any other byte or the field's end; 0 without digits.
[[nodiscard]] u64 tar_parse_octal(const char* field, u64 n);
// The size field: octal, or the base-256 form GNU tar writes for sizes
// that twelve octal digits cannot hold (first byte 0x80, the rest a
// big-endian number; one that does not fit 63 bits counts as the largest
// value, which no archive can hold).
[[nodiscard]] u64 tar_parse_size(const char* field);
// 1 when the header's checksum field matches its bytes.
[[nodiscard]] i32 tar_chksum_ok(const char* hdr);
// 1 when all 512 header bytes are zero.
[[nodiscard]] i32 tar_header_is_zero(const char* hdr);
// 1 when the NUL-terminated relative path starts with "/" or has a ".."
// component.
[[nodiscard]] i32 entry_name_is_unsafe(const char* path);
// Writes the normal form of the len bytes at path to out (which holds at
// least len bytes) and returns its length: the components that are
// neither empty nor "." joined by single "/"s, so "./usr//bin/./x/" gives
// "usr/bin/x". Every spelling of one file below a directory has the same
// normal form; ".." components are kept (the callers refuse them).
[[nodiscard]] u64 path_normalise(const char* path, u64 len, char* out);

// ---- the entry walk ----

// One entry: its whole name, NUL-terminated (also the text of the
// messages about it), its type and the size of its body.
struct TarEntry {
  char name[TAR_PATH_CAP];
  u64 name_len;
  char typeflag;
  u64 size;
};

// What one step of the walk found.
enum TarStep : u32 {
  TAR_ENTRY,          // an entry: see the TarEntry; its body can be read
  TAR_END,            // a zero header, or the data ran out
  TAR_BAD_CHKSUM,     // a header whose checksum does not match
  TAR_NAME_TOO_LONG,  // a name longer than TAR_PATH_CAP - 1 bytes; the
                      // TarEntry holds its first bytes
};

// A walk over the entries of a tar stream. Starts with tar_begin; each
// step moves past whatever of the last entry's body was left unread.
struct TarStream {
  ArchiveSource* src;
  u64 body_left;  // bytes of the current entry's body not read yet
  u64 pad_left;   // zero bytes after it, up to the next record
  char hdr[TAR_RECORD];
  // The name a GNU long-name entry or a pax "path" record gave for the
  // entry after it.
  char long_name[TAR_PATH_CAP];
  u64 long_name_len;
  bool has_long_name;
  bool long_name_too_long;
};

void tar_begin(TarStream* t, ArchiveSource* src);
[[nodiscard]] TarStep tar_next(TarStream* t, TarEntry* e);
// The bytes of the current entry's body available now (0 once it is read
// whole, or when the data ends before it does), with *p at them.
[[nodiscard]] u64 tar_body_peek(TarStream* t, const u8** p);
void tar_body_consume(TarStream* t, u64 n);
// Reports a walk that stopped at a damaged header or too long a name: -1.
[[nodiscard]] i32 tar_step_fail(TarStep step, const TarEntry& e);
// 1 when the entry's name is the package prefix followed by more bytes;
// those start at e.name + prefix.len.
[[nodiscard]] i32 tar_entry_in_package(const TarEntry& e, const PkgPrefix& prefix);

// ---- the package ----

void new_files_reset(NewFiles* list);

// What the first walk over a package's archive found besides its files.
struct PackageScan {
  PkgInfo info;
  u64 dirs;         // directory entries below files/ (placed with mkdir)
  u64 longest_rel;  // bytes of the longest normal path below files/ that is placed
  u64 longest_in_package;  // bytes of the longest name below the package prefix
  u64 payload_bytes;       // bytes of the files placed
  u64 tar_bytes;           // bytes of the tar stream, up to its end
};

// The first walk over a package's archive, before anything of it is
// written: reads its PKGINFO (the first one) into scan->info, and lists in
// *files, in archive order, the paths below files/ of the regular files
// extraction will place, in their normal form (path_normalise): the paths
// the package's record holds. Reads the whole stream, so that a gzip member
// that is corrupt or cut, a damaged header, a body the data does not
// hold, a missing PKGINFO, or more files than the list holds is found here
// and reported, in that order of precedence. 0, or -1 after the line.
[[nodiscard]] i32 tar_scan_package(ArchiveSource* src, TarStream* t, const PkgPrefix& prefix, PackageScan* scan,
                                   NewFiles* files);

// Writes every regular file under `<prefix>files/` of the stream to
// target_prefix + the normal form of its path below files/, and creates the directories of
// directory entries, leaving out the asks *dirs holds (target.h; the
// caller empties it whenever another program may have run). Unsafe paths
// and other entry types are skipped with a warning. target_prefix is
// NUL-terminated, ends with "/", and with every path below files/ fits
// EXTRACT_PATH_CAP - 1 bytes (the caller checks it against the scan). The
// count of files written in *placed. 0, or -1 after a line.
[[nodiscard]] i32 tar_extract_files(ArchiveSource* src, TarStream* t, const PkgPrefix& prefix,
                                    const char* target_prefix, u64* placed, MkdirMemo* dirs);
