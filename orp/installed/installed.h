// The installed-package database: installed.json and the installed table
// read from it.
//
// `load_installed` reads the whole file into the table's text and fills
// one row per record with spans into it; nothing is copied or decoded. A
// row keeps its name, version, target (empty meaning the system root),
// installed_at text, pin flag and a run of the installed file table
// (paths relative to the package's target root). The table stays valid
// until the next load.
//
// The file is one JSON object. Its "packages" members (all of them, in
// order) are arrays of record objects; any other member is skipped. Within
// a record the keys name, version, target, installed_at (strings), pinned
// (any value; pinned when its first byte is 't') and files (array of
// strings) are read, others skipped; a key given twice keeps its later
// value.
//
// The first record of each name is found through a hash index built with
// every parse. The capacities (INSTALLED_CAP, INST_MAX, INST_FILES_MAX)
// are in orp/settings/capacities.h; the writer never writes a document
// this reader would refuse.
#pragma once

#include "frame/types.h"
#include "orp/settings/capacities.h"

inline constexpr char INSTALLED_PATH[] = "/var/lib/orp/installed.json";
// Its directory, which the program never creates, and the file a rewrite
// writes before it takes the database's place.
inline constexpr char INSTALLED_DIR[] = "/var/lib/orp";
inline constexpr char INSTALLED_TMP_PATH[] = "/var/lib/orp/installed.json.new";

// One installed package. A member the record lacks leaves its span (0, 0),
// the pin flag 0 and the run of files (0, 0).
struct InstRow {
  Span name;
  Span version;
  Span target;
  Span installed_at;
  i32 pinned;  // 1 when pinned
  EntryRun files;   // entries of the installed file table
};

// installed.json as read, and its table.
struct InstTable {
  char text[INSTALLED_CAP];
  u64 len;  // bytes of text
  InstRow rows[INST_MAX];
  u64 count;  // rows in use
  // The installed file table: the recorded paths of all records; a
  // record's paths stand in consecutive entries, in document order.
  Span files[INST_FILES_MAX];
  u64 files_n;
  // The name index: name_slots slots (a power of two; 0 while the table
  // has none), each the first row of one name or HASH_NONE.
  u32 name_slot[INST_NAME_SLOTS_MAX];
  u64 name_slots;
};

// installed.json is read up to INSTALLED_CAP bytes; a longer file is cut
// there. Reads it into the table:
//  0  read and parsed; t->count records (possibly none);
//  1  no database: the file cannot be opened or is empty;
// -1  something other than a regular file is there, a read failed, or the
//     text is malformed (a message for all but some faults of the text);
//     the table then holds what was read before the fault and must not
//     be used.
[[nodiscard]] i64 load_installed(InstTable* t);

// Parses t->text[0, t->len) into the table and builds its name index, as
// `load_installed` does after reading the file: 0 or -1.
[[nodiscard]] i64 inst_parse_document(InstTable* t);

// Builds the name index of rows[0, count) (every parse does; a table
// filled some other way needs it before a lookup).
void inst_index_names(InstTable* t);

// The first record whose name is exactly the len bytes at name, or -1.
[[nodiscard]] i64 inst_find_name(const InstTable& t, const char* name, u64 len);
