/*
 * Checks dialling through the /net files from the bottom up. The path and command builders are
 * compared as plain text, the connection number is read back from scratch files, and whole dials
 * then run against a loopback Listener. The dial tests count this process's open descriptors
 * before and after, so one left behind on a success or failure path shows up as a difference.
 */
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

// The directory stream being read is an open descriptor too and is counted in each call alike, so
// only the difference between two counts means anything.
size_t open_fd_count() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

TEST(Net9BuildPath, NumberedConnectionFiles) {
  char path[NET9_PATH_CAP];
  net9_build_path(path, 4, "ctl");
  EXPECT_STREQ(path, "/net/tcp/4/ctl");
  net9_build_path(path, 0, "data");
  EXPECT_STREQ(path, "/net/tcp/0/data");
  // Sixteen digits is the longest number net9_read_conn takes in, so this is the widest path a
  // connection read that way needs.
  net9_build_path(path, 9999999999999999u, "data");
  EXPECT_STREQ(path, "/net/tcp/9999999999999999/data");
}

TEST(Net9Commands, ConnectAndTlsCommandText) {
  struct Case {
    // The first octet sits in the top byte: 0x0A000202 is 10.0.2.2.
    u32 addr;
    u64 port;
    const char* text;
  };
  // Octets and ports in decimal without leading zeros; 0 is written as 0.
  const Case cases[] = {
      {0x0A000202, 443, "connect 10.0.2.2!443"},
      {0, 80, "connect 0.0.0.0!80"},
      {0x7F000001, 0, "connect 127.0.0.1!0"},
      {0xFFFFFFFF, 65535, "connect 255.255.255.255!65535"},
  };
  char cmd[NET9_CMD_CAP];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const u64 n = net9_connect_cmd(cmd, c.addr, c.port);
    EXPECT_EQ(std::string(cmd, n), c.text);
  }
  u64 n = net9_tls_cmd(cmd, "pkg.velkor.org");
  EXPECT_EQ(std::string(cmd, n), "tls pkg.velkor.org");
  // "tls " and the name, cut so that the command holds 319 bytes.
  const std::string name(400, 'n');
  n = net9_tls_cmd(cmd, name.c_str());
  // Of the 319 bytes, "tls " takes 4 and the name 315, which is the capacity of 320 less 5.
  EXPECT_EQ(std::string(cmd, n), "tls " + name.substr(0, NET9_CMD_CAP - 5));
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
    // write_file truncates, so a short case keeps no bytes of a longer one before it.
    write_file(dir.file("clone"), c.text);
    i32 fd = kern::open(dir.file("clone").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(net9_read_conn(fd), c.conn);
    kern::close(fd);
  }
  // A read that fails gives the same -1 as a text without digits.
  EXPECT_EQ(net9_read_conn(-1), -1);
}

TEST(NetDial, ConnectsAndLeavesOnlyTheDataDescriptorOpen) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  // Taken once the listener exists, so its socket is in both counts.
  const size_t before = open_fd_count();
  i32 data = net_dial(0x7F000001, static_cast<u64>(listener.port()));
  ASSERT_GE(data, 0);

  // The kernel completes the connection in the listen backlog, which is why one thread can dial
  // first and accept afterwards.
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
  // With the peer closed and "pong" already taken, the read reports end of stream as 0, not as an
  // error.
  EXPECT_EQ(kern::read(data, buf, sizeof buf), 0);
  kern::close(data);
  // Clone and control descriptors were closed by the dial, and the data
  // descriptor took the socket with it.
  EXPECT_EQ(open_fd_count(), before);
}

TEST(NetDial, RefusedConnectionsCloseEverything) {
  const int port = testservers::unused_port();
  const size_t before = open_fd_count();
  EXPECT_LT(net_dial(0x7F000001, static_cast<u64>(port)), 0);
  EXPECT_EQ(open_fd_count(), before);

  EXPECT_LT(net_dial_tls(0x7F000001, static_cast<u64>(port), "localhost"), 0);
  EXPECT_EQ(open_fd_count(), before);

  EXPECT_LT(net_dial(0, 0), 0);
  EXPECT_EQ(open_fd_count(), before);
}

TEST(NetDialTls, AFailedTlsCommandClosesEverything) {
  // The connection is made, but a server name longer than any DNS name
  // makes the tls command fail.
  Listener listener;
  const size_t before = open_fd_count();
  std::string name(400, 'n');
  name[0] = 'x';
  i32 data = net_dial_tls(0x7F000001, static_cast<u64>(listener.port()), name.c_str());
  EXPECT_LT(data, 0);
  // accept_one blocks until a connection is there, so getting past it also shows that the dial
  // reached the listener. The accepted socket must be closed before the count, or it would be
  // counted as a leak.
  int peer = listener.accept_one();
  close(peer);
  EXPECT_EQ(open_fd_count(), before);
}
