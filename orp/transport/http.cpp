// HTTP client.
//
// The request is fixed apart from its path and host: HTTP/1.0 with Host,
// User-Agent and "Connection: close", so the server ends the response by
// closing unless a Content-Length says where it ends first. The whole
// response, status line and headers included, is read into the caller's
// buffer, whose capacity bounds it: a server that never stops sending runs
// into that limit, and the kernel cuts off one that stalls or drips.
#include "orp/transport/http.h"

#include "frame/kernel.h"
#include "frame/text.h"
#include "orp/transport/fetch.h"
#include "orp/transport/net9.h"
#include "orp/transport/url.h"

constinit char req_buf[REQ_CAP] = {};

static constexpr char REQ_GET[] = "GET ";
static constexpr char REQ_HOST[] = " HTTP/1.0\r\nHost: ";
static constexpr char REQ_END[] = "\r\nUser-Agent: velkor-orp/1\r\nConnection: close\r\n\r\n";
static_assert(sizeof REQ_END - 1 == 49, "the fixed ending of the request");
// The request always fits when the path and the host do: a host of at most
// 255 bytes leaves room for a path of several hundred.
static_assert(sizeof REQ_GET - 1 + sizeof REQ_HOST - 1 + (HOST_CAP - 1) + sizeof REQ_END - 1 <
              REQ_CAP);

// The header name matched case-insensitively, as HTTP header names are.
static constexpr char CONTENT_LENGTH[] = "content-length";
static constexpr u64 CONTENT_LENGTH_LEN = sizeof CONTENT_LENGTH - 1;

// A status line is at least "HTTP/1.0 200": the three status digits sit at
// offsets 9 to 11.
static constexpr u64 STATUS_LINE_MIN = 12;
static constexpr u64 STATUS_CODE_AT = 9;

// A Content-Length value stops growing here, far beyond any buffer, so a
// huge one cannot wrap around to a small length.
static constexpr u64 CONTENT_LENGTH_CEIL = u64{1} << 48;

[[nodiscard]] static i32 fail(const char* message) {
  write_str(kern::STDERR, message);
  return -1;
}

i32 parse_ipv4(u8* a, u8* b, u8* c, u8* d) {
  u8 octet[4] = {};
  u32 part = 0;
  u32 value = 0;
  u32 digits = 0;
  for (u64 i = 0;; ++i) {
    char ch = host_buf[i];
    if (ch >= '0' && ch <= '9') {
      // Leading zeros are allowed, so a part may have many digits; the
      // value stops growing once it is out of range.
      if (value <= 255) value = value * 10 + static_cast<u32>(ch - '0');
      ++digits;
      continue;
    }
    if (ch != '.' && ch != 0) return -1;
    if (digits == 0 || value > 255 || part > 3) return -1;
    octet[part++] = static_cast<u8>(value);
    value = 0;
    digits = 0;
    if (ch == 0) break;
  }
  if (part != 4) return -1;
  *a = octet[0];
  *b = octet[1];
  *c = octet[2];
  *d = octet[3];
  return 0;
}

i32 resolve_host(u8* a, u8* b, u8* c, u8* d) {
  if (parse_ipv4(a, b, c, d) == 0) return 0;
  i64 addr = kern::resolve(host_buf, strlen_u8(host_buf));
  if (addr < 0) {
    write_str(kern::STDERR, "orp: cannot resolve ");
    write_str(kern::STDERR, host_buf);
    write_str(kern::STDERR, "\n");
    return -1;
  }
  const u64 v = static_cast<u64>(addr);
  *a = static_cast<u8>(v >> 24);
  *b = static_cast<u8>(v >> 16);
  *c = static_cast<u8>(v >> 8);
  *d = static_cast<u8>(v);
  return 0;
}

i32 http_connect() {
  u8 a = 0;
  u8 b = 0;
  u8 c = 0;
  u8 d = 0;
  if (resolve_host(&a, &b, &c, &d) != 0) return -1;
  if (url_scheme == URL_SCHEME_HTTP) {
    i32 fd = net_dial(a, b, c, d, url_port);
    if (fd < 0) return fail("orp: net_dial() failed (mirror unreachable?)\n");
    return fd;
  }
  // An https repository is reached through TLS or not at all.
  i32 fd = net_dial_tls(a, b, c, d, url_port, host_buf);
  if (fd < 0) {
    write_str(kern::STDERR, "orp: TLS connect failed for ");
    write_str(kern::STDERR, host_buf);
    write_str(kern::STDERR, "\n");
    return -1;
  }
  return fd;
}

