// Fetching a file of the repository: a path relative to the repository URL
// is read into a caller's buffer from a local tree (file://) or over HTTP
// (http://, https://). A package's "url" is always such a relative path: a
// scheme or host written inside it is not interpreted.
#pragma once

#include "frame/types.h"
#include "orp/transport/http.h"
#include "orp/transport/url.h"
#include "orp/settings/capacities.h"

static_assert(URL_PATH_CAP - 1 + 1 + 511 < FETCH_PATH_CAP,
              "a repository path, a slash and a 511-byte package url always fit");

// dst (FETCH_PATH_CAP bytes) = the request path: the repository path made
// absolute, "/", then `rel`, cut to FETCH_PATH_CAP - 1 bytes.
void build_url_path(const Url& repo, const char* rel, char* dst);

// dst = the repository path, "/" unless it already ends in one (or is
// empty), then `rel`. -1 when that does not fit in cap - 1 bytes.
[[nodiscard]] i32 build_file_path(const Url& repo, char* dst, u64 cap, const char* rel);

// Reads the whole file into buf; its length, or -1 (after a message when
// it cannot be opened or fills the whole buffer).
[[nodiscard]] i64 file_read_path(const char* path, char* buf, u64 cap);

// Reads the file `rel` of the repository into buf: the number of body
// bytes now at the start of buf, or -1 after a message. Over http(s) a
// `rel` holding a byte of `url_has_unsafe_byte` is refused before anything
// is connected or sent: "malformed package url (space or control byte)".
// Over file:// it is a local path like any other.
[[nodiscard]] i64 fetch_to_buf(const Url& repo, const char* rel, char* buf, u64 cap);

// ---- a file of any length, read as it arrives ----

// One repository file being read: a local file (file://) or an HTTP body.
struct RepoFile {
  UrlScheme scheme;
  i32 fd;  // file://: the local file
  HttpBody http;
};

// Opens the file `rel` of the repository for reading, with fetch_to_buf's
// checks of the path. Over file:// only a regular file is opened (a link
// to one is followed); anything else at the path is refused without
// blocking. 0, or -1 after a message.
[[nodiscard]] i32 repo_file_open(const Url& repo, const char* rel, RepoFile* f);

// The next bytes of the file, at most cap, into buf: their count, 0 at its
// end, or -1 after a message.
[[nodiscard]] i64 repo_file_read(RepoFile* f, char* buf, u64 cap);

void repo_file_close(RepoFile* f);
