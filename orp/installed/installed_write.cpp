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

// A record's text around its values, in the order written; the lengths of
// the document are counted from the same pieces.
static constexpr char REC_NAME[] = "    {\n      \"name\": ";
static constexpr char REC_VERSION[] = ",\n      \"version\": ";
static constexpr char REC_INSTALLED_AT[] = ",\n      \"installed_at\": ";
static constexpr char REC_PINNED[] = ",\n      \"pinned\": ";
static constexpr char REC_TARGET[] = ",\n      \"target\": ";
static constexpr char REC_FILES[] = ",\n      \"files\": [";
static constexpr char REC_FILE_SEPARATOR[] = ", ";
static constexpr char REC_END[] = "]\n    }";
static constexpr char REC_TRUE[] = "true";
static constexpr char REC_FALSE[] = "false";

[[nodiscard]] static constexpr u64 lit(const char* s) {
  u64 n = 0;
  while (s[n] != 0) ++n;
  return n;
}
// Everything of a record but its values, the pin word and its file list.
static constexpr u64 REC_FIXED = lit(REC_NAME) + lit(REC_VERSION) + lit(REC_INSTALLED_AT) + lit(REC_PINNED) +
                                 lit(REC_TARGET) + lit(REC_FILES) + lit(REC_END);
static constexpr u64 QUOTES = 2;

// A string value: bytes to be escaped as they are written, or text taken
// from the table, which is JSON string text already and is copied.
struct JsonString {
  const char* bytes;
  u64 len;
  bool raw;
};

static JsonString plain(const char* s) { return {s, strlen_u8(s), false}; }

u64 installed_string_len(const char* bytes, u64 len) {
  u64 n = len;
  for (u64 i = 0; i < len; ++i) n += bytes[i] == '"' || bytes[i] == '\\' ? 1 : 0;
  return n;
}

// The bytes a value takes between its quotes.
[[nodiscard]] static u64 string_len(JsonString v) { return v.raw ? v.len : installed_string_len(v.bytes, v.len); }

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
  text_str(doc, REC_NAME);
  put_string(doc, r.name);
  text_str(doc, REC_VERSION);
  put_string(doc, r.version);
  text_str(doc, REC_INSTALLED_AT);
  put_string(doc, r.installed_at);
  text_str(doc, REC_PINNED);
  text_str(doc, r.pinned ? REC_TRUE : REC_FALSE);
  text_str(doc, REC_TARGET);
  put_string(doc, r.target);
  text_str(doc, REC_FILES);
  for (u64 k = 0; k < r.files_n; ++k) {
    if (k > 0) text_str(doc, REC_FILE_SEPARATOR);
    const Span& path = r.files[k];
    put_string(doc, {r.files_text + path.off, path.len, r.files_raw});
  }
  text_str(doc, REC_END);
}

// The bytes of a record whose file paths take files_len bytes between
// their quotes, as put_record writes it.
[[nodiscard]] static u64 record_len(const Record& r, u64 files_len) {
  u64 n = REC_FIXED + 4 * QUOTES + string_len(r.name) + string_len(r.version) + string_len(r.installed_at) +
          string_len(r.target) + lit(r.pinned ? REC_TRUE : REC_FALSE);
  if (r.files_n > 0) n += files_len + r.files_n * QUOTES + (r.files_n - 1) * lit(REC_FILE_SEPARATOR);
  return n;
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

// Whether a row stays in the document rewrite r makes, and with which pin
// flag. An add drops every record it replaces; its own record comes last.
[[nodiscard]] static bool row_kept(const InstTable& t, const InstRow& row, const Rewrite& r, bool* pinned) {
  const bool same = bytes_eq(t.text + row.name.off, row.name.len, r.name, r.name_len) != 0;
  *pinned = same ? r.pinned != 0 : row.pinned != 0;
  return !same || r.change == CHANGE_PIN;
}

// What a document holds, counted as its reader counts: records, recorded
// file paths, bytes.
struct DocSize {
  u64 records;
  u64 files;
  u64 bytes;
};

// The size of the document rewrite r makes of the table. For an add, the
// added record's paths take added_files_len bytes between their quotes.
[[nodiscard]] static DocSize measure_document(const InstTable& t, const Rewrite& r, const Record* added,
                                              u64 added_files_len) {
  DocSize size = {0, 0, lit(DOC_HEADER) + lit(DOC_TRAILER)};
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    bool pinned = false;
    if (!row_kept(t, row, r, &pinned)) continue;
    u64 files_len = 0;
    for (u64 k = row.files.start; k < u64{row.files.start} + row.files.count; ++k) files_len += t.files[k].len;
    if (size.records++ > 0) size.bytes += lit(RECORD_SEPARATOR);
    size.files += row.files.count;
    size.bytes += record_len(existing_record(t, row, pinned), files_len);
  }
  if (added != nullptr) {
    if (size.records++ > 0) size.bytes += lit(RECORD_SEPARATOR);
    size.files += added->files_n;
    size.bytes += record_len(*added, added_files_len);
  }
  return size;
}

