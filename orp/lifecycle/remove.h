// The `remove` command: uninstalls one installed package, named exactly.
// It runs the package's remove hook from the staging tree its install
// left, deletes the files recorded for it (the last recorded first),
// runs its post-remove hook and drops its record from installed.json.
// It needs neither the repository nor the index, and looks at no other
// package: a package others depend on is removed all the same, and its
// own dependencies stay.
//
// A record is text from installed.json, which may have been edited by
// hand, so remove trusts it no further than install would have written
// it. A name or version that could not have named a staging tree (one
// that could lead out of it, or one too long for its buffer) leaves the
// package without a staging tree: its hooks are skipped, never run from
// somewhere else. A recorded path that does not name a file below the
// package's target prefix (absolute, with a ".." component, a malformed
// escape, no prefix at all, or a path too long to build whole) is not
// deleted, with a message.
//
// Owns the record's target and version copies and the recorded path
// being deleted, decoded and with its prefix.
#pragma once

#include "frame/types.h"

// The recorded target, as the hooks see it (ORP_TARGET): NUL-terminated,
// cut to this size.
inline constexpr u64 REMOVE_TARGET_CAP = 128;

// Removes the installed package named `name` (no version part). Exit
// status 0 or 1. Its lines, on standard output unless marked:
//
//   "orp: removing <name>@<version>"
//   "orp: (staging tree absent — pre/post-remove hooks skipped)"
//   "orp: deleted <n> files"            n: the record's file count
//   "orp: removed <name>"
//   stderr: "orp: no packages installed", "orp: package <name> not
//   installed", "orp: remove hook aborted; nothing deleted", "orp:
//   refusing to delete unsafe recorded path: <path>", "orp: refusing to
//   delete too long a recorded path: <path>"
//
// and those of the target prefix, the staging directory (which must be
// private to the user: otherwise nothing is run or deleted), the hooks and
// the database writer. A failing post-remove hook is reported and the
// removal goes on.
[[nodiscard]] i32 cmd_remove(const char* name);
