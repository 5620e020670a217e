// Installed table and reader.
#include "orp/installed/installed.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/jscan.h"

static_assert(INSTALLED_CAP <= JSCAN_DEPTH_MAX, "the scanner must track any nesting the buffer can hold");

constinit char inst_buf[INSTALLED_CAP] = {};
constinit u64 inst_len = 0;
constinit u64 ip = 0;
constinit u64 iend = 0;

constinit u64 inst_count = 0;
constinit u64 inst_name_off[INST_MAX] = {};
constinit u64 inst_name_len[INST_MAX] = {};
constinit u64 inst_ver_off[INST_MAX] = {};
constinit u64 inst_ver_len[INST_MAX] = {};
constinit i32 inst_pinned[INST_MAX] = {};
constinit u64 inst_target_off[INST_MAX] = {};
constinit u64 inst_target_len[INST_MAX] = {};
constinit u64 inst_at_off[INST_MAX] = {};
constinit u64 inst_at_len[INST_MAX] = {};
constinit u64 inst_file_start[INST_MAX] = {};
constinit u64 inst_file_count[INST_MAX] = {};

constinit u64 inst_file_n = 0;
constinit u64 inst_file_off[INST_FILES_MAX] = {};
constinit u64 inst_file_len[INST_FILES_MAX] = {};

static void inst_skip_ws() { jscan_skip_ws(inst_buf, &ip, iend); }

[[nodiscard]] static i32 inst_expect(char c) { return jscan_expect(inst_buf, &ip, iend, c); }

[[nodiscard]] static i32 inst_parse_string(u64* off, u64* len) {
  return jscan_string(inst_buf, &ip, iend, off, len);
}

// Values of unknown keys may nest to any depth; the scanner tracks the
// levels in a table instead of recursing.
[[nodiscard]] static i32 inst_skip_value() { return jscan_skip_value(inst_buf, &ip, iend); }

[[nodiscard]] static i32 fail(const char* message) {
  write_str(kern::STDERR, message);
  return -1;
}

[[nodiscard]] static i32 inst_parse_strarr_files(u64 i) {
  return jscan_strarr(inst_buf, &ip, iend, inst_file_off, inst_file_len, &inst_file_n, INST_FILES_MAX,
                      "orp: installed: file table overflow\n", &inst_file_start[i], &inst_file_count[i]);
}

// The string fields of a record and the keys that fill them.
struct StringField {
  const char* key;
  u64* off;
  u64* len;
};
static constinit const StringField STRING_FIELDS[] = {
    {"name", inst_name_off, inst_name_len},
    {"version", inst_ver_off, inst_ver_len},
    {"target", inst_target_off, inst_target_len},
    {"installed_at", inst_at_off, inst_at_len},
};

// Reads the value of the record key inst_buf[off, off + len) into entry i;
// unknown keys are skipped.
[[nodiscard]] static i32 inst_parse_member(u64 i, u64 off, u64 len) {
  for (const StringField& field : STRING_FIELDS) {
    if (jscan_key_is(inst_buf, off, len, field.key)) return inst_parse_string(&field.off[i], &field.len[i]);
  }
  if (jscan_key_is(inst_buf, off, len, "pinned")) {
    // Any value is accepted; the package is pinned when it starts with 't'.
    inst_skip_ws();
    inst_pinned[i] = ip < iend && inst_buf[ip] == 't' ? 1 : 0;
    return inst_skip_value();
  }
  if (jscan_key_is(inst_buf, off, len, "files")) return inst_parse_strarr_files(i);
  return inst_skip_value();
}

[[nodiscard]] static i32 inst_parse_pkg(u64 i) {
  i32 opened = jscan_open(inst_buf, &ip, iend, '{', '}');
  if (opened < 0) return -1;
  // Every field a key does not fill stays empty.
  for (const StringField& field : STRING_FIELDS) field.off[i] = field.len[i] = 0;
  inst_pinned[i] = 0;
  inst_file_start[i] = inst_file_count[i] = 0;
  while (opened == 0) {
    u64 key_off = 0;
    u64 key_len = 0;
    if (inst_parse_string(&key_off, &key_len) != 0) return -1;
    if (inst_expect(':') != 0) return -1;
    if (inst_parse_member(i, key_off, key_len) != 0) return -1;
    JscanSep sep = jscan_separator(inst_buf, &ip, iend, '}');
    if (sep == JSCAN_CLOSED) break;
    if (sep != JSCAN_NEXT) return -1;
  }
  return 0;
}

// Reads the array value of a "packages" member, appending its records.
[[nodiscard]] static i32 inst_parse_packages() {
  i32 opened = jscan_open(inst_buf, &ip, iend, '[', ']');
  if (opened < 0) return fail("orp: installed.json: packages is not array\n");
  while (opened == 0) {
    if (inst_count >= INST_MAX) return fail("orp: installed.json: too many packages\n");
    if (inst_parse_pkg(inst_count) != 0) return -1;
    ++inst_count;
    JscanSep sep = jscan_separator(inst_buf, &ip, iend, ']');
    if (sep == JSCAN_CLOSED) break;
    if (sep != JSCAN_NEXT) return -1;
  }
  return 0;
}

i64 inst_parse_document() {
  inst_count = 0;
  inst_file_n = 0;
  ip = 0;
  iend = inst_len;
  i32 opened = jscan_open(inst_buf, &ip, iend, '{', '}');
  if (opened < 0) return fail("orp: installed.json: top-level is not an object\n");
  // Bytes after the closing brace of the top-level object are never read.
  while (opened == 0) {
    u64 key_off = 0;
    u64 key_len = 0;
    if (inst_parse_string(&key_off, &key_len) != 0) return fail("orp: installed.json: malformed key\n");
    if (inst_expect(':') != 0) return -1;
    if (jscan_key_is(inst_buf, key_off, key_len, "packages")) {
      if (inst_parse_packages() != 0) return -1;
    } else if (inst_skip_value() != 0) {
      return -1;
    }
    JscanSep sep = jscan_separator(inst_buf, &ip, iend, '}');
    if (sep == JSCAN_CLOSED) break;
    if (sep != JSCAN_NEXT) return -1;
  }
  return 0;
}

i64 load_installed() {
  inst_count = 0;
  inst_file_n = 0;
  // A longer file is cut at the buffer's size; its rest is never read.
  i64 n = read_file_upto(INSTALLED_PATH, inst_buf, INSTALLED_CAP);
  if (n == READ_CANNOT_OPEN) return 1;
  if (n < 0) return -1;
  inst_len = static_cast<u64>(n);
  if (inst_len == 0) return 1;
  return inst_parse_document();
}
