// The install pipeline.
#include "orp/lifecycle/install.h"

#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/sha256.h"
#include "orp/archive/tar.h"
#include "orp/archive/target.h"
#include "orp/index/cache.h"
#include "orp/installed/installed_write.h"
#include "orp/lifecycle/conflicts.h"
#include "orp/lifecycle/hooks.h"
#include "orp/settings/settings.h"
#include "orp/solver/solver.h"
#include "orp/transport/fetch.h"

// One archive at a time: downloaded whole, then expanded whole.
static constinit char deb_buf[TARBALL_CAP] = {};
static constinit char tar_buf[TAR_CAP] = {};
// The package being installed: its prefix, what its PKGINFO says, and the
// files extracted for it.
static constinit PkgPrefix pkg_prefix = {};
static constinit PkgInfo pkg_info = {};
static constinit NewFiles new_files = {};
// What the solve of the current command chose.
static constinit Solution solution = {};

// The package-table values of the package being installed. Name and
// version are the index's text as it stands (JSON string text, escapes
// undecoded); so is the target unless PKGINFO gave it.
struct LocalPkg {
  char name[INSTALL_NAME_CAP];
  char version[INSTALL_VERSION_CAP];
  char url[INSTALL_URL_CAP];
  char sha[INSTALL_SHA_CAP];
  u64 sha_len;
  char target[INSTALL_TARGET_CAP];
  bool target_json;
};
static constinit LocalPkg pkg = {};

// The packages of a closure are recorded with deferred adds, made durable
// together: the table's text then holds records that installed.json does
// not have yet.
static constinit bool records_pending = false;

// The directories asked for so far below the staging directory and below
// the target prefixes (target.h): valid until a hook runs.
static constinit MkdirMemo stage_dirs = {};
static constinit MkdirMemo place_dirs = {};

// A package that passes the name checks has a prefix that fits, and so
// uncut name and version copies.
static_assert(PKG_PREFIX_CAP - 1 - 2 < INSTALL_NAME_CAP && INSTALL_VERSION_CAP <= PKG_PREFIX_CAP);
static_assert(PI_TARGET_CAP <= INSTALL_TARGET_CAP, "a PKGINFO target is never cut again");
static_assert(INSTALL_URL_CAP - 1 == 511, "the longest url fetch_to_buf joins without cutting");

static constexpr char SYSTEM_TARGET[] = "#velkor-system";
static constexpr u64 SHA_TEXT_LEN = 64;

// The span's bytes, NUL-terminated in dst, cut to its size.
static void copy_span(char* dst, u64 cap, const PkgIndex& idx, Span s) { strcopy_n(dst, idx.text + s.off, s.len, cap); }

// The name and version of a package to install become its archive's top
// directory and its staging root: refuses them (-1 after a message) when
// either could lead out of the staging tree, or when they would be cut.
[[nodiscard]] static i32 check_name_and_version(const PkgIndex& idx, const PkgRow& row) {
  const char* name = idx.text + row.name.off;
  const char* version = idx.text + row.version.off;
  if (!staging_part_is_safe(name, row.name.len) || !staging_part_is_safe(version, row.version.len)) {
    return say_fail(ORP, {"refusing unsafe package name or version: ", {idx.text, row.name}, "@",
                          {idx.text, row.version}});
  }
  // "<name>-<version>/" must fit the prefix buffer, and the version its
  // own copy.
  if (u64{row.name.len} + row.version.len + 2 > PKG_PREFIX_CAP - 1 || row.version.len > INSTALL_VERSION_CAP - 1) {
    return say_fail(ORP, {"refusing package with too long a name or version: ", {idx.text, row.name}, "@",
                          {idx.text, row.version}});
  }
  return 0;
}

// 1 when the index's 64 digest characters equal the lower-case hex of the
// digest; the index may write the letters in either case.
[[nodiscard]] static i32 digest_matches(const char* want, const char* got) {
  for (u64 i = 0; i < SHA_TEXT_LEN; ++i) {
    char c = want[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != got[i]) return 0;
  }
  return 1;
}

