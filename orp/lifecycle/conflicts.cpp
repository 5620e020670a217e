// File ownership conflicts.
#include "orp/lifecycle/conflicts.h"

#include "frame/text.h"
#include "orp/settings/settings.h"

static constexpr char FILES_DIR[] = "files/";
static constexpr u64 FILES_DIR_LEN = sizeof FILES_DIR - 1;

// 1 when a recorded path, as installed.json holds it (JSON string text),
// stands for exactly the plain bytes of path. The writer escapes a double
// quote and a backslash with a backslash, so those two escapes stand for
// one byte each; any other escape only a hand edit can have made, and it
// is compared as it stands.
[[nodiscard]] static i32 recorded_path_is(const char* rec, u64 rec_len, const char* path, u64 path_len) {
  u64 i = 0;
  u64 k = 0;
  while (i < rec_len && k < path_len) {
    char c = rec[i];
    if (c == '\\' && i + 1 < rec_len && (rec[i + 1] == '"' || rec[i + 1] == '\\')) c = rec[++i];
    if (c != path[k]) return 0;
    ++i;
    ++k;
  }
  return i == rec_len && k == path_len ? 1 : 0;
}

i32 check_file_conflicts(const char* tar, u64 tar_len, const PkgPrefix& prefix, const InstTable& inst,
                         const char* name, u64 name_len) {
  TarEntry e = {};
  for (;;) {
    TarWalk w = tar_walk_next(tar, tar_len, &e);
    if (w == TAR_WALK_END) return 0;
    // This is the first walk over every entry: a damaged archive is
    // reported here, before anything of the package is written.
    if (w != TAR_WALK_ENTRY) return tar_walk_fail(w, e);
    if (e.typeflag != TAR_TYPE_REGULAR && e.typeflag != TAR_TYPE_REGULAR_OLD) continue;
    if (!tar_entry_in_package(e, prefix) || e.name_len <= prefix.len + FILES_DIR_LEN ||
        !streq_n(e.name + prefix.len, FILES_DIR, FILES_DIR_LEN)) {
      continue;
    }
    const char* rel = e.name + prefix.len + FILES_DIR_LEN;
    const u64 rel_len = e.name_len - prefix.len - FILES_DIR_LEN;
    for (u64 i = 0; i < inst.count; ++i) {
      const InstRow& row = inst.rows[i];
      if (bytes_eq(inst.text + row.name.off, row.name.len, name, name_len)) continue;
      for (u64 k = row.files.start; k < u64{row.files.start} + row.files.count; ++k) {
        const Span p = inst.files[k];
        if (recorded_path_is(inst.text + p.off, p.len, rel, rel_len)) {
          return say_fail(ORP, {"file conflict: ", {rel, rel_len}, " is owned by ", {inst.text, row.name}});
        }
      }
    }
  }
}
