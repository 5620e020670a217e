// The repository URL: the built-in default, the --repo= replacement, and
// its one parse into scheme, host, port and path before any command runs.
// Every fetch of the run uses the parsed parts; `refresh` prints the text.
#pragma once

#include "frame/types.h"

inline constexpr u64 REPO_URL_CAP = 1024;
inline constexpr u64 HOST_CAP = 256;
inline constexpr u64 PATH_CAP = 1024;

// Values of `url_scheme`.
inline constexpr u64 URL_SCHEME_HTTP = 0;
inline constexpr u64 URL_SCHEME_HTTPS = 1;
inline constexpr u64 URL_SCHEME_FILE = 2;

inline constexpr u64 HTTP_DEFAULT_PORT = 80;
inline constexpr u64 HTTPS_DEFAULT_PORT = 443;
inline constexpr u64 PORT_MAX = 65535;

// The URL text as given, NUL-terminated, at most REPO_URL_CAP - 1 bytes.
extern char repo_url_buf[REPO_URL_CAP];
// The parsed parts; valid after a successful `apply_repo`.
extern u64 url_scheme;
extern char host_buf[HOST_CAP];
extern u64 url_port;
// The path, without any trailing "/"; starts with "/" or is empty, except
// for file:// URLs, whose path is taken as written.
extern char path_buf[PATH_CAP];

// Stores the build's default repository URL.
void set_repo_default();

// Stores `text` as the repository URL (cut to REPO_URL_CAP - 1 bytes);
// nothing is checked until `apply_repo`.
void set_repo(const char* text);

// Parses the stored URL. 0 when usable; otherwise -1 after a message.
[[nodiscard]] i32 apply_repo();

// Parses `url` into the parsed parts. 0, or -1 after a message.
[[nodiscard]] i32 parse_url(const char* url);
