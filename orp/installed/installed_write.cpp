// Installed database writer.
#include "orp/installed/installed_write.h"

#include <initializer_list>

#include "frame/filebuf.h"
#include "frame/text.h"
#include "orp/archive/target.h"
#include "orp/settings/settings.h"

static_assert(sizeof(InstTable::text) == sizeof(InstDoc::text), "a deferred add's document becomes the table's text");

// The temporary file is taken only as a lone regular file: a FIFO left at
// its name would block the write for ever, and a link would be written
// through and then renamed into the database's place. Whatever is there
// is refused and left alone, like a temporary file that cannot be
// created.
static constexpr FileSite INSTALLED_SITE = {INSTALLED_PATH, INSTALLED_TMP_PATH, INSTALLED_DIR, FILE_REGULAR_ONLY};

static constexpr char DOC_HEADER[] = "{\n  \"schema\": 1,\n  \"packages\": [\n";
static constexpr char DOC_TRAILER[] = "\n  ]\n}\n";
static constexpr char RECORD_SEPARATOR[] = ",\n";
static_assert(sizeof DOC_HEADER - 1 + sizeof DOC_TRAILER - 1 == 40, "the document without records");

// A string value: bytes to be escaped as they are written, or text taken
// from the table, which is JSON string text already and is copied.
struct JsonString {
  const char* bytes;
  u64 len;
  bool raw;
};

static JsonString plain(const char* s) { return {s, strlen_u8(s), false}; }

static JsonString raw(const char* base, Span s) { return {base + s.off, s.len, true}; }

// Appends the value between double quotes; a plain one gets a backslash
// before each double quote and each backslash.
static void put_string(Text* doc, JsonString v) {
  text_char(doc, '"');
  u64 from = 0;
  if (!v.raw) {
    for (u64 i = 0; i < v.len; ++i) {
      if (v.bytes[i] != '"' && v.bytes[i] != '\\') continue;
      text_bytes(doc, v.bytes + from, i - from);
      text_char(doc, '\\');
      from = i;
    }
  }
  text_bytes(doc, v.bytes + from, v.len - from);
  text_char(doc, '"');
}

// One record's values. Its file paths are spans of files_text, raw or
// plain as the record's source is.
struct Record {
  JsonString name;
  JsonString version;
  JsonString installed_at;
  bool pinned;
  JsonString target;
  const char* files_text;
  const Span* files;
  u64 files_n;
  bool files_raw;
};

static void put_record(Text* doc, const Record& r) {
  text_str(doc, "    {\n      \"name\": ");
  put_string(doc, r.name);
  text_str(doc, ",\n      \"version\": ");
  put_string(doc, r.version);
  text_str(doc, ",\n      \"installed_at\": ");
  put_string(doc, r.installed_at);
  text_str(doc, ",\n      \"pinned\": ");
  text_str(doc, r.pinned ? "true" : "false");
  text_str(doc, ",\n      \"target\": ");
  put_string(doc, r.target);
  text_str(doc, ",\n      \"files\": [");
  for (u64 k = 0; k < r.files_n; ++k) {
    if (k > 0) text_str(doc, ", ");
    const Span& path = r.files[k];
    put_string(doc, {r.files_text + path.off, path.len, r.files_raw});
  }
  text_str(doc, "]\n    }");
}

enum Change : u32 {
  CHANGE_ADD,
  CHANGE_REMOVE,
  CHANGE_PIN,
};

// One rewrite: the change, the name it concerns (compared with the
// records' raw names), and for an add the new record. `pinned` is the flag
// a pin rewrite sets.
struct Rewrite {
  Change change;
  const char* name;
  u64 name_len;
  const AddedRecord* added;
  i32 pinned;
};

static Record existing_record(const InstTable& t, const InstRow& row, bool pinned) {
  Record rec{};
  rec.name = raw(t.text, row.name);
  rec.version = raw(t.text, row.version);
  rec.installed_at = raw(t.text, row.installed_at);
  rec.pinned = pinned;
  rec.target = row.target.len == 0 ? plain(TARGET_SYSTEM) : raw(t.text, row.target);
  rec.files_text = t.text;
  rec.files = t.files + row.files.start;
  rec.files_n = row.files.count;
  rec.files_raw = true;
  return rec;
}

