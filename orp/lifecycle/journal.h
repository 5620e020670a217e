// The upgrade journal: a small file beside installed.json that says which
// upgrade is under way while its switch runs, from just before the
// installed version is removed until the new one is recorded (or the old
// one is back). A run killed in between leaves it, and the next `orp
// update` or `orp install` of that name finishes the upgrade first
// (update.h). installed.json keeps its format.
//
// The file is "orp upgrade\n" and three fields, each its byte count in
// decimal, ":", the bytes and "\n": the package's name, the installed
// version and the version being installed, all as installed.json and the
// index spell them (JSON string text). It is written whole and flushed
// before the switch begins (replace_file), and removed when it ends.
#pragma once

#include "frame/types.h"
#include "orp/lifecycle/install.h"

inline constexpr char JOURNAL_PATH[] = "/var/lib/orp/upgrade.journal";
inline constexpr char JOURNAL_TMP_PATH[] = "/var/lib/orp/upgrade.journal.new";

struct UpgradeJournal {
  char name[INSTALL_NAME_CAP];
  char old_version[INSTALL_VERSION_CAP];
  char new_version[INSTALL_VERSION_CAP];
};

enum JournalRead : u32 {
  JOURNAL_NONE,   // no upgrade under way
  JOURNAL_FOUND,  // *j holds it
  JOURNAL_BAD,    // something is there that is no journal (after a line)
};

[[nodiscard]] JournalRead journal_read(UpgradeJournal* j);

// Writes the journal, flushed: 0, or -1 after a line.
[[nodiscard]] i32 journal_write(const UpgradeJournal& j);

// Removes the journal (and flushes its directory).
void journal_clear();
