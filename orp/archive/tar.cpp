// Package archives: decompression, the tar entry walk, PKGINFO and the
// extraction of the files/ payload.
//
// What keeps extraction inside the target prefix: the destination is
// always the prefix followed by the entry's path below files/, and that
// path is refused when it is absolute or has a ".." component. Only
// regular files and directories are created; links and every other entry
// type are skipped, so no archive can place a link that a later entry
// would write through. A name is at most 100 bytes, so the destination is
// never cut short; an entry whose real name is longer, kept in a GNU
// long-name entry, a pax "path" record or the ustar prefix field, stops
// every walk instead of being taken for the path its name field holds.
#include "orp/archive/tar.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/inflate.h"
#include "orp/archive/target.h"
#include "orp/settings/settings.h"

// The destination path of the entry being extracted, NUL-terminated.
static constinit char extract_path_buf[EXTRACT_PATH_CAP] = {};

static_assert(TARGET_PREFIX_CAP - 1 + TAR_NAME_LEN < EXTRACT_PATH_CAP,
              "a target prefix and a whole entry name always fit the destination buffer");
static_assert(TAR_CAP % TAR_RECORD == 0);
static_assert(TAR_RECORD * 255 < 0xFFFFFFFFu, "a header's byte sum fits 32 bits");

static constexpr char PKGINFO_NAME[] = "PKGINFO";
static constexpr u64 PKGINFO_NAME_LEN = sizeof PKGINFO_NAME - 1;
static constexpr char FILES_DIR[] = "files/";
static constexpr u64 FILES_DIR_LEN = sizeof FILES_DIR - 1;