static JsonString given(RecordText v) { return {v.bytes, v.len, v.json}; }

static Record added_record(const AddedRecord& a) {
  Record rec{};
  rec.name = given(a.name);
  rec.version = given(a.version);
  rec.installed_at = plain("");
  rec.pinned = a.pinned != 0;
  rec.target = a.target.len == 0 ? plain(TARGET_SYSTEM) : given(a.target);
  rec.files_text = a.files.text;
  rec.files = a.files.paths;
  rec.files_n = a.files.count;
  rec.files_raw = false;
  return rec;
}

// Builds the new document in *out: its length, or -1 when it does not
// fit.
[[nodiscard]] static i64 build_document(const InstTable& t, const Rewrite& r, InstDoc* out) {
  Text doc = text_in(out->text, INSTALLED_CAP);
  text_str(&doc, DOC_HEADER);
  u64 records = 0;
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    bool same = bytes_eq(t.text + row.name.off, row.name.len, r.name, r.name_len) != 0;
    // An add drops every record it replaces; its own record comes last.
    if (same && r.change != CHANGE_PIN) continue;
    bool pinned = same ? r.pinned != 0 : row.pinned != 0;
    if (records++ > 0) text_str(&doc, RECORD_SEPARATOR);
    put_record(&doc, existing_record(t, row, pinned));
  }
  if (r.change == CHANGE_ADD) {
    if (records > 0) text_str(&doc, RECORD_SEPARATOR);
    put_record(&doc, added_record(*r.added));
  }
  text_str(&doc, DOC_TRAILER);
  if (doc.overflow) return -1;
  return static_cast<i64>(doc.len);
}

// A failure's message, unless the rewrite is a pin, which fails silently.
[[nodiscard]] static i32 fail(const Rewrite& r, std::initializer_list<Piece> message) {
  if (r.change == CHANGE_PIN) return -1;
  return say_fail(ORP, message);
}

// The message of a failed replacement, as the rewrite r reports it.
[[nodiscard]] static i32 replace_failed(const Rewrite& r, ReplaceResult result) {
  switch (result) {
    case REPLACE_DONE:
      return 0;
    case REPLACE_CANNOT_OPEN:
    case REPLACE_NOT_REGULAR:
      return fail(r, {"cannot open ", INSTALLED_PATH, " for write"});
    case REPLACE_SHORT_WRITE:
      return fail(r, {"short write on installed.json"});
    case REPLACE_CANNOT_RENAME:
      return fail(r, {"cannot replace ", INSTALLED_PATH});
  }
  return -1;
}

[[nodiscard]] static i32 rewrite(const InstTable& t, const Rewrite& r, InstDoc* doc) {
  // A document too large to be read back is never written.
  i64 len = build_document(t, r, doc);
  if (len < 0) return -1;
  return replace_failed(r, replace_file(INSTALLED_SITE, doc->text, static_cast<u64>(len)));
}

i32 installed_add_deferred(InstTable* t, const AddedRecord& rec, InstDoc* doc) {
  const Rewrite r = {CHANGE_ADD, rec.name.bytes, rec.name.len, &rec, 0};
  i64 len = build_document(*t, r, doc);
  if (len < 0) return -1;
  if (replace_failed(r, try_replace_file(INSTALLED_SITE, doc->text, static_cast<u64>(len))) != 0) return -1;
  // The table's spans pointed into its old text; the caller parses anew.
  for (i64 i = 0; i < len; ++i) t->text[i] = doc->text[i];
  t->len = static_cast<u64>(len);
  return 0;
}

i32 installed_commit(const InstTable& t) {
  const Rewrite r = {CHANGE_ADD, "", 0, nullptr, 0};
  return replace_failed(r, replace_file(INSTALLED_SITE, t.text, t.len));
}

i32 installed_rewrite_with_removed(const InstTable& t, const char* name, InstDoc* doc) {
  return rewrite(t, {CHANGE_REMOVE, name, strlen_u8(name), nullptr, 0}, doc);
}

i32 installed_rewrite_with_pin(const InstTable& t, const char* name, i32 pinned, InstDoc* doc) {
  return rewrite(t, {CHANGE_PIN, name, strlen_u8(name), nullptr, pinned}, doc);
}
