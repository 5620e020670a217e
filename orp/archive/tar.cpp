// Package archives: the tar entry walk, PKGINFO, the first walk over a
// package, and the extraction of the files/ payload.
//
// What keeps extraction inside the target prefix: the destination is
// always the prefix followed by the entry's whole path below files/ in its
// normal form, and that path is refused when it is absolute or has a ".."
// component. Only
// regular files and directories are created; links and every other entry
// type are skipped, so no archive can place a link that a later entry
// would write through. A name is taken whole from wherever its writer put
// it, or the package is refused; it is never cut to another path.
#include "orp/archive/tar.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/settings/settings.h"

static_assert(TAR_RECORD * 255 < 0xFFFFFFFFu, "a header's byte sum fits 32 bits");
static_assert(NEW_FILES_MAX <= SPAN_MAX);

static constexpr char PKGINFO_NAME[] = "PKGINFO";
static constexpr u64 PKGINFO_NAME_LEN = sizeof PKGINFO_NAME - 1;
static constexpr char FILES_DIR[] = "files/";
static constexpr u64 FILES_DIR_LEN = sizeof FILES_DIR - 1;

// The destination path of the entry being extracted, NUL-terminated.
static constinit char extract_path_buf[EXTRACT_PATH_CAP] = {};
// The normal form of the current entry's path below files/,
// NUL-terminated.
static constinit char normal_rel_buf[TAR_PATH_CAP] = {};

// ---- header fields ----

u64 tar_parse_octal(const char* field, u64 n) {
  u64 i = 0;
  while (i < n && field[i] == ' ') ++i;
  u64 value = 0;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + static_cast<u64>(field[i] - '0');
  return value;
}

