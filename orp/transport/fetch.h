// Fetching a file of the repository: a path relative to the repository URL
// is read into a caller's buffer from a local tree (file://) or over HTTP
// (http://, https://). A package's "url" is always such a relative path: a
// scheme or host written inside it is not interpreted.
#pragma once

#include "frame/types.h"

// Joined paths: a repository path of at most 1023 bytes, "/", and a
// relative path of at most 511 bytes fit with room to spare.
inline constexpr u64 URL_PATH_CAP = 1536;
inline constexpr u64 FETCH_PATH_CAP = 1536;

// The request path of the current HTTP fetch, NUL-terminated.
extern char url_path_buf[URL_PATH_CAP];
// The file path of the current file:// fetch, NUL-terminated.
extern char fetch_path_scratch[FETCH_PATH_CAP];

// url_path_buf = the repository path made absolute, "/", then `rel`.
void build_url_path(const char* rel);

// dst = the repository path, "/" unless it already ends in one (or is
// empty), then `rel`. -1 when that does not fit in cap - 1 bytes.
[[nodiscard]] i32 build_file_path(char* dst, u64 cap, const char* rel);

// Reads the whole file into buf; its length, or -1 (after a message when
// it cannot be opened or fills the whole buffer).
[[nodiscard]] i64 file_read_path(const char* path, char* buf, u64 cap);

// Reads the repository file `rel` into buf: the number of body bytes now at
// the start of buf, or -1 after a message.
[[nodiscard]] i64 fetch_to_buf(const char* rel, char* buf, u64 cap);
