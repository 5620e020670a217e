// Index reader: the package table from the index document in idx_buf.
#include "orp/index/index.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/index/jscan.h"

static_assert(INDEX_CAP <= JSCAN_DEPTH_MAX, "the scanner must track any nesting the buffer can hold");

constinit char idx_buf[INDEX_CAP] = {};
constinit u64 idx_len = 0;
constinit u64 jp = 0;
constinit u64 jend = 0;

constinit u64 pkg_count = 0;
constinit u64 pkg_name_off[PKG_MAX] = {};
constinit u64 pkg_name_len[PKG_MAX] = {};
constinit u64 pkg_version_off[PKG_MAX] = {};
constinit u64 pkg_version_len[PKG_MAX] = {};
constinit u64 pkg_arch_off[PKG_MAX] = {};
constinit u64 pkg_arch_len[PKG_MAX] = {};
constinit u64 pkg_url_off[PKG_MAX] = {};
constinit u64 pkg_url_len[PKG_MAX] = {};
constinit u64 pkg_sha256_off[PKG_MAX] = {};
constinit u64 pkg_sha256_len[PKG_MAX] = {};
constinit u64 pkg_size[PKG_MAX] = {};
constinit u64 pkg_desc_off[PKG_MAX] = {};
constinit u64 pkg_desc_len[PKG_MAX] = {};
constinit u64 pkg_target_off[PKG_MAX] = {};
constinit u64 pkg_target_len[PKG_MAX] = {};
constinit u64 pkg_dep_start[PKG_MAX] = {};
constinit u64 pkg_dep_count[PKG_MAX] = {};
constinit u64 pkg_conf_start[PKG_MAX] = {};
constinit u64 pkg_conf_count[PKG_MAX] = {};
constinit u64 pkg_prov_start[PKG_MAX] = {};
constinit u64 pkg_prov_count[PKG_MAX] = {};

constinit u64 dep_entry_off[DEP_ENTRIES_MAX] = {};
constinit u64 dep_entry_len[DEP_ENTRIES_MAX] = {};
constinit u64 dep_entry_n = 0;
constinit u64 conf_entry_off[DEP_ENTRIES_MAX] = {};
constinit u64 conf_entry_len[DEP_ENTRIES_MAX] = {};
constinit u64 conf_entry_n = 0;
constinit u64 prov_entry_off[DEP_ENTRIES_MAX] = {};
constinit u64 prov_entry_len[DEP_ENTRIES_MAX] = {};
constinit u64 prov_entry_n = 0;

void json_skip_ws() { jscan_skip_ws(idx_buf, &jp, jend); }

i32 json_expect(char c) { return jscan_expect(idx_buf, &jp, jend, c); }

i32 json_parse_string(u64* off, u64* len) { return jscan_string(idx_buf, &jp, jend, off, len); }

i32 json_parse_int(u64* value) { return jscan_int(idx_buf, &jp, jend, value); }

i32 json_skip_value() { return jscan_skip_value(idx_buf, &jp, jend); }

i32 json_parse_strarr(u64* offs, u64* lens, u64* fill, u64 cap, u64* start, u64* count) {
  // One message serves all three entry tables.
  return jscan_strarr(idx_buf, &jp, jend, offs, lens, fill, cap, "orp: dep-entry table overflow\n", start,
                      count);
}

[[nodiscard]] static i32 fail(const char* message) {
  write_str(kern::STDERR, message);
  return -1;
}

// The string columns of the package table and the keys that fill them.
struct StringColumn {
  const char* key;
  u64* off;
  u64* len;
};
static constinit const StringColumn STRING_COLUMNS[] = {
    {"name", pkg_name_off, pkg_name_len},       {"version", pkg_version_off, pkg_version_len},
    {"arch", pkg_arch_off, pkg_arch_len},       {"url", pkg_url_off, pkg_url_len},
    {"sha256", pkg_sha256_off, pkg_sha256_len}, {"description", pkg_desc_off, pkg_desc_len},
    {"target", pkg_target_off, pkg_target_len},
};

