// The repository's index document and the package table read from it.
//
// The table keeps the document's text exactly as fetched or cached, and
// one row per package object of spans into that text; the reader copies
// nothing. A row number addresses a package (rows in document order, -1
// meaning none). The depends, conflicts and provides lists of all
// packages share three entry tables; a row holds the run of its entries
// in each. Every span and run stays valid until the text is read anew.
//
// The document is one JSON object. Its "packages" members (all of them,
// in document order) are arrays of package objects; every other member is
// skipped. A package object's known keys fill the row, unknown ones are
// skipped, and a key given twice keeps its later value.
//
// The rows of each name are found through a hash index built once per
// read, so a lookup by name costs the rows of that name, not of the table.
// The capacities (INDEX_CAP, PKG_MAX, DEP_ENTRIES_MAX) are in
// orp/settings/capacities.h.
#pragma once

#include "frame/types.h"
#include "orp/settings/capacities.h"

// One package: spans into the document's text, and its lists as runs of
// the entry tables. A key the package object lacks leaves its span
// (0, 0), the size 0, its run (0, 0).
struct PkgRow {
  Span name;
  Span version;
  Span arch;
  Span url;
  Span sha256;
  Span description;
  Span target;
  u64 size;
  EntryRun depends;
  EntryRun conflicts;
  EntryRun provides;
};

// The index document and its package table.
struct PkgIndex {
  char text[INDEX_CAP];
  u64 len;  // bytes of text
  PkgRow rows[PKG_MAX];
  u64 count;  // rows in use
  // The entry tables: the list strings of all packages, in document order.
  Span depends[DEP_ENTRIES_MAX];
  u64 depends_n;
  Span conflicts[DEP_ENTRIES_MAX];
  u64 conflicts_n;
  Span provides[DEP_ENTRIES_MAX];
  u64 provides_n;
  // The name index: name_slots slots (a power of two, 0 before the first
  // build), each the first row of one name or HASH_NONE; name_next[row]
  // the next row of the same name, in index order, or HASH_NONE.
  u32 name_slot[PKG_NAME_SLOTS_MAX];
  u64 name_slots;
  u32 name_next[PKG_MAX];
};

// Reads the document idx->text[0, idx->len) into the package table and
// builds its name index. 0, or -1 after a message on standard error for
// most faults (some are silent). After a failure the table is partly
// filled and must not be used.
[[nodiscard]] i32 json_parse_index(PkgIndex* idx);

// Builds the name index of rows[0, count) (json_parse_index does; a table
// filled some other way needs it before a lookup).
void pkg_index_names(PkgIndex* idx);

// The first row, in index order, whose name is exactly the nlen bytes at
// name, or -1.
[[nodiscard]] i64 pkg_name_first(const PkgIndex& idx, const char* name, u64 nlen);

// The next row after `row` with the same name, in index order, or -1.
[[nodiscard]] i64 pkg_name_next(const PkgIndex& idx, u64 row);
