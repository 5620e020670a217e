// Repository URL parsing.
//
// Only three schemes exist, matched case-sensitively. The authority of an
// http(s) URL is a host and an optional decimal port: there is no
// user-info, no bracketed IPv6 literal and no percent-decoding, so every
// byte up to the first ":" or "/" is host. Queries and fragments are not
// recognised and stay part of the path.
#include "orp/transport/url.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/transport/repo_default.h"

constinit char repo_url_buf[REPO_URL_CAP] = {};
constinit u64 url_scheme = URL_SCHEME_HTTP;
constinit char host_buf[HOST_CAP] = {};
constinit u64 url_port = HTTP_DEFAULT_PORT;
constinit char path_buf[PATH_CAP] = {};

static_assert(sizeof(ORP_DEFAULT_REPO_URL) <= REPO_URL_CAP, "default repository URL too long");

void set_repo_default() { strcopy_cstr(repo_url_buf, ORP_DEFAULT_REPO_URL, REPO_URL_CAP); }

void set_repo(const char* text) { strcopy_cstr(repo_url_buf, text, REPO_URL_CAP); }

i32 apply_repo() { return parse_url(repo_url_buf); }

[[nodiscard]] static i32 fail(const char* message) {
  write_str(kern::STDERR, message);
  return -1;
}

// Copies url[from, to) into path_buf (at most PATH_CAP - 1 bytes) and drops
// every trailing "/".
static void store_path(const char* url, u64 from, u64 to) {
  strcopy_n(path_buf, url + from, to - from, PATH_CAP);
  u64 n = strlen_u8(path_buf);
  while (n > 0 && path_buf[n - 1] == '/') path_buf[--n] = 0;
}

i32 parse_url(const char* url) {
  static constexpr char HTTPS_PREFIX[] = "https://";
  static constexpr char FILE_PREFIX[] = "file://";
  static constexpr char HTTP_PREFIX[] = "http://";
  // streq_n stops at the first differing byte, so a URL shorter than a
  // prefix is never read past its NUL.
  u64 start;
  if (streq_n(url, HTTPS_PREFIX, sizeof HTTPS_PREFIX - 1)) {
    url_scheme = URL_SCHEME_HTTPS;
    start = sizeof HTTPS_PREFIX - 1;
  } else if (streq_n(url, FILE_PREFIX, sizeof FILE_PREFIX - 1)) {
    url_scheme = URL_SCHEME_FILE;
    host_buf[0] = 0;
    url_port = 0;
    store_path(url, sizeof FILE_PREFIX - 1, strlen_u8(url));
    return 0;
  } else if (streq_n(url, HTTP_PREFIX, sizeof HTTP_PREFIX - 1)) {
    url_scheme = URL_SCHEME_HTTP;
    start = sizeof HTTP_PREFIX - 1;
  } else {
    return fail("orp: only https://, http://, file:// URLs supported\n");
  }

  u64 len = strlen_u8(url);
  u64 auth_end = start;
  while (auth_end < len && url[auth_end] != '/') ++auth_end;
  u64 host_end = start;
  while (host_end < auth_end && url[host_end] != ':') ++host_end;
  if (host_end == start) return fail("orp: malformed URL (empty host)\n");
  strcopy_n(host_buf, url + start, host_end - start, HOST_CAP);

  u64 port = url_scheme == URL_SCHEME_HTTPS ? HTTPS_DEFAULT_PORT : HTTP_DEFAULT_PORT;
  if (host_end < auth_end) {
    u64 p = host_end + 1;
    if (p == auth_end) return fail("orp: malformed URL (empty port)\n");
    port = 0;
    for (; p < auth_end; ++p) {
      char c = url[p];
      if (c < '0' || c > '9') return fail("orp: malformed URL (non-numeric port)\n");
      port = port * 10 + static_cast<u64>(c - '0');
      if (port > PORT_MAX) return fail("orp: malformed URL (port out of range)\n");
    }
  }
  url_port = port;
  store_path(url, auth_end, len);
  return 0;
}