u64 tar_parse_size(const char* field) {
  const u8* b = reinterpret_cast<const u8*>(field);
  if (b[0] != 0x80) return tar_parse_octal(field, TAR_SIZE_LEN);
  // Base 256: the eleven bytes after the marker, most significant first.
  u64 value = 0;
  for (u64 i = 1; i < TAR_SIZE_LEN; ++i) {
    if (value >> 55 != 0) return ~u64{0} >> 1;
    value = value << 8 | b[i];
  }
  return value > ~u64{0} >> 1 ? ~u64{0} >> 1 : value;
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

u64 path_normalise(const char* path, u64 len, char* out) {
  u64 n = 0;
  u64 start = 0;
  for (u64 i = 0; i <= len; ++i) {
    if (i < len && path[i] != '/') continue;
    const u64 part = i - start;
    if (part > 1 || (part == 1 && path[start] != '.')) {
      if (n > 0) out[n++] = '/';
      for (u64 k = start; k < i; ++k) out[n++] = path[k];
    }
    start = i + 1;
  }
  return n;
}

// The normal form of the path below files/ that starts at rel in the
// entry's name, into normal_rel_buf: its length, 0 when every component
// was empty or "." (the files/ directory itself).
[[nodiscard]] static u64 normal_rel(const TarEntry& e, const char* rel) {
  const u64 n = path_normalise(rel, e.name_len - static_cast<u64>(rel - e.name), normal_rel_buf);
  normal_rel_buf[n] = 0;
  return n;
}

// ---- the entry walk ----

void tar_begin(TarStream* t, ArchiveSource* src) {
  t->src = src;
  t->body_left = 0;
  t->pad_left = 0;
  t->long_name_len = 0;
  t->has_long_name = false;
  t->long_name_too_long = false;
}

// The zero bytes that pad a body of `size` bytes to whole records.
[[nodiscard]] static u64 padding(u64 size) { return (TAR_RECORD - size % TAR_RECORD) % TAR_RECORD; }

// Reads a name of up to n bytes into the long name, which ends at its
// first NUL; the rest of the n bytes is read past. A name that does not
// end within TAR_PATH_CAP - 1 bytes is marked too long (its first bytes
// kept for the message).
static void read_long_name(TarStream* t, u64 n) {
  const u64 take = n < TAR_PATH_CAP - 1 ? n : TAR_PATH_CAP - 1;
  const u64 got = source_read(t->src, t->long_name, take);
  u64 len = 0;
  while (len < got && t->long_name[len] != 0) ++len;
  t->long_name[len] = 0;
  t->long_name_len = len;
  t->has_long_name = true;
  t->long_name_too_long = false;
  u64 rest = n - take;
  if (len == take && rest > 0) {
    // The name fills the buffer: it ends here only if a NUL follows.
    char next = 0;
    if (source_read(t->src, &next, 1) == 1) {
      t->long_name_too_long = next != 0;
      --rest;
    }
  }
  (void)source_read(t->src, nullptr, rest);
}

// A pax extended header's body of n bytes: records "<length> <key>=<value>\n",
// the length counting the whole record. The last "path" record names the
// next entry; every other record is read past. A malformed record ends
// the reading of the body, the records before it standing.
static void read_pax(TarStream* t, u64 n) {
  static constexpr char PATH_KEY[] = "path";
  static constexpr u64 KEY_CAP = 64;
  u64 left = n;
  while (left > 0) {
    // The length: decimal digits and a space.
    char digits[DEC_U64_MAX_DIGITS + 1];
    u64 nd = 0;
    char c = 0;
    while (left > 0 && source_read(t->src, &c, 1) == 1) {
      --left;
      if (c == ' ' || nd == sizeof digits) break;
      digits[nd++] = c;
    }
    const DecRead length = text_parse_dec(digits, nd, n);
    if (c != ' ' || nd == 0 || length.digits != nd || length.over) break;
    // The record's bytes after the length and its space.
    u64 rest = length.value > nd + 1 ? length.value - (nd + 1) : 0;
    if (rest < 2 || rest > left) break;
    char key[KEY_CAP];
    u64 nk = 0;
    bool key_ended = false;
    while (rest > 1 && source_read(t->src, &c, 1) == 1) {
      --left;
      --rest;
      if (c == '=') {
        key_ended = true;
        break;
      }
      if (nk < KEY_CAP) key[nk++] = c;
    }
    if (!key_ended) break;
    const u64 value_len = rest - 1;  // the line feed ends it
    if (bytes_eq(key, nk, PATH_KEY, sizeof PATH_KEY - 1)) {
      read_long_name(t, value_len);
    } else {
      (void)source_read(t->src, nullptr, value_len);
    }
    (void)source_read(t->src, nullptr, 1);
    left -= rest;
  }
  (void)source_read(t->src, nullptr, left);
}

// The entry's name from its header: the ustar prefix field, "/" and the
// name field when the prefix field is in use, else the name field.
static void header_name(const char* hdr, TarEntry* e) {
  u64 n = 0;
  if (streq_n(hdr + TAR_MAGIC_OFF, "ustar\0", 6) && hdr[TAR_USTAR_PREFIX_OFF] != 0) {
    for (u64 i = 0; i < TAR_USTAR_PREFIX_LEN && hdr[TAR_USTAR_PREFIX_OFF + i] != 0; ++i) {
      e->name[n++] = hdr[TAR_USTAR_PREFIX_OFF + i];
    }
    e->name[n++] = '/';
  }
  for (u64 i = 0; i < TAR_NAME_LEN && hdr[TAR_NAME_OFF + i] != 0; ++i) e->name[n++] = hdr[TAR_NAME_OFF + i];
  e->name[n] = 0;
  e->name_len = n;
}
static_assert(TAR_USTAR_PREFIX_LEN + 1 + TAR_NAME_LEN < TAR_PATH_CAP);

TarStep tar_next(TarStream* t, TarEntry* e) {
  (void)source_read(t->src, nullptr, t->body_left + t->pad_left);
  t->body_left = 0;
  t->pad_left = 0;
  for (;;) {
    // Running out of data ends the walk like a zero record.
    if (source_read(t->src, t->hdr, TAR_RECORD) < TAR_RECORD) return TAR_END;
    if (tar_header_is_zero(t->hdr)) return TAR_END;
    if (!tar_chksum_ok(t->hdr)) return TAR_BAD_CHKSUM;
    const u64 size = tar_parse_size(t->hdr + TAR_SIZE_OFF);
    const char type = t->hdr[TAR_TYPEFLAG_OFF];
    switch (type) {
      case TAR_TYPE_GNU_LONG_NAME:
        read_long_name(t, size);
        (void)source_read(t->src, nullptr, padding(size));
        continue;
      case TAR_TYPE_PAX_HEADER:
        read_pax(t, size);
        (void)source_read(t->src, nullptr, padding(size));
        continue;
      case TAR_TYPE_GNU_LONG_LINK:
      case TAR_TYPE_PAX_GLOBAL:
        (void)source_read(t->src, nullptr, size + padding(size));
        continue;
      default:
        break;
    }
    e->typeflag = type;
    e->size = size;
    t->body_left = size;
    t->pad_left = padding(size);
    if (!t->has_long_name) {
      header_name(t->hdr, e);
      return TAR_ENTRY;
    }
    t->has_long_name = false;
    for (u64 i = 0; i <= t->long_name_len; ++i) e->name[i] = t->long_name[i];
    e->name_len = t->long_name_len;
    return t->long_name_too_long ? TAR_NAME_TOO_LONG : TAR_ENTRY;
  }
}

u64 tar_body_peek(TarStream* t, const u8** p) {
  if (t->body_left == 0) return 0;
  const u64 n = source_peek(t->src, p);
  return n < t->body_left ? n : t->body_left;
}

void tar_body_consume(TarStream* t, u64 n) {
  source_consume(t->src, n);
  t->body_left -= n;
}

// Reads the rest of the current body: true when the data held it whole.
[[nodiscard]] static bool body_skip(TarStream* t) {
  const u64 want = t->body_left;
  const u64 got = source_read(t->src, nullptr, want);
  t->body_left = 0;
  return got == want;
}

i32 tar_step_fail(TarStep step, const TarEntry& e) {
  if (step == TAR_NAME_TOO_LONG) {
    return say_fail(ORP, {"tar entry name longer than ", piece_dec(TAR_PATH_CAP - 1), " bytes: ", e.name});
  }
  return say_fail(ORP, {"tar header checksum mismatch"});
}

i32 tar_entry_in_package(const TarEntry& e, const PkgPrefix& prefix) {
  return e.name_len > prefix.len && streq_n(e.name, prefix.text, prefix.len) ? 1 : 0;
}

// The path below files/ of an entry of the package (NUL-terminated, maybe
// empty), or nullptr for an entry elsewhere.
[[nodiscard]] static const char* files_rel(const TarEntry& e, const PkgPrefix& prefix) {
  if (!tar_entry_in_package(e, prefix) || e.name_len < prefix.len + FILES_DIR_LEN ||
      !streq_n(e.name + prefix.len, FILES_DIR, FILES_DIR_LEN)) {
    return nullptr;
  }
  return e.name + prefix.len + FILES_DIR_LEN;
}

[[nodiscard]] static bool is_regular(char type) { return type == TAR_TYPE_REGULAR || type == TAR_TYPE_REGULAR_OLD; }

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

// Reads the current entry's body as PKGINFO, line by line: true when the
// data held it whole. A line longer than PI_LINE_CAP bytes is read up to
// there; the value it could still lengthen is cut shorter anyway. The
// spaces and tabs between a line's first ":" and its value are dropped as
// they come, however many, so that they never take the value's room.
[[nodiscard]] static bool read_pkginfo(TarStream* t, PkgInfo* info) {
  char line[PI_LINE_CAP];
  u64 n = 0;
  bool colon = false;  // the line's first ":" is in
  bool value = false;  // and a byte of the value after it
  const u8* p = nullptr;
  for (u64 avail = tar_body_peek(t, &p); avail > 0; avail = tar_body_peek(t, &p)) {
    for (u64 i = 0; i < avail; ++i) {
      const char c = static_cast<char>(p[i]);
      if (c == '\n') {
        pkginfo_line(info, line, n);
        n = 0;
        colon = false;
        value = false;
      } else if (colon && !value && (c == ' ' || c == '\t')) {
        continue;
      } else if (n < PI_LINE_CAP) {
        value = colon;
        colon = colon || c == ':';
        line[n++] = c;
      }
    }
    tar_body_consume(t, avail);
  }
  const bool whole = t->body_left == 0;
  // The last line needs no line feed.
  if (whole) pkginfo_line(info, line, n);
  return whole;
}

// ---- the package's files ----

void new_files_reset(NewFiles* list) {
  list->n = 0;
  list->text_n = 0;
}

// Appends a path of len bytes to the list: false when it is full.
[[nodiscard]] static bool new_files_record(NewFiles* list, const char* path, u64 len) {
  if (list->n >= NEW_FILES_MAX || len > NEW_FILES_TEXT_CAP - list->text_n) return false;
  list->paths[list->n] = Span{static_cast<u32>(list->text_n), static_cast<u32>(len)};
  for (u64 i = 0; i < len; ++i) list->text[list->text_n + i] = path[i];
  list->text_n += len;
  ++list->n;
  return true;
}

// ---- the first walk ----

// What stopped the first walk, in the order it is reported.
enum ScanFault : u32 {
  SCAN_OK,
  SCAN_TAR,        // a damaged header or too long a name
  SCAN_BODY_CUT,   // a body the data does not hold
  SCAN_LIST_FULL,  // more files than the list holds
};

i32 tar_scan_package(ArchiveSource* src, TarStream* t, const PkgPrefix& prefix, PackageScan* scan, NewFiles* files) {
  *scan = PackageScan{};
  new_files_reset(files);
  tar_begin(t, src);
  static constinit TarEntry e = {};
  ScanFault fault = SCAN_OK;
  TarStep step = TAR_END;
  bool pkginfo = false;
  while (fault == SCAN_OK) {
    step = tar_next(t, &e);
    if (step == TAR_END) break;
    if (step != TAR_ENTRY) {
      fault = SCAN_TAR;
      break;
    }
    if (!tar_entry_in_package(e, prefix)) continue;
    const char* in_package = e.name + prefix.len;
    const u64 in_package_len = e.name_len - prefix.len;
    const bool regular = is_regular(e.typeflag);
    // The first entry of that name is the PKGINFO, whatever its type.
    if (!pkginfo && bytes_eq(in_package, in_package_len, PKGINFO_NAME, PKGINFO_NAME_LEN)) {
      pkginfo = true;
      if (!read_pkginfo(t, &scan->info)) fault = SCAN_BODY_CUT;
      if (regular && scan->longest_in_package < in_package_len) scan->longest_in_package = in_package_len;
      continue;
    }
    if (!regular && e.typeflag != TAR_TYPE_DIRECTORY) continue;
    if (!entry_name_is_unsafe(in_package) && in_package_len > scan->longest_in_package) {
      scan->longest_in_package = in_package_len;
    }
    const char* rel = files_rel(e, prefix);
    // Extraction places a file at the normal form of its path, and the
    // record names it so: two spellings of one file are one path.
    const u64 rel_len = rel != nullptr && !entry_name_is_unsafe(rel) ? normal_rel(e, rel) : 0;
    if (rel_len > 0) {
      if (rel_len > scan->longest_rel) scan->longest_rel = rel_len;
      if (!regular) {
        ++scan->dirs;
      } else if (!new_files_record(files, normal_rel_buf, rel_len)) {
        fault = SCAN_LIST_FULL;
        break;
      } else {
        scan->payload_bytes += e.size;
      }
    }
    // Staging writes every regular file of the package: its body must be
    // there.
    if (regular && !body_skip(t)) fault = SCAN_BODY_CUT;
  }
  // The whole member is decoded, so that its trailer is checked before
  // anything of the package is written.
  // The stream's length counts what a later walk reads: up to its end.
  const u64 walked = src->consumed;
  switch (source_finish(src)) {
    case SOURCE_OK:
      break;
    case SOURCE_CORRUPT:
      return say_fail(ORP, {"gzip inflate failed (corrupt tarball?)"});
    case SOURCE_CUT:
      return say_fail(ORP, {"gzip inflate did not reach EOS (tarball too large?)"});
    case SOURCE_READ_FAILED:
      return say_fail(ORP, {"cannot read the downloaded archive"});
  }
  switch (fault) {
    case SCAN_OK:
      break;
    case SCAN_TAR:
      return tar_step_fail(step, e);
    case SCAN_BODY_CUT:
      return say_fail(ORP, {"tar body overflows archive"});
    case SCAN_LIST_FULL:
      return say_fail(ORP, {"package holds more than ", piece_dec(NEW_FILES_MAX), " files or ",
                            piece_dec(NEW_FILES_TEXT_CAP), " bytes of file paths; refusing it"});
  }
  if (!pkginfo) return say_fail(ORP, {"PKGINFO not found in tarball"});
  scan->tar_bytes = walked;
  return 0;
}

// ---- extraction ----

// Writes the current entry's body to extract_path_buf.
[[nodiscard]] static i32 extract_regular(TarStream* t, MkdirMemo* dirs) {
  // Parents first, before anything else is checked.
  dirname_mkdir_p_memo(extract_path_buf, dirs);
  i32 fd = kern::open_write(extract_path_buf);
  if (fd < 0) return say_fail(ORP, {"cannot create ", extract_path_buf});
  const u8* p = nullptr;
  for (u64 avail = tar_body_peek(t, &p); avail > 0; avail = tar_body_peek(t, &p)) {
    const i64 w = write_full(fd, p, avail);
    if (w < 0 || static_cast<u64>(w) != avail) {
      say(kern::STDERR, ORP, {"short write extracting ", extract_path_buf});
      kern::close(fd);
      return -1;
    }
    tar_body_consume(t, avail);
  }
  kern::close(fd);
  if (t->body_left != 0) return say_fail(ORP, {"tar body overflows archive"});
  return 0;
}

i32 tar_extract_files(ArchiveSource* src, TarStream* t, const PkgPrefix& prefix, const char* target_prefix,
                      u64* placed, MkdirMemo* dirs) {
  *placed = 0;
  tar_begin(t, src);
  static constinit TarEntry e = {};
  for (;;) {
    const TarStep step = tar_next(t, &e);
    if (step == TAR_END) return 0;
    if (step != TAR_ENTRY) return tar_step_fail(step, e);
    const char* rel = files_rel(e, prefix);
    if (rel == nullptr) continue;
    if (entry_name_is_unsafe(rel)) {
      say(kern::STDERR, ORP, {"refusing unsafe files/ path: ", e.name});
      continue;
    }
    if (normal_rel(e, rel) == 0) {
      // The files/ directory itself stands for the prefix.
      (void)kern::mkdir(target_prefix);
      continue;
    }
    // Links and the other types are skipped before a path is made of
    // their names, which the first walk does not measure.
    if (e.typeflag != TAR_TYPE_DIRECTORY && !is_regular(e.typeflag)) {
      say(kern::STDERR, ORP, {"warning: skipping non-regular entry: ", e.name});
      continue;
    }
    // The prefix ends with "/", which separates it from rel.
    Text path = text_in_cstr(extract_path_buf, EXTRACT_PATH_CAP);
    text_pieces(&path, {target_prefix, normal_rel_buf});
    if (path.overflow) return say_fail(ORP, {"path longer than ", piece_dec(EXTRACT_PATH_CAP - 1), " bytes: ", e.name});
    if (e.typeflag == TAR_TYPE_DIRECTORY) {
      dirname_mkdir_p_memo(extract_path_buf, dirs);
      (void)kern::mkdir(extract_path_buf);
      continue;
    }
    if (extract_regular(t, dirs) != 0) return -1;
    ++*placed;
  }
}
