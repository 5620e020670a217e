// The index cache and the `refresh` command.
//
// `refresh` fetches the repository's index document, checks that it
// parses and keeps its exact bytes in the cache file; every later command
// that needs the package table loads it from there and never from the
// network. A refresh that fails, at whatever step, leaves the previous
// cache as it was.
#pragma once

#include "frame/types.h"
#include "orp/index/index.h"
#include "orp/transport/url.h"

inline constexpr char ORP_TMP_DIR[] = "/tmp/orp";
inline constexpr char INDEX_CACHE_PATH[] = "/tmp/orp/index.json";
// The file a new cache is written to before it takes the cache's place.
inline constexpr char INDEX_CACHE_TMP_PATH[] = "/tmp/orp/index.json.new";

// Creates /tmp/orp; an existing directory is fine.
void ensure_orp_tmpdir();

// Makes the index text the cache file's whole content: written to a
// temporary file, flushed, and renamed over the cache, so the cache is
// the old document or the new one at every moment and stays the old one
// on any failure. 0, or -1 after one message: "cannot open
// /tmp/orp/index.json for write", "short write on /tmp/orp/index.json"
// (not written or flushed whole) or "cannot replace /tmp/orp/index.json"
// (not renamed into place).
[[nodiscard]] i32 save_index_cache(const PkgIndex& idx);

// Reads the cache file (at most INDEX_CAP bytes) into the index and parses
// it. 0, or -1: silently when there is no readable cache file, after the
// reader's message when it does not parse.
[[nodiscard]] i32 load_index_cache(PkgIndex* idx);

// The `refresh` command: fetches the index document of the repository
// `repo` into the run's package table (`pkg_index`) and the cache. Exit
// status 0 or 1.
[[nodiscard]] i32 cmd_refresh(const Url& repo);
