// The index cache and the `refresh` command.
//
// `refresh` fetches the repository's index document, checks that it
// parses and keeps its exact bytes in the cache file; every later command
// that needs the package table loads it from there and never from the
// network. A fetch or parse that fails leaves the previous cache as it
// was.
#pragma once

#include "frame/types.h"
#include "orp/index/index.h"
#include "orp/transport/url.h"

inline constexpr char ORP_TMP_DIR[] = "/tmp/orp";
inline constexpr char INDEX_CACHE_PATH[] = "/tmp/orp/index.json";

// Creates /tmp/orp; an existing directory is fine.
void ensure_orp_tmpdir();

// Writes the index text to the cache file. 0, or -1 after a message.
[[nodiscard]] i32 save_index_cache(const PkgIndex& idx);

// Reads the cache file (at most INDEX_CAP bytes) into the index and parses
// it. 0, or -1: silently when there is no readable cache file, after the
// reader's message when it does not parse.
[[nodiscard]] i32 load_index_cache(PkgIndex* idx);

// The `refresh` command: fetches the index document of the repository
// `repo` into the run's package table (`pkg_index`) and the cache. Exit
// status 0 or 1.
[[nodiscard]] i32 cmd_refresh(const Url& repo);
