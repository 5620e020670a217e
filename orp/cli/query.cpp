// Query commands: list, search, show.
#include "orp/cli/query.h"

#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/cache.h"
#include "orp/index/index.h"
#include "orp/index/version.h"
#include "orp/installed/installed.h"
#include "orp/settings/settings.h"

// The written form of the empty target, the system root.
static constexpr char DEFAULT_TARGET[] = "#velkor-system";

// Listings are staged here and written a buffer at a time.
static constexpr u64 QUERY_OUT_CAP = 4096;

// base must be the text block the span points into: the installed table's text for list, the
// index's text for show.
static void put_target(Text* out, const char* base, Span target) {
  if (target.len == 0) {
    text_str(out, DEFAULT_TARGET);
  } else {
    text_span(out, base, target);
  }
}

// Loads the installed table into the shared inst_table, which t views read-only. A negative result
// fails; a result of 1 and a table without rows both count as nothing installed, which is a
// success.
i32 cmd_list() {
  const InstTable& t = inst_table;
  i64 r = load_installed(&inst_table);
  if (r < 0) return EXIT_FAIL;
  if (r == 1 || t.count == 0) {
    say(kern::STDOUT, ORP, {"no packages installed"});
    return EXIT_OK;
  }
  char buf[QUERY_OUT_CAP];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    text_pieces(&out, {{t.text, row.name}, "  ", {t.text, row.version}, "  "});
    // The mark brings its own two spaces, so an unpinned row has no gap: "foo  1.2  [pinned]
    // #distro" against "foo  1.2  #distro".
    if (row.pinned != 0) text_str(&out, "[pinned]  ");
    put_target(&out, t.text, row.target);
    text_char(&out, '\n');
  }
  // Text still staged in buf would be lost on return without this flush.
  text_flush(&out);
  return EXIT_OK;
}

// Returns the exit status so that search and show can leave with it directly. Both come here for
// any nonzero result of the cache load.
[[nodiscard]] static i32 no_cached_index() {
  say(kern::STDERR, ORP, {"no cached index; run `orp refresh` first"});
  return EXIT_FAIL;
}

i32 cmd_search(const char* pattern) {
  const PkgIndex& idx = pkg_index;
  if (load_index_cache(&pkg_index) != 0) return no_cached_index();
  char name[QUERY_NAME_CAP];
  char buf[QUERY_OUT_CAP];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  u64 matches = 0;
  for (u64 i = 0; i < idx.count; ++i) {
    const PkgRow& row = idx.rows[i];
    // strcontains is given no length, so the name is copied out of the index text first. The copy
    // serves the match only; the line printed below takes the name from the index, uncut.
    strcopy_n(name, idx.text + row.name.off, row.name.len, sizeof name);
    if (!strcontains(name, pattern)) continue;
    text_pieces(&out,
                {{idx.text, row.name}, "  ", {idx.text, row.version}, "  -  ", {idx.text, row.description}, "\n"});
    ++matches;
  }
  text_flush(&out);
  // Unlike an empty list, a search without a match is a failure, and its line goes to standard
  // error.
  if (matches == 0) {
    say(kern::STDERR, ORP, {"no packages match \"", pattern, "\""});
    return EXIT_FAIL;
  }
  return EXIT_OK;
}

// "label:" and " entry" for each entry of a run, then a line feed; nothing
// for an empty run.
static void put_list(Text* out, const PkgIndex& idx, const char* label, const Span* table, EntryRun run) {
  if (run.count == 0) return;
  text_str(out, label);
  // The end is computed in 64 bits, so the sum cannot wrap at a narrower field's width. A run with
  // start 4 and count 3 prints table[4], table[5] and table[6].
  for (u64 k = run.start; k < u64{run.start} + run.count; ++k) {
    text_char(out, ' ');
    text_span(out, idx.text, table[k]);
  }
  text_char(out, '\n');
}

// Splits the spec into a name and an optional version, which picks the lookup: the exact version
// when one was given, else the best row of that name. Either returns a row number, or a negative
// value when nothing matches, and then the spec is quoted back as typed.
i32 cmd_show(const char* spec) {
  const PkgIndex& idx = pkg_index;
  if (load_index_cache(&pkg_index) != 0) return no_cached_index();
  char name[QUERY_NAME_CAP];
  char ver[QUERY_VERSION_CAP];
  i32 has_version = 0;
  split_nameversion(spec, name, sizeof name, ver, sizeof ver, &has_version);
  i64 found = has_version ? pkg_find_exact(idx, name, strlen_u8(name), ver, strlen_u8(ver))
                          : pkg_find_best(idx, name, strlen_u8(name));
  if (found < 0) {
    say(kern::STDERR, ORP, {"no package matches \"", spec, "\""});
    return EXIT_FAIL;
  }
  const PkgRow& row = idx.rows[found];
  char buf[QUERY_OUT_CAP];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  // Empty spans print nothing: a field the index lacks leaves its label.
  text_pieces(&out, {"name: ", {idx.text, row.name}, "\nversion: ", {idx.text, row.version}, "\narch: ",
                     {idx.text, row.arch}, "\ntarget: "});
  // Breaks the run of pieces in two because an empty target is written out as the system target,
  // where other empty fields stay blank.
  put_target(&out, idx.text, row.target);
  text_pieces(&out, {"\ndescription: ", {idx.text, row.description}, "\nurl: ", {idx.text, row.url},
                     "\nsha256: ", {idx.text, row.sha256}, "\nsize: ", piece_dec(row.size), " bytes\n"});
  // Each list ends its own line, and an empty one leaves no label behind, unlike the fields above.
  put_list(&out, idx, "depends:", idx.depends, row.depends);
  put_list(&out, idx, "conflicts:", idx.conflicts, row.conflicts);
  put_list(&out, idx, "provides:", idx.provides, row.provides);
  text_flush(&out);
  return EXIT_OK;
}
