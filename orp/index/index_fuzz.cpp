// Fuzz target of the index reader: any bytes as an index document. A
// document that parses must leave a table whose spans and runs all lie
// inside the text and the entry tables, and the lookups over it must keep
// their promises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "tests/support/orp_tables.h"
#include "orp/index/index.h"
#include "orp/index/version.h"

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

static PkgIndex& idx = pkg_index;

static void check_span(Span s) { check(s.len == 0 || (s.off < idx.len && s.len <= idx.len - s.off)); }

static void check_run(EntryRun run, u64 fill, const Span* table) {
  check(run.start <= fill && run.count <= fill - run.start);
  for (u64 k = run.start; k < u64{run.start} + run.count; ++k) check_span(table[k]);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INDEX_CAP) size = INDEX_CAP;
  if (size > 0) std::memcpy(idx.text, data, size);
  idx.len = size;
  if (json_parse_index(&idx) != 0) return 0;
  check(idx.count <= PKG_MAX);
  for (u64 i = 0; i < idx.count; ++i) {
    const PkgRow& row = idx.rows[i];
    for (Span s : {row.name, row.version, row.arch, row.url, row.sha256, row.description, row.target}) check_span(s);
    check_run(row.depends, idx.depends_n, idx.depends);
    check_run(row.conflicts, idx.conflicts_n, idx.conflicts);
    check_run(row.provides, idx.provides_n, idx.provides);
    // The best row of this name has the name and no lower version.
    const char* name = idx.text + row.name.off;
    i64 best = pkg_find_best(idx, name, row.name.len);
    check(best >= 0 && static_cast<u64>(best) < idx.count);
    check(name_eq_span(idx, idx.rows[best].name, name, row.name.len) == 1);
    check(pkg_version_compare(idx, static_cast<u64>(best), i) >= 0);
    i64 exact = pkg_find_exact(idx, name, row.name.len, idx.text + row.version.off, row.version.len);
    check(exact >= 0 && exact <= static_cast<i64>(i));
    // Exactly the rows a scan of the table finds: the name index leaves
    // none out and takes the first among equals.
    i64 scan_best = -1;
    i64 scan_exact = -1;
    for (u64 k = 0; k < idx.count; ++k) {
      if (!name_eq_span(idx, idx.rows[k].name, name, row.name.len)) continue;
      if (scan_best < 0 || pkg_version_compare(idx, k, static_cast<u64>(scan_best)) > 0) {
        scan_best = static_cast<i64>(k);
      }
      if (scan_exact < 0 && ver_eq_span(idx, idx.rows[k].version, idx.text + row.version.off, row.version.len)) {
        scan_exact = static_cast<i64>(k);
      }
    }
    check(best == scan_best && exact == scan_exact);
  }
  return 0;
}
