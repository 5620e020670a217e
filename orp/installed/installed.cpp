// Installed table and reader.
#include "orp/installed/installed.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/json.h"
#include "orp/settings/settings.h"

static_assert(INSTALLED_CAP <= JSON_DEPTH_MAX, "the cursor must track any nesting the buffer can hold");

constinit InstTable inst_table = {};

// The string fields of a record and the keys that fill them.
struct StringField {
  const char* key;
  Span InstRow::*field;
};
static constexpr StringField STRING_FIELDS[] = {
    {"name", &InstRow::name},
    {"version", &InstRow::version},
    {"target", &InstRow::target},
    {"installed_at", &InstRow::installed_at},
};

// Reads the value of the record member `key` into the row; unknown keys
// are skipped. Values of unknown keys may nest to any depth; the cursor
// tracks the levels in a table instead of recursing.
[[nodiscard]] static i32 inst_parse_member(InstTable* t, JsonCursor* c, InstRow* row, Span key) {
  for (const StringField& f : STRING_FIELDS) {
    if (json_key_is(*c, key, f.key)) return json_parse_string(c, &(row->*f.field));
  }
  if (json_key_is(*c, key, "pinned")) {
    // Any value is accepted; the package is pinned when it starts with 't'.
    json_skip_ws(c);
    row->pinned = c->pos < c->end && c->text[c->pos] == 't' ? 1 : 0;
    return json_skip_value(c);
  }
  if (json_key_is(*c, key, "files")) {
    JsonList r = json_parse_strarr(c, t->files, &t->files_n, INST_FILES_MAX, &row->files);
    if (r == JSON_LIST_FULL) return say_fail(ORP, {"installed: file table overflow"});
    return r == JSON_LIST_OK ? 0 : -1;
  }
  return json_skip_value(c);
}

// Reads one record object into a cleared row: 0 or -1.
[[nodiscard]] static i32 inst_parse_pkg(InstTable* t, JsonCursor* c, InstRow* row) {
  *row = InstRow{};
  Span key{};
  for (bool first = true;; first = false) {
    JsonStep step = json_next_member(c, first, &key);
    if (step == JSON_CLOSED) return 0;
    if (step != JSON_ITEM) return -1;
    if (inst_parse_member(t, c, row, key) != 0) return -1;
  }
}

// Reads the array value of a "packages" member, appending its records.
[[nodiscard]] static i32 inst_parse_packages(InstTable* t, JsonCursor* c) {
  for (bool first = true;; first = false) {
    JsonStep step = json_next_element(c, first);
    if (step == JSON_CLOSED) return 0;
    if (step == JSON_NOT_OPEN) return say_fail(ORP, {"installed.json: packages is not array"});
    if (step != JSON_ITEM) return -1;
    if (t->count >= INST_MAX) return say_fail(ORP, {"installed.json: too many packages"});
    if (inst_parse_pkg(t, c, &t->rows[t->count]) != 0) return -1;
    ++t->count;
  }
}

i64 inst_parse_document(InstTable* t) {
  t->count = 0;
  t->files_n = 0;
  JsonCursor c = json_cursor(t->text, t->len);
  Span key{};
  // Bytes after the closing brace of the top-level object are never read.
  for (bool first = true;; first = false) {
    switch (json_next_member(&c, first, &key)) {
      case JSON_ITEM:
        break;
      case JSON_CLOSED:
        return 0;
      case JSON_NOT_OPEN:
        return say_fail(ORP, {"installed.json: top-level is not an object"});
      case JSON_BAD_KEY:
        return say_fail(ORP, {"installed.json: malformed key"});
      case JSON_NO_COLON:
      case JSON_CUT:
      case JSON_BAD_SEP:
        return -1;
    }
    if (json_key_is(c, key, "packages")) {
      if (inst_parse_packages(t, &c) != 0) return -1;
    } else if (json_skip_value(&c) != 0) {
      return -1;
    }
  }
}

i64 load_installed(InstTable* t) {
  t->count = 0;
  t->files_n = 0;
  // A longer file is cut at the buffer's size; its rest is never read.
  // The database may be a link to a file kept elsewhere, but a FIFO would
  // block the read for ever and a directory cannot be read at all: either
  // stops the command with a line saying why, as a failed read does.
  i64 n = read_file_upto(INSTALLED_PATH, FILE_REGULAR_FOLLOW, t->text, INSTALLED_CAP);
  if (n == READ_CANNOT_OPEN) return 1;
  if (n == READ_NOT_REGULAR) return say_fail(ORP, {INSTALLED_PATH, " is not a regular file; refusing to read it"});
  if (n < 0) return say_fail(ORP, {"cannot read ", INSTALLED_PATH});
  t->len = static_cast<u64>(n);
  if (t->len == 0) return 1;
  return inst_parse_document(t);
}

i64 inst_find_name(const InstTable& t, const char* name, u64 len) {
  for (u64 i = 0; i < t.count; ++i) {
    const Span s = t.rows[i].name;
    if (bytes_eq(t.text + s.off, s.len, name, len)) return static_cast<i64>(i);
  }
  return -1;
}
