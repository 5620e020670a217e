// HTTP/1.0 client: one GET of `url_path_buf` against the repository's
// host, plain for http:// and with TLS for https://, over the kernel's
// network connection files. One connection per request, closed before the
// response is examined; no redirects, retries, chunked bodies,
// compression or keep-alive.
#pragma once

#include "frame/types.h"

// The request is built here whole before it is sent.
inline constexpr u64 REQ_CAP = 1024;

extern char req_buf[REQ_CAP];

// 0 when `host_buf` is a dotted quad (four decimal parts of at most 255,
// leading zeros allowed), with its octets stored, a first; -1 otherwise.
[[nodiscard]] i32 parse_ipv4(u8* a, u8* b, u8* c, u8* d);

// The address of `host_buf`: a dotted quad as written, any other name
// through the kernel's resolver. 0, or -1 after a message.
[[nodiscard]] i32 resolve_host(u8* a, u8* b, u8* c, u8* d);

// Connects to host_buf:url_port, with TLS for https. The data descriptor,
// or -1 after a message.
[[nodiscard]] i32 http_connect();

// Builds the GET request for url_path_buf in req_buf and writes it whole
// to fd. 0, or -1 after a message.
[[nodiscard]] i32 http_send_request(i32 fd);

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

// Reads the whole response into buf (capacity cap). Returns the body's
// length and stores its offset in buf in *body_off, or -1 after a message.
[[nodiscard]] i64 http_get(char* buf, u64 cap, u64* body_off);
