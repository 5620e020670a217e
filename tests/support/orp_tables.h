// Test support for orp's units: the tables a test fills (the program's
// own belong to its commands' contexts), and whole-database rewrites that
// add one record, which the program makes only as deferred adds.
#pragma once

#include "frame/text.h"
#include "frame/types.h"
#include "orp/index/index.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"

inline constinit PkgIndex pkg_index = {};
inline constinit InstTable inst_table = {};
inline constinit InstDoc inst_doc = {};

// Writes the database with this record added as the last record, in
// place of every record of the same name, as one rewrite: a deferred add
// to a copy of the table, committed at once. The table itself is left as
// it was.
[[nodiscard]] inline i32 installed_rewrite_with_record(const InstTable& t, const AddedRecord& rec) {
  // Only the part in use is copied: the table is far larger than any
  // test fills.
  static constinit InstTable copy = {};
  for (u64 i = 0; i < t.len; ++i) copy.text[i] = t.text[i];
  copy.len = t.len;
  for (u64 i = 0; i < t.count; ++i) copy.rows[i] = t.rows[i];
  copy.count = t.count;
  for (u64 i = 0; i < t.files_n; ++i) copy.files[i] = t.files[i];
  copy.files_n = t.files_n;
  inst_index_names(&copy);
  if (installed_add_deferred(&copy, rec, &inst_doc) != 0) return -1;
  return installed_commit(copy);
}

// The same with plain values (NUL-terminated).
[[nodiscard]] inline i32 installed_rewrite_with_added(const InstTable& t, const char* name, const char* version,
                                                      const char* target, i32 pinned, const FileList& files) {
  const AddedRecord rec = {{name, strlen_u8(name), false},
                           {version, strlen_u8(version), false},
                           {target, strlen_u8(target), false},
                           pinned,
                           files};
  return installed_rewrite_with_record(t, rec);
}
