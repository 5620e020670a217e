// Dialling through the kernel's network connection files.
#include "orp/transport/net9.h"

#include "frame/kernel.h"
#include "frame/text.h"

// The path of the connection file being opened, the command being
// written, and the bytes read from the clone file.
static constinit char net9_path_buf[NET9_PATH_CAP] = {};
static constinit char net9_cmd_buf[NET9_CMD_CAP] = {};
static constinit char net9_num_buf[NET9_NUM_READ] = {};

static constexpr char NET9_TCP_DIR[] = "/net/tcp/";
static constexpr char NET9_CLONE_PATH[] = "/net/tcp/clone";
static constexpr char NET9_CONNECT[] = "connect ";
static constexpr char NET9_TLS[] = "tls ";
// The longest leaf a caller passes.
static constexpr char NET9_LONGEST_LEAF[] = "data";

// The longest path: the directory, a number of up to 20 digits (a number
// read from the clone file has at most 16), "/", the longest leaf, a NUL.
static_assert(sizeof NET9_TCP_DIR - 1 + DEC_U64_MAX_DIGITS + 1 + sizeof NET9_LONGEST_LEAF <= NET9_PATH_CAP);
// "connect ", four octets of three digits, three dots, "!", a port.
static_assert(sizeof NET9_CONNECT - 1 + 4 * 3 + 3 + 1 + DEC_U64_MAX_DIGITS <= NET9_CMD_CAP);

void net9_build_path(char* out, u64 conn, const char* leaf) {
  Text t = text_in_cstr(out, NET9_PATH_CAP);
  text_str(&t, NET9_TCP_DIR);
  text_dec(&t, conn);
  text_char(&t, '/');
  text_str(&t, leaf);
}

u64 net9_connect_cmd(char* out, u32 addr, u64 port) {
  Text t = text_in(out, NET9_CMD_CAP);
  text_str(&t, NET9_CONNECT);
  for (u32 shift = 24;; shift -= 8) {
    text_dec(&t, (addr >> shift) & 0xFF);
    if (shift == 0) break;
    text_char(&t, '.');
  }
  text_char(&t, '!');
  text_dec(&t, port);
  return t.len;
}

u64 net9_tls_cmd(char* out, const char* server_name) {
  // A name too long for the command is cut; no DNS name comes near it.
  Text t = text_in(out, NET9_CMD_CAP - 1);
  text_str(&t, NET9_TLS);
  text_str(&t, server_name);
  return t.len;
}

i64 net9_read_conn(i32 fd) {
  i64 r = kern::read(fd, net9_num_buf, NET9_NUM_READ);
  if (r <= 0) return -1;
  // The digits make the number wherever they stand: they are gathered at
  // the start of the buffer, the other bytes passed over, and read as one.
  u64 digits = 0;
  for (i64 i = 0; i < r; ++i) {
    if (text_is_digit(net9_num_buf[i])) net9_num_buf[digits++] = net9_num_buf[i];
  }
  // Sixteen digits stay below 10^16, far inside i64.
  static_assert(NET9_NUM_READ <= 16);
  const DecRead conn = text_parse_dec(net9_num_buf, digits, ~u64{0});
  return digits != 0 ? static_cast<i64>(conn.value) : -1;
}

// One write of net9_cmd_buf[0, len) to the control file. A short count is
// accepted: each write is one whole command to the kernel.
[[nodiscard]] static i32 net9_command(i32 ctl, u64 len) {
  return kern::write(ctl, net9_cmd_buf, len) < 0 ? -1 : 0;
}

// The clone and control descriptors of a connection being set up, and its
// number.
struct Net9Conn {
  i32 clone;
  i32 ctl;
  u64 conn;
};

// Opens a connection and connects it. -1 with everything closed again on
// failure.
[[nodiscard]] static i32 net9_connect(u32 addr, u64 port, Net9Conn* out) {
  i32 clone = kern::open(NET9_CLONE_PATH);
  if (clone < 0) return -1;
  i64 conn = net9_read_conn(clone);
  if (conn < 0) {
    kern::close(clone);
    return -1;
  }
  net9_build_path(net9_path_buf, static_cast<u64>(conn), "ctl");
  i32 ctl = kern::open_write(net9_path_buf);
  if (ctl < 0) {
    kern::close(clone);
    return -1;
  }
  if (net9_command(ctl, net9_connect_cmd(net9_cmd_buf, addr, port)) != 0) {
    kern::close(ctl);
    kern::close(clone);
    return -1;
  }
  *out = Net9Conn{clone, ctl, static_cast<u64>(conn)};
  return 0;
}

// Opens the data file, then closes the control and clone descriptors; the
// connection lives on through the data descriptor, which is returned
// (negative when it did not open).
[[nodiscard]] static i32 net9_open_data(const Net9Conn& c) {
  net9_build_path(net9_path_buf, c.conn, "data");
  i32 data = kern::open_write(net9_path_buf);
  kern::close(c.ctl);
  kern::close(c.clone);
  return data;
}

i32 net_dial(u32 addr, u64 port) {
  Net9Conn c{};
  if (net9_connect(addr, port, &c) != 0) return -1;
  return net9_open_data(c);
}

i32 net_dial_tls(u32 addr, u64 port, const char* server_name) {
  Net9Conn c{};
  if (net9_connect(addr, port, &c) != 0) return -1;
  if (net9_command(c.ctl, net9_tls_cmd(net9_cmd_buf, server_name)) != 0) {
    kern::close(c.ctl);
    kern::close(c.clone);
    return -1;
  }
  return net9_open_data(c);
}