// Puts the records added since the last commit into installed.json: 0, or
// -1 after the writer's message.
[[nodiscard]] static i32 commit_records(const InstTable& inst) {
  if (!records_pending) return 0;
  records_pending = false;
  return installed_commit(inst);
}

// Runs a hook of the package; a hook sees installed.json holding every
// package installed before this one, as the command's own table does.
[[nodiscard]] static i32 run_package_hook(const StagingRoot& root, const char* hook, const InstTable& inst) {
  if (!hook_present(root, hook)) return 0;
  if (commit_records(inst) != 0) return -1;
  // The hook may change any directory.
  mkdir_memo_reset(&stage_dirs);
  mkdir_memo_reset(&place_dirs);
  return run_hook(root, hook, pkg.name, pkg.version, pkg.target);
}

// Places the files of a package that has a target prefix: conflicts,
// staging, the two hooks around the extraction. 0, or -1 after the failing
// step's message.
[[nodiscard]] static i32 place_files(u64 tar_len, const InstTable& inst) {
  if (set_target_prefix(pkg.target, strlen_u8(pkg.target)) != 0) return -1;
  if (target_prefix_buf[0] != 0) {
    // The prefix ends with "/": these are the directories mkdir_p makes.
    dirname_mkdir_p_memo(target_prefix_buf, &place_dirs);
    (void)kern::mkdir(target_prefix_buf);
  }
  if (check_file_conflicts(tar_buf, tar_len, pkg_prefix, inst, pkg.name, strlen_u8(pkg.name)) != 0) return -1;
  if (ensure_orp_staging_dir() != 0) return -1;
  StagingRoot root;
  if (stage_tarball(tar_buf, tar_len, pkg_prefix, &root, &stage_dirs) != 0) {
    return say_fail(ORP, {"tarball staging failed"});
  }
  if (run_package_hook(root, HOOK_PRE_INSTALL, inst) != 0) return -1;
  new_files_reset(&new_files);
  if (stage_extract_files(tar_buf, tar_len, pkg_prefix, target_prefix_buf, &new_files, &place_dirs) != 0) return -1;
  say(kern::STDOUT, ORP, {"extracted ", piece_dec(new_files.n), " files"});
  return run_package_hook(root, HOOK_INSTALL, inst);
}

