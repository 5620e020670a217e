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
#include "orp/settings/settings.h"
#include "orp/transport/net9.h"

// The request being sent.
static constinit char req_buf[REQ_CAP] = {};

static constexpr char REQ_GET[] = "GET ";
static constexpr char REQ_HOST[] = " HTTP/1.0\r\nHost: ";
static constexpr char REQ_END[] = "\r\nUser-Agent: velkor-orp/1\r\nConnection: close\r\n\r\n";
static_assert(sizeof REQ_END - 1 == 49, "the fixed ending of the request");
// The request always fits when the path and the host do: a host of at most
// 255 bytes leaves room for a path of several hundred.
static_assert(sizeof REQ_GET - 1 + sizeof REQ_HOST - 1 + (URL_HOST_CAP - 1) + sizeof REQ_END - 1 <
              REQ_CAP);

// The header name matched case-insensitively, as HTTP header names are.
static constexpr char CONTENT_LENGTH[] = "content-length";
static constexpr u64 CONTENT_LENGTH_LEN = sizeof CONTENT_LENGTH - 1;

// A status line is at least "HTTP/1.0 200": the three status digits sit at
// offsets 9 to 11.
static constexpr u64 STATUS_LINE_MIN = 12;
static constexpr u64 STATUS_CODE_AT = 9;

// A larger Content-Length counts as this, far beyond any buffer, so a huge
// one cannot wrap around to a small length.
static constexpr u64 CONTENT_LENGTH_CEIL = u64{1} << 48;

// Each part of a dotted quad is at most 255.
static constexpr u64 IPV4_PART_MAX = 255;

i32 parse_ipv4(const char* host, u32* addr) {
  const u64 len = strlen_u8(host);
  u32 value = 0;
  u64 at = 0;
  for (u32 part = 0; part < 4; ++part) {
    // Leading zeros are allowed, so a part may have any number of digits.
    const DecRead part_read = text_parse_dec(host + at, len - at, IPV4_PART_MAX);
    if (part_read.digits == 0 || part_read.over) return -1;
    at += part_read.digits;
    value = value << 8 | static_cast<u32>(part_read.value);
    // Three parts end at a ".", the fourth at the end of the host.
    if (part < 3) {
      if (at >= len || host[at] != '.') return -1;
      ++at;
    }
  }
  if (at != len) return -1;
  *addr = value;
  return 0;
}

i32 resolve_host(const char* host, u32* addr) {
  if (parse_ipv4(host, addr) == 0) return 0;
  i64 resolved = kern::resolve(host, strlen_u8(host));
  if (resolved < 0) {
    return say_fail(ORP, {"cannot resolve ", host});
  }
  *addr = static_cast<u32>(resolved);
  return 0;
}

i32 http_connect(const Url& repo) {
  u32 addr = 0;
  if (resolve_host(repo.host, &addr) != 0) return -1;
  if (repo.scheme == URL_HTTP) {
    i32 fd = net_dial(addr, repo.port);
    if (fd < 0) return say_fail(ORP, {"net_dial() failed (mirror unreachable?)"});
    return fd;
  }
  // An https repository is reached through TLS or not at all.
  i32 fd = net_dial_tls(addr, repo.port, repo.host);
  if (fd < 0) {
    return say_fail(ORP, {"TLS connect failed for ", repo.host});
  }
  return fd;
}

i32 http_send_request(i32 fd, const Url& repo, const char* path) {
  // A path and host too long for the request buffer would have to be cut,
  // and a cut path asks for a different file: such a request is refused.
  Text t = text_in(req_buf, REQ_CAP);
  text_pieces(&t, {REQ_GET, path, REQ_HOST, repo.host, REQ_END});
  if (t.overflow) return say_fail(ORP, {"HTTP request too long"});
  i64 w = write_full(fd, t.data, t.len);
  if (w < 0 || static_cast<u64>(w) != t.len) return say_fail(ORP, {"short write sending HTTP request"});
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
      const DecRead length = text_parse_dec(buf + at, h - at, CONTENT_LENGTH_CEIL);
      if (length.digits == 0) return 0;
      return h + (length.over ? CONTENT_LENGTH_CEIL : length.value);
    }
    while (p < h && buf[p] != '\n') ++p;
    ++p;
  }
  return 0;
}

// The checks of a response's head that every request makes: its status
// line says 200 and its header block is complete. The block's length, or
// -1 after a message.
[[nodiscard]] static i64 check_head(const char* buf, u64 n) {
  if (n < STATUS_LINE_MIN) return say_fail(ORP, {"truncated HTTP status line"});
  if (!streq_n(buf, "HTTP", 4)) return say_fail(ORP, {"malformed HTTP status line"});
  if (!streq_n(buf + STATUS_CODE_AT, "200", 3))
    return say_fail(ORP, {"HTTP request did not return 200 OK"});
  const u64 h = header_block_len(buf, n);
  if (h == 0) return say_fail(ORP, {"HTTP response has no header terminator"});
  return static_cast<i64>(h);
}

