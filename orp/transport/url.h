// The repository URL, parsed once per run into a `Url` record that every
// fetch of the run is handed: scheme, host, port and path.
#pragma once

#include "frame/types.h"
#include "orp/settings/capacities.h"

inline constexpr u64 URL_HTTP_PORT = 80;
inline constexpr u64 URL_HTTPS_PORT = 443;
inline constexpr u64 URL_PORT_MAX = 65535;

enum UrlScheme : u32 {
  URL_HTTP = 0,
  URL_HTTPS = 1,
  URL_FILE = 2,
};

struct Url {
  UrlScheme scheme;
  // The host name, NUL-terminated (cut to URL_HOST_CAP - 1 bytes); empty
  // for file://.
  char host[URL_HOST_CAP];
  // 80 or 443 unless the URL names one; 0 for file://.
  u64 port;
  // The path, NUL-terminated (cut to URL_PATH_CAP - 1 bytes), without any
  // trailing "/": it starts with "/" or is empty, except for file:// URLs,
  // whose path is taken as written.
  char path[URL_PATH_CAP];
};

// Whether `text` holds a byte that must never reach an HTTP request line:
// a space, a control byte (0x01 to 0x1F) or DEL. A space would end the
// request path early, and a line feed would end the request line and start
// header lines the text chose itself. Bytes from 0x80 up are no such byte.
[[nodiscard]] bool url_has_unsafe_byte(const char* text);

// Parses `text` into *out. An http:// or https:// URL holding a byte of
// `url_has_unsafe_byte` is refused: "malformed URL (space or control
// byte)". A file:// URL is taken as written: it names a local path, which
// may hold any byte, and is never sent anywhere. 0, or -1 after a message
// (*out is then of no use).
[[nodiscard]] i32 parse_url(const char* text, Url* out);

// Parses the run's repository URL (the text the settings hold) into *out.
// 0 when it is usable; otherwise -1 after a message.
[[nodiscard]] i32 apply_repo(Url* out);
