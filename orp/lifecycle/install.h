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

#include "frame/types.h"
#include "orp/archive/inflate_state.h"
#include "orp/archive/tar.h"
#include "orp/archive/target.h"
#include "orp/index/index.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "orp/settings/capacities.h"
#include "orp/solver/solver.h"
#include "orp/transport/url.h"

// A package archive is downloaded whole; it must be smaller than this.
inline constexpr u64 TARBALL_CAP = 4194304;

// The local copies of a package-table entry's values are NUL-terminated
// and cut to INSTALL_NAME_CAP ... INSTALL_TARGET_CAP (capacities.h).

// One package being installed, in the order its forms arise: the
// package-table values it was chosen with, the archive as downloaded,
// the tar data it expands to, the top directory of its entries, what its
// PKGINFO says, the directory its files go under, and the files placed.
//
// Name and version are the index's text as it stands (JSON string text,
// escapes undecoded); so is the target unless PKGINFO gave it.
struct InstallPackage {
  char name[INSTALL_NAME_CAP];
  char version[INSTALL_VERSION_CAP];
  char url[INSTALL_URL_CAP];
  char sha[INSTALL_SHA_CAP];
  u64 sha_len;
  char target[INSTALL_TARGET_CAP];
  bool target_json;  // the target is the index's JSON text

  char archive[TARBALL_CAP];
  u64 archive_len;
  InfState inflate;
  char tar[TAR_CAP];
  u64 tar_len;
  PkgPrefix prefix;
  PkgInfo info;
  TargetPrefix target_prefix;
  NewFiles new_files;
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
