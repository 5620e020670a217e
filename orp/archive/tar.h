// Package archives: decompression into tar_buf, the tar entry walk, the
// package's PKGINFO, and extraction of its files/ payload under a target
// prefix with the list of files written.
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

// Buffer sizes of the package prefix, the PKGINFO values, the entry name
// and the destination path.
inline constexpr u64 PKG_PREFIX_CAP = 128;
inline constexpr u64 PI_NAME_CAP = 64;
inline constexpr u64 PI_VERSION_CAP = 64;
inline constexpr u64 PI_ARCH_CAP = 32;
inline constexpr u64 PI_TARGET_CAP = 128;
inline constexpr u64 WARN_BUF_CAP = 256;
inline constexpr u64 EXTRACT_PATH_CAP = 1024;
static_assert(TAR_NAME_LEN + 1 <= WARN_BUF_CAP, "a copied entry name and its NUL fit warn_buf");

// The new-files list: at most this many paths per package, stored back to
// back in a name store of this size.
inline constexpr u64 INST_FILES_PER_PKG = 1024;
inline constexpr u64 NEW_FILES_BUF_CAP = 131072;

// The decompressed archive.
extern char tar_buf[TAR_CAP];

// `<name>-<version>/` of the package being installed, NUL-terminated, and
// its length; set by the install pipeline.
extern char pkg_prefix_buf[PKG_PREFIX_CAP];
extern u64 pkg_prefix_len;

// The values PKGINFO gave, NUL-terminated (empty when absent).
extern char pi_name[PI_NAME_CAP];
extern char pi_version[PI_VERSION_CAP];
extern char pi_arch[PI_ARCH_CAP];
extern char pi_target[PI_TARGET_CAP];

// The current entry's name as the walk copied it, NUL-terminated.
extern char warn_buf[WARN_BUF_CAP];
// The current entry's destination path, NUL-terminated.
extern char extract_path_buf[EXTRACT_PATH_CAP];

// The new-files list: span k of new_files_buf is path k, relative to the
// target prefix, in archive order.
extern u64 new_files_off[INST_FILES_PER_PKG];
extern u64 new_files_len[INST_FILES_PER_PKG];
extern char new_files_buf[NEW_FILES_BUF_CAP];
extern u64 new_files_n;
extern u64 new_files_buf_n;

// Decompresses the len bytes of deb_buf into tar_buf: the tar length, or
// -1 after a message. Bytes after the gzip member are ignored.
[[nodiscard]] i64 inflate_tarball(u64 len);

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

// One step of the entry walk over the first tar_len (at most TAR_CAP)
// bytes of tar_buf. A walk starts from a zeroed TarEntry; each
// TAR_WALK_ENTRY describes the next entry, whose name is in warn_buf.
enum TarWalk : u32 {
  TAR_WALK_ENTRY,      // an entry: see the TarEntry and warn_buf
  TAR_WALK_END,        // a zero header, or the data ran out
  TAR_WALK_BAD_CHKSUM, // a header whose checksum does not match
};

struct TarEntry {
  u64 offset;    // where the entry's header starts in tar_buf
  u64 size;      // body bytes
  u64 name_len;  // bytes of the name in warn_buf
  char typeflag;
  u64 next;      // where the next header starts
};

[[nodiscard]] TarWalk tar_walk_next(u64 tar_len, TarEntry* e);
// 1 when the entry's body lies whole inside the tar_len bytes of data.
[[nodiscard]] i32 tar_body_fits(u64 tar_len, const TarEntry* e);
// 1 when the entry's name is the package prefix followed by more bytes;
// those start at warn_buf + pkg_prefix_len.
[[nodiscard]] i32 tar_entry_in_package(const TarEntry* e);

// Reads `<prefix>PKGINFO` into the pi_ globals: 0, or -1 (with a message
// only when there is no such entry).
[[nodiscard]] i32 read_pkginfo_from_tar(u64 tar_len);

void new_files_reset();
// Appends a path of len bytes to the new-files list; -1 after a message
// when the list or its name store is full.
[[nodiscard]] i32 new_files_record(const char* path, u64 len);

// Writes every regular file under `<prefix>files/` to prefix + its path
// below files/ and records it; creates directories of directory entries.
// `prefix` is NUL-terminated and ends with "/". 0, or -1 after a message.
[[nodiscard]] i32 stage_extract_files(u64 tar_len, const char* prefix);
