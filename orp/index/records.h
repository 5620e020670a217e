// The record reader both of orp's JSON documents are read with: the
// repository index and installed.json.
//
// Both are one JSON object whose "packages" members (all of them, in
// document order) are arrays of record objects; every other member is
// skipped. A record's known keys fill one row of the caller's table, its
// unknown keys are skipped, and a key given twice keeps its later value.
// Which keys a document knows, and where each value goes, is a table of
// fields; what the document says about a fault is a table of messages.
// The reader copies nothing: a row holds spans into the text.
#pragma once

#include <span>

#include "frame/types.h"
#include "orp/index/json.h"

// What a document says when its text is wrong, one line per fault, or
// nullptr where the fault passes without a line. Either way the read
// fails.
struct RecordDocMessages {
  const char* top_not_object;      // no '{' at the start
  const char* bad_key;             // a top-level key that is not a string
  const char* no_colon;            // no ':' after a top-level key
  const char* top_bad_sep;         // neither ',' nor '}' after a top-level value
  const char* packages_not_array;  // a "packages" value that is not an array
  const char* packages_bad_sep;    // neither ',' nor ']' after a record
  const char* too_many;            // the rows are full; when too_many_over is
  u64 too_many_over;               // not 0, followed by " (>N)", N that number
  const char* bad_record;          // a record that is not an object of readable values
};

// An entry table that list fields append their strings to, shared by all
// records of a document; `full` is said when a string finds it full.
struct EntryTable {
  Span* entries;
  u64* fill;
  u64 cap;
  const char* full;
};

enum FieldKind : u32 {
  FIELD_STRING,  // a string: its span
  FIELD_NUMBER,  // an integer (json_parse_int)
  FIELD_FLAG,    // any value: 1 when its first byte is 't' ("true"), else 0
  FIELD_LIST,    // an array of strings: its run in entry table `table`
};

// One known key of a record and the member of the row it fills; only the
// member of its kind is set.
template <typename Row>
struct RecordField {
  const char* key;
  FieldKind kind;
  Span Row::*string = nullptr;
  u64 Row::*number = nullptr;
  i32 Row::*flag = nullptr;
  EntryRun Row::*list = nullptr;
  u32 table = 0;
};

// The rows a document is read into: rows[0, *count) after a read.
template <typename Row>
struct RecordRows {
  Row* rows;
  u64 cap;
  u64* count;
};

// ---- the steps every document shares (records.cpp) ----

// Where the walk through the top-level object stands after one step.
enum RecordDocStep : u32 {
  RECORD_DOC_PACKAGES,  // a "packages" member's value is next
  RECORD_DOC_END,       // the object is closed: the document is read
  RECORD_DOC_FAILED,    // after the message the document gives, if any
};

// One step through the top-level object: with `first` its '{'; skips
// every member but "packages". Bytes after the closing '}' are never read.
[[nodiscard]] RecordDocStep record_doc_next(JsonCursor* c, bool first, const RecordDocMessages& msgs);

// One step through a "packages" array: JSON_ITEM when a record follows,
// JSON_CLOSED at its end, or the failed step after its message.
[[nodiscard]] JsonStep record_array_next(JsonCursor* c, bool first, const RecordDocMessages& msgs);

// Reads one list value into its entry table: 0, or -1 (after the table's
// `full` line when that is what went wrong).
[[nodiscard]] i32 record_read_list(JsonCursor* c, EntryTable* table, EntryRun* run);

// Reads the flag value: 1 when it starts with 't'; the value is skipped.
[[nodiscard]] i32 record_read_flag(JsonCursor* c, i32* flag);

// Says a document's line, when it has one: -1.
[[nodiscard]] i32 record_fail(const char* message);

// Says the line of full rows: -1.
[[nodiscard]] i32 record_fail_full(const RecordDocMessages& msgs);

// ---- reading one document ----

// Reads the value of member `key` into the row: 0 or -1.
template <typename Row>
[[nodiscard]] i32 record_read_member(JsonCursor* c, std::span<const RecordField<Row>> fields, EntryTable* tables,
                                     Row* row, Span key) {
  for (const RecordField<Row>& f : fields) {
    if (!json_key_is(*c, key, f.key)) continue;
    switch (f.kind) {
      case FIELD_STRING:
        return json_parse_string(c, &(row->*f.string));
      case FIELD_NUMBER:
        return json_parse_int(c, &(row->*f.number));
      case FIELD_FLAG:
        return record_read_flag(c, &(row->*f.flag));
      case FIELD_LIST:
        // A list key given twice appends a second run; the first stays in
        // its table, unreferenced, and still counts against the capacity.
        return record_read_list(c, &tables[f.table], &(row->*f.list));
    }
    return -1;
  }
  return json_skip_value(c);
}

// Reads one record object into a cleared row: 0 or -1.
template <typename Row>
[[nodiscard]] i32 record_read_one(JsonCursor* c, std::span<const RecordField<Row>> fields, EntryTable* tables,
                                  Row* row) {
  *row = Row{};
  Span key{};
  for (bool first = true;; first = false) {
    const JsonStep step = json_next_member(c, first, &key);
    if (step == JSON_CLOSED) return 0;
    if (step != JSON_ITEM) return -1;
    if (record_read_member(c, fields, tables, row, key) != 0) return -1;
  }
}

// Reads len bytes of text into the rows, the lists into the entry tables
// (whose fills the caller has set, normally to 0). 0, or -1 after the
// document's line for the fault, if it has one; the rows then hold what
// was read before the fault and must not be used.
template <typename Row>
[[nodiscard]] i32 record_read_document(const char* text, u64 len, std::span<const RecordField<Row>> fields,
                                       const RecordDocMessages& msgs, EntryTable* tables, RecordRows<Row> out) {
  *out.count = 0;
  JsonCursor c = json_cursor(text, len);
  for (bool first = true;; first = false) {
    const RecordDocStep doc = record_doc_next(&c, first, msgs);
    if (doc == RECORD_DOC_END) return 0;
    if (doc != RECORD_DOC_PACKAGES) return -1;
    for (bool first_record = true;; first_record = false) {
      const JsonStep step = record_array_next(&c, first_record, msgs);
      if (step == JSON_CLOSED) break;
      if (step != JSON_ITEM) return -1;
      if (*out.count >= out.cap) return record_fail_full(msgs);
      if (record_read_one(&c, fields, tables, &out.rows[*out.count]) != 0) return record_fail(msgs.bad_record);
      ++*out.count;
    }
  }
}