i64 http_check_response(const char* buf, u64 n, u64 cap, u64* body_off) {
  // Bytes sent beyond the announced length are no part of the response.
  const u64 expected = http_expected_len(buf, n);
  if (expected != 0 && expected < n) n = expected;
  if (n == 0) return say_fail(ORP, {"empty HTTP response"});
  // A full buffer cannot tell a response of exactly cap bytes from a
  // longer one that was cut, so it is refused either way.
  if (n >= cap) return say_fail(ORP, {"HTTP response exceeds buffer cap"});
  const i64 h = check_head(buf, n);
  if (h < 0) return -1;
  *body_off = static_cast<u64>(h);
  return static_cast<i64>(n - static_cast<u64>(h));
}

// A connection to the repository's host with the request for path sent on
// it: the descriptor, or -1 after a line (nothing is left open).
[[nodiscard]] static i32 http_request(const Url& repo, const char* path) {
  const i32 fd = http_connect(repo);
  if (fd < 0) return -1;
  if (http_send_request(fd, repo, path) != 0) {
    kern::close(fd);
    return -1;
  }
  return fd;
}

i32 http_open(const Url& repo, const char* path, HttpBody* body) {
  body->fd = -1;
  const i32 fd = http_request(repo, path);
  if (fd < 0) return -1;
  // The head is read up to the end of its header block; what follows it
  // in the last read is the body's first part. As in http_get, only bytes
  // not searched before are searched, so a head that arrives a byte at a
  // time costs time linear in its length.
  u64 n = 0;
  u64 searched = 0;  // no header block ends before searched + 4
  while (n < HTTP_HEAD_CAP) {
    if (header_block_len(body->head + searched, n - searched) != 0) break;
    searched = n > 3 ? n - 3 : 0;
    const i64 r = kern::read(fd, body->head + n, HTTP_HEAD_CAP - n);
    if (r < 0) {
      say(kern::STDERR, ORP, {"read() error on HTTP response"});
      kern::close(fd);
      return -1;
    }
    if (r == 0) break;
    n += static_cast<u64>(r);
  }
  const u64 expected = http_expected_len(body->head, n);
  if (expected != 0 && expected < n) n = expected;
  i64 h = -1;
  if (n == 0) {
    say(kern::STDERR, ORP, {"empty HTTP response"});
  } else if (n == HTTP_HEAD_CAP && header_block_len(body->head, n) == 0) {
    say(kern::STDERR, ORP, {"HTTP response exceeds buffer cap"});
  } else {
    h = check_head(body->head, n);
  }
  if (h < 0) {
    kern::close(fd);
    return -1;
  }
  body->fd = fd;
  body->head_pos = static_cast<u64>(h);
  body->head_n = n;
  // Without a Content-Length the body ends where the server closes.
  body->left = expected == 0 ? ~u64{0} : expected - static_cast<u64>(h);
  return 0;
}

i64 http_body_read(HttpBody* body, char* buf, u64 cap) {
  if (body->left == 0 || cap == 0) return 0;
  if (cap > body->left) cap = body->left;
  u64 n = 0;
  if (body->head_pos < body->head_n) {
    n = body->head_n - body->head_pos;
    if (n > cap) n = cap;
    for (u64 i = 0; i < n; ++i) buf[i] = body->head[body->head_pos + i];
    body->head_pos += n;
  } else {
    const i64 r = kern::read(body->fd, buf, cap);
    if (r < 0) return say_fail(ORP, {"read() error on HTTP response"});
    // A close before the announced length ends the body where it is.
    if (r == 0) body->left = 0;
    n = static_cast<u64>(r);
  }
  if (body->left != ~u64{0}) body->left -= n;
  return static_cast<i64>(n);
}

void http_body_close(HttpBody* body) {
  if (body->fd >= 0) kern::close(body->fd);
  body->fd = -1;
}

i64 http_get(const Url& repo, const char* path, char* buf, u64 cap, u64* body_off) {
  const i32 fd = http_request(repo, path);
  if (fd < 0) return -1;
  // Without a Content-Length the response ends where the server closes.
  // The end of the header block is looked for only in bytes not searched
  // before, and the block read once it is whole: a buffer of many MiB is
  // filled in time linear in its size, whatever the server sends.
  u64 n = 0;
  u64 searched = 0;  // no header block ends before searched + 4
  bool headers_whole = false;
  u64 expected = 0;
  while (n < cap) {
    if (!headers_whole) {
      headers_whole = header_block_len(buf + searched, n - searched) != 0;
      if (headers_whole) expected = http_expected_len(buf, n);
      searched = n > 3 ? n - 3 : 0;
    }
    if (expected != 0 && n >= expected) break;
    i64 r = kern::read(fd, buf + n, cap - n);
    if (r < 0) {
      say(kern::STDERR, ORP, {"read() error on HTTP response"});
      kern::close(fd);
      return -1;
    }
    if (r == 0) break;
    n += static_cast<u64>(r);
  }
  kern::close(fd);
  return http_check_response(buf, n, cap, body_off);
}
