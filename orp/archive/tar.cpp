// Package archives: decompression, the tar entry walk, PKGINFO and the
// extraction of the files/ payload.
//
// What keeps extraction inside the target prefix: the destination is
// always the prefix followed by the entry's path below files/, and that
// path is refused when it is absolute or has a ".." component. Only
// regular files and directories are created; links and every other entry
// type are skipped, so no archive can place a link that a later entry
// would write through. A name is at most 100 bytes, so the destination is
// never cut short.
#include "orp/archive/tar.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/inflate.h"
#include "orp/archive/target.h"
#include "orp/lifecycle/install.h"

constinit char tar_buf[TAR_CAP] = {};
constinit char pkg_prefix_buf[PKG_PREFIX_CAP] = {};
constinit u64 pkg_prefix_len = 0;
constinit char pi_name[PI_NAME_CAP] = {};
constinit char pi_version[PI_VERSION_CAP] = {};
constinit char pi_arch[PI_ARCH_CAP] = {};
constinit char pi_target[PI_TARGET_CAP] = {};
constinit char warn_buf[WARN_BUF_CAP] = {};
constinit char extract_path_buf[EXTRACT_PATH_CAP] = {};
constinit u64 new_files_off[INST_FILES_PER_PKG] = {};
constinit u64 new_files_len[INST_FILES_PER_PKG] = {};
constinit char new_files_buf[NEW_FILES_BUF_CAP] = {};
constinit u64 new_files_n = 0;
constinit u64 new_files_buf_n = 0;

static_assert(TARGET_PREFIX_CAP - 1 + TAR_NAME_LEN < EXTRACT_PATH_CAP,
              "a target prefix and a whole entry name always fit the destination buffer");
static_assert(TAR_CAP % TAR_RECORD == 0);

static constexpr char PKGINFO_NAME[] = "PKGINFO";
static constexpr u64 PKGINFO_NAME_LEN = sizeof PKGINFO_NAME - 1;
static constexpr char FILES_DIR[] = "files/";
static constexpr u64 FILES_DIR_LEN = sizeof FILES_DIR - 1;

i64 inflate_tarball(u64 len) {
  inflate_init(&inf_state);
  InfResult r = inflate_feed(&inf_state, reinterpret_cast<const u8*>(deb_buf), len, reinterpret_cast<u8*>(tar_buf),
                             TAR_CAP);
  if (r.status == INF_REJECTED) {
    write_str(kern::STDERR, "orp: gzip inflate failed (corrupt tarball?)\n");
    return -1;
  }
  if (r.status != INF_DONE) {
    // Either the data stopped before the trailer or tar_buf filled up.
    write_str(kern::STDERR, "orp: gzip inflate did not reach EOS (tarball too large?)\n");
    return -1;
  }
  return static_cast<i64>(r.produced);
}

// ---- header fields ----

u64 tar_parse_octal(const char* field, u64 n) {
  u64 i = 0;
  while (i < n && field[i] == ' ') ++i;
  u64 value = 0;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + static_cast<u64>(field[i] - '0');
  return value;
}

i32 tar_chksum_ok(const char* hdr) {
  // The checksum is computed with its own field taken as eight spaces.
  u64 sum = 0;
  for (u64 i = 0; i < TAR_RECORD; ++i) {
    bool in_field = i >= TAR_CHKSUM_OFF && i < TAR_CHKSUM_OFF + TAR_CHKSUM_LEN;
    sum += in_field ? u64{' '} : u64{static_cast<u8>(hdr[i])};
  }
  return sum == tar_parse_octal(hdr + TAR_CHKSUM_OFF, TAR_CHKSUM_LEN) ? 1 : 0;
}

i32 tar_header_is_zero(const char* hdr) {
  for (u64 i = 0; i < TAR_RECORD; ++i) {
    if (hdr[i] != 0) return 0;
  }
  return 1;
}

u64 name_copy_nul(char* dst, const char* src, u64 n) {
  u64 i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
  return i;
}

i32 entry_name_is_unsafe(const char* path) {
  if (path[0] == '/') return 1;
  // Components are the runs between slashes; only one that is exactly
  // ".." climbs out.
  u64 start = 0;
  for (u64 i = 0;; ++i) {
    if (path[i] == '/' || path[i] == 0) {
      if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') return 1;
      if (path[i] == 0) return 0;
      start = i + 1;
    }
  }
}

