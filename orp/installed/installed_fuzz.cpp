// Fuzz target of the installed-database reader: any bytes as
// installed.json. A document that parses must leave records whose spans
// and file runs all lie inside the text and the file table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orp/installed/installed.h"

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

static void check_span(u64 off, u64 len) { check(len == 0 || (off < inst_len && len <= inst_len - off)); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INSTALLED_CAP) size = INSTALLED_CAP;
  if (size > 0) std::memcpy(inst_buf, data, size);
  inst_len = size;
  if (inst_parse_document() != 0) return 0;
  check(inst_count <= INST_MAX && inst_file_n <= INST_FILES_MAX);
  for (u64 i = 0; i < inst_count; ++i) {
    check_span(inst_name_off[i], inst_name_len[i]);
    check_span(inst_ver_off[i], inst_ver_len[i]);
    check_span(inst_target_off[i], inst_target_len[i]);
    check_span(inst_at_off[i], inst_at_len[i]);
    check(inst_pinned[i] == 0 || inst_pinned[i] == 1);
    check(inst_file_start[i] <= inst_file_n && inst_file_count[i] <= inst_file_n - inst_file_start[i]);
    for (u64 k = inst_file_start[i]; k < inst_file_start[i] + inst_file_count[i]; ++k) {
      check_span(inst_file_off[k], inst_file_len[k]);
    }
  }
  return 0;
}