// 0 when the reader takes a document of this size whole; otherwise -1
// after the line naming the limit it would exceed.
[[nodiscard]] static i32 refuse_unreadable(const DocSize& size) {
  static constexpr char REFUSE[] = "; refusing to write it";
  if (size.records > INST_MAX) {
    return say_fail(ORP, {"installed.json would exceed ", piece_dec(INST_MAX), " packages", REFUSE});
  }
  if (size.files > INST_FILES_MAX) {
    return say_fail(ORP, {"installed.json would exceed ", piece_dec(INST_FILES_MAX), " recorded files", REFUSE});
  }
  if (size.bytes > INSTALLED_CAP) {
    return say_fail(ORP, {"installed.json would exceed ", piece_dec(INSTALLED_CAP), " bytes", REFUSE});
  }
  return 0;
}

// The bytes the paths of a file list take between their quotes.
[[nodiscard]] static u64 file_list_len(const FileList& files) {
  u64 n = 0;
  for (u64 k = 0; k < files.count; ++k) {
    n += installed_string_len(files.text + files.paths[k].off, files.paths[k].len);
  }
  return n;
}

// Builds the new document in *out: its length, or -1 after the line of
// the limit a document its reader would refuse exceeds (nothing is built
// then).
[[nodiscard]] static i64 build_document(const InstTable& t, const Rewrite& r, InstDoc* out) {
  Record added{};
  u64 added_files_len = 0;
  if (r.change == CHANGE_ADD) {
    added = added_record(*r.added);
    added_files_len = file_list_len(r.added->files);
  }
  const DocSize size = measure_document(t, r, r.change == CHANGE_ADD ? &added : nullptr, added_files_len);
  if (refuse_unreadable(size) != 0) return -1;
  Text doc = text_in(out->text, INSTALLED_CAP);
  text_str(&doc, DOC_HEADER);
  u64 records = 0;
  for (u64 i = 0; i < t.count; ++i) {
    const InstRow& row = t.rows[i];
    bool pinned = false;
    if (!row_kept(t, row, r, &pinned)) continue;
    if (records++ > 0) text_str(&doc, RECORD_SEPARATOR);
    put_record(&doc, existing_record(t, row, pinned));
  }
  if (r.change == CHANGE_ADD) {
    if (records > 0) text_str(&doc, RECORD_SEPARATOR);
    put_record(&doc, added);
  }
  text_str(&doc, DOC_TRAILER);
  // The document is exactly as long as measured, which the limits allowed;
  // a document of another length would be a fault of this unit, and is
  // never written.
  if (doc.overflow || doc.len != size.bytes) return refuse_unreadable({0, 0, INSTALLED_CAP + 1});
  return static_cast<i64>(doc.len);
}

i32 installed_add_fits(const InstTable& t, const AddedRecord& rec, u64 files_n, u64 files_len) {
  const Rewrite r = {CHANGE_ADD, rec.name.bytes, rec.name.len, &rec, 0};
  Record added = added_record(rec);
  added.files_n = files_n;
  return refuse_unreadable(measure_document(t, r, &added, files_len));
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
  // A document the reader would refuse is never written.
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
