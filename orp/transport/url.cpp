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
#include "orp/settings/settings.h"

i32 apply_repo(Url* out) { return parse_url(settings_repo_url(), out); }

bool url_has_unsafe_byte(const char* text) {
  for (const char* p = text; *p != 0; ++p) {
    const u8 ch = static_cast<u8>(*p);
    if (ch <= ' ' || ch == 0x7F) return true;
  }
  return false;
}

// Copies text[from, to) into url->path (cut to its capacity) and drops
// every trailing "/".
static void store_path(Url* url, const char* text, u64 from, u64 to) {
  strcopy_n(url->path, text + from, to - from, URL_PATH_CAP);
  u64 n = strlen_u8(url->path);
  while (n > 0 && url->path[n - 1] == '/') url->path[--n] = 0;
}

i32 parse_url(const char* text, Url* out) {
  static constexpr char HTTPS_PREFIX[] = "https://";
  static constexpr char FILE_PREFIX[] = "file://";
  static constexpr char HTTP_PREFIX[] = "http://";
  // streq_n stops at the first differing byte, so a URL shorter than a
  // prefix is never read past its NUL.
  u64 start;
  if (streq_n(text, HTTPS_PREFIX, sizeof HTTPS_PREFIX - 1)) {
    out->scheme = URL_HTTPS;
    start = sizeof HTTPS_PREFIX - 1;
  } else if (streq_n(text, FILE_PREFIX, sizeof FILE_PREFIX - 1)) {
    out->scheme = URL_FILE;
    out->host[0] = 0;
    out->port = 0;
    store_path(out, text, sizeof FILE_PREFIX - 1, strlen_u8(text));
    return 0;
  } else if (streq_n(text, HTTP_PREFIX, sizeof HTTP_PREFIX - 1)) {
    out->scheme = URL_HTTP;
    start = sizeof HTTP_PREFIX - 1;
  } else {
    return say_fail(ORP, {"only https://, http://, file:// URLs supported"});
  }
  // The host and path go into the request line and the Host header as they
  // are; no byte of the URL may end them early or add lines of its own.
  if (url_has_unsafe_byte(text)) return say_fail(ORP, {"malformed URL (space or control byte)"});

  const u64 len = strlen_u8(text);
  u64 auth_end = start;
  while (auth_end < len && text[auth_end] != '/') ++auth_end;
  u64 host_end = start;
  while (host_end < auth_end && text[host_end] != ':') ++host_end;
  if (host_end == start) return say_fail(ORP, {"malformed URL (empty host)"});
  strcopy_n(out->host, text + start, host_end - start, URL_HOST_CAP);

  u64 port = out->scheme == URL_HTTPS ? URL_HTTPS_PORT : URL_HTTP_PORT;
  if (host_end < auth_end) {
    const u64 from = host_end + 1;
    if (from == auth_end) return say_fail(ORP, {"malformed URL (empty port)"});
    const DecRead number = text_parse_dec(text + from, auth_end - from, URL_PORT_MAX);
    // The range counts before a later byte that is no digit: the number
    // passed 65535 at one of the digits in front of it.
    if (number.over) return say_fail(ORP, {"malformed URL (port out of range)"});
    if (from + number.digits != auth_end) return say_fail(ORP, {"malformed URL (non-numeric port)"});
    port = number.value;
  }
  out->port = port;
  store_path(out, text, auth_end, len);
  return 0;
}
