// The installed-package database: installed.json, the installed table read
// from it and the installed file table.
//
// `load_installed` reads the whole file into `inst_buf` and fills the
// tables with spans into it; nothing is copied or decoded. A record keeps
// its name, version, target (empty meaning the system root), installed_at
// text, pin flag and a run of the installed file table (paths relative to
// the package's target root). The tables stay valid until the next load.
//
// The file is one JSON object. Its "packages" members (all of them, in
// order) are arrays of record objects; any other member is skipped. Within
// a record the keys name, version, target, installed_at (strings), pinned
// (any value; pinned when its first byte is 't') and files (array of
// strings) are read, others skipped; a key given twice keeps its later
// value.
#pragma once

#include "frame/types.h"

inline constexpr char INSTALLED_PATH[] = "/var/lib/orp/installed.json";
// The largest installed.json read: 128 KiB; a longer file is cut there.
inline constexpr u64 INSTALLED_CAP = 131072;
// Records of the installed table.
inline constexpr u64 INST_MAX = 256;
// Recorded file paths, shared by all records.
inline constexpr u64 INST_FILES_MAX = 8192;

extern char inst_buf[INSTALLED_CAP];
extern u64 inst_len;
// The scanner's cursor and the end of the text it reads.
extern u64 ip;
extern u64 iend;

extern u64 inst_count;
extern u64 inst_name_off[INST_MAX];
extern u64 inst_name_len[INST_MAX];
extern u64 inst_ver_off[INST_MAX];
extern u64 inst_ver_len[INST_MAX];
extern i32 inst_pinned[INST_MAX];
extern u64 inst_target_off[INST_MAX];
extern u64 inst_target_len[INST_MAX];
extern u64 inst_at_off[INST_MAX];
extern u64 inst_at_len[INST_MAX];
extern u64 inst_file_start[INST_MAX];
extern u64 inst_file_count[INST_MAX];

extern u64 inst_file_n;
extern u64 inst_file_off[INST_FILES_MAX];
extern u64 inst_file_len[INST_FILES_MAX];

// Reads installed.json into the tables:
//  0  read and parsed; inst_count records (possibly none);
//  1  no database: the file cannot be opened or is empty;
// -1  a read failed or the text is malformed (a message for some faults);
//     the tables then hold what was read before the fault and must not
//     be used.
[[nodiscard]] i64 load_installed();

// Parses inst_buf[0, inst_len) into the tables, as `load_installed` does
// after reading the file: 0 or -1.
[[nodiscard]] i64 inst_parse_document();