i32 install_one_by_repo_idx(const Url& repo, const PkgIndex& idx, u64 row_n, i32 pin, InstTable* inst) {
  const PkgRow& row = idx.rows[row_n];
  say(kern::STDOUT, ORP, {"  installing ", {idx.text, row.name}, "@", {idx.text, row.version}});
  if (check_name_and_version(idx, row) != 0) return EXIT_FAIL;
  copy_span(pkg.name, INSTALL_NAME_CAP, idx, row.name);
  copy_span(pkg.version, INSTALL_VERSION_CAP, idx, row.version);
  copy_span(pkg.url, INSTALL_URL_CAP, idx, row.url);
  copy_span(pkg.sha, INSTALL_SHA_CAP, idx, row.sha256);
  pkg.sha_len = row.sha256.len < INSTALL_SHA_CAP - 1 ? row.sha256.len : INSTALL_SHA_CAP - 1;
  copy_span(pkg.target, INSTALL_TARGET_CAP, idx, row.target);
  // JSON text cut short may end inside an escape, so a cut target (always
  // an unknown one) is recorded as plain bytes.
  pkg.target_json = row.target.len < INSTALL_TARGET_CAP;
  if (pkg.target[0] == 0) {
    strcopy_cstr(pkg.target, SYSTEM_TARGET, INSTALL_TARGET_CAP);
    pkg.target_json = false;
  }

  i64 n = fetch_to_buf(repo, pkg.url, deb_buf, TARBALL_CAP);
  if (n < 0) return EXIT_FAIL;
  Sha256Digest digest;
  sha256_hash_buf(deb_buf, static_cast<u64>(n), &digest);
  if (pkg.sha_len != SHA_TEXT_LEN) {
    say(kern::STDERR, ORP, {"index sha256 is not 64 hex chars"});
    return EXIT_FAIL;
  }
  if (!digest_matches(pkg.sha, digest.hex)) {
    say(kern::STDERR, ORP, {"SHA-256 mismatch \xE2\x80\x94 refusing to install"});
    return EXIT_FAIL;
  }
  say(kern::STDOUT, ORP, {"SHA-256 verified"});
  i64 tar_len = inflate_tarball(deb_buf, static_cast<u64>(n), tar_buf, TAR_CAP);
  if (tar_len < 0) return EXIT_FAIL;

  Text prefix = text_in_cstr(pkg_prefix.text, PKG_PREFIX_CAP);
  text_pieces(&prefix, {pkg.name, "-", pkg.version, "/"});
  pkg_prefix.len = prefix.len;
  if (read_pkginfo_from_tar(tar_buf, static_cast<u64>(tar_len), pkg_prefix, &pkg_info) != 0) return EXIT_FAIL;
  if (pkg_info.target[0] != 0) {
    strcopy_cstr(pkg.target, pkg_info.target, INSTALL_TARGET_CAP);
    pkg.target_json = false;
  }

  new_files_reset(&new_files);
  if (is_esp_target(pkg.target, strlen_u8(pkg.target))) {
    // The installer places EFI system partition files itself: no conflict
    // check, staging, hook or extraction, and a record without files.
    say(kern::STDOUT, ORP,
        {"target=#esp \xE2\x80\x94 extraction skipped; installer handles ESP placement"});
  } else if (place_files(static_cast<u64>(tar_len), *inst) != 0) {
    return EXIT_FAIL;
  }

  const AddedRecord rec = {{pkg.name, strlen_u8(pkg.name), true},
                           {pkg.version, strlen_u8(pkg.version), true},
                           {pkg.target, strlen_u8(pkg.target), pkg.target_json},
                           pin,
                           {new_files.text, new_files.paths, new_files.n}};
  if (installed_add_deferred(inst, rec) != 0) return EXIT_FAIL;
  records_pending = true;
  // The next package's conflict check sees this one: the table is what
  // load_installed would read back after a rewrite.
  if (inst_parse_document(inst) < 0) return EXIT_FAIL;
  say(kern::STDOUT, ORP, {"installed ", pkg.name, "@", pkg.version});
  return EXIT_OK;
}

i32 cmd_install_solved(const Url& repo, const char* spec) {
  // A cut --target-prefix= would place every file at a wrong path.
  if (target_override_check() != 0) return EXIT_FAIL;
  if (load_index_cache(&pkg_index) != 0) {
    say(kern::STDERR, ORP, {"no cached index; run `orp refresh` first"});
    return EXIT_FAIL;
  }
  if (load_installed(&inst_table) < 0) return EXIT_FAIL;
  if (solve(pkg_index, inst_table, spec, &solution) != 0) return EXIT_FAIL;
  mkdir_memo_reset(&stage_dirs);
  mkdir_memo_reset(&place_dirs);

  const PkgIndex& idx = pkg_index;
  say(kern::STDOUT, ORP, {"resolved ", piece_dec(solution.count), " package(s):"});
  char buf[4096];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  for (u64 k = 0; k < solution.order_n; ++k) {
    const PkgRow& row = idx.rows[solution.pkg[solution.order[k]]];
    text_pieces(&out, {"  ", {idx.text, row.name}, "@", {idx.text, row.version}, "\n"});
  }
  text_flush(&out);

  // A spec with a version pins the package it names, which comes last;
  // its dependencies are not pinned. Their records reach installed.json
  // together, after the last package or at a failure (the packages done
  // before it stay recorded), and before any hook runs.
  const bool spec_has_version = strcontains(spec, "@") != 0;
  for (u64 k = 0; k < solution.order_n; ++k) {
    const u64 row = static_cast<u64>(solution.pkg[solution.order[k]]);
    const i32 pin = spec_has_version && k + 1 == solution.order_n ? 1 : 0;
    const bool installed = install_one_by_repo_idx(repo, idx, row, pin, &inst_table) == 0;
    const bool recorded = (installed && k + 1 < solution.order_n) || commit_records(inst_table) == 0;
    if (!installed || !recorded) {
      say(kern::STDERR, ORP,
          {"install of ", {idx.text, idx.rows[row].name},
           " failed; closure aborted (previously installed packages remain)"});
      return EXIT_FAIL;
    }
  }
  return EXIT_OK;
}
