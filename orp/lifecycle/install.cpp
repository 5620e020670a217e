// The install pipeline.
#include "orp/lifecycle/install.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/sha256.h"
#include "orp/index/cache.h"
#include "orp/lifecycle/conflicts.h"
#include "orp/lifecycle/hooks.h"
#include "orp/settings/settings.h"
#include "orp/transport/fetch.h"

// A package that passes the name checks has a prefix that fits, and so
// uncut name and version copies.
static_assert(PKG_PREFIX_CAP - 1 - 2 < INSTALL_NAME_CAP && INSTALL_VERSION_CAP <= PKG_PREFIX_CAP);
static_assert(PI_TARGET_CAP <= INSTALL_TARGET_CAP, "a PKGINFO target is never cut again");
static_assert(INSTALL_URL_CAP - 1 == 511, "the longest url fetch_to_buf joins without cutting");

static constexpr u64 SHA_TEXT_LEN = 64;

static constexpr char FILES_DIR[] = "files/";
static constexpr u64 FILES_DIR_LEN = sizeof FILES_DIR - 1;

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

// Takes the package-table values of row `row` into the package.
static void take_row(InstallPackage* pkg, const PkgIndex& idx, const PkgRow& row) {
  copy_span(pkg->name, INSTALL_NAME_CAP, idx, row.name);
  copy_span(pkg->version, INSTALL_VERSION_CAP, idx, row.version);
  copy_span(pkg->url, INSTALL_URL_CAP, idx, row.url);
  copy_span(pkg->sha, INSTALL_SHA_CAP, idx, row.sha256);
  pkg->sha_len = row.sha256.len < INSTALL_SHA_CAP - 1 ? row.sha256.len : INSTALL_SHA_CAP - 1;
  copy_span(pkg->target, INSTALL_TARGET_CAP, idx, row.target);
  // JSON text cut short may end inside an escape, so a cut target (always
  // an unknown one) is recorded as plain bytes.
  pkg->target_json = row.target.len < INSTALL_TARGET_CAP;
  if (pkg->target[0] == 0) {
    strcopy_cstr(pkg->target, TARGET_SYSTEM, INSTALL_TARGET_CAP);
    pkg->target_json = false;
  }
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

// Downloads the archive, checks its digest against the index's and
// expands it: 0, or -1 after the failing step's message.
[[nodiscard]] static i32 fetch_and_expand(InstallPackage* pkg, const Url& repo) {
  i64 n = fetch_to_buf(repo, pkg->url, pkg->archive, TARBALL_CAP);
  if (n < 0) return -1;
  pkg->archive_len = static_cast<u64>(n);
  Sha256Digest digest;
  sha256_hash_buf(pkg->archive, pkg->archive_len, &digest);
  if (pkg->sha_len != SHA_TEXT_LEN) return say_fail(ORP, {"index sha256 is not 64 hex chars"});
  if (!digest_matches(pkg->sha, digest.hex)) return say_fail(ORP, {"SHA-256 mismatch \xE2\x80\x94 refusing to install"});
  say(kern::STDOUT, ORP, {"SHA-256 verified"});
  i64 tar_len = inflate_tarball(pkg->archive, pkg->archive_len, pkg->tar, TAR_CAP, &pkg->inflate);
  if (tar_len < 0) return -1;
  pkg->tar_len = static_cast<u64>(tar_len);
  return 0;
}

// Reads the package's PKGINFO, whose target replaces the index's: 0 or -1.
[[nodiscard]] static i32 read_pkginfo(InstallPackage* pkg) {
  Text prefix = text_in_cstr(pkg->prefix.text, PKG_PREFIX_CAP);
  text_pieces(&prefix, {pkg->name, "-", pkg->version, "/"});
  pkg->prefix.len = prefix.len;
  if (read_pkginfo_from_tar(pkg->tar, pkg->tar_len, pkg->prefix, &pkg->info) != 0) return -1;
  if (pkg->info.target[0] != 0) {
    strcopy_cstr(pkg->target, pkg->info.target, INSTALL_TARGET_CAP);
    pkg->target_json = false;
  }
  return 0;
}

// Puts the records added since the last commit into installed.json: 0, or
// -1 after the writer's message.
[[nodiscard]] static i32 commit_records(InstallJob* job) {
  if (!job->records_pending) return 0;
  job->records_pending = false;
  return installed_commit(job->inst);
}

// Runs a hook of the package; a hook sees installed.json holding every
// package installed before this one, as the job's own table does.
[[nodiscard]] static i32 run_package_hook(InstallJob* job, const StagingRoot& root, const char* hook) {
  if (!hook_present(root, hook)) return 0;
  if (commit_records(job) != 0) return -1;
  // The hook may change any directory.
  mkdir_memo_reset(&job->stage_dirs);
  mkdir_memo_reset(&job->place_dirs);
  const InstallPackage& pkg = job->pkg;
  return run_hook(root, hook, pkg.name, pkg.version, pkg.target);
}

// The record of the package as installed.json will hold it, its files
// listed in pkg->new_files.
[[nodiscard]] static AddedRecord package_record(const InstallPackage& pkg, bool pin) {
  return {{pkg.name, strlen_u8(pkg.name), true},
          {pkg.version, strlen_u8(pkg.version), true},
          {pkg.target, strlen_u8(pkg.target), pkg.target_json},
          pin ? 1 : 0,
          {pkg.new_files.text, pkg.new_files.paths, pkg.new_files.n}};
}

// 0 when installed.json can still take the package's record with the
// files extraction will record (the regular files below files/ whose
// paths it accepts), or -1 after the line naming the limit the database
// would exceed: asked before anything of the package is placed, so a
// package the database cannot take leaves nothing behind.
[[nodiscard]] static i32 check_record_fits(const InstallJob& job, bool pin) {
  const InstallPackage& pkg = job.pkg;
  u64 files_n = 0;
  u64 files_len = 0;
  TarEntry e = {};
  // The conflict check has walked the archive whole: it ends here too.
  while (tar_walk_next(pkg.tar, pkg.tar_len, &e) == TAR_WALK_ENTRY) {
    if (e.typeflag != TAR_TYPE_REGULAR && e.typeflag != TAR_TYPE_REGULAR_OLD) continue;
    if (!tar_entry_in_package(e, pkg.prefix) || e.name_len <= pkg.prefix.len + FILES_DIR_LEN ||
        !streq_n(e.name + pkg.prefix.len, FILES_DIR, FILES_DIR_LEN)) {
      continue;
    }
    const char* rel = e.name + pkg.prefix.len + FILES_DIR_LEN;
    if (entry_name_is_unsafe(rel)) continue;
    ++files_n;
    files_len += installed_string_len(rel, strlen_u8(rel));
  }
  return installed_add_fits(job.inst, package_record(pkg, pin), files_n, files_len);
}

// Places the files of a package that has a target prefix: conflicts,
// staging, the two hooks around the extraction. 0, or -1 after the failing
// step's message.
[[nodiscard]] static i32 place_files(InstallJob* job, bool pin) {
  InstallPackage* pkg = &job->pkg;
  if (set_target_prefix(pkg->target, strlen_u8(pkg->target), &pkg->target_prefix) != 0) return -1;
  const char* prefix = pkg->target_prefix.path;
  if (prefix[0] != 0) {
    // The prefix ends with "/": every directory of it is made.
    dirname_mkdir_p_memo(prefix, &job->place_dirs);
    (void)kern::mkdir(prefix);
  }
  if (check_file_conflicts(pkg->tar, pkg->tar_len, pkg->prefix, job->inst, pkg->name, strlen_u8(pkg->name)) != 0) {
    return -1;
  }
  if (check_record_fits(*job, pin) != 0) return -1;
  if (ensure_orp_staging_dir() != 0) return -1;
  StagingRoot root;
  if (stage_tarball(pkg->tar, pkg->tar_len, pkg->prefix, &root, &job->stage_dirs) != 0) {
    return say_fail(ORP, {"tarball staging failed"});
  }
  if (run_package_hook(job, root, HOOK_PRE_INSTALL) != 0) return -1;
  new_files_reset(&pkg->new_files);
  if (stage_extract_files(pkg->tar, pkg->tar_len, pkg->prefix, prefix, &pkg->new_files, &job->place_dirs) != 0) {
    return -1;
  }
  say(kern::STDOUT, ORP, {"extracted ", piece_dec(pkg->new_files.n), " files"});
  return run_package_hook(job, root, HOOK_INSTALL);
}

// Installs row `row` of the job's package table, recording it pinned when
// `pin` is set. The record is a deferred add (installed_write.h): the
// job's table then holds it, and installed.json gets it at the next
// commit. 0, or -1 after the failing step's message.
[[nodiscard]] static i32 install_package(InstallJob* job, const Url& repo, u64 row_n, bool pin) {
  const PkgIndex& idx = job->index;
  const PkgRow& row = idx.rows[row_n];
  InstallPackage* pkg = &job->pkg;
  say(kern::STDOUT, ORP, {"  installing ", {idx.text, row.name}, "@", {idx.text, row.version}});
  if (check_name_and_version(idx, row) != 0) return -1;
  take_row(pkg, idx, row);
  if (fetch_and_expand(pkg, repo) != 0) return -1;
  if (read_pkginfo(pkg) != 0) return -1;

  new_files_reset(&pkg->new_files);
  if (is_esp_target(pkg->target, strlen_u8(pkg->target))) {
    // The installer places EFI system partition files itself: no conflict
    // check, staging, hook or extraction, and a record without files.
    say(kern::STDOUT, ORP,
        {"target=#esp \xE2\x80\x94 extraction skipped; installer handles ESP placement"});
  } else if (place_files(job, pin) != 0) {
    return -1;
  }

  if (installed_add_deferred(&job->inst, package_record(*pkg, pin), &job->doc) != 0) return -1;
  job->records_pending = true;
  // The next package's conflict check sees this one: the table is what
  // load_installed would read back after a rewrite.
  if (inst_parse_document(&job->inst) < 0) return -1;
  say(kern::STDOUT, ORP, {"installed ", pkg->name, "@", pkg->version});
  return 0;
}

// Prints the install order.
static void print_order(const PkgIndex& idx, const Solution& sol) {
  say(kern::STDOUT, ORP, {"resolved ", piece_dec(sol.count), " package(s):"});
  char buf[4096];
  Text out = text_to_fd(kern::STDOUT, buf, sizeof buf);
  for (u64 k = 0; k < sol.order_n; ++k) {
    const PkgRow& row = idx.rows[sol.pkg[sol.order[k]]];
    text_pieces(&out, {"  ", {idx.text, row.name}, "@", {idx.text, row.version}, "\n"});
  }
  text_flush(&out);
}

InstallResult install_spec(InstallJob* job, const Url& repo, const PkgSpec& spec) {
  // A cut --target-prefix= would place every file at a wrong path.
  if (target_override_check() != 0) return INSTALL_NOT_BEGUN;
  if (load_index_for_command(&job->index) != 0) return INSTALL_NOT_BEGUN;
  if (load_installed(&job->inst) < 0) return INSTALL_NOT_BEGUN;
  if (solve(job->index, job->inst, spec, &job->solution) != 0) return INSTALL_NOT_BEGUN;
  job->records_pending = false;
  mkdir_memo_reset(&job->stage_dirs);
  mkdir_memo_reset(&job->place_dirs);
  const PkgIndex& idx = job->index;
  const Solution& sol = job->solution;
  print_order(idx, sol);

  for (u64 k = 0; k < sol.order_n; ++k) {
    const u64 row = static_cast<u64>(sol.pkg[sol.order[k]]);
    const bool last = k + 1 == sol.order_n;
    const bool installed = install_package(job, repo, row, spec.form == SPEC_EXACT && last) == 0;
    const bool recorded = (installed && !last) || commit_records(job) == 0;
    if (!installed || !recorded) {
      say(kern::STDERR, ORP,
          {"install of ", {idx.text, idx.rows[row].name},
           " failed; closure aborted (previously installed packages remain)"});
      return INSTALL_ABORTED;
    }
  }
  return INSTALL_DONE;
}
