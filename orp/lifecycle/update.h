// The `update`, `pin` and `unpin` commands.
//
// update refreshes the index, then upgrades every installed package that
// is not pinned and for which the repository offers a higher version: it
// removes the installed version and installs the package's bare name, so
// the newest version, unpinned, with its dependencies resolved afresh. It
// never downgrades or reinstalls. An upgrade is not atomic: an install
// that fails after its removal leaves the package removed and stops the
// update; the upgrades before it stay done.
//
// The upgrades rewrite and reload the installed table, so update walks a
// snapshot of it taken once before the first upgrade: each package's
// name, version and pin flag.
//
// pin and unpin set and clear the pin flag of an installed package's
// record, whose one effect is that update skips the package (list shows
// it too); the package's files are untouched. pin name@version instead
// installs that version, recorded pinned.
//
// Owns the update snapshot.
#pragma once

#include "frame/types.h"
#include "orp/installed/installed.h"
#include "orp/transport/url.h"

// The snapshot holds at most this many packages, and their names and
// versions, each followed by a NUL, in this many bytes.
inline constexpr u64 SNAPSHOT_MAX = 256;
inline constexpr u64 SNAPSHOT_TEXT_CAP = 8192;
// A package is taken only while the text used so far, its name, its
// version and this many bytes more fit the text: two more than its NULs.
inline constexpr u64 SNAPSHOT_ENTRY_EXTRA = 4;
static_assert(INST_MAX <= SNAPSHOT_MAX, "the text, not the entry count, is what can run out");

struct SnapshotEntry {
  Span name;     // in the snapshot's text, NUL-terminated there
  Span version;  // likewise
  i32 pinned;
};

struct UpdateSnapshot {
  char text[SNAPSHOT_TEXT_CAP];
  u64 used;
  SnapshotEntry entries[SNAPSHOT_MAX];
  u64 count;
};

// Copies the installed packages in table order, until the first that
// does not fit: that one and all after it are left out, silently.
void update_snapshot_take(const InstTable& inst, UpdateSnapshot* snap);

// The `update` command against the repository `repo`. Exit status 0 or 1.
// Its lines (standard output unless marked), after refresh's own:
//
//   "orp: no packages installed; nothing to update"
//   "orp: skip <name> (pinned at <version>)"
//   "orp: <name> is installed but not in the repo (skipped)"
//   "orp: upgrading <name> <installed> -> <newest>", then remove's and
//   install's lines
//   "orp: update done (upgraded=<n> pinned=<n>)"
//   stderr: "orp: remove failed during update; stopping", "orp: install
//   failed during update; stopping"
[[nodiscard]] i32 cmd_update(const Url& repo);

// The `pin` command: a spec with an "@" is installed from `repo` as
// `install` does, recording the package pinned; a bare name sets the pin
// flag of that installed package. Exit status 0 or 1. Its lines:
//
//   "orp: pinned <name>"
//   stderr: "orp: nothing installed", "orp: <name> is not installed"
[[nodiscard]] i32 cmd_pin(const Url& repo, const char* spec);

// The `unpin` command: clears the pin flag of the installed package
// `name` ("orp: unpinned <name>"); otherwise as pin with a bare name. A
// name with a version part is simply not installed.
[[nodiscard]] i32 cmd_unpin(const char* name);
