// The install pipeline: `orp install` resolves a package spec against the
// cached index and the installed packages, then installs the packages of
// the install order one after another, dependencies first. Installing one
// package is a fixed chain: download, digest check, decompression,
// PKGINFO, target prefix, file-conflict check, staging, pre-install hook,
// extraction, install hook, and the record in installed.json. The first
// failing step stops the command; packages installed before it stay
// installed and recorded, nothing is rolled back.
//
// A package's name and version become path components of a process that
// normally runs as root (its archive's top directory, its staging tree),
// so a package whose name or version could leave the staging tree, or
// whose prefix does not fit its buffer, is refused before anything of it
// is fetched or written.
//
// Owns the downloaded archive and the tar data it expands to, the package
// prefix, the PKGINFO values, the new-files list and the solve's result;
// whether records added since the last commit wait for it, and the
// directories asked for since the command began or a hook last ran.
#pragma once

#include "frame/types.h"
#include "orp/index/index.h"
#include "orp/installed/installed.h"
#include "orp/transport/url.h"

// A package archive is downloaded whole; it must be smaller than this.
inline constexpr u64 TARBALL_CAP = 4194304;

// The local copies of a package-table entry's values, NUL-terminated and
// cut to these sizes: name, version, download path, digest text, target.
inline constexpr u64 INSTALL_NAME_CAP = 128;
inline constexpr u64 INSTALL_VERSION_CAP = 64;
inline constexpr u64 INSTALL_URL_CAP = 512;
inline constexpr u64 INSTALL_SHA_CAP = 80;
inline constexpr u64 INSTALL_TARGET_CAP = 128;

// The `install` command (also what `pin name@version` and each upgrade of
// `update` run): resolves `spec`, prints the install order and installs
// it from the repository `repo`. The installed table `inst_table` holds
// every package recorded so far after each package; installed.json gets
// the records of the packages installed together after the last one, or
// at a failure, or before a hook runs (docs/durability.md). Exit status 0
// or 1.
[[nodiscard]] i32 cmd_install_solved(const Url& repo, const char* spec);

// Installs row `row` of the package table idx from `repo`, recording it
// pinned when `pin` is non-zero, against the installed table *inst, which
// must be loaded. The record is a deferred add (installed_write.h): *inst
// then holds it, and installed.json gets it at the next commit of
// cmd_install_solved. 0, or 1 after the failing step's message.
[[nodiscard]] i32 install_one_by_repo_idx(const Url& repo, const PkgIndex& idx, u64 row, i32 pin, InstTable* inst);
