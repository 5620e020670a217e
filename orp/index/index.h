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
#pragma once

#include "frame/types.h"

// The largest index document: 256 KiB.
inline constexpr u64 INDEX_CAP = 262144;
// Rows of the package table.
inline constexpr u64 PKG_MAX = 1024;
// Entries of each entry table, shared by all packages of a document.
inline constexpr u64 DEP_ENTRIES_MAX = 8192;
static_assert(INDEX_CAP <= SPAN_MAX, "spans address the whole document");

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
};

// Reads the document idx->text[0, idx->len) into the package table. 0, or
// -1 after a message on standard error for most faults (some are silent).
// After a failure the table is partly filled and must not be used.
[[nodiscard]] i32 json_parse_index(PkgIndex* idx);
