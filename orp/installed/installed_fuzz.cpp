// Fuzz target of the installed-database reader: any bytes as
// installed.json. A document that parses must leave records whose spans
// and file runs all lie inside the text and the file table, and every
// recorded path decodes within its buffer or is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "tests/support/orp_tables.h"
#include "orp/index/json.h"
#include "orp/installed/installed.h"

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

static InstTable& t = inst_table;

static void check_span(Span s) { check(s.len == 0 || (s.off < t.len && s.len <= t.len - s.off)); }

// A small buffer, so that paths that do not fit are tried too.
static char decoded[64];

static void check_decodes(Span s) {
  i64 n = json_decode_string(t.text + s.off, s.len, decoded, sizeof decoded);
  check(n >= -1 && n < static_cast<i64>(sizeof decoded));
  if (n >= 0) check(decoded[n] == 0 && static_cast<u64>(n) <= s.len);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INSTALLED_CAP) size = INSTALLED_CAP;
  if (size > 0) std::memcpy(t.text, data, size);
  t.len = size;
  if (inst_parse_document(&t) != 0) return 0;
  check(t.count <= INST_MAX && t.files_n <= INST_FILES_MAX);
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    for (Span s : {row.name, row.version, row.target, row.installed_at}) check_span(s);
    check(row.pinned == 0 || row.pinned == 1);
    check(row.files.start <= t.files_n && row.files.count <= t.files_n - row.files.start);
    for (u64 k = row.files.start; k < u64{row.files.start} + row.files.count; ++k) {
      check_span(t.files[k]);
      check_decodes(t.files[k]);
    }
    // The name index finds the first record of the name.
    const i64 found = inst_find_name(t, t.text + row.name.off, row.name.len);
    check(found >= 0 && found <= static_cast<i64>(i));
    for (u64 k = 0; k < static_cast<u64>(found); ++k) {
      const Span n = t.rows[k].name;
      check(n.len != row.name.len || std::memcmp(t.text + n.off, t.text + row.name.off, n.len) != 0);
    }
  }
  return 0;
}
