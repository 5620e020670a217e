// Index reader: the package table from the index document.
#include "orp/index/index.h"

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
    .too_many = "index: too many packages (>1024)",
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
  return record_read_document<PkgRow>(idx->text, idx->len, PKG_FIELDS, INDEX_MESSAGES, tables,
                                      {idx->rows, PKG_MAX, &idx->count});
}