i64 inflate_tarball(const char* gz, u64 gz_len, char* tar, u64 tar_cap, InfState* inf) {
  inflate_init(inf);
  InfResult r = inflate_feed(inf, reinterpret_cast<const u8*>(gz), gz_len, reinterpret_cast<u8*>(tar), tar_cap);
  if (r.status == INF_REJECTED) {
    return say_fail(ORP, {"gzip inflate failed (corrupt tarball?)"});
  }
  if (r.status != INF_DONE) {
    // Either the data stopped before the trailer or the output filled up.
    return say_fail(ORP, {"gzip inflate did not reach EOS (tarball too large?)"});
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
  // The checksum is computed with its own field taken as eight spaces:
  // the sum of all bytes, less the field's, plus eight spaces. Loops
  // without a branch inside, which the compiler turns into vector code;
  // every archive walk sums every header.
  const u8* b = reinterpret_cast<const u8*>(hdr);
  u32 sum = 0;
  for (u64 i = 0; i < TAR_RECORD; ++i) sum += b[i];
  for (u64 i = TAR_CHKSUM_OFF; i < TAR_CHKSUM_OFF + TAR_CHKSUM_LEN; ++i) sum -= b[i];
  sum += TAR_CHKSUM_LEN * u32{' '};
  return sum == tar_parse_octal(hdr + TAR_CHKSUM_OFF, TAR_CHKSUM_LEN) ? 1 : 0;
}

i32 tar_header_is_zero(const char* hdr) {
  const u8* b = reinterpret_cast<const u8*>(hdr);
  u8 any = 0;
  for (u64 i = 0; i < TAR_RECORD; ++i) any |= b[i];
  return any == 0 ? 1 : 0;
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

// The value of the last "path" record of a pax extended header's body:
// records are "<length> <key>=<value>\n", the length counting the whole
// record. False when there is none; a malformed record ends the scan.
[[nodiscard]] static bool pax_path(const char* body, u64 len, u64* value_off, u64* value_len) {
  static constexpr char KEY[] = "path=";
  static constexpr u64 KEY_LEN = sizeof KEY - 1;
  bool found = false;
  u64 at = 0;
  while (at < len) {
    // A length that runs past the body ends the scan, however many digits
    // it has.
    const DecRead length = text_parse_dec(body + at, len - at, len - at);
    const u64 rec_len = length.value;
    const u64 i = at + length.digits;
    if (length.digits == 0 || length.over || i >= len || body[i] != ' ' || at + rec_len <= i + 1) break;
    const u64 key = i + 1;
    const u64 end = at + rec_len - 1;  // the record's line feed
    if (end - key >= KEY_LEN && streq_n(body + key, KEY, KEY_LEN)) {
      *value_off = key + KEY_LEN;
      *value_len = end - (key + KEY_LEN);
      found = true;
    }
    at += rec_len;
  }
  return found;
}

TarWalk tar_walk_next(const char* tar, u64 tar_len, TarEntry* e) {
  u64 off = e->next;
  // Running out of data ends the walk like a zero record. The offset test
  // is written so that it cannot wrap.
  if (off > tar_len || tar_len - off < TAR_RECORD) return TAR_WALK_END;
  const char* hdr = tar + off;
  if (tar_header_is_zero(hdr)) return TAR_WALK_END;
  if (!tar_chksum_ok(hdr)) return TAR_WALK_BAD_CHKSUM;
  e->offset = off;
  e->size = tar_parse_octal(hdr + TAR_SIZE_OFF, TAR_SIZE_LEN);
  e->typeflag = hdr[TAR_TYPEFLAG_OFF];
  e->name_len = name_copy_nul(e->name, hdr + TAR_NAME_OFF, TAR_NAME_LEN);
  // Twelve octal digits stay below 2^36, so this sum cannot wrap.
  e->next = off + TAR_RECORD + (e->size + TAR_RECORD - 1) / TAR_RECORD * TAR_RECORD;

  // Only the name field is read, so an entry whose name was given
  // elsewhere would land at another path: a cut one, or only the tail of
  // a ustar name split at its prefix field.
  bool long_name = false;
  if (e->long_name_next) {
    long_name = !bytes_eq(tar + e->long_name_off, e->long_name_len, e->name, e->name_len);
  } else {
    long_name = streq_n(hdr + TAR_MAGIC_OFF, "ustar\0", 6) && hdr[TAR_USTAR_PREFIX_OFF] != 0;
  }
  e->long_name_next = false;
  if (tar_body_fits(tar_len, *e)) {
    const char* body = tar + off + TAR_RECORD;
    if (e->typeflag == TAR_TYPE_GNU_LONG_NAME) {
      e->long_name_next = true;
      e->long_name_off = off + TAR_RECORD;
      e->long_name_len = 0;
      while (e->long_name_len < e->size && body[e->long_name_len] != 0) ++e->long_name_len;
    } else if (e->typeflag == TAR_TYPE_PAX_HEADER) {
      u64 value_off = 0;
      u64 value_len = 0;
      if (pax_path(body, e->size, &value_off, &value_len)) {
        e->long_name_next = true;
        e->long_name_off = off + TAR_RECORD + value_off;
        e->long_name_len = value_len;
      }
    }
  }
  return long_name ? TAR_WALK_LONG_NAME : TAR_WALK_ENTRY;
}

i32 tar_walk_fail(TarWalk w, const TarEntry& e) {
  if (w == TAR_WALK_LONG_NAME) {
    return say_fail(ORP, {"tar entry name longer than its 100-byte header field: ", e.name});
  }
  return say_fail(ORP, {"tar header checksum mismatch"});
}

i32 tar_body_fits(u64 tar_len, const TarEntry& e) { return e.offset + TAR_RECORD + e.size <= tar_len ? 1 : 0; }

i32 tar_entry_in_package(const TarEntry& e, const PkgPrefix& prefix) {
  return e.name_len > prefix.len && streq_n(e.name, prefix.text, prefix.len) ? 1 : 0;
}

// ---- PKGINFO ----

// The value of one recognised key, cut to its buffer's size.
static void pkginfo_store(PkgInfo* info, const char* key, u64 key_len, const char* value, u64 value_len) {
  struct Key {
    const char* name;
    char* dst;
    u64 cap;
  };
  const Key keys[] = {
      {"name", info->name, PI_NAME_CAP},
      {"version", info->version, PI_VERSION_CAP},
      {"arch", info->arch, PI_ARCH_CAP},
      {"target", info->target, PI_TARGET_CAP},
  };
  for (const Key& k : keys) {
    if (bytes_eq(key, key_len, k.name, strlen_u8(k.name))) {
      strcopy_n(k.dst, value, value_len, k.cap);
      return;
    }
  }
}

// One line, without its line feed: "key: value". Empty lines, comments
// and indented lines say nothing; a trailing CR is not part of the line.
static void pkginfo_line(PkgInfo* info, const char* line, u64 len) {
  if (len > 0 && line[len - 1] == '\r') --len;
  if (len == 0 || line[0] == '#' || line[0] == ' ' || line[0] == '\t') return;
  u64 colon = 0;
  while (colon < len && line[colon] != ':') ++colon;
  if (colon == len) return;
  u64 v = colon + 1;
  while (v < len && (line[v] == ' ' || line[v] == '\t')) ++v;
  pkginfo_store(info, line, colon, line + v, len - v);
}

static void pkginfo_parse(PkgInfo* info, const char* text, u64 len) {
  u64 start = 0;
  for (u64 i = 0; i <= len; ++i) {
    if (i == len || text[i] == '\n') {
      pkginfo_line(info, text + start, i - start);
      start = i + 1;
    }
  }
}

i32 read_pkginfo_from_tar(const char* tar, u64 tar_len, const PkgPrefix& prefix, PkgInfo* info) {
  *info = PkgInfo{};
  TarEntry e = {};
  for (;;) {
    TarWalk w = tar_walk_next(tar, tar_len, &e);
    if (w == TAR_WALK_END) break;
    if (w != TAR_WALK_ENTRY) return tar_walk_fail(w, e);
    if (e.name_len == prefix.len + PKGINFO_NAME_LEN && tar_entry_in_package(e, prefix) &&
        streq_n(e.name + prefix.len, PKGINFO_NAME, PKGINFO_NAME_LEN)) {
      if (!tar_body_fits(tar_len, e)) return say_fail(ORP, {"tar body overflows archive"});
      pkginfo_parse(info, tar + e.offset + TAR_RECORD, e.size);
      return 0;
    }
  }
  return say_fail(ORP, {"PKGINFO not found in tarball"});
}

// ---- the new-files list ----

void new_files_reset(NewFiles* list) {
  list->n = 0;
  list->text_n = 0;
}

i32 new_files_record(NewFiles* list, const char* path, u64 len) {
  if (list->n >= INST_FILES_PER_PKG) {
    return say_fail(ORP, {"per-package file table overflow"});
  }
  if (list->text_n + len + 1 > NEW_FILES_BUF_CAP) {
    return say_fail(ORP, {"per-package file-name store overflow"});
  }
  list->paths[list->n] = Span{static_cast<u32>(list->text_n), static_cast<u32>(len)};
  for (u64 i = 0; i < len; ++i) list->text[list->text_n + i] = path[i];
  list->text_n += len;
  ++list->n;
  return 0;
}

// ---- extraction ----

// Writes one regular file's body to extract_path_buf and records rel.
[[nodiscard]] static i32 extract_regular(const char* tar, u64 tar_len, const TarEntry& e, const char* rel,
                                         NewFiles* list, MkdirMemo* dirs) {
  // Parents first, before anything else is checked.
  dirname_mkdir_p_memo(extract_path_buf, dirs);
  if (!tar_body_fits(tar_len, e)) {
    return say_fail(ORP, {"tar body overflows archive"});
  }
  i32 fd = kern::open_write(extract_path_buf);
  if (fd < 0) {
    return say_fail(ORP, {"cannot create ", extract_path_buf});
  }
  if (e.size > 0) {
    i64 w = write_full(fd, tar + e.offset + TAR_RECORD, e.size);
    if (w < 0 || static_cast<u64>(w) != e.size) {
      say(kern::STDERR, ORP, {"short write extracting ", extract_path_buf});
      kern::close(fd);
      return -1;
    }
  }
  kern::close(fd);
  return new_files_record(list, rel, strlen_u8(rel));
}

i32 stage_extract_files(const char* tar, u64 tar_len, const PkgPrefix& prefix, const char* target_prefix,
                        NewFiles* list, MkdirMemo* dirs) {
  TarEntry e = {};
  for (;;) {
    TarWalk w = tar_walk_next(tar, tar_len, &e);
    if (w == TAR_WALK_END) return 0;
    if (w != TAR_WALK_ENTRY) return tar_walk_fail(w, e);
    if (!tar_entry_in_package(e, prefix) || e.name_len < prefix.len + FILES_DIR_LEN ||
        !streq_n(e.name + prefix.len, FILES_DIR, FILES_DIR_LEN)) {
      continue;
    }
    const char* rel = e.name + prefix.len + FILES_DIR_LEN;
    if (rel[0] == 0) {
      // The files/ directory itself stands for the prefix.
      (void)kern::mkdir(target_prefix);
      continue;
    }
    if (entry_name_is_unsafe(rel)) {
      say(kern::STDERR, ORP, {"refusing unsafe files/ path: ", e.name});
      continue;
    }
    // The prefix ends with "/", which separates it from rel. A target
    // prefix and a whole entry name always fit.
    Text path = text_in_cstr(extract_path_buf, EXTRACT_PATH_CAP);
    text_pieces(&path, {target_prefix, rel});
    switch (e.typeflag) {
      case TAR_TYPE_DIRECTORY:
        dirname_mkdir_p_memo(extract_path_buf, dirs);
        (void)kern::mkdir(extract_path_buf);
        continue;
      case TAR_TYPE_REGULAR:
      case TAR_TYPE_REGULAR_OLD:
        if (extract_regular(tar, tar_len, e, rel, list, dirs) != 0) return -1;
        continue;
      default:
        say(kern::STDERR, ORP, {"warning: skipping non-regular entry: ", e.name});
        continue;
    }
  }
}
