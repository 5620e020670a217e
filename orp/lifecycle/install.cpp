// The install pipeline.
#include "orp/lifecycle/install.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/archive/sha256.h"
#include "orp/index/cache.h"
#include "orp/index/version.h"
#include "orp/lifecycle/conflicts.h"
#include "orp/lifecycle/hooks.h"
#include "orp/settings/settings.h"
#include "orp/transport/fetch.h"

// A package that passes the name checks has a prefix that fits, and so
// uncut name and version copies.
static_assert(PKG_PREFIX_CAP - 1 - 2 < INSTALL_NAME_CAP && INSTALL_VERSION_CAP <= PKG_PREFIX_CAP);
static_assert(PI_TARGET_CAP <= INSTALL_TARGET_CAP, "a PKGINFO target is never cut again");
static_assert(INSTALL_URL_CAP - 1 == 511, "the longest url a fetch joins without cutting");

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

// Takes the package-table values of row `row` into the package.
static void take_row(InstallPackage* pkg, const PkgIndex& idx, const PkgRow& row) {
  copy_span(pkg->name, INSTALL_NAME_CAP, idx, row.name);
  copy_span(pkg->version, INSTALL_VERSION_CAP, idx, row.version);
  copy_span(pkg->url, INSTALL_URL_CAP, idx, row.url);
  copy_span(pkg->sha, INSTALL_SHA_CAP, idx, row.sha256);
  pkg->sha_len = row.sha256.len < INSTALL_SHA_CAP - 1 ? row.sha256.len : INSTALL_SHA_CAP - 1;
  pkg->size = row.size;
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

// The package's subject in the progress lines: name@version.
static void progress_start(InstallPackage* pkg, const char* what, u64 total) {
  char subject[PROGRESS_SUBJECT_CAP];
  Text t = text_in(subject, sizeof subject);
  text_pieces(&t, {pkg->name, "@", pkg->version});
  progress_begin(&pkg->progress, ORP, what, t.data, t.len, pkg->step, pkg->steps, total);
}

// Copies the repository file into the open file `out`, digesting every
// byte as it arrives: 0, or -1 after the failing step's message. An
// archive is never taken beyond the size the index gives it (when it
// gives one): a server that sends more is lying, and one that never stops
// would fill the disk.
[[nodiscard]] static i32 copy_download(InstallPackage* pkg, RepoFile* from, i32 out, Sha256* digest,
                                       const char* part) {
  u64 total = 0;
  for (;;) {
    const i64 n = repo_file_read(from, pkg->chunk, DOWNLOAD_CHUNK);
    if (n < 0) return -1;
    if (n == 0) return 0;
    total += static_cast<u64>(n);
    if (pkg->size != 0 && total > pkg->size) {
      return say_fail(ORP, {"archive larger than the ", piece_dec(pkg->size), " bytes the index gives; refusing it"});
    }
    const i64 w = write_full(out, pkg->chunk, static_cast<u64>(n));
    if (w < 0 || w != n) return say_fail(ORP, {"short write on ", part});
    sha256_update(digest, pkg->chunk, static_cast<u64>(n));
    progress_add(&pkg->progress, static_cast<u64>(n));
  }
}

// Opens the package's verified archive for the walks: 0 or -1.
[[nodiscard]] static i32 open_archive(InstallPackage* pkg) {
  pkg->archive_fd = kern::open_regular(pkg->archive_path);
  if (pkg->archive_fd < 0) return say_fail(ORP, {"cannot open ", pkg->archive_path});
  return 0;
}

// Downloads the archive into orp's private directory and checks its
// digest against the index's. Only a whole download whose digest matches
// is renamed to the package's archive path (from the same name with
// ".part"), and opened there for the walks: 0, or -1 after the failing
// step's message, with nothing left under either name. `say_verified`:
// the check is said when it passes.
[[nodiscard]] static i32 download(InstallPackage* pkg, const Url& repo, bool say_verified) {
  if (ensure_orp_tmpdir() != 0) return -1;
  char part[ARCHIVE_PATH_CAP];
  Text t = text_in_cstr(part, sizeof part);
  text_pieces(&t, {pkg->archive_path, ".part"});
  RepoFile& from = pkg->download;
  if (repo_file_open(repo, pkg->url, &from) != 0) return -1;
  const i32 out = kern::open_write_regular(part);
  if (out < 0) {
    repo_file_close(&from);
    if (out == kern::OPEN_REFUSED) return say_fail(ORP, {part, " is a link or not a regular file; refusing to write it"});
    return say_fail(ORP, {"cannot create ", part});
  }
  Sha256 digest;
  sha256_reset(&digest, SHA256_ENGINE_BEST);
  progress_start(pkg, "downloading", pkg->size);
  const i32 copied = copy_download(pkg, &from, out, &digest, part);
  progress_end(&pkg->progress);
  repo_file_close(&from);
  kern::close(out);
  if (copied != 0) {
    (void)kern::unlink(part);
    return -1;
  }
  Sha256Digest got;
  sha256_final(&digest, &got);
  const bool matches = pkg->sha_len == SHA_TEXT_LEN && digest_matches(pkg->sha, got.hex);
  if (!matches || kern::rename(part, pkg->archive_path) != 0) {
    (void)kern::unlink(part);
    if (pkg->sha_len != SHA_TEXT_LEN) return say_fail(ORP, {"index sha256 is not 64 hex chars"});
    if (!matches) return say_fail(ORP, {"SHA-256 mismatch \xE2\x80\x94 refusing to install"});
    return say_fail(ORP, {"cannot rename ", part, " to ", pkg->archive_path});
  }
  if (say_verified) say(kern::STDOUT, ORP, {"SHA-256 verified"});
  return open_archive(pkg);
}

// A source at the start of the verified archive, for one walk over it;
// its bytes count towards the package's progress.
[[nodiscard]] static i32 rewind_archive(InstallPackage* pkg, ArchiveSource* src) {
  if (pkg->kept_valid) {
    *src = source_of_bytes(reinterpret_cast<const char*>(pkg->kept), pkg->kept_len);
    src->progress = &pkg->progress;
    return 0;
  }
  if (kern::lseek(pkg->archive_fd, 0, kern::SEEK_FROM_START) != 0) {
    return say_fail(ORP, {"cannot read ", pkg->archive_path});
  }
  *src = source_of_gzip_file(pkg->archive_fd, &pkg->windows);
  src->progress = &pkg->progress;
  return 0;
}

// The first walk over the archive: the whole archive checked, PKGINFO
// read (its target replaces the index's), the files listed. 0 or -1.
[[nodiscard]] static i32 scan_archive(InstallPackage* pkg) {
  Text prefix = text_in_cstr(pkg->prefix.text, PKG_PREFIX_CAP);
  text_pieces(&prefix, {pkg->name, "-", pkg->version, "/"});
  pkg->prefix.len = prefix.len;
  ArchiveSource src;
  pkg->kept_valid = false;
  if (rewind_archive(pkg, &src) != 0) return -1;
  source_keep(&src, pkg->kept, TAR_KEEP_CAP);
  progress_start(pkg, "checking", 0);
  const i32 r = tar_scan_package(&src, &pkg->tar, pkg->prefix, &pkg->scan, &pkg->new_files);
  progress_end(&pkg->progress);
  if (r != 0) return -1;
  // The walk decoded the whole member without a fault.
  pkg->kept_len = src.keep_len;
  pkg->kept_valid = src.keep_whole;
  if (pkg->scan.info.target[0] != 0) {
    strcopy_cstr(pkg->target, pkg->scan.info.target, INSTALL_TARGET_CAP);
    pkg->target_json = false;
  }
  return 0;
}

// Closes the package's archive, and removes it unless `keep`.
static void close_archive(InstallPackage* pkg, bool keep) {
  pkg->kept_valid = false;
  if (pkg->archive_fd >= 0) kern::close(pkg->archive_fd);
  if (!keep && pkg->archive_path[0] != 0) (void)kern::unlink(pkg->archive_path);
  pkg->archive_fd = -1;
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
// files the first walk listed (those extraction will write and record),
// in place of the records of its name, or -1 after the line naming the
// limit the database would exceed: asked before anything of the package
// is placed, so a package the database cannot take leaves nothing behind.
[[nodiscard]] static i32 check_record_fits(const InstallJob& job, bool pin) {
  const NewFiles& files = job.pkg.new_files;
  u64 files_len = 0;
  for (u64 k = 0; k < files.n; ++k) {
    files_len += installed_string_len(files.text + files.paths[k].off, files.paths[k].len);
  }
  return installed_add_fits(job.inst, package_record(job.pkg, pin), files.n, files_len);
}

// 0 when every path the package's walks build fits EXTRACT_PATH_CAP - 1
// bytes: the target prefix with the longest path below files/, the
// staging root with the longest name in the package. Otherwise -1 after a
// line naming the limit; nothing is placed.
[[nodiscard]] static i32 check_path_lengths(const InstallPackage& pkg, const StagingRoot& root) {
  const u64 limit = EXTRACT_PATH_CAP - 1;
  const u64 target_len = strlen_u8(pkg.target_prefix.path) + pkg.scan.longest_rel;
  const u64 staged_len = strlen_u8(root.path) + 1 + pkg.scan.longest_in_package;
  if (target_len <= limit && staged_len <= limit) return 0;
  return say_fail(ORP, {"package ", pkg.name, " has a path longer than ", piece_dec(limit),
                        " bytes below its target or staging root; refusing it"});
}

// Checks and places the files of a package that has a target prefix, as
// its mode asks: the path lengths, the conflicts with the other installed
// packages (those of `excluded` left out too), whether installed.json can
// take its record, the staging, and the two hooks around the extraction.
// 0, or -1 after the failing step's message.
[[nodiscard]] static i32 place_files(InstallJob* job, PackageMode mode, const char* excluded, bool pin) {
  InstallPackage* pkg = &job->pkg;
  if (set_target_prefix(pkg->target, strlen_u8(pkg->target), &pkg->target_prefix) != 0) return -1;
  StagingRoot root;
  if (staging_root_of(pkg->name, strlen_u8(pkg->name), pkg->version, strlen_u8(pkg->version), &root) != 0) {
    return say_fail(ORP, {"tarball staging failed"});
  }
  if (check_path_lengths(*pkg, root) != 0) return -1;
  const char* prefix = pkg->target_prefix.path;
  if (mode != PACKAGE_PREPARE && prefix[0] != 0) {
    // The prefix ends with "/": every directory of it is made.
    dirname_mkdir_p_memo(prefix, &job->place_dirs);
    (void)kern::mkdir(prefix);
  }
  if (check_file_conflicts(pkg->new_files, pkg->target, strlen_u8(pkg->target), job->inst, pkg->name,
                           strlen_u8(pkg->name), excluded) != 0) return -1;
  if (mode != PACKAGE_SWITCH && check_record_fits(*job, pin) != 0) return -1;
  if (ensure_orp_staging_dir() != 0) return -1;
  ArchiveSource src;
  if (mode != PACKAGE_SWITCH) {
    if (rewind_archive(pkg, &src) != 0) return -1;
    progress_start(pkg, "staging", pkg->scan.tar_bytes);
    const i32 staged = stage_tarball(&src, &pkg->tar, pkg->prefix, &root, &job->stage_dirs);
    progress_end(&pkg->progress);
    if (staged != 0) return say_fail(ORP, {"tarball staging failed"});
  }
  if (mode == PACKAGE_PREPARE) return 0;
  if (run_package_hook(job, root, HOOK_PRE_INSTALL) != 0) return -1;
  if (rewind_archive(pkg, &src) != 0) return -1;
  u64 placed = 0;
  progress_start(pkg, "installing", pkg->scan.tar_bytes);
  const i32 extracted = tar_extract_files(&src, &pkg->tar, pkg->prefix, prefix, &placed, &job->place_dirs);
  progress_end(&pkg->progress);
  if (extracted != 0) return -1;
  say(kern::STDOUT, ORP, {"extracted ", piece_dec(placed), " files"});
  return run_package_hook(job, root, HOOK_INSTALL);
}

// Takes row `row_n` of the job's package table through the steps its mode
// asks for (install.h), its archive at job->pkg.archive_path. An install
// or a switch records it, pinned when `pin` is set, as a deferred add
// (installed_write.h): the job's table then holds it, and installed.json
// gets it at the next commit. 0, or -1 after the failing step's message.
[[nodiscard]] static i32 install_package(InstallJob* job, const Url& repo, u64 row_n, bool pin, PackageMode mode,
                                         const char* excluded) {
  const PkgIndex& idx = job->index;
  const PkgRow& row = idx.rows[row_n];
  InstallPackage* pkg = &job->pkg;
  if (mode != PACKAGE_PREPARE) say(kern::STDOUT, ORP, {"  installing ", {idx.text, row.name}, "@", {idx.text, row.version}});
  if (check_name_and_version(idx, row) != 0) return -1;
  take_row(pkg, idx, row);
  if (mode == PACKAGE_SWITCH) {
    if (open_archive(pkg) != 0) return -1;
    say(kern::STDOUT, ORP, {"SHA-256 verified"});
  } else if (download(pkg, repo, mode == PACKAGE_INSTALL) != 0) {
    return -1;
  }
  if (scan_archive(pkg) != 0) return -1;

  if (is_esp_target(pkg->target, strlen_u8(pkg->target))) {
    if (mode == PACKAGE_PREPARE) return 0;
    // The installer places EFI system partition files itself: no conflict
    // check, staging, hook or extraction, and a record without files.
    new_files_reset(&pkg->new_files);
    say(kern::STDOUT, ORP,
        {"target=#esp \xE2\x80\x94 extraction skipped; installer handles ESP placement"});
  } else if (place_files(job, mode, excluded, pin) != 0) {
    return -1;
  }
  if (mode == PACKAGE_PREPARE) return 0;

  if (installed_add_deferred(&job->inst, package_record(*pkg, pin), &job->doc) != 0) return -1;
  job->records_pending = true;
  // The next package's conflict check sees this one: the table is what
  // load_installed would read back after a rewrite.
  if (inst_parse_document(&job->inst) < 0) return -1;
  say(kern::STDOUT, ORP, {"installed ", pkg->name, "@", pkg->version});
  return 0;
}

// The archive path of the package at position k of a prepared closure.
static void prepared_path(char* out, u64 k) {
  Text t = text_in_cstr(out, ARCHIVE_PATH_CAP);
  text_pieces(&t, {ARCHIVE_PATH, ".", piece_dec(k)});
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

// Loads the index and the database and solves: false after the failing
// step's message.
[[nodiscard]] static bool load_and_solve(InstallJob* job, const PkgSpec& spec, const char* excluded) {
  // A cut --target-prefix= would place every file at a wrong path.
  if (target_override_check() != 0) return false;
  if (load_index_for_command(&job->index) != 0) return false;
  if (load_installed(&job->inst) < 0) return false;
  if (solve(job->index, job->inst, spec, excluded, &job->solution) != 0) return false;
  job->records_pending = false;
  mkdir_memo_reset(&job->stage_dirs);
  mkdir_memo_reset(&job->place_dirs);
  return true;
}

// Installs the solved closure in order: from the repository, or (`switch_`)
// from the archives prepare_upgrade kept. The closure's last package is
// recorded pinned when `pin_last` is set.
[[nodiscard]] static InstallResult install_closure(InstallJob* job, const Url& repo, bool pin_last, bool switch_) {
  const PkgIndex& idx = job->index;
  const Solution& sol = job->solution;
  print_order(idx, sol);
  for (u64 k = 0; k < sol.order_n; ++k) {
    const u64 row = static_cast<u64>(sol.pkg[sol.order[k]]);
    const bool last = k + 1 == sol.order_n;
    job->pkg.step = k + 1;
    job->pkg.steps = sol.order_n;
    job->pkg.archive_fd = -1;
    if (switch_) {
      prepared_path(job->pkg.archive_path, k);
    } else {
      strcopy_cstr(job->pkg.archive_path, ARCHIVE_PATH, ARCHIVE_PATH_CAP);
    }
    const bool installed =
        install_package(job, repo, row, pin_last && last, switch_ ? PACKAGE_SWITCH : PACKAGE_INSTALL, nullptr) == 0;
    close_archive(&job->pkg, false);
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

InstallResult install_spec(InstallJob* job, const Url& repo, const PkgSpec& spec) {
  if (!load_and_solve(job, spec, nullptr)) return INSTALL_NOT_BEGUN;
  return install_closure(job, repo, spec.form == SPEC_EXACT, false);
}

// Prepares one package of a closure (PACKAGE_PREPARE) into the archive at
// `path`: 0 or -1 after the failing step's message.
[[nodiscard]] static i32 prepare_one(InstallJob* job, const Url& repo, u64 row, const char* path,
                                     const char* excluded, u64 step, u64 steps) {
  InstallPackage* pkg = &job->pkg;
  pkg->step = step;
  pkg->steps = steps;
  pkg->archive_fd = -1;
  strcopy_cstr(pkg->archive_path, path, ARCHIVE_PATH_CAP);
  const i32 r = install_package(job, repo, row, false, PACKAGE_PREPARE, excluded);
  close_archive(pkg, r == 0);
  return r;
}

PrepareResult prepare_upgrade(InstallJob* job, const Url& repo, const char* name, const char* old_version) {
  PkgSpec spec;
  spec_of_name(name, strlen_u8(name), &spec);
  if (!load_and_solve(job, spec, name)) return PREPARE_FAILED;
  const PkgIndex& idx = job->index;
  const Solution& sol = job->solution;
  char path[ARCHIVE_PATH_CAP];
  for (u64 k = 0; k < sol.order_n; ++k) {
    prepared_path(path, k);
    if (prepare_one(job, repo, static_cast<u64>(sol.pkg[sol.order[k]]), path, name, k + 1, sol.order_n) != 0) {
      return PREPARE_FAILED;
    }
  }
  // The installed version, to put back should the switch fail after its
  // removal: when the repository still holds it.
  job->restore_row = pkg_find_exact(idx, name, strlen_u8(name), old_version, strlen_u8(old_version));
  if (job->restore_row >= 0 &&
      prepare_one(job, repo, static_cast<u64>(job->restore_row), ARCHIVE_RESTORE_PATH, name, 0, 0) != 0) {
    job->restore_row = -1;
  }
  return PREPARE_DONE;
}

InstallResult switch_upgrade(InstallJob* job, const Url& repo) {
  // The removal rewrote the database: the closure is recorded on top of it.
  if (load_installed(&job->inst) < 0) return INSTALL_NOT_BEGUN;
  job->records_pending = false;
  mkdir_memo_reset(&job->stage_dirs);
  mkdir_memo_reset(&job->place_dirs);
  return install_closure(job, repo, false, true);
}

bool restore_upgrade(InstallJob* job, const Url& repo) {
  if (job->restore_row < 0) return false;
  if (load_installed(&job->inst) < 0) return false;
  job->records_pending = false;
  mkdir_memo_reset(&job->stage_dirs);
  mkdir_memo_reset(&job->place_dirs);
  InstallPackage* pkg = &job->pkg;
  pkg->step = 0;
  pkg->steps = 0;
  pkg->archive_fd = -1;
  strcopy_cstr(pkg->archive_path, ARCHIVE_RESTORE_PATH, ARCHIVE_PATH_CAP);
  const i32 r = install_package(job, repo, static_cast<u64>(job->restore_row), false, PACKAGE_SWITCH, nullptr);
  close_archive(pkg, false);
  return r == 0 && commit_records(job) == 0;
}

void drop_prepared(InstallJob* job) {
  char path[ARCHIVE_PATH_CAP];
  for (u64 k = 0; k < job->solution.order_n; ++k) {
    prepared_path(path, k);
    (void)kern::unlink(path);
  }
  (void)kern::unlink(ARCHIVE_RESTORE_PATH);
}