// ---- the entry walk ----

TarWalk tar_walk_next(u64 tar_len, TarEntry* e) {
  u64 off = e->next;
  // Running out of data ends the walk like a zero record. The offset test
  // is written so that it cannot wrap.
  if (off > tar_len || tar_len - off < TAR_RECORD) return TAR_WALK_END;
  const char* hdr = tar_buf + off;
  if (tar_header_is_zero(hdr)) return TAR_WALK_END;
  if (!tar_chksum_ok(hdr)) return TAR_WALK_BAD_CHKSUM;
  e->offset = off;
  e->size = tar_parse_octal(hdr + TAR_SIZE_OFF, TAR_SIZE_LEN);
  e->typeflag = hdr[TAR_TYPEFLAG_OFF];
  e->name_len = name_copy_nul(warn_buf, hdr + TAR_NAME_OFF, TAR_NAME_LEN);
  // Twelve octal digits stay below 2^36, so this sum cannot wrap.
  e->next = off + TAR_RECORD + (e->size + TAR_RECORD - 1) / TAR_RECORD * TAR_RECORD;
  return TAR_WALK_ENTRY;
}

i32 tar_body_fits(u64 tar_len, const TarEntry* e) {
  return e->offset + TAR_RECORD + e->size <= tar_len ? 1 : 0;
}

i32 tar_entry_in_package(const TarEntry* e) {
  return e->name_len > pkg_prefix_len && streq_n(warn_buf, pkg_prefix_buf, pkg_prefix_len) ? 1 : 0;
}

// ---- PKGINFO ----

// The value of one recognised key, cut to its global's size.
static void pkginfo_store(const char* key, u64 key_len, const char* value, u64 value_len) {
  struct Key {
    const char* name;
    char* dst;
    u64 cap;
  };
  static constexpr Key keys[] = {
      {"name", pi_name, PI_NAME_CAP},
      {"version", pi_version, PI_VERSION_CAP},
      {"arch", pi_arch, PI_ARCH_CAP},
      {"target", pi_target, PI_TARGET_CAP},
  };
  for (const Key& k : keys) {
    if (key_len == strlen_u8(k.name) && streq_n(key, k.name, key_len)) {
      strcopy_n(k.dst, value, value_len, k.cap);
      return;
    }
  }
}

// One line, without its line feed: "key: value". Empty lines, comments
// and indented lines say nothing; a trailing CR is not part of the line.
static void pkginfo_line(const char* line, u64 len) {
  if (len > 0 && line[len - 1] == '\r') --len;
  if (len == 0 || line[0] == '#' || line[0] == ' ' || line[0] == '\t') return;
  u64 colon = 0;
  while (colon < len && line[colon] != ':') ++colon;
  if (colon == len) return;
  u64 v = colon + 1;
  while (v < len && (line[v] == ' ' || line[v] == '\t')) ++v;
  pkginfo_store(line, colon, line + v, len - v);
}

static void pkginfo_parse(const char* text, u64 len) {
  u64 start = 0;
  for (u64 i = 0; i <= len; ++i) {
    if (i == len || text[i] == '\n') {
      pkginfo_line(text + start, i - start);
      start = i + 1;
    }
  }
}

i32 read_pkginfo_from_tar(u64 tar_len) {
  pi_name[0] = 0;
  pi_version[0] = 0;
  pi_arch[0] = 0;
  pi_target[0] = 0;
  TarEntry e = {};
  for (;;) {
    TarWalk w = tar_walk_next(tar_len, &e);
    if (w == TAR_WALK_END) break;
    if (w == TAR_WALK_BAD_CHKSUM) return -1;
    if (e.name_len == pkg_prefix_len + PKGINFO_NAME_LEN && tar_entry_in_package(&e) &&
        streq_n(warn_buf + pkg_prefix_len, PKGINFO_NAME, PKGINFO_NAME_LEN)) {
      if (!tar_body_fits(tar_len, &e)) return -1;
      pkginfo_parse(tar_buf + e.offset + TAR_RECORD, e.size);
      return 0;
    }
  }
  write_str(kern::STDERR, "orp: PKGINFO not found in tarball\n");
  return -1;
}

