#include "orp/transport/net9.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "frame/kernel.h"
#include "tests/servers/test_server.h"
#include "tests/support/capture.h"

using testservers::Listener;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

size_t open_fd_count() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::string command_text(size_t len) { return std::string(net9_cmd_buf, len); }

}  // namespace

TEST(Net9PutDec, DecimalWithoutLeadingZeros) {
  struct Case {
    u64 value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {65535, "65535"},
      {18446744073709551615u, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    buf[0] = '>';
    const u64 end = net9_put_dec(buf, 1, c.value);
    EXPECT_EQ(end, 1 + std::strlen(c.text));
    EXPECT_EQ(std::string(buf + 1, end - 1), c.text);
    EXPECT_EQ(buf[end], '#');
  }
}

TEST(Net9BuildPath, NumberedConnectionFiles) {
  net9_build_path(4, "ctl");
  EXPECT_STREQ(net9_path_buf, "/net/tcp/4/ctl");
  net9_build_path(0, "data");
  EXPECT_STREQ(net9_path_buf, "/net/tcp/0/data");
  net9_build_path(9999999999999999u, "data");
  EXPECT_STREQ(net9_path_buf, "/net/tcp/9999999999999999/data");
}

TEST(Net9ReadConn, EveryDigitOfOneReadCounts) {
  struct Case {
    const char* name;
    std::string text;
    i64 conn;
  };
  const Case cases[] = {
      {"number and line feed", "4\n", 4},
      {"leading zeros", "007", 7},
      {"digits among other bytes", " 1x2\n", 12},
      {"only sixteen bytes are read", "12345678901234567890", 1234567890123456},
      {"nothing", "", -1},
      {"no digit", "clone\n", -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("clone"), c.text);
    i32 fd = kern::open(dir.file("clone").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(net9_read_conn(fd), c.conn);
    kern::close(fd);
  }
  EXPECT_EQ(net9_read_conn(-1), -1);
}

TEST(NetDial, ConnectsAndLeavesOnlyTheDataDescriptorOpen) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const size_t before = open_fd_count();
  i32 data = net_dial(127, 0, 0, 1, static_cast<u64>(listener.port()));
  ASSERT_GE(data, 0);
  const std::string connect = "connect 127.0.0.1!" + std::to_string(listener.port());
  EXPECT_EQ(command_text(connect.size()), connect);

  int peer = listener.accept_one();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(kern::write(data, "ping", 4), 4);
  char buf[8];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(send(peer, "pong", 4, 0), 4);
  EXPECT_EQ(kern::read(data, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  close(peer);
  EXPECT_EQ(kern::read(data, buf, sizeof buf), 0);
  kern::close(data);
  // Clone and control descriptors were closed by the dial, and the data
  // descriptor took the socket with it.
  EXPECT_EQ(open_fd_count(), before);
}

TEST(NetDial, RefusedConnectionsCloseEverything) {
  const int port = testservers::unused_port();
  const size_t before = open_fd_count();
  EXPECT_LT(net_dial(127, 0, 0, 1, static_cast<u64>(port)), 0);
  EXPECT_EQ(open_fd_count(), before);

  EXPECT_LT(net_dial_tls(127, 0, 0, 1, static_cast<u64>(port), "localhost"), 0);
  EXPECT_EQ(open_fd_count(), before);
  // The tls command was never built, let alone sent.
  const std::string connect = "connect 127.0.0.1!" + std::to_string(port);
  EXPECT_EQ(command_text(connect.size()), connect);

  // Octets of 0 are written as 0.
  EXPECT_LT(net_dial(0, 0, 0, 0, 0), 0);
  EXPECT_EQ(command_text(16), "connect 0.0.0.0!");
  EXPECT_EQ(open_fd_count(), before);
}

TEST(NetDialTls, AFailedTlsCommandClosesEverything) {
  // The connection is made, but a server name longer than any DNS name
  // makes the tls command fail.
  Listener listener;
  const size_t before = open_fd_count();
  std::string name(400, 'n');
  name[0] = 'x';
  i32 data = net_dial_tls(127, 0, 0, 1, static_cast<u64>(listener.port()), name.c_str());
  EXPECT_LT(data, 0);
  // "tls " and the name, cut so that the command holds 319 bytes.
  EXPECT_EQ(command_text(NET9_CMD_CAP - 1), "tls " + name.substr(0, NET9_CMD_CAP - 5));
  int peer = listener.accept_one();
  close(peer);
  EXPECT_EQ(open_fd_count(), before);
}
