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
// Bytes asked for in the one read of the clone file.
inline constexpr u64 NET9_NUM_READ = 16;

// Opens a TCP connection to the IPv4 address (first octet in the most
// significant byte) and port. The data file's descriptor, open for
// writing and reading, or a negative value.
[[nodiscard]] i32 net_dial(u32 addr, u64 port);

// The same, with TLS set up for `server_name` (NUL-terminated) before the
// data file is opened.
[[nodiscard]] i32 net_dial_tls(u32 addr, u64 port, const char* server_name);

// Reads the connection number from an opened clone file: every decimal
// digit among the bytes of one read is taken, anything else passed over.
// -1 when the read fails or yields no digit.
[[nodiscard]] i64 net9_read_conn(i32 fd);

// out (NET9_PATH_CAP bytes) = "/net/tcp/", the number, "/", `leaf`.
void net9_build_path(char* out, u64 conn, const char* leaf);

// The connect command for the address and port in out (NET9_CMD_CAP
// bytes): "connect a.b.c.d!port", the numbers in decimal. Its length.
[[nodiscard]] u64 net9_connect_cmd(char* out, u32 addr, u64 port);

// The tls command in out (NET9_CMD_CAP bytes): "tls " and the server
// name, cut to NET9_CMD_CAP - 1 bytes in all. Its length.
[[nodiscard]] u64 net9_tls_cmd(char* out, const char* server_name);
