// Index reader: the package table from the index document.
#include "orp/index/index.h"

#include "frame/text.h"
#include "orp/index/json.h"
#include "orp/index/records.h"

static_assert(INDEX_CAP <= JSON_DEPTH_MAX, "the cursor must track any nesting the document can hold");

// The keys of a package object and the members they fill.
static constexpr RecordField<PkgRow> PKG_FIELDS[] = {
    {.key = "name", .kind = FIELD_STRING, .string = &PkgRow::name},
    {.key = "version", .kind = FIELD_STRING, .string = &PkgRow::version},
    {.key = "arch", .kind = FIELD_STRING, .string = &PkgRow::arch},
    {.key = "url", .kind = FIELD_STRING, .string = &PkgRow::url},
    {.key = "sha256", .kind = FIELD_STRING, .string = &PkgRow::sha256},
    {.key = "description", .kind = FIELD_STRING, .string = &PkgRow::description},
    {.key = "target", .kind = FIELD_STRING, .string = &PkgRow::target},
    {.key = "size", .kind = FIELD_NUMBER, .number = &PkgRow::size},
    {.key = "depends", .kind = FIELD_LIST, .list = &PkgRow::depends, .table = 0},
    {.key = "conflicts", .kind = FIELD_LIST, .list = &PkgRow::conflicts, .table = 1},
    {.key = "provides", .kind = FIELD_LIST, .list = &PkgRow::provides, .table = 2},
};

static constexpr RecordDocMessages INDEX_MESSAGES = {
    .top_not_object = "index: top-level is not a JSON object",
    .bad_key = "index: malformed key",
    .no_colon = "index: expected ':'",
    .top_bad_sep = "index: malformed top-level object",
    .packages_not_array = "index: packages is not an array",
    .packages_bad_sep = "index: malformed packages array",
    .too_many = "index: too many packages",
    .too_many_over = PKG_MAX,
    .bad_record = "index: malformed package object",
};

i32 json_parse_index(PkgIndex* idx) {
  idx->depends_n = 0;
  idx->conflicts_n = 0;
  idx->provides_n = 0;
  // One line serves all three entry tables.
  static constexpr char FULL[] = "dep-entry table overflow";
  EntryTable tables[] = {
      {idx->depends, &idx->depends_n, DEP_ENTRIES_MAX, FULL},
      {idx->conflicts, &idx->conflicts_n, DEP_ENTRIES_MAX, FULL},
      {idx->provides, &idx->provides_n, DEP_ENTRIES_MAX, FULL},
  };
  // A lookup in a table that failed to read finds nothing.
  idx->name_slots = 0;
  if (record_read_document<PkgRow>(idx->text, idx->len, PKG_FIELDS, INDEX_MESSAGES, tables,
                                   {idx->rows, PKG_MAX, &idx->count}) != 0) {
    return -1;
  }
  pkg_index_names(idx);
  return 0;
}

// ---- the name index ----

[[nodiscard]] static Span row_name(const PkgIndex& idx, u64 row) { return idx.rows[row].name; }

void pkg_index_names(PkgIndex* idx) {
  const u64 slots = hash_slots_for(idx->count);
  const u64 mask = slots - 1;
  for (u64 s = 0; s < slots; ++s) idx->name_slot[s] = HASH_NONE;
  idx->name_slots = slots;
  // From the last row to the first: each row goes in front of the rows of
  // its name met so far, so a slot ends up holding the name's first row
  // and the chain from it runs in index order.
  for (u64 i = idx->count; i-- > 0;) {
    const Span name = row_name(*idx, i);
    u64 s = bytes_hash(idx->text + name.off, name.len) & mask;
    for (;; s = (s + 1) & mask) {
      const u32 first = idx->name_slot[s];
      if (first == HASH_NONE) {
        idx->name_next[i] = HASH_NONE;
        break;
      }
      const Span other = row_name(*idx, first);
      if (bytes_eq(idx->text + other.off, other.len, idx->text + name.off, name.len)) {
        idx->name_next[i] = first;
        break;
      }
    }
    idx->name_slot[s] = static_cast<u32>(i);
  }
}

i64 pkg_name_first(const PkgIndex& idx, const char* name, u64 nlen) {
  if (idx.name_slots == 0) return -1;
  const u64 mask = idx.name_slots - 1;
  for (u64 s = bytes_hash(name, nlen) & mask;; s = (s + 1) & mask) {
    const u32 row = idx.name_slot[s];
    if (row == HASH_NONE) return -1;
    const Span n = row_name(idx, row);
    if (bytes_eq(idx.text + n.off, n.len, name, nlen)) return row;
  }
}

i64 pkg_name_next(const PkgIndex& idx, u64 row) {
  const u32 next = idx.name_next[row];
  return next == HASH_NONE ? -1 : static_cast<i64>(next);
}