// The list keys: the entry table each fills and the row's run in it.
struct ListColumn {
  const char* key;
  u64* entry_off;
  u64* entry_len;
  u64* fill;
  u64* start;
  u64* count;
};
static constinit const ListColumn LIST_COLUMNS[] = {
    {"depends", dep_entry_off, dep_entry_len, &dep_entry_n, pkg_dep_start, pkg_dep_count},
    {"conflicts", conf_entry_off, conf_entry_len, &conf_entry_n, pkg_conf_start, pkg_conf_count},
    {"provides", prov_entry_off, prov_entry_len, &prov_entry_n, pkg_prov_start, pkg_prov_count},
};

// Reads the value of the package-object key idx_buf[off, off + len) into
// the row; unknown keys are skipped.
[[nodiscard]] static i32 parse_pkg_member(u64 row, u64 off, u64 len) {
  for (const StringColumn& col : STRING_COLUMNS) {
    if (jscan_key_is(idx_buf, off, len, col.key)) return json_parse_string(&col.off[row], &col.len[row]);
  }
  if (jscan_key_is(idx_buf, off, len, "size")) return json_parse_int(&pkg_size[row]);
  // A list key given twice appends a second run; the first stays in its
  // table, unreferenced, and still counts against the capacity.
  for (const ListColumn& col : LIST_COLUMNS) {
    if (jscan_key_is(idx_buf, off, len, col.key)) {
      return json_parse_strarr(col.entry_off, col.entry_len, col.fill, DEP_ENTRIES_MAX, &col.start[row],
                               &col.count[row]);
    }
  }
  return json_skip_value();
}

i32 json_parse_pkg(u64 row) {
  i32 opened = jscan_open(idx_buf, &jp, jend, '{', '}');
  if (opened < 0) return -1;
  // Every field a key does not fill stays empty.
  for (const StringColumn& col : STRING_COLUMNS) col.off[row] = col.len[row] = 0;
  pkg_size[row] = 0;
  for (const ListColumn& col : LIST_COLUMNS) col.start[row] = col.count[row] = 0;
  while (opened == 0) {
    u64 key_off = 0;
    u64 key_len = 0;
    if (json_parse_string(&key_off, &key_len) != 0) return -1;
    if (json_expect(':') != 0) return -1;
    if (parse_pkg_member(row, key_off, key_len) != 0) return -1;
    JscanSep sep = jscan_separator(idx_buf, &jp, jend, '}');
    if (sep == JSCAN_CLOSED) break;
    if (sep != JSCAN_NEXT) return -1;
  }
  return 0;
}

// Reads the array value of a "packages" member, appending its package
// objects to the table.
[[nodiscard]] static i32 parse_packages_array() {
  i32 opened = jscan_open(idx_buf, &jp, jend, '[', ']');
  if (opened < 0) return fail("orp: index: packages is not an array\n");
  while (opened == 0) {
    if (pkg_count >= PKG_MAX) return fail("orp: index: too many packages (>1024)\n");
    if (json_parse_pkg(pkg_count) != 0) return fail("orp: index: malformed package object\n");
    ++pkg_count;
    JscanSep sep = jscan_separator(idx_buf, &jp, jend, ']');
    if (sep == JSCAN_CLOSED) break;
    if (sep == JSCAN_END) return -1;
    if (sep == JSCAN_OTHER) return fail("orp: index: malformed packages array\n");
  }
  return 0;
}

i32 json_parse_index() {
  jp = 0;
  jend = idx_len;
  pkg_count = 0;
  dep_entry_n = 0;
  conf_entry_n = 0;
  prov_entry_n = 0;
  i32 opened = jscan_open(idx_buf, &jp, jend, '{', '}');
  if (opened < 0) return fail("orp: index: top-level is not a JSON object\n");
  // Bytes after the closing brace of the top-level object are never read.
  while (opened == 0) {
    u64 key_off = 0;
    u64 key_len = 0;
    if (json_parse_string(&key_off, &key_len) != 0) return fail("orp: index: malformed key\n");
    if (json_expect(':') != 0) return fail("orp: index: expected ':'\n");
    if (jscan_key_is(idx_buf, key_off, key_len, "packages")) {
      if (parse_packages_array() != 0) return -1;
    } else if (json_skip_value() != 0) {
      return -1;
    }
    JscanSep sep = jscan_separator(idx_buf, &jp, jend, '}');
    if (sep == JSCAN_CLOSED) break;
    if (sep == JSCAN_END) return -1;
    if (sep == JSCAN_OTHER) return fail("orp: index: malformed top-level object\n");
  }
  return 0;
}
