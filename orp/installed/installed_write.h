// The installed database writer: every change to installed.json writes
// the whole document anew, from the installed table with one change
// applied. The three changes: add (or replace) the record of one package,
// drop every record of one name, set or clear the pin flag of one name.
// Only a deferred add changes the table (its text; see below).
//
// The document as written ("\n" a line feed):
//
//   {\n  "schema": 1,\n  "packages": [\n <records, ",\n" between two> \n  ]\n}\n
//
// and each record, its members always in this order:
//
//       {\n      "name": N,\n      "version": V,\n      "installed_at": A,
//   \n      "pinned": true|false,\n      "target": T,
//   \n      "files": [F1, F2]\n    }
//
// (four spaces before the braces, six before each member, the file paths
// on one line with ", " between them). Without records the document is
// the header directly followed by the trailer, 40 bytes. A record is of
// the same package as a name when its name has exactly those bytes.
// Members the reader skipped, in a record or at the top level, are not
// written back.
//
// Strings: a plain value given by the caller (the new file paths, and
// name, version and target unless given as JSON text) is written between
// double quotes with a backslash before each double quote and each
// backslash, every other byte as it is. A value taken from the table is
// the raw text the reader found between the quotes, escapes undecoded,
// and is copied as read: it is already JSON string text, so it reads back
// as exactly the same bytes after any number of rewrites. The same holds
// for a value the caller gives as JSON text (a name or version taken from
// the repository index, whose reader keeps escapes undecoded too): the
// record then holds exactly the index's text, and a later install of the
// same index package finds and replaces it. An empty target is written as
// "#velkor-system"; installed_at is empty for every added package and carried along
// unchanged for the others.
//
// No change writes a document its reader would refuse: one of more than
// INST_MAX records, more than INST_FILES_MAX recorded paths or more than
// INSTALLED_CAP bytes (capacities.h). Such a change is refused before
// anything is written, with the line naming the limit, such as
// "orp: installed.json would exceed 65536 packages; refusing to write it".
//
// The document is built whole in the caller's InstDoc before the file is
// touched. It is then written to a temporary file beside installed.json
// and renamed over it (see replace_file), so the database holds the old
// document or the new one at every moment; on any failure it keeps the
// old one.
#pragma once

#include "frame/types.h"
#include "orp/installed/installed.h"

// The paths extracted for a package being added, in archive order, each
// relative to the package's target root: path k is the span paths[k] of
// text.
struct FileList {
  const char* text;
  const Span* paths;
  u64 count;
};

// A string value of an added record: `len` bytes, either plain bytes or
// JSON string text (copied as they are; see above).
struct RecordText {
  const char* bytes;
  u64 len;
  bool json;
};

// The record of a package being added. An empty target is written as
// "#velkor-system".
struct AddedRecord {
  RecordText name;
  RecordText version;
  RecordText target;
  i32 pinned;  // non-zero: pinned
  FileList files;
};

// The buffer a new document is built in before anything is written. It
// has the size of the reader's buffer; nothing in it outlives one change.
struct InstDoc {
  char text[INSTALLED_CAP];
};

// ---- adds made durable together ----
//
// An install adds its records with deferred adds and makes them durable
// together: flushing the database to storage after every package of a
// closure costs two flushes each. A deferred add builds the document with
// the record added (as the last record, in place of every record of the
// same name; nothing of a replaced record is kept, and installed_at is
// empty) and writes it to installed.json's temporary file, neither flushed
// nor renamed, so that a database that cannot be opened or written fails
// at this package; then it makes the document the table's text.
// installed.json itself is not touched: the text reaches it at
// `installed_commit`, which replaces the file as every rewrite does. Until
// then a killed program leaves the database as the last commit (or
// rewrite) left it, one consistent state, and a program started meanwhile
// reads that state.
//
// 0 with the table's text and length replaced, to be parsed by the caller
// (inst_parse_document, which then fills the table exactly as
// load_installed would after a rewrite); or -1 after the line of the
// failing step (a limit the document would exceed among them), the table
// unchanged.
[[nodiscard]] i32 installed_add_deferred(InstTable* t, const AddedRecord& rec, InstDoc* doc);

// The bytes a plain value of len bytes takes in the document between its
// quotes: one more for each double quote and backslash.
[[nodiscard]] u64 installed_string_len(const char* bytes, u64 len);

// Whether an add could still be written, asked before a package's files
// are placed: the record of rec's name, version, target and pin flag, with
// files_n paths that take files_len bytes in all (the sum of
// installed_string_len over them; rec.files is not looked at), in place of
// every record of the same name. 0 when the document would be one its
// reader takes; otherwise -1 after the line naming the limit it would
// exceed. Nothing is built or written.
[[nodiscard]] i32 installed_add_fits(const InstTable& t, const AddedRecord& rec, u64 files_n, u64 files_len);

// Makes the table's text, as the last deferred add left it, the content of
// installed.json, as a rewrite does: 0, or -1 after the line of the
// failing step (a flush that fails counts as a short write).
// installed.json is unchanged after every failure.
[[nodiscard]] i32 installed_commit(const InstTable& t);

// Writes the database without the records of this name (all others
// unchanged, in order; all of them when none has the name), building it
// in *doc. 0, or -1 as for an add. installed.json is unchanged after every
// failure.
[[nodiscard]] i32 installed_rewrite_with_removed(const InstTable& t, const char* name, InstDoc* doc);

// Writes the database with the pin flag of every record of this name set
// to `pinned` (1 pin, 0 unpin), every record in place. 0, or -1 (with a
// line only for a limit the document would exceed); installed.json is
// unchanged after a failure.
[[nodiscard]] i32 installed_rewrite_with_pin(const InstTable& t, const char* name, i32 pinned, InstDoc* doc);
