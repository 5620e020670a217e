// HTTP/1.0 client: one GET of `url_path_buf` against the repository's host,
// plain for http:// and with TLS for https://, over the kernel's network
// connection files.
#pragma once

#include "frame/types.h"

// Reads the whole response into buf (capacity cap). Returns the body's
// length and stores its offset in buf in *body_off, or -1 after a message.
[[nodiscard]] i64 http_get(char* buf, u64 cap, u64* body_off);
