// Query commands: list, search, show.
#include "orp/cli/query.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/cli/cli.h"
#include "orp/index/cache.h"
#include "orp/index/index.h"
#include "orp/index/version.h"
#include "orp/installed/installed.h"

// The written form of the empty target, the system root.
static constexpr char DEFAULT_TARGET[] = "#velkor-system";

static void write_target(const char* base, u64 off, u64 len) {
  if (len == 0) {
    write_str(kern::STDOUT, DEFAULT_TARGET);
  } else {
    write_span(kern::STDOUT, base, off, len);
  }
}

i32 cmd_list() {
  i64 r = load_installed();
  if (r < 0) return EXIT_FAIL;
  if (r == 1 || inst_count == 0) {
    write_str(kern::STDOUT, "orp: no packages installed\n");
    return EXIT_OK;
  }
  for (u64 i = 0; i < inst_count; ++i) {
    write_span(kern::STDOUT, inst_buf, inst_name_off[i], inst_name_len[i]);
    write_str(kern::STDOUT, "  ");
    write_span(kern::STDOUT, inst_buf, inst_ver_off[i], inst_ver_len[i]);
    write_str(kern::STDOUT, "  ");
    if (inst_pinned[i] != 0) write_str(kern::STDOUT, "[pinned]  ");
    write_target(inst_buf, inst_target_off[i], inst_target_len[i]);
    write_str(kern::STDOUT, "\n");
  }
  return EXIT_OK;
}

[[nodiscard]] static i32 no_cached_index() {
  write_str(kern::STDERR, "orp: no cached index; run `orp refresh` first\n");
  return EXIT_FAIL;
}

i32 cmd_search(const char* pattern) {
  if (load_index_cache() != 0) return no_cached_index();
  char name[QUERY_NAME_CAP];
  u64 matches = 0;
  for (u64 i = 0; i < pkg_count; ++i) {
    strcopy_n(name, idx_buf + pkg_name_off[i], pkg_name_len[i], sizeof name);
    if (!strcontains(name, pattern)) continue;
    write_span(kern::STDOUT, idx_buf, pkg_name_off[i], pkg_name_len[i]);
    write_str(kern::STDOUT, "  ");
    write_span(kern::STDOUT, idx_buf, pkg_version_off[i], pkg_version_len[i]);
    write_str(kern::STDOUT, "  -  ");
    write_span(kern::STDOUT, idx_buf, pkg_desc_off[i], pkg_desc_len[i]);
    write_str(kern::STDOUT, "\n");
    ++matches;
  }
  if (matches == 0) {
    write_str(kern::STDERR, "orp: no packages match \"");
    write_str(kern::STDERR, pattern);
    write_str(kern::STDERR, "\"\n");
    return EXIT_FAIL;
  }
  return EXIT_OK;
}

// The label, then the span of idx_buf (nothing for an empty span).
static void write_field(const char* label, u64 off, u64 len) {
  write_str(kern::STDOUT, label);
  write_span(kern::STDOUT, idx_buf, off, len);
}

// "label:" and " entry" for each entry of a run, then a line feed; nothing
// for an empty run.
static void write_list(const char* label, const u64* offs, const u64* lens, u64 start, u64 count) {
  if (count == 0) return;
  write_str(kern::STDOUT, label);
  for (u64 k = start; k < start + count; ++k) {
    write_str(kern::STDOUT, " ");
    write_span(kern::STDOUT, idx_buf, offs[k], lens[k]);
  }
  write_str(kern::STDOUT, "\n");
}

i32 cmd_show(const char* spec) {
  if (load_index_cache() != 0) return no_cached_index();
  char name[QUERY_NAME_CAP];
  char ver[QUERY_VERSION_CAP];
  i32 has_version = 0;
  split_nameversion(spec, name, sizeof name, ver, sizeof ver, &has_version);
  i64 row = has_version ? pkg_find_exact(name, strlen_u8(name), ver, strlen_u8(ver))
                        : pkg_find_best(name, strlen_u8(name));
  if (row < 0) {
    write_str(kern::STDERR, "orp: no package matches \"");
    write_str(kern::STDERR, spec);
    write_str(kern::STDERR, "\"\n");
    return EXIT_FAIL;
  }
  u64 p = static_cast<u64>(row);
  write_field("name: ", pkg_name_off[p], pkg_name_len[p]);
  write_field("\nversion: ", pkg_version_off[p], pkg_version_len[p]);
  write_field("\narch: ", pkg_arch_off[p], pkg_arch_len[p]);
  write_str(kern::STDOUT, "\ntarget: ");
  write_target(idx_buf, pkg_target_off[p], pkg_target_len[p]);
  write_field("\ndescription: ", pkg_desc_off[p], pkg_desc_len[p]);
  write_field("\nurl: ", pkg_url_off[p], pkg_url_len[p]);
  write_field("\nsha256: ", pkg_sha256_off[p], pkg_sha256_len[p]);
  write_str(kern::STDOUT, "\nsize: ");
  write_dec_u64(kern::STDOUT, pkg_size[p]);
  write_str(kern::STDOUT, " bytes\n");
  write_list("depends:", dep_entry_off, dep_entry_len, pkg_dep_start[p], pkg_dep_count[p]);
  write_list("conflicts:", conf_entry_off, conf_entry_len, pkg_conf_start[p], pkg_conf_count[p]);
  write_list("provides:", prov_entry_off, prov_entry_len, pkg_prov_start[p], pkg_prov_count[p]);
  return EXIT_OK;
}
