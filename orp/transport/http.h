// HTTP/1.0 client: one GET of a request path against the repository's
// host, plain for http:// and with TLS for https://, over the kernel's
// network connection files. One connection per request, closed before the
// response is examined; no redirects, retries, chunked bodies,
// compression or keep-alive.
#pragma once

#include "frame/types.h"
#include "orp/transport/url.h"
#include "orp/settings/capacities.h"

// *addr = the IPv4 address the host names when it is a dotted quad (four
// decimal parts of at most 255, leading zeros allowed), the first part in
// the most significant byte: 0. -1 for any other host.
[[nodiscard]] i32 parse_ipv4(const char* host, u32* addr);

// *addr = the host's IPv4 address: a dotted quad as written, any other name
// through the kernel's resolver. 0, or -1 after a message.
[[nodiscard]] i32 resolve_host(const char* host, u32* addr);

// Connects to the repository's host and port, with TLS for https. The data
// descriptor, or -1 after a message.
[[nodiscard]] i32 http_connect(const Url& repo);

// Builds the GET request for `path` on the repository's host and writes it
// whole to fd. 0, or -1 after a message.
[[nodiscard]] i32 http_send_request(i32 fd, const Url& repo, const char* path);

// Total length of the response (header block and body) that the first n
// bytes of buf announce: the header block's length plus its Content-Length
// when the block is complete and carries one with digits; otherwise 0.
[[nodiscard]] u64 http_expected_len(const char* buf, u64 n);

// Examines the n bytes of a response received into a buffer of capacity
// cap: drops bytes beyond the announced length, then checks the response
// is there, fits, has a 200 status line and a complete header block.
// Returns the body's length with its offset stored in *body_off, or -1
// after a message.
[[nodiscard]] i64 http_check_response(const char* buf, u64 n, u64 cap, u64* body_off);

// GETs `path` from the repository and reads the whole response into buf
// (capacity cap). The path and the host go out as they are: neither may
// hold a byte of `url_has_unsafe_byte`, which `parse_url` and
// `fetch_to_buf` refuse before they get here. Returns the body's length and stores its offset in buf
// in *body_off, or -1 after a message.
[[nodiscard]] i64 http_get(const Url& repo, const char* path, char* buf, u64 cap, u64* body_off);

// ---- a body of any length, read as it arrives ----

// One response being read: its connection, its head with the first bytes
// of the body after it, and how much of the body is still to come.
struct HttpBody {
  i32 fd;
  char head[HTTP_HEAD_CAP];
  u64 head_n;    // bytes received into head
  u64 head_pos;  // the first body byte in head not handed out yet
  u64 left;      // body bytes the Content-Length still announces (all ones: none announced)
};

// GETs `path` from the repository as http_get does, reads the response's
// head and checks it as http_get checks a response. 0 with the body ready
// to be read, or -1 after a message (nothing left open).
[[nodiscard]] i32 http_open(const Url& repo, const char* path, HttpBody* body);

// The next bytes of the body, at most cap, into buf: their count, 0 at
// its end (the announced length reached, or the connection closed), or
// -1 after a message. Bytes beyond the announced length are never read.
[[nodiscard]] i64 http_body_read(HttpBody* body, char* buf, u64 cap);

// Closes the connection.
void http_body_close(HttpBody* body);
