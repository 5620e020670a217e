// Dialling through the kernel's network connection files.
#include "orp/transport/net9.h"

#include "frame/kernel.h"

constinit char net9_path_buf[NET9_PATH_CAP] = {};
constinit char net9_cmd_buf[NET9_CMD_CAP] = {};
constinit char net9_num_buf[NET9_NUM_CAP] = {};

static constexpr char NET9_TCP_DIR[] = "/net/tcp/";
static constexpr char NET9_CLONE_PATH[] = "/net/tcp/clone";
static constexpr char NET9_CONNECT[] = "connect ";
static constexpr char NET9_TLS[] = "tls ";
// The longest leaf a caller passes.
static constexpr char NET9_LONGEST_LEAF[] = "data";

// Digits of the largest u64.
static constexpr u64 DEC_DIGITS_MAX = 20;

// The longest path: the directory, a number of up to 20 digits (a number
// read from the clone file has at most 16), "/", the longest leaf, a NUL.
static_assert(sizeof NET9_TCP_DIR - 1 + DEC_DIGITS_MAX + 1 + sizeof NET9_LONGEST_LEAF <=
              NET9_PATH_CAP);
static_assert(NET9_NUM_READ <= NET9_NUM_CAP);
// "connect ", four octets of three digits, three dots, "!", a port.
static_assert(sizeof NET9_CONNECT - 1 + 4 * 3 + 3 + 1 + DEC_DIGITS_MAX <= NET9_CMD_CAP);

u64 net9_put_dec(char* buf, u64 pos, u64 value) {
  char digits[DEC_DIGITS_MAX];
  u64 k = 0;
  do {
    digits[k++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (k > 0) buf[pos++] = digits[--k];
  return pos;
}

void net9_build_path(u64 conn, const char* leaf) {
  u64 n = 0;
  for (u64 i = 0; NET9_TCP_DIR[i] != 0; ++i) net9_path_buf[n++] = NET9_TCP_DIR[i];
  n = net9_put_dec(net9_path_buf, n, conn);
  net9_path_buf[n++] = '/';
  for (u64 i = 0; leaf[i] != 0 && n < NET9_PATH_CAP - 1; ++i) net9_path_buf[n++] = leaf[i];
  net9_path_buf[n] = 0;
}

i64 net9_read_conn(i32 fd) {
  i64 r = kern::read(fd, net9_num_buf, NET9_NUM_READ);
  if (r <= 0) return -1;
  // Sixteen digits stay below 10^16, far inside i64.
  i64 conn = 0;
  bool any = false;
  for (i64 i = 0; i < r; ++i) {
    char ch = net9_num_buf[i];
    if (ch < '0' || ch > '9') continue;
    conn = conn * 10 + (ch - '0');
    any = true;
  }
  return any ? conn : -1;
}

// One write of net9_cmd_buf[0, len) to the control file. A short count is
// accepted: each write is one whole command to the kernel.
[[nodiscard]] static i32 net9_command(i32 ctl, u64 len) {
  return kern::write(ctl, net9_cmd_buf, len) < 0 ? -1 : 0;
}

// Opens a connection and connects it: the clone and control descriptors
// and the connection number come back through the out arguments. -1 with
// everything closed again on failure.
[[nodiscard]] static i32 net9_connect(u8 a, u8 b, u8 c, u8 d, u64 port, i32* clone_out, i32* ctl_out,
                        u64* conn_out) {
  i32 clone = kern::open(NET9_CLONE_PATH);
  if (clone < 0) return -1;
  i64 conn = net9_read_conn(clone);
  if (conn < 0) {
    kern::close(clone);
    return -1;
  }
  net9_build_path(static_cast<u64>(conn), "ctl");
  i32 ctl = kern::open_write(net9_path_buf);
  if (ctl < 0) {
    kern::close(clone);
    return -1;
  }
  u64 n = 0;
  for (u64 i = 0; NET9_CONNECT[i] != 0; ++i) net9_cmd_buf[n++] = NET9_CONNECT[i];
  n = net9_put_dec(net9_cmd_buf, n, a);
  net9_cmd_buf[n++] = '.';
  n = net9_put_dec(net9_cmd_buf, n, b);
  net9_cmd_buf[n++] = '.';
  n = net9_put_dec(net9_cmd_buf, n, c);
  net9_cmd_buf[n++] = '.';
  n = net9_put_dec(net9_cmd_buf, n, d);
  net9_cmd_buf[n++] = '!';
  n = net9_put_dec(net9_cmd_buf, n, port);
  if (net9_command(ctl, n) != 0) {
    kern::close(ctl);
    kern::close(clone);
    return -1;
  }
  *clone_out = clone;
  *ctl_out = ctl;
  *conn_out = static_cast<u64>(conn);
  return 0;
}

// Opens the data file, then closes the control and clone descriptors; the
// connection lives on through the data descriptor, which is returned
// (negative when it did not open).
[[nodiscard]] static i32 net9_open_data(i32 clone, i32 ctl, u64 conn) {
  net9_build_path(conn, "data");
  i32 data = kern::open_write(net9_path_buf);
  kern::close(ctl);
  kern::close(clone);
  return data;
}

i32 net_dial(u8 a, u8 b, u8 c, u8 d, u64 port) {
  i32 clone = -1;
  i32 ctl = -1;
  u64 conn = 0;
  if (net9_connect(a, b, c, d, port, &clone, &ctl, &conn) != 0) return -1;
  return net9_open_data(clone, ctl, conn);
}

i32 net_dial_tls(u8 a, u8 b, u8 c, u8 d, u64 port, const char* server_name) {
  i32 clone = -1;
  i32 ctl = -1;
  u64 conn = 0;
  if (net9_connect(a, b, c, d, port, &clone, &ctl, &conn) != 0) return -1;
  u64 n = 0;
  for (u64 i = 0; NET9_TLS[i] != 0; ++i) net9_cmd_buf[n++] = NET9_TLS[i];
  for (u64 i = 0; server_name[i] != 0 && n < NET9_CMD_CAP - 1; ++i)
    net9_cmd_buf[n++] = server_name[i];
  if (net9_command(ctl, n) != 0) {
    kern::close(ctl);
    kern::close(clone);
    return -1;
  }
  return net9_open_data(clone, ctl, conn);
}
