// The repository's index document and the package table read from it.
//
// `idx_buf` holds the document exactly as fetched or cached; the reader
// fills the package table with spans into it and copies nothing. A row
// number addresses a package (rows in document order, -1 meaning none).
// The depends, conflicts and provides lists of all packages share three
// entry tables; a row holds the run (start, count) of its entries. Every
// span and run stays valid until `idx_buf` is filled again.
//
// The document is one JSON object. Its "packages" members (all of them,
// in document order) are arrays of package objects; every other member is
// skipped. A package object's known keys fill the row, unknown ones are
// skipped, and a key given twice keeps its later value.
#pragma once

#include "frame/types.h"

// The largest index document: 256 KiB.
inline constexpr u64 INDEX_CAP = 262144;
// Rows of the package table.
inline constexpr u64 PKG_MAX = 1024;
// Entries of each entry table, shared by all packages of a document.
inline constexpr u64 DEP_ENTRIES_MAX = 8192;

extern char idx_buf[INDEX_CAP];
extern u64 idx_len;
// The reader's cursor and the end of the text it reads.
extern u64 jp;
extern u64 jend;

// The package table: one array per column, PKG_MAX rows, pkg_count used.
extern u64 pkg_count;
extern u64 pkg_name_off[PKG_MAX];
extern u64 pkg_name_len[PKG_MAX];
extern u64 pkg_version_off[PKG_MAX];
extern u64 pkg_version_len[PKG_MAX];
extern u64 pkg_arch_off[PKG_MAX];
extern u64 pkg_arch_len[PKG_MAX];
extern u64 pkg_url_off[PKG_MAX];
extern u64 pkg_url_len[PKG_MAX];
extern u64 pkg_sha256_off[PKG_MAX];
extern u64 pkg_sha256_len[PKG_MAX];
extern u64 pkg_size[PKG_MAX];
extern u64 pkg_desc_off[PKG_MAX];
extern u64 pkg_desc_len[PKG_MAX];
extern u64 pkg_target_off[PKG_MAX];
extern u64 pkg_target_len[PKG_MAX];
extern u64 pkg_dep_start[PKG_MAX];
extern u64 pkg_dep_count[PKG_MAX];
extern u64 pkg_conf_start[PKG_MAX];
extern u64 pkg_conf_count[PKG_MAX];
extern u64 pkg_prov_start[PKG_MAX];
extern u64 pkg_prov_count[PKG_MAX];

// The entry tables: spans of the list strings, and how many are filled.
extern u64 dep_entry_off[DEP_ENTRIES_MAX];
extern u64 dep_entry_len[DEP_ENTRIES_MAX];
extern u64 dep_entry_n;
extern u64 conf_entry_off[DEP_ENTRIES_MAX];
extern u64 conf_entry_len[DEP_ENTRIES_MAX];
extern u64 conf_entry_n;
extern u64 prov_entry_off[DEP_ENTRIES_MAX];
extern u64 prov_entry_len[DEP_ENTRIES_MAX];
extern u64 prov_entry_n;

// The reader's steps over idx_buf[jp, jend). Each returns 0 or -1 and
// leaves jp behind what it consumed; after a failure jp is of no use.
void json_skip_ws();
[[nodiscard]] i32 json_expect(char c);
[[nodiscard]] i32 json_parse_string(u64* off, u64* len);
[[nodiscard]] i32 json_parse_int(u64* value);
[[nodiscard]] i32 json_skip_value();
[[nodiscard]] i32 json_parse_strarr(u64* offs, u64* lens, u64* fill, u64 cap, u64* start, u64* count);
[[nodiscard]] i32 json_parse_pkg(u64 row);

// Reads the document idx_buf[0, idx_len) into the package table. 0, or -1
// (after a message on standard error for most faults). After a failure the
// table is partly filled and must not be used.
[[nodiscard]] i32 json_parse_index();
