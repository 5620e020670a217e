// Installed table and reader.
#include "orp/installed/installed.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/json.h"
#include "orp/index/records.h"
#include "orp/settings/settings.h"

static_assert(INSTALLED_CAP <= JSON_DEPTH_MAX, "the cursor must track any nesting the buffer can hold");

// The keys of a record and the members they fill.
static constexpr RecordField<InstRow> INST_FIELDS[] = {
    {.key = "name", .kind = FIELD_STRING, .string = &InstRow::name},
    {.key = "version", .kind = FIELD_STRING, .string = &InstRow::version},
    {.key = "target", .kind = FIELD_STRING, .string = &InstRow::target},
    {.key = "installed_at", .kind = FIELD_STRING, .string = &InstRow::installed_at},
    {.key = "pinned", .kind = FIELD_FLAG, .flag = &InstRow::pinned},
    {.key = "files", .kind = FIELD_LIST, .list = &InstRow::files, .table = 0},
};

// The database is written by orp alone, so most faults of its text pass
// without a line of their own.
static constexpr RecordDocMessages INSTALLED_MESSAGES = {
    .top_not_object = "installed.json: top-level is not an object",
    .bad_key = "installed.json: malformed key",
    .no_colon = nullptr,
    .top_bad_sep = nullptr,
    .packages_not_array = "installed.json: packages is not array",
    .packages_bad_sep = nullptr,
    .too_many = "installed.json: too many packages",
    .too_many_over = 0,
    .bad_record = nullptr,
};

i64 inst_parse_document(InstTable* t) {
  t->files_n = 0;
  // A lookup in a table that failed to read finds nothing.
  t->name_slots = 0;
  EntryTable files = {t->files, &t->files_n, INST_FILES_MAX, "installed: file table overflow"};
  if (record_read_document<InstRow>(t->text, t->len, INST_FIELDS, INSTALLED_MESSAGES, &files,
                                    {t->rows, INST_MAX, &t->count}) != 0) {
    return -1;
  }
  inst_index_names(t);
  return 0;
}

i64 load_installed(InstTable* t) {
  t->count = 0;
  t->files_n = 0;
  t->name_slots = 0;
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

// The slot of the name's first row, or the empty slot where it would go.
[[nodiscard]] static u64 name_slot_of(const InstTable& t, const char* name, u64 len) {
  const u64 mask = t.name_slots - 1;
  for (u64 s = bytes_hash(name, len) & mask;; s = (s + 1) & mask) {
    const u32 row = t.name_slot[s];
    if (row == HASH_NONE) return s;
    const Span n = t.rows[row].name;
    if (bytes_eq(t.text + n.off, n.len, name, len)) return s;
  }
}

void inst_index_names(InstTable* t) {
  t->name_slots = hash_slots_for(t->count);
  for (u64 s = 0; s < t->name_slots; ++s) t->name_slot[s] = HASH_NONE;
  // In table order, so a name's slot keeps its first row.
  for (u64 i = 0; i < t->count; ++i) {
    const Span n = t->rows[i].name;
    const u64 s = name_slot_of(*t, t->text + n.off, n.len);
    if (t->name_slot[s] == HASH_NONE) t->name_slot[s] = static_cast<u32>(i);
  }
}

i64 inst_find_name(const InstTable& t, const char* name, u64 len) {
  if (t.name_slots == 0) return -1;
  const u32 row = t.name_slot[name_slot_of(t, name, len)];
  return row == HASH_NONE ? -1 : static_cast<i64>(row);
}
