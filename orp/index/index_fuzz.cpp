// Fuzz target of the index reader: any bytes as an index document. A
// document that parses must leave a table whose spans and runs all lie
// inside the text and the entry tables, and the lookups over it must keep
// their promises.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orp/index/index.h"
#include "orp/index/version.h"

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

static void check_span(u64 off, u64 len) { check(len == 0 || (off < idx_len && len <= idx_len - off)); }

static void check_run(u64 start, u64 count, u64 fill, const u64* offs, const u64* lens) {
  check(start <= fill && count <= fill - start);
  for (u64 k = start; k < start + count; ++k) check_span(offs[k], lens[k]);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INDEX_CAP) size = INDEX_CAP;
  if (size > 0) std::memcpy(idx_buf, data, size);
  idx_len = size;
  if (json_parse_index() != 0) return 0;
  check(pkg_count <= PKG_MAX);
  for (u64 i = 0; i < pkg_count; ++i) {
    check_span(pkg_name_off[i], pkg_name_len[i]);
    check_span(pkg_version_off[i], pkg_version_len[i]);
    check_span(pkg_arch_off[i], pkg_arch_len[i]);
    check_span(pkg_url_off[i], pkg_url_len[i]);
    check_span(pkg_sha256_off[i], pkg_sha256_len[i]);
    check_span(pkg_desc_off[i], pkg_desc_len[i]);
    check_span(pkg_target_off[i], pkg_target_len[i]);
    check_run(pkg_dep_start[i], pkg_dep_count[i], dep_entry_n, dep_entry_off, dep_entry_len);
    check_run(pkg_conf_start[i], pkg_conf_count[i], conf_entry_n, conf_entry_off, conf_entry_len);
    check_run(pkg_prov_start[i], pkg_prov_count[i], prov_entry_n, prov_entry_off, prov_entry_len);
    // The best row of this name has the name and no lower version.
    const char* name = idx_buf + pkg_name_off[i];
    i64 best = pkg_find_best(name, pkg_name_len[i]);
    check(best >= 0 && static_cast<u64>(best) < pkg_count);
    check(name_eq_span(pkg_name_off[best], pkg_name_len[best], name, pkg_name_len[i]) == 1);
    check(version_compare(idx_buf + pkg_version_off[best], pkg_version_len[best],
                          idx_buf + pkg_version_off[i], pkg_version_len[i]) >= 0);
    i64 exact = pkg_find_exact(name, pkg_name_len[i], idx_buf + pkg_version_off[i], pkg_version_len[i]);
    check(exact >= 0 && exact <= static_cast<i64>(i));
  }
  return 0;
}
