// Update, pin and unpin.
//
// An update refreshes the index, then upgrades every installed package
// that is not pinned and for which the repository offers a higher
// version: it removes the installed version and installs the package's
// bare name, so the newest version, unpinned, with its dependencies
// resolved afresh. It never downgrades or reinstalls. An upgrade is not
// atomic: an install that fails after its removal leaves the package
// removed and stops the update; the upgrades before it stay done.
//
// The upgrades rewrite and reload the installed table, so an update walks
// a snapshot of it taken once before the first upgrade: each package's
// name, version and pin flag. The snapshot copies the table's text whole,
// so it holds every package the table can hold.
//
// Pinning sets or clears the pin flag of an installed package's record,
// whose one effect is that update skips the package (list shows it too);
// the package's files are untouched.
#pragma once

#include "frame/types.h"
#include "orp/installed/installed.h"
#include "orp/installed/installed_write.h"
#include "orp/lifecycle/install.h"
#include "orp/lifecycle/remove.h"
#include "orp/transport/url.h"

struct SnapshotEntry {
  Span name;     // in the snapshot's text, NUL-terminated there
  Span version;  // likewise
  i32 pinned;
};

// A copy of the installed table's text (`used` bytes) and one entry per
// record, in table order.
struct UpdateSnapshot {
  char text[INSTALLED_CAP];
  u64 used;
  SnapshotEntry entries[INST_MAX];
  u64 count;
};

// Takes the snapshot of every installed package.
void update_snapshot_take(const InstTable& inst, UpdateSnapshot* snap);

// What an update works on: the index, the installed table and the install
// of each upgrade are those of `install`; the removal of each upgrade uses
// the same table.
struct UpdateJob {
  InstallJob install;
  RemoveWork remove;
  UpdateSnapshot snapshot;
};

// How an update ended. Every failure has been reported on standard error.
enum UpdateResult : u32 {
  UPDATE_DONE,     // every package that could be upgraded was
  UPDATE_STOPPED,  // the refresh, the database or an upgrade failed
};

// Refreshes the index from `repo` and upgrades what can be upgraded,
// saying what it does for each package and, at the end, how many were
// upgraded and how many skipped as pinned.
[[nodiscard]] UpdateResult update_installed(UpdateJob* job, const Url& repo);

// How setting a pin flag ended. Every failure has been reported.
enum PinResult : u32 {
  PIN_DONE,
  PIN_NOT_INSTALLED,  // nothing is installed, or not this name
  PIN_FAILED,         // the database could not be read or written
};

// Sets the pin flag of the installed package `name` to `pin` (1 or 0),
// loading installed.json into *inst and building the new document in
// *doc, and says so.
[[nodiscard]] PinResult pin_set(InstTable* inst, InstDoc* doc, const char* name, i32 pin);
