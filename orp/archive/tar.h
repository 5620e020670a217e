// Package archives: decompression into tar data, the tar entry walk, the
// package's PKGINFO, and extraction of its files/ payload under a target
// prefix with the list of files written. Every routine works on the
// buffers its caller hands it; the install pipeline owns them.
//
// An archive is a gzip'd tar whose entries all lie under the package
// prefix `<name>-<version>/`: PKGINFO, files/ (the payload, installed as
// target prefix + the path below files/) and the hook scripts. Entries
// outside the prefix are ignored by every reader.
//
// Of a tar header only the name (100 bytes, so a whole path must fit it),
// size, checksum and typeflag are read; modes, owners, times, link names
// and the ustar name prefix never reach the disk.
#pragma once

#include "frame/types.h"
#include "orp/archive/inflate_state.h"
#include "orp/archive/target.h"

// The decompressed archive is at most 8 MiB.
inline constexpr u64 TAR_CAP = 8388608;
// Tar data is a sequence of 512-byte records.
inline constexpr u64 TAR_RECORD = 512;
// Header fields read (POSIX ustar offsets and lengths).
inline constexpr u64 TAR_NAME_OFF = 0;
inline constexpr u64 TAR_NAME_LEN = 100;
inline constexpr u64 TAR_SIZE_OFF = 124;
inline constexpr u64 TAR_SIZE_LEN = 12;
inline constexpr u64 TAR_CHKSUM_OFF = 148;
inline constexpr u64 TAR_CHKSUM_LEN = 8;
inline constexpr u64 TAR_TYPEFLAG_OFF = 156;
inline constexpr char TAR_TYPE_REGULAR = '0';
inline constexpr char TAR_TYPE_REGULAR_OLD = 0;
inline constexpr char TAR_TYPE_DIRECTORY = '5';
// Where a name too long for its field is kept instead: a GNU long-name
// entry holds the next entry's name, a pax extended header may hold it as
// its "path" record, and a ustar header may hold the name's leading part
// in its prefix field.
inline constexpr char TAR_TYPE_GNU_LONG_NAME = 'L';
inline constexpr char TAR_TYPE_PAX_HEADER = 'x';
inline constexpr u64 TAR_MAGIC_OFF = 257;
inline constexpr u64 TAR_USTAR_PREFIX_OFF = 345;

// Buffer sizes of the package prefix, the PKGINFO values and the
// destination path.
inline constexpr u64 PKG_PREFIX_CAP = 128;
inline constexpr u64 PI_NAME_CAP = 64;
inline constexpr u64 PI_VERSION_CAP = 64;
inline constexpr u64 PI_ARCH_CAP = 32;
inline constexpr u64 PI_TARGET_CAP = 128;
inline constexpr u64 EXTRACT_PATH_CAP = 1024;

// The new-files list: at most this many paths per package, stored back to
// back in a name store of this size.
inline constexpr u64 INST_FILES_PER_PKG = 1024;
inline constexpr u64 NEW_FILES_BUF_CAP = 131072;
static_assert(TAR_CAP <= SPAN_MAX && NEW_FILES_BUF_CAP <= SPAN_MAX, "spans address the buffers whole");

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

// The new-files list: path k is the span paths[k] of text, relative to the
// target prefix, in archive order.
struct NewFiles {
  Span paths[INST_FILES_PER_PKG];
  u64 n;
  char text[NEW_FILES_BUF_CAP];
  u64 text_n;  // bytes of text in use
};

// Decompresses the gz_len bytes at gz (a gzip member) into tar (capacity
// tar_cap) with the decoder record *inf: the tar length, or -1 after a
// message. Bytes after the gzip member are ignored.
[[nodiscard]] i64 inflate_tarball(const char* gz, u64 gz_len, char* tar, u64 tar_cap, InfState* inf);

// An octal number of an n-byte header field: leading spaces skipped, then
// octal digits until any other byte or the field's end; 0 without digits.
[[nodiscard]] u64 tar_parse_octal(const char* field, u64 n);
// 1 when the header's checksum field matches its bytes.
[[nodiscard]] i32 tar_chksum_ok(const char* hdr);
// 1 when all 512 header bytes are zero.
[[nodiscard]] i32 tar_header_is_zero(const char* hdr);
// Copies src up to its first NUL or n bytes, then a NUL; the count
// copied. dst holds n + 1 bytes.
u64 name_copy_nul(char* dst, const char* src, u64 n);
// 1 when the NUL-terminated relative path starts with "/" or has a ".."
// component.
[[nodiscard]] i32 entry_name_is_unsafe(const char* path);

// One step of the entry walk over tar data of tar_len bytes. A walk starts
// from a zeroed TarEntry; each TAR_WALK_ENTRY describes the next entry.
enum TarWalk : u32 {
  TAR_WALK_ENTRY,       // an entry: see the TarEntry
  TAR_WALK_END,         // a zero header, or the data ran out
  TAR_WALK_BAD_CHKSUM,  // a header whose checksum does not match
  // An entry whose real name is longer than the name field and is kept
  // elsewhere (see TAR_TYPE_GNU_LONG_NAME): the name read would be a
  // different path, so the walk stops there. The TarEntry holds the name
  // as the field has it.
  TAR_WALK_LONG_NAME,
};

struct TarEntry {
  u64 offset;    // where the entry's header starts in the data
  u64 size;      // body bytes
  u64 next;      // where the next header starts
  char typeflag;
  u64 name_len;  // bytes of the name
  // The entry's name as the header holds it, NUL-terminated; also the
  // text of the messages about the entry.
  char name[TAR_NAME_LEN + 1];
  // The name a GNU long-name entry or a pax "path" record gave for the
  // entry after it: its bytes in the data.
  bool long_name_next;
  u64 long_name_off;
  u64 long_name_len;
};

[[nodiscard]] TarWalk tar_walk_next(const char* tar, u64 tar_len, TarEntry* e);
// Reports a walk that stopped at a damaged header or a long name, with
// the entry's name: -1.
[[nodiscard]] i32 tar_walk_fail(TarWalk w, const TarEntry& e);
// 1 when the entry's body lies whole inside the tar_len bytes of data.
[[nodiscard]] i32 tar_body_fits(u64 tar_len, const TarEntry& e);
// 1 when the entry's name is the package prefix followed by more bytes;
// those start at e.name + prefix.len.
[[nodiscard]] i32 tar_entry_in_package(const TarEntry& e, const PkgPrefix& prefix);

// Reads `<prefix>PKGINFO` of the tar data into *info: 0, or -1 after a
// message.
[[nodiscard]] i32 read_pkginfo_from_tar(const char* tar, u64 tar_len, const PkgPrefix& prefix, PkgInfo* info);

void new_files_reset(NewFiles* list);
// Appends a path of len bytes to the list; -1 after a message when the
// list or its name store is full.
[[nodiscard]] i32 new_files_record(NewFiles* list, const char* path, u64 len);

// Writes every regular file under `<prefix>files/` of the tar data to
// target_prefix + its path below files/ and records that path in *list;
// creates the directories of directory entries, leaving out the asks
// *dirs holds (target.h; the caller empties it whenever another program
// may have run). target_prefix is NUL-terminated and ends with "/". 0, or
// -1 after a message.
[[nodiscard]] i32 stage_extract_files(const char* tar, u64 tar_len, const PkgPrefix& prefix,
                                      const char* target_prefix, NewFiles* list, MkdirMemo* dirs);
