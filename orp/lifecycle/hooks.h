// Hooks and staging.
//
// Before a package's files are placed, the whole top directory of its
// archive (PKGINFO, files/ and the hook scripts) is copied into its
// staging tree, /tmp/orp/staging/<name>-<version>. The hooks run from
// there, and the tree stays after the install so that removing the
// package can run its remove hooks later; nothing ever deletes it, and a
// later install of the same name and version writes over it.
//
// A hook never runs directly: its text followed by "\nexit\n" is written
// to the wrapper <hook>.exec next to it, and the system shell runs the
// wrapper with exactly four environment variables (ORP_PKG_NAME,
// ORP_PKG_VERSION, ORP_PKG_DIR, ORP_TARGET) and nothing else, while orp
// waits for it.
//
// A hook runs whole or not at all: a staging file that cannot be written
// whole fails the staging, and a hook longer than its buffer is refused
// instead of being run cut off mid-command.
//
// The staging directory is used only once ensure_orp_staging_dir (the
// index cache's unit, which owns orp's scratch directories) has found it
// private to the running user, and every file in it is opened only as a
// lone regular file, never through a symbolic link: no one else can put
// a script of their own where a hook or its wrapper is expected. Below
// the staging directory no link is followed at all, at the staging root
// or at any directory of the tree (the kernel's *_under services): a
// link a hook left there is refused like one at the file's own name.
//
// Owns the path being staged, the hook's path, text and wrapper path, and
// the hook's environment and argument vectors.
#pragma once

#include "frame/types.h"
#include "orp/archive/tar.h"
#include "orp/index/cache.h"
#include "orp/settings/capacities.h"

// ORP_STAGING_DIR, "/" and a package prefix without its "/" always fit.
static_assert(sizeof ORP_STAGING_DIR + PKG_PREFIX_CAP - 1 <= STAGING_ROOT_CAP,
              "the staging root of every installable package fits");

// The hooks, by the moment they run at.
inline constexpr char HOOK_PRE_INSTALL[] = "pre-install.velsh";
inline constexpr char HOOK_INSTALL[] = "install.velsh";
inline constexpr char HOOK_REMOVE[] = "remove.velsh";
inline constexpr char HOOK_POST_REMOVE[] = "post-remove.velsh";

// The shell that runs the wrappers.
inline constexpr char HOOK_SHELL[] = "/bin/velsh";
inline constexpr char HOOK_WRAPPER_SUFFIX[] = ".exec";
// What the wrapper adds after the hook's text: the "\n" ends a last line
// that lacks one.
inline constexpr char HOOK_WRAPPER_TAIL[] = "\nexit\n";
static_assert(STAGING_ROOT_CAP - 1 + 1 + sizeof HOOK_POST_REMOVE - 1 + sizeof HOOK_WRAPPER_SUFFIX <= HOOK_PATH_CAP,
              "every hook's wrapper path in a staging root fits");

// The directory of a package's staging tree.
struct StagingRoot {
  char path[STAGING_ROOT_CAP];
};

// 1 when the n bytes may be the name or the version in a staging root:
// they then stay inside the one directory <name>-<version> below
// ORP_STAGING_DIR. That rules out the empty text, "." and "..", and any "/"
// or NUL. A package whose name or version fails this is never installed.
[[nodiscard]] i32 staging_part_is_safe(const char* p, u64 n);

// root = "/tmp/orp/staging/<name>-<version>" for a name and version of the
// given lengths: 0, or -1 (silent, root empty) when either is not a safe
// part or the root does not fit. Only a hand-edited installed.json can
// give such a pair, since every installed package passed the same checks;
// the package has no staging tree then.
[[nodiscard]] i32 staging_root_of(const char* name, u64 name_len, const char* version, u64 version_len,
                                  StagingRoot* root);

// 1 when the staging tree exists: root/PKGINFO can be opened as a regular
// file. The caller has made sure the staging directory is private.
[[nodiscard]] i32 staging_tree_exists(const StagingRoot& root);

// Copies every entry of the tar stream below the package prefix into the
// package's staging tree, the prefix replaced by *root and "/" (which this
// sets): directories and regular files; unsafe names (absolute, or with a
// ".." component) and other entry types are skipped. The caller has made
// sure the staging directory is private (ensure_orp_staging_dir) and that
// every path fits (the first walk's longest name). 0, or -1 (silent; the
// caller reports) on a damaged header, a file whose data runs past the
// end, or a file that cannot be created (a link or anything but a lone
// regular file at its name included) or written whole. The directories
// *dirs holds are not asked for again (target.h; the caller empties it
// whenever another program may have run).
[[nodiscard]] i32 stage_tarball(ArchiveSource* src, TarStream* t, const PkgPrefix& prefix, StagingRoot* root,
                                MkdirMemo* dirs);

// Runs the hook `hook` of the staging tree at `dir`, for the package of
// this name and version installed to `target` (its target name, such as
// "#velkor-system"); the caller has made sure the staging directory is
// private. 0 when there is no such hook or it ran and ended with status
// 0; otherwise -1 after one line: the hook or its wrapper is not a lone
// regular file, cannot be read or written whole, is too long, cannot be
// started, or ended with another status. Before it starts the shell it
// says which hook runs, on standard output.
[[nodiscard]] i32 run_hook(const StagingRoot& dir, const char* hook, const char* name, const char* version,
                           const char* target);

// 1 when run_hook would find something at the hook's path (a hook it
// runs, or a name it refuses), 0 when the package has no such hook.
[[nodiscard]] i32 hook_present(const StagingRoot& dir, const char* hook);

// The environment of a hook: the four variables, each a name, "=" and the
// value, then a null pointer.
[[nodiscard]] const char* const* build_hook_env(const char* name, const char* version, const char* dir,
                                                const char* target);
