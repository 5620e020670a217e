// Client side of the kernel's network connection files.
//
// A TCP connection is opened by opening /net/tcp/clone and reading the new
// connection's number from it, writing a "connect a.b.c.d!port" command
// (and for TLS a "tls <server name>" command) to /net/tcp/<n>/ctl, and
// opening /net/tcp/<n>/data, whose descriptor then carries the connection's
// bytes both ways. The dial routines hand that data descriptor to the
// caller, who closes it; the clone and control descriptors are closed here
// on every path. Nothing here prints: the caller reports a failed dial.
#pragma once

#include "frame/types.h"

// "/net/tcp/", a connection number of at most 16 digits, "/", a leaf.
inline constexpr u64 NET9_PATH_CAP = 64;
// The longest command: "tls " and a server name, at most 319 bytes.
inline constexpr u64 NET9_CMD_CAP = 320;
inline constexpr u64 NET9_NUM_CAP = 24;
// Bytes asked for in the one read of the clone file.
inline constexpr u64 NET9_NUM_READ = 16;

// The path of the connection file being opened, NUL-terminated.
extern char net9_path_buf[NET9_PATH_CAP];
// The control command being written; its length is counted, no NUL.
extern char net9_cmd_buf[NET9_CMD_CAP];
// The bytes read from the clone file.
extern char net9_num_buf[NET9_NUM_CAP];

// Opens a TCP connection to a.b.c.d:port. The data file's descriptor, open
// for writing and reading, or a negative value.
[[nodiscard]] i32 net_dial(u8 a, u8 b, u8 c, u8 d, u64 port);

// The same, with TLS set up for `server_name` (NUL-terminated) before the
// data file is opened.
[[nodiscard]] i32 net_dial_tls(u8 a, u8 b, u8 c, u8 d, u64 port, const char* server_name);

// Reads the connection number from an opened clone file: every decimal
// digit among the bytes of one read is taken, anything else passed over.
// -1 when the read fails or yields no digit.
[[nodiscard]] i64 net9_read_conn(i32 fd);

// net9_path_buf = "/net/tcp/", the number, "/", `leaf`.
void net9_build_path(u64 conn, const char* leaf);

// Writes the decimal digits of `value` at buf[pos] ("0" for 0) and returns
// the position behind them. The caller leaves room for 20 digits.
[[nodiscard]] u64 net9_put_dec(char* buf, u64 pos, u64 value);
