// Index reader: the package table from the index document.
#include "orp/index/index.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/json.h"
#include "orp/settings/settings.h"

static_assert(INDEX_CAP <= JSON_DEPTH_MAX, "the cursor must track any nesting the document can hold");

constinit PkgIndex pkg_index = {};

// The string fields of a row and the keys that fill them.
struct StringField {
  const char* key;
  Span PkgRow::*field;
};
static constexpr StringField STRING_FIELDS[] = {
    {"name", &PkgRow::name},       {"version", &PkgRow::version},         {"arch", &PkgRow::arch},
    {"url", &PkgRow::url},         {"sha256", &PkgRow::sha256},           {"description", &PkgRow::description},
    {"target", &PkgRow::target},
};

// The list keys: the entry table each fills and the row's run in it.
struct ListField {
  const char* key;
  Span (PkgIndex::*table)[DEP_ENTRIES_MAX];
  u64 PkgIndex::*fill;
  EntryRun PkgRow::*run;
};
static constexpr ListField LIST_FIELDS[] = {
    {"depends", &PkgIndex::depends, &PkgIndex::depends_n, &PkgRow::depends},
    {"conflicts", &PkgIndex::conflicts, &PkgIndex::conflicts_n, &PkgRow::conflicts},
    {"provides", &PkgIndex::provides, &PkgIndex::provides_n, &PkgRow::provides},
};

// Reads the value of the package-object member `key` into the row;
// unknown keys are skipped.
[[nodiscard]] static i32 parse_pkg_member(PkgIndex* idx, JsonCursor* c, PkgRow* row, Span key) {
  for (const StringField& f : STRING_FIELDS) {
    if (json_key_is(*c, key, f.key)) return json_parse_string(c, &(row->*f.field));
  }
  if (json_key_is(*c, key, "size")) return json_parse_int(c, &row->size);
  // A list key given twice appends a second run; the first stays in its
  // table, unreferenced, and still counts against the capacity.
  for (const ListField& f : LIST_FIELDS) {
    if (!json_key_is(*c, key, f.key)) continue;
    JsonList r = json_parse_strarr(c, idx->*f.table, &(idx->*f.fill), DEP_ENTRIES_MAX, &(row->*f.run));
    // One message serves all three entry tables.
    if (r == JSON_LIST_FULL) return say_fail(ORP, {"dep-entry table overflow"});
    return r == JSON_LIST_OK ? 0 : -1;
  }
  return json_skip_value(c);
}

// Reads one package object into a cleared row: 0 or -1.
[[nodiscard]] static i32 json_parse_pkg(PkgIndex* idx, JsonCursor* c, PkgRow* row) {
  *row = PkgRow{};
  Span key{};
  for (bool first = true;; first = false) {
    JsonStep step = json_next_member(c, first, &key);
    if (step == JSON_CLOSED) return 0;
    if (step != JSON_ITEM) return -1;
    if (parse_pkg_member(idx, c, row, key) != 0) return -1;
  }
}

// Reads the array value of a "packages" member, appending its package
// objects to the table.
[[nodiscard]] static i32 parse_packages(PkgIndex* idx, JsonCursor* c) {
  for (bool first = true;; first = false) {
    JsonStep step = json_next_element(c, first);
    if (step == JSON_CLOSED) return 0;
    if (step == JSON_NOT_OPEN) return say_fail(ORP, {"index: packages is not an array"});
    if (step == JSON_BAD_SEP) return say_fail(ORP, {"index: malformed packages array"});
    if (step != JSON_ITEM) return -1;
    if (idx->count >= PKG_MAX) return say_fail(ORP, {"index: too many packages (>1024)"});
    if (json_parse_pkg(idx, c, &idx->rows[idx->count]) != 0) {
      return say_fail(ORP, {"index: malformed package object"});
    }
    ++idx->count;
  }
}

i32 json_parse_index(PkgIndex* idx) {
  idx->count = 0;
  idx->depends_n = 0;
  idx->conflicts_n = 0;
  idx->provides_n = 0;
  JsonCursor c = json_cursor(idx->text, idx->len);
  Span key{};
  // Bytes after the closing brace of the top-level object are never read.
  for (bool first = true;; first = false) {
    switch (json_next_member(&c, first, &key)) {
      case JSON_ITEM:
        break;
      case JSON_CLOSED:
        return 0;
      case JSON_NOT_OPEN:
        return say_fail(ORP, {"index: top-level is not a JSON object"});
      case JSON_BAD_KEY:
        return say_fail(ORP, {"index: malformed key"});
      case JSON_NO_COLON:
        return say_fail(ORP, {"index: expected ':'"});
      case JSON_CUT:
        return -1;
      case JSON_BAD_SEP:
        return say_fail(ORP, {"index: malformed top-level object"});
    }
    if (json_key_is(c, key, "packages")) {
      if (parse_packages(idx, &c) != 0) return -1;
    } else if (json_skip_value(&c) != 0) {
      return -1;
    }
  }
}
