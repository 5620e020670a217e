// Repository fetch: joining relative paths to the repository and reading
// them from the local tree or through the HTTP client.
#include "orp/transport/fetch.h"

#include "frame/filebuf.h"
#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/transport/http.h"
#include "orp/transport/url.h"

constinit char url_path_buf[URL_PATH_CAP] = {};
constinit char fetch_path_scratch[FETCH_PATH_CAP] = {};

static_assert(PATH_CAP - 1 + 1 + 511 < URL_PATH_CAP,
              "a repository path, a slash and a 511-byte package url always fit");

// Appends c to dst while dst holds fewer than cap - 1 bytes; 0 when it
// did not fit.
[[nodiscard]] static i32 put_byte(char* dst, u64 cap, u64* n, char c) {
  if (*n >= cap - 1) return 0;
  dst[(*n)++] = c;
  return 1;
}

void build_url_path(const char* rel) {
  u64 n = 0;
  if (path_buf[0] != '/') (void)put_byte(url_path_buf, URL_PATH_CAP, &n, '/');
  for (u64 i = 0; path_buf[i] != 0; ++i) (void)put_byte(url_path_buf, URL_PATH_CAP, &n, path_buf[i]);
  if (url_path_buf[n - 1] != '/') (void)put_byte(url_path_buf, URL_PATH_CAP, &n, '/');
  for (u64 i = 0; rel[i] != 0; ++i) (void)put_byte(url_path_buf, URL_PATH_CAP, &n, rel[i]);
  url_path_buf[n] = 0;
}

i32 build_file_path(char* dst, u64 cap, const char* rel) {
  u64 n = 0;
  for (u64 i = 0; path_buf[i] != 0; ++i) {
    if (!put_byte(dst, cap, &n, path_buf[i])) return -1;
  }
  if (n == 0 || dst[n - 1] != '/') {
    if (!put_byte(dst, cap, &n, '/')) return -1;
  }
  for (u64 i = 0; rel[i] != 0; ++i) {
    if (!put_byte(dst, cap, &n, rel[i])) return -1;
  }
  dst[n] = 0;
  return 0;
}

i64 file_read_path(const char* path, char* buf, u64 cap) {
  i64 len = read_file_upto(path, buf, cap);
  if (len == READ_CANNOT_OPEN) {
    write_str(kern::STDERR, "orp: cannot open ");
    write_str(kern::STDERR, path);
    write_str(kern::STDERR, "\n");
    return -1;
  }
  if (len < 0) return -1;
  // A full buffer cannot tell a file of exactly cap bytes from a longer
  // one, so it is refused either way.
  if (static_cast<u64>(len) >= cap) {
    write_str(kern::STDERR, "orp: file exceeds buffer cap\n");
    return -1;
  }
  return len;
}

i64 fetch_to_buf(const char* rel, char* buf, u64 cap) {
  if (url_scheme == URL_SCHEME_FILE) {
    if (build_file_path(fetch_path_scratch, FETCH_PATH_CAP, rel) != 0) {
      write_str(kern::STDERR, "orp: file path overflow\n");
      return -1;
    }
    return file_read_path(fetch_path_scratch, buf, cap);
  }
  build_url_path(rel);
  u64 body_off = 0;
  i64 body_len = http_get(buf, cap, &body_off);
  if (body_len < 0) return -1;
  // The body moves down over the headers; the destination lies before the
  // source, so copying upward from the lowest byte is safe.
  for (u64 i = 0; i < static_cast<u64>(body_len); ++i) buf[i] = buf[body_off + i];
  return body_len;
}
