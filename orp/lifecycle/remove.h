// Removing a package: uninstalls one installed package, named exactly.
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
// A removal works on the caller's installed table and document buffer,
// and on a RemoveWork of its own.
#pragma once

#include "frame/types.h"
#include "orp/archive/tar.h"
#include "orp/archive/target.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "orp/lifecycle/hooks.h"
#include "orp/settings/capacities.h"

struct RemoveWork {
  // The record's target (ORP_TARGET of its hooks) and version, and the
  // directory its files lie under.
  char target[REMOVE_TARGET_CAP];
  char version[STAGING_ROOT_CAP];
  TargetPrefix target_prefix;
  // A recorded path: its bytes, decoded from the record's JSON text, and
  // the file they name below the target prefix.
  char rel[EXTRACT_PATH_CAP];
  char path[EXTRACT_PATH_CAP];
};

// How a removal ended. Every failure has been reported on standard error
// by the step that found it.
enum RemoveResult : u32 {
  REMOVE_DONE,            // files deleted, record dropped
  REMOVE_NOT_INSTALLED,   // nothing is installed, or not this name: nothing changed
  REMOVE_REFUSED,         // the remove hook refused: nothing deleted
  REMOVE_FAILED,          // another step failed
};

// Removes the installed package named `name` (no version part), loading
// installed.json into *inst first and building the new document in *doc.
// A failing post-remove hook is reported and the removal goes on.
[[nodiscard]] RemoveResult remove_package(RemoveWork* work, InstTable* inst, InstDoc* doc, const char* name);
