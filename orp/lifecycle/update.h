// Update, pin and unpin.
//
// An update refreshes the index, then upgrades every installed package
// that is not pinned and for which the repository offers a higher
// version to the newest version, unpinned, with its dependencies resolved
// afresh. It never downgrades or reinstalls.
//
// An upgrade never loses the package. It first prepares everything that
// can be known to fail (install.h: the closure solved, every archive
// downloaded, verified and checked, the files checked against the other
// packages, the trees staged) and changes nothing when that fails. Then it
// switches: the journal (journal.h) records the upgrade, the installed
// version is removed (its remove hooks run, its files go), and the new
// closure is installed. When that fails, the installed version is put back
// from its prepared archive. A run killed during the switch leaves the
// journal, and the next `orp update`, or `orp install` of that name,
// finishes the upgrade first (or puts the old version back). A failed
// upgrade is reported and the update goes on with the next package.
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
#include "orp/lifecycle/journal.h"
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

// What an update works on: the index, the installed table, the install
// and the removal of each upgrade are those of `install`.
struct UpdateJob {
  InstallJob install;
  UpdateSnapshot snapshot;
};

// How an update ended. Every failure has been reported on standard error.
enum UpdateResult : u32 {
  UPDATE_DONE,     // every package that could be upgraded was
  UPDATE_FAILED,   // an upgrade failed (the others were tried)
  UPDATE_STOPPED,  // the refresh, the database or an interrupted upgrade failed
};

// Refreshes the index from `repo`, finishes an interrupted upgrade, and
// upgrades what can be upgraded, saying what it does for each package
// and, at the end, how many were upgraded, skipped as pinned, and (when
// any) failed.
[[nodiscard]] UpdateResult update_installed(UpdateJob* job, const Url& repo);

// How finishing an interrupted upgrade ended.
enum ResumeResult : u32 {
  RESUME_NONE,    // none was under way (for this name)
  RESUME_DONE,    // the package is installed, at the new or the old version
  RESUME_FAILED,  // it is not, after a line saying so; the journal stays
};

// Finishes the upgrade the journal records, when there is one (and, with
// `name`, when it is of that name): the package ends at the new version,
// or at the old one when the new cannot be installed. Uses the cached
// index.
[[nodiscard]] ResumeResult resume_upgrade(InstallJob* job, const Url& repo, const char* name);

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
