// Fuzz target of the repository URL parser: the input, up to its first
// NUL, as the URL text. Properties:
// - a URL parses only with one of the three scheme prefixes, and the
//   scheme is the prefix's;
// - host and path are terminated within their buffers;
// - an http(s) URL has a non-empty host without ":" or "/", a port of at
//   most 65535 (80 or 443 when none is written), and a path that is empty
//   or starts with "/" and never ends with "/"; neither holds a space, a
//   control byte or DEL, which could end or add request lines; a file://
//   URL has no host, port 0 and the rest of the text as its path, trailing
//   "/" dropped;
// - the parsed parts, written out again as a URL, parse to the same parts;
// - one more "/" at the end changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "orp/transport/url.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool starts(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.port == b.port && std::strcmp(a.host, b.host) == 0 &&
         std::strcmp(a.path, b.path) == 0;
}

Url url;
Url again;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  std::memset(&url, 0x5a, sizeof url);
  const i32 r = parse_url(text.c_str(), &url);
  const bool https = starts(text, "https://");
  const bool file = starts(text, "file://");
  const bool http = starts(text, "http://");
  if (!https && !file && !http) {
    check(r == -1);
    return 0;
  }
  if (r != 0) {
    check(r == -1 && !file);
    return 0;
  }
  check(std::memchr(url.host, 0, URL_HOST_CAP) != nullptr && std::memchr(url.path, 0, URL_PATH_CAP) != nullptr);
  const std::string host = url.host;
  const std::string path = url.path;
  check(path.empty() || path.back() != '/');
  std::string written;
  if (file) {
    check(url.scheme == URL_FILE && host.empty() && url.port == 0);
    std::string rest = text.substr(7, URL_PATH_CAP - 1);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    check(path == rest);
    written = "file://" + path;
  } else {
    check(url.scheme == (https ? URL_HTTPS : URL_HTTP));
    check(!host.empty() && host.find_first_of(":/") == std::string::npos);
    for (char c : host + path) check(static_cast<std::uint8_t>(c) > ' ' && c != 0x7f);
    check(url.port <= URL_PORT_MAX);
    const std::size_t start = https ? 8 : 7;
    const std::size_t auth_end = text.find('/', start);
    const std::string authority = text.substr(start, auth_end == std::string::npos ? std::string::npos : auth_end - start);
    if (authority.find(':') == std::string::npos) check(url.port == (https ? URL_HTTPS_PORT : URL_HTTP_PORT));
    check(starts(authority, host.c_str()));
    check(path.empty() || path[0] == '/');
    written = (https ? "https://" : "http://") + host + ":" + std::to_string(url.port) + path;
  }

  // Parts cut to their buffers cannot be written back whole.
  if (host.size() < URL_HOST_CAP - 1 && path.size() < URL_PATH_CAP - 1) {
    std::memset(&again, 0xa5, sizeof again);
    check(parse_url(written.c_str(), &again) == 0 && same(url, again));
  }
  if (text.size() + 1 < URL_PATH_CAP - 1) {
    std::memset(&again, 0xa5, sizeof again);
    check(parse_url((text + "/").c_str(), &again) == 0 && same(url, again));
  }
  return 0;
}
