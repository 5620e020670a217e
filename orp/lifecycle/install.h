// The install pipeline: resolves a package spec against the cached index
// and the installed packages, then installs the packages of the install
// order one after another, dependencies first. Installing one package is
// a fixed chain: download, digest check, decompression, PKGINFO, target
// prefix, file-conflict check, staging, pre-install hook, extraction,
// install hook, and the record in installed.json. The first failing step
// stops the closure; packages installed before it stay installed and
// recorded, nothing is rolled back.
//
// A package's name and version become path components of a process that
// normally runs as root (its archive's top directory, its staging tree),
// so a package whose name or version could leave the staging tree, or
// whose prefix does not fit its buffer, is refused before anything of it
// is fetched or written.
//
// Everything an install works on is one InstallJob, owned by the command
// that installs: the package table, the installed table, the solve's
// result, and the forms one package takes on its way from the index to
// its record (an InstallPackage).
#pragma once

#include "frame/progress.h"
#include "frame/types.h"
#include "orp/archive/source.h"
#include "orp/archive/tar.h"
#include "orp/archive/target.h"
#include "orp/index/cache.h"
#include "orp/index/index.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "orp/lifecycle/remove.h"
#include "orp/settings/capacities.h"
#include "orp/solver/solver.h"
#include "orp/transport/fetch.h"
#include "orp/transport/url.h"

// The local copies of a package-table entry's values are NUL-terminated
// and cut to INSTALL_NAME_CAP ... INSTALL_TARGET_CAP (capacities.h).

// One package being installed, in the order its forms arise: the
// package-table values it was chosen with, the archive it downloads to a
// private file (read back through the windows, once for each walk), the
// top directory of its entries, what the first walk found (PKGINFO among
// it), the directory its files go under, and the files it places.
//
// Name and version are the index's text as it stands (JSON string text,
// escapes undecoded); so is the target unless PKGINFO gave it.
struct InstallPackage {
  char name[INSTALL_NAME_CAP];
  char version[INSTALL_VERSION_CAP];
  char url[INSTALL_URL_CAP];
  char sha[INSTALL_SHA_CAP];
  u64 sha_len;
  u64 size;  // what the index says the archive holds
  char target[INSTALL_TARGET_CAP];
  bool target_json;  // the target is the index's JSON text

  RepoFile download;
  char chunk[DOWNLOAD_CHUNK];
  char archive_path[ARCHIVE_PATH_CAP];  // where its verified archive is kept
  i32 archive_fd;                       // the archive open for the walks, or -1
  ArchiveWindows windows;
  // The tar data as the first walk decoded it, when it fitted: the later
  // walks read it from here instead of decoding the archive again.
  u8 kept[TAR_KEEP_CAP];
  u64 kept_len;
  bool kept_valid;
  TarStream tar;
  PkgPrefix prefix;
  PackageScan scan;
  TargetPrefix target_prefix;
  NewFiles new_files;
  // This package's place in the closure, for the progress lines.
  u64 step;
  u64 steps;
  Progress progress;
};

// What one install command works on.
struct InstallJob {
  PkgIndex index;
  InstTable inst;
  InstDoc doc;  // where installed.json's next text is built
  Solution solution;
  InstallPackage pkg;
  // The records added since the last commit wait for it: the table's
  // text then holds records that installed.json does not have yet.
  bool records_pending;
  // The directories asked for so far below the staging directory and
  // below the target prefixes (target.h): valid until a hook runs.
  MkdirMemo stage_dirs;
  MkdirMemo place_dirs;
  // An upgrade's installed version, prepared to be put back: its row, or
  // -1 when the repository no longer holds it.
  i64 restore_row;
  // The removal of an upgrade's installed version.
  RemoveWork remove;
};

// What is done with one package of a closure.
enum PackageMode : u32 {
  PACKAGE_INSTALL,  // downloaded, checked, placed and recorded: an install
  PACKAGE_PREPARE,  // downloaded, checked against the other installed
                    // packages and staged, saying nothing unless it fails:
                    // an upgrade before anything is changed
  PACKAGE_SWITCH,   // the prepared archive placed and recorded, saying
                    // what an install says
};

// How an install ended. Every failure has been reported on standard error
// by the step that found it.
enum InstallResult : u32 {
  INSTALL_DONE,       // every package of the closure is installed and recorded
  INSTALL_NOT_BEGUN,  // no usable index, database or solution: nothing changed
  INSTALL_ABORTED,    // a package failed; those before it stay installed
};

// Installs what `spec` resolves to from `repo`: loads the cached index and
// installed.json into the job, solves, prints the install order and
// installs it. A spec naming a version pins the package it names, which
// comes last; its dependencies are not pinned. The records of the
// packages installed together reach installed.json after the last one, or
// at a failure (the packages done before it stay recorded), or before a
// hook runs (docs/durability.md); after each package job->inst holds
// every package recorded so far.
[[nodiscard]] InstallResult install_spec(InstallJob* job, const Url& repo, const PkgSpec& spec);

// ---- upgrades: prepare, then switch ----
//
// An upgrade changes nothing before everything that can be known to fail
// has been tried: prepare_upgrade solves the newest version's closure as
// if the installed version were gone, downloads and verifies every archive
// of it, checks them whole, checks their files against every other
// installed package and stages them; it also prepares the installed
// version's archive, when the repository still holds it, to put it back
// should the switch fail. The caller then removes the installed version
// and calls switch_upgrade, which installs the prepared closure saying
// exactly what an install says.

enum PrepareResult : u32 {
  PREPARE_DONE,
  PREPARE_FAILED,  // after the failing step's message; nothing changed
};

// Prepares the upgrade of the installed package `name` (at old_version)
// to the newest version the cached index offers.
[[nodiscard]] PrepareResult prepare_upgrade(InstallJob* job, const Url& repo, const char* name,
                                            const char* old_version);

// Installs the prepared closure, after the installed version's removal.
[[nodiscard]] InstallResult switch_upgrade(InstallJob* job, const Url& repo);

// Installs the prepared installed version again: true when it is
// installed and recorded; false when it was not prepared or failed.
[[nodiscard]] bool restore_upgrade(InstallJob* job, const Url& repo);

// Removes the archives an upgrade prepared.
void drop_prepared(InstallJob* job);