// ---- the new-files list ----

void new_files_reset() {
  new_files_n = 0;
  new_files_buf_n = 0;
}

i32 new_files_record(const char* path, u64 len) {
  if (new_files_n >= INST_FILES_PER_PKG) {
    write_str(kern::STDERR, "orp: per-package file table overflow\n");
    return -1;
  }
  if (new_files_buf_n + len + 1 > NEW_FILES_BUF_CAP) {
    write_str(kern::STDERR, "orp: per-package file-name store overflow\n");
    return -1;
  }
  new_files_off[new_files_n] = new_files_buf_n;
  new_files_len[new_files_n] = len;
  for (u64 i = 0; i < len; ++i) new_files_buf[new_files_buf_n + i] = path[i];
  new_files_buf_n += len;
  ++new_files_n;
  return 0;
}

// ---- extraction ----

// Writes one regular file's body to extract_path_buf and records rel.
[[nodiscard]] static i32 extract_regular(u64 tar_len, const TarEntry* e, const char* rel) {
  // Parents first, before anything else is checked.
  dirname_mkdir_p(extract_path_buf);
  if (!tar_body_fits(tar_len, e)) {
    write_str(kern::STDERR, "orp: tar body overflows archive\n");
    return -1;
  }
  i32 fd = kern::open_write(extract_path_buf);
  if (fd < 0) {
    write_str(kern::STDERR, "orp: cannot create ");
    write_str(kern::STDERR, extract_path_buf);
    write_str(kern::STDERR, "\n");
    return -1;
  }
  if (e->size > 0) {
    i64 w = write_full(fd, tar_buf + e->offset + TAR_RECORD, e->size);
    if (w < 0 || static_cast<u64>(w) != e->size) {
      write_str(kern::STDERR, "orp: short write extracting ");
      write_str(kern::STDERR, extract_path_buf);
      write_str(kern::STDERR, "\n");
      kern::close(fd);
      return -1;
    }
  }
  kern::close(fd);
  return new_files_record(rel, strlen_u8(rel));
}

i32 stage_extract_files(u64 tar_len, const char* prefix) {
  TarEntry e = {};
  for (;;) {
    TarWalk w = tar_walk_next(tar_len, &e);
    if (w == TAR_WALK_END) return 0;
    if (w == TAR_WALK_BAD_CHKSUM) {
      write_str(kern::STDERR, "orp: tar header checksum mismatch\n");
      return -1;
    }
    if (!tar_entry_in_package(&e) || e.name_len < pkg_prefix_len + FILES_DIR_LEN ||
        !streq_n(warn_buf + pkg_prefix_len, FILES_DIR, FILES_DIR_LEN)) {
      continue;
    }
    const char* rel = warn_buf + pkg_prefix_len + FILES_DIR_LEN;
    if (rel[0] == 0) {
      // The files/ directory itself stands for the prefix.
      (void)kern::mkdir(prefix);
      continue;
    }
    if (entry_name_is_unsafe(rel)) {
      write_str(kern::STDERR, "orp: refusing unsafe files/ path: ");
      write_str(kern::STDERR, warn_buf);
      write_str(kern::STDERR, "\n");
      continue;
    }
    // The prefix ends with "/", which separates it from rel.
    strcopy_cstr(extract_path_buf, prefix, EXTRACT_PATH_CAP);
    u64 n = strlen_u8(extract_path_buf);
    strcopy_cstr(extract_path_buf + n, rel, EXTRACT_PATH_CAP - n);
    switch (e.typeflag) {
      case TAR_TYPE_DIRECTORY:
        mkdir_p(extract_path_buf);
        (void)kern::mkdir(extract_path_buf);
        continue;
      case TAR_TYPE_REGULAR:
      case TAR_TYPE_REGULAR_OLD:
        if (extract_regular(tar_len, &e, rel) != 0) return -1;
        continue;
      default:
        write_str(kern::STDERR, "orp: warning: skipping non-regular entry: ");
        write_str(kern::STDERR, warn_buf);
        write_str(kern::STDERR, "\n");
        continue;
    }
  }
}