static u64 put_text(u64 n, const char* text) {
  for (u64 i = 0; text[i] != 0; ++i) req_buf[n++] = text[i];
  return n;
}

i32 http_send_request(i32 fd) {
  // A path and host too long for the request buffer would have to be cut,
  // and a cut path asks for a different file: such a request is refused.
  const u64 len = sizeof REQ_GET - 1 + strlen_u8(url_path_buf) + sizeof REQ_HOST - 1 +
                  strlen_u8(host_buf) + sizeof REQ_END - 1;
  if (len > REQ_CAP) return fail("orp: HTTP request too long\n");
  u64 n = put_text(0, REQ_GET);
  n = put_text(n, url_path_buf);
  n = put_text(n, REQ_HOST);
  n = put_text(n, host_buf);
  n = put_text(n, REQ_END);
  i64 w = write_full(fd, req_buf, n);
  if (w < 0 || static_cast<u64>(w) != n) return fail("orp: short write sending HTTP request\n");
  return 0;
}

// Length of the header block (up to and including the first "\r\n\r\n"
// among the first n bytes), or 0 when it is not complete yet.
static u64 header_block_len(const char* buf, u64 n) {
  for (u64 i = 0; i + 4 <= n; ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n')
      return i + 4;
  }
  return 0;
}

static bool is_content_length_name(const char* p) {
  for (u64 i = 0; i < CONTENT_LENGTH_LEN; ++i) {
    char ch = p[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != CONTENT_LENGTH[i]) return false;
  }
  return true;
}

u64 http_expected_len(const char* buf, u64 n) {
  const u64 h = header_block_len(buf, n);
  if (h == 0) return 0;
  // Every line of the block, the status line too, starts at 0 or behind a
  // line feed. The first line naming Content-Length directly before its
  // colon decides; "Content-Length :" is no such line.
  for (u64 p = 0; p < h;) {
    if (p + CONTENT_LENGTH_LEN < h && is_content_length_name(buf + p) &&
        buf[p + CONTENT_LENGTH_LEN] == ':') {
      u64 at = p + CONTENT_LENGTH_LEN + 1;
      while (at < h && buf[at] == ' ') ++at;
      u64 value = 0;
      u64 digits = 0;
      for (; at < h && buf[at] >= '0' && buf[at] <= '9'; ++at, ++digits) {
        if (value < CONTENT_LENGTH_CEIL) value = value * 10 + static_cast<u64>(buf[at] - '0');
      }
      return digits == 0 ? 0 : h + value;
    }
    while (p < h && buf[p] != '\n') ++p;
    ++p;
  }
  return 0;
}

i64 http_check_response(const char* buf, u64 n, u64 cap, u64* body_off) {
  // Bytes sent beyond the announced length are no part of the response.
  const u64 expected = http_expected_len(buf, n);
  if (expected != 0 && expected < n) n = expected;
  if (n == 0) return fail("orp: empty HTTP response\n");
  // A full buffer cannot tell a response of exactly cap bytes from a
  // longer one that was cut, so it is refused either way.
  if (n >= cap) return fail("orp: HTTP response exceeds buffer cap\n");
  if (n < STATUS_LINE_MIN) return fail("orp: truncated HTTP status line\n");
  if (!streq_n(buf, "HTTP", 4)) return fail("orp: malformed HTTP status line\n");
  if (!streq_n(buf + STATUS_CODE_AT, "200", 3))
    return fail("orp: HTTP request did not return 200 OK\n");
  const u64 h = header_block_len(buf, n);
  if (h == 0) return fail("orp: HTTP response has no header terminator\n");
  *body_off = h;
  return static_cast<i64>(n - h);
}

i64 http_get(char* buf, u64 cap, u64* body_off) {
  i32 fd = http_connect();
  if (fd < 0) return -1;
  if (http_send_request(fd) != 0) {
    kern::close(fd);
    return -1;
  }
  // Without a Content-Length the response ends where the server closes.
  u64 n = 0;
  while (n < cap) {
    const u64 expected = http_expected_len(buf, n);
    if (expected != 0 && n >= expected) break;
    i64 r = kern::read(fd, buf + n, cap - n);
    if (r < 0) {
      write_str(kern::STDERR, "orp: read() error on HTTP response\n");
      kern::close(fd);
      return -1;
    }
    if (r == 0) break;
    n += static_cast<u64>(r);
  }
  kern::close(fd);
  return http_check_response(buf, n, cap, body_off);
}
