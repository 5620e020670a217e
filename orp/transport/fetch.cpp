// Repository fetch: joining relative paths to the repository and reading
// them from the local tree or through the HTTP client.
#include "orp/transport/fetch.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/settings/settings.h"
#include "orp/transport/http.h"

// The joined path of the current fetch: the request path of an HTTP fetch
// or the file path of a file:// one.
static constinit char fetch_path_buf[FETCH_PATH_CAP] = {};

void build_url_path(const Url& repo, const char* rel, char* dst) {
  Text t = text_in_cstr(dst, FETCH_PATH_CAP);
  if (repo.path[0] != '/') text_char(&t, '/');
  text_str(&t, repo.path);
  if (t.data[t.len - 1] != '/') text_char(&t, '/');
  // A path too long is cut, as the request would be refused anyway.
  text_str(&t, rel);
}

i32 build_file_path(const Url& repo, char* dst, u64 cap, const char* rel) {
  Text t = text_in_cstr(dst, cap);
  text_str(&t, repo.path);
  if (t.len == 0 || t.data[t.len - 1] != '/') text_char(&t, '/');
  text_str(&t, rel);
  return t.overflow ? -1 : 0;
}

i64 file_read_path(const char* path, char* buf, u64 cap) {
  // A FIFO or a device would block the read or never end it.
  i64 len = read_file_upto(path, FILE_REGULAR_FOLLOW, buf, cap);
  if (len == READ_CANNOT_OPEN) {
    return say_fail(ORP, {"cannot open ", path});
  }
  if (len == READ_NOT_REGULAR) return say_fail(ORP, {path, " is not a regular file; refusing to read it"});
  if (len < 0) return -1;
  // A full buffer cannot tell a file of exactly cap bytes from a longer
  // one, so it is refused either way.
  if (static_cast<u64>(len) >= cap) {
    return say_fail(ORP, {"file exceeds buffer cap"});
  }
  return len;
}

i64 fetch_to_buf(const Url& repo, const char* rel, char* buf, u64 cap) {
  if (repo.scheme == URL_FILE) {
    if (build_file_path(repo, fetch_path_buf, FETCH_PATH_CAP, rel) != 0) {
      return say_fail(ORP, {"file path overflow"});
    }
    return file_read_path(fetch_path_buf, buf, cap);
  }
  // The repository's own host and path were checked when it was parsed;
  // the relative path is a package's url from the index.
  if (url_has_unsafe_byte(rel)) return say_fail(ORP, {"malformed package url (space or control byte)"});
  build_url_path(repo, rel, fetch_path_buf);
  u64 body_off = 0;
  i64 body_len = http_get(repo, fetch_path_buf, buf, cap, &body_off);
  if (body_len < 0) return -1;
  // The body moves down over the headers; the destination lies before the
  // source, so copying upward from the lowest byte is safe.
  for (u64 i = 0; i < static_cast<u64>(body_len); ++i) buf[i] = buf[body_off + i];
  return body_len;
}

i32 repo_file_open(const Url& repo, const char* rel, RepoFile* f) {
  f->scheme = repo.scheme;
  f->fd = -1;
  f->http.fd = -1;
  if (repo.scheme == URL_FILE) {
    if (build_file_path(repo, fetch_path_buf, FETCH_PATH_CAP, rel) != 0) {
      return say_fail(ORP, {"file path overflow"});
    }
    const i32 fd = kern::open_regular_follow(fetch_path_buf);
    if (fd == kern::OPEN_REFUSED) {
      return say_fail(ORP, {fetch_path_buf, " is not a regular file; refusing to read it"});
    }
    if (fd < 0) return say_fail(ORP, {"cannot open ", fetch_path_buf});
    f->fd = fd;
    return 0;
  }
  if (url_has_unsafe_byte(rel)) return say_fail(ORP, {"malformed package url (space or control byte)"});
  build_url_path(repo, rel, fetch_path_buf);
  return http_open(repo, fetch_path_buf, &f->http);
}

i64 repo_file_read(RepoFile* f, char* buf, u64 cap) {
  if (f->scheme != URL_FILE) return http_body_read(&f->http, buf, cap);
  const i64 r = kern::read(f->fd, buf, cap);
  if (r < 0) return say_fail(ORP, {"cannot read ", fetch_path_buf});
  return r;
}

void repo_file_close(RepoFile* f) {
  if (f->scheme != URL_FILE) {
    http_body_close(&f->http);
    return;
  }
  if (f->fd >= 0) kern::close(f->fd);
  f->fd = -1;
}
