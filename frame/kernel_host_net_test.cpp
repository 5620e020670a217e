// The emulated network connection files under /net/tcp/: what the dial
// routines rely on, checked against real sockets on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/kernel.h"
#include "tests/servers/test_server.h"
#include "tests/support/capture.h"

using testservers::Listener;
using testservers::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Reads until kern::read gives 0 or a negative result, so a failed read ends the text just as the
// end of the file does. The 64-byte buffer makes longer contents take several reads. The
// descriptor stays open and remains the caller's.
std::string read_all(i32 fd) {
  std::string s;
  char buf[64];
  i64 r;
  while ((r = kern::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
  return s;
}

// Sends the command as one write, without a newline or a NUL. The result is the write's own: the
// command's full length on success, negative when the command fails.
i64 command(i32 ctl, const std::string& cmd) { return kern::write(ctl, cmd.data(), cmd.size()); }

std::string dial_command(int port) { return "connect 127.0.0.1!" + std::to_string(port); }

// A new connection: its clone and control descriptors and its number.
struct Conn {
  // -1 stands for not open, and close_setup puts both descriptors back to it.
  i32 clone = -1;
  i32 ctl = -1;
  std::string n;
  std::string file(const char* leaf) const { return "/net/tcp/" + n + "/" + leaf; }
  // The caller owns the returned descriptor: Conn keeps no copy of it, and close_setup does not
  // close it.
  i32 open_data() const { return kern::open_write(file("data").c_str()); }
  // Closes the control and clone descriptors only. A connection whose data file is open lives on
  // after this.
  void close_setup() {
    kern::close(ctl);
    kern::close(clone);
    ctl = clone = -1;
  }
};

// Opening the clone file makes the connection, and reading it gives the number: "3\n" leaves n as
// "3" and the control path as /net/tcp/3/ctl. Both descriptors stay open for the caller to close
// with close_setup. The checks are EXPECTs because an ASSERT cannot be used in a function that
// returns a value.
Conn new_conn() {
  Conn c;
  c.clone = kern::open("/net/tcp/clone");
  EXPECT_GE(c.clone, 0);
  std::string text = read_all(c.clone);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  c.n = text.substr(0, text.size() - 1);
  c.ctl = kern::open_write(c.file("ctl").c_str());
  EXPECT_GE(c.ctl, 0);
  return c;
}

// A connection to the listener, its data file open, its setup descriptors
// closed, and the peer's end accepted.
struct Linked {
  i32 data = -1;
  int peer = -1;
  std::string ctl_path;
  // The two ends are different kinds of descriptor: peer is a host socket and goes to the host's
  // close, data belongs to the kernel layer and goes to kern::close.
  void close_both() {
    close(peer);
    kern::close(data);
  }
};

// The data file has to be opened before close_setup, since a connection with no descriptor left is
// gone and its number with it. Connecting before accept_one does not block: the host's TCP
// completes the connection from the listen queue.
Linked link_to(Listener& listener) {
  Linked l;
  Conn c = new_conn();
  const std::string cmd = dial_command(listener.port());
  EXPECT_EQ(command(c.ctl, cmd), static_cast<i64>(cmd.size()));
  l.data = c.open_data();
  EXPECT_GE(l.data, 0);
  l.ctl_path = c.file("ctl");
  c.close_setup();
  l.peer = listener.accept_one();
  EXPECT_GE(l.peer, 0);
  return l;
}

}  // namespace

TEST(KernelNet, CloneHandsOutNumberedConnections) {
  Conn a = new_conn();
  Conn b = new_conn();
  // Both connections are open at this point, so they cannot share a number.
  EXPECT_NE(a.n, b.n);
  for (const Conn* c : {&a, &b}) {
    SCOPED_TRACE(c->n);
    ASSERT_FALSE(c->n.empty());
    EXPECT_EQ(c->n.find_first_not_of("0123456789"), std::string::npos);
    // The number has one spelling, without leading zeros: "0" and "10" pass, "07" does not.
    EXPECT_TRUE(c->n == "0" || c->n[0] != '0');
    // The control file reads back the number as well.
    EXPECT_EQ(read_all(c->ctl), c->n + "\n");
  }
  // Read a byte at a time, the text is the same.
  i32 clone = kern::open("/net/tcp/clone");
  std::string text;
  char ch;
  while (kern::read(clone, &ch, 1) == 1) text.push_back(ch);
  EXPECT_EQ(text.back(), '\n');
  kern::close(clone);

  // Once every descriptor is closed, the number names nothing.
  const std::string ctl = a.file("ctl");
  // Only a is closed here. Its number must stop working although b is still open.
  a.close_setup();
  EXPECT_LT(kern::open_write(ctl.c_str()), 0);
  b.close_setup();
}

TEST(KernelNet, OnlyConnectionFilesOpen) {
  Conn c = new_conn();
  // Near misses of the valid names. If the number is 0, /net/tcp/00/ctl and /net/tcp/+0/ctl would
  // reach the connection under a lenient number parser, and the run of twenty nines is too large
  // for 64 bits, so it must not wrap round to a number in use.
  const std::vector<std::string> paths = {"/net/tcp/no-such-file",
                                          "/net/tcp/clone/",
                                          "/net/tcp/",
                                          "/net/tcp/" + c.n,
                                          "/net/tcp/" + c.n + "/",
                                          "/net/tcp/" + c.n + "/ctlx",
                                          "/net/tcp/" + c.n + "/status",
                                          "/net/tcp/0" + c.n + "/ctl",
                                          "/net/tcp/+" + c.n + "/ctl",
                                          "/net/tcp/99999999999999999999/ctl",
                                          "/net/tcp/" + c.n + "/../" + c.n + "/ctl",
                                          "/net/udp/clone",
                                          "/net/"};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_LT(kern::open(p.c_str()), 0);
    EXPECT_LT(kern::open_write(p.c_str()), 0);
  }
  c.close_setup();
}

TEST(KernelNet, ConnectionOutlivesItsSetupDescriptorsAndEndsWithItsData) {
  Listener listener;
  auto [data, peer, ctl_path] = link_to(listener);
  EXPECT_EQ(kern::write(data, "ping", 4), 4);
  char buf[16];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(send(peer, "pong!", 5, 0), 5);
  EXPECT_EQ(kern::read(data, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");
  // Ends only the peer's sending side, so its socket can still receive and can later see the
  // kernel end hang up.
  shutdown(peer, SHUT_WR);
  EXPECT_EQ(kern::read(data, buf, sizeof buf), 0);
  // The end of the stream is lasting: a second read gives 0 again, not an error.
  EXPECT_EQ(kern::read(data, buf, sizeof buf), 0);

  kern::close(data);
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0);  // the kernel hung up
  close(peer);
  EXPECT_LT(kern::open_write(ctl_path.c_str()), 0);
}

TEST(KernelNet, ClosingTheDataFileEndsTheConnectionWhileCtlIsOpen) {
  Listener listener;
  Conn c = new_conn();
  ASSERT_GE(command(c.ctl, dial_command(listener.port())), 0);
  i32 data = c.open_data();
  ASSERT_GE(data, 0);
  int peer = listener.accept_one();
  // The clone and control descriptors are still open, yet closing the data file alone must hang
  // up; the peer's recv giving 0 shows that it did.
  kern::close(data);
  char buf[4];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0);
  close(peer);
  // An ended connection has no data file to open again.
  EXPECT_LT(c.open_data(), 0);
  c.close_setup();
}

TEST(KernelNet, MalformedCommandsFailAndChangeNothing) {
  Listener listener;
  Conn c = new_conn();
  const std::string port = std::to_string(listener.port());
  // Besides bad syntax, the list holds values just past a limit: 256 is one more than an address
  // part can be, and 65536 one more than a port. The tls commands are refused because nothing is
  // connected yet.
  const std::vector<std::string> bad = {
      "",
      "connect",
      "connect ",
      "connect 127.0.0.1",
      "connect 127.0.0.1!",
      "connect 127.0.0.1:" + port,
      "connect 127.0.0!" + port,
      "connect 127.0.0.1.1!" + port,
      "connect 256.0.0.1!" + port,
      "connect 127.0.0.0001!" + port,
      "connect 127..0.1!" + port,
      "connect  127.0.0.1!" + port,
      "connect 127.0.0.1!65536",
      "connect 127.0.0.1!" + port + "\n",
      "connect 127.0.0.1!" + port + " ",
      "CONNECT 127.0.0.1!" + port,
      "connect localhost!" + port,
      "announce 127.0.0.1!" + port,
      "tls",
      "tls ",
  };
  for (const std::string& cmd : bad) {
    SCOPED_TRACE(cmd);
    EXPECT_LT(command(c.ctl, cmd), 0);
  }
  // A command with a NUL inside is no command either.
  EXPECT_LT(kern::write(c.ctl, "connect 127.0.0.1!\0", 19), 0);
  // The same kind of command through the clone descriptor fails: commands are taken through ctl.
  EXPECT_LT(kern::write(c.clone, "connect 127.0.0.1!1", 19), 0);

  // The correct command still works after all the refusals, so none of them used up or altered the
  // connection.
  EXPECT_GE(command(c.ctl, "connect 127.0.0.1!" + port), 0);
  EXPECT_LT(command(c.ctl, "connect 127.0.0.1!" + port), 0);  // connected already
  c.close_setup();
}

TEST(KernelNet, NoTrafficBeforeConnectAndNoneAfterARefusal) {
  Conn c = new_conn();
  // The data file can be opened before the connection is made; it is reading and writing that fail
  // until then.
  i32 data = c.open_data();
  ASSERT_GE(data, 0);
  char buf[4];
  EXPECT_LT(kern::read(data, buf, sizeof buf), 0);
  EXPECT_LT(kern::write(data, "x", 1), 0);
  EXPECT_LT(command(c.ctl, "tls localhost"), 0);

  EXPECT_LT(command(c.ctl, dial_command(testservers::unused_port())), 0);
  EXPECT_LT(kern::write(data, "x", 1), 0);
  Listener listener;
  // A refused connect spends the connection: even a port that does listen is now refused. Another
  // try needs a new connection from the clone file.
  EXPECT_LT(command(c.ctl, dial_command(listener.port())), 0);
  kern::close(data);
  c.close_setup();
}

TEST(KernelNet, AFailedHandshakeLeavesNothingToTalkThrough) {
  // The peer takes the connection and hangs up: TCP works, TLS cannot, and
  // nothing can then be sent in the clear.
  Listener listener;
  Conn c = new_conn();
  ASSERT_GE(command(c.ctl, dial_command(listener.port())), 0);
  i32 data = c.open_data();
  ASSERT_GE(data, 0);
  // Hanging up has to come after the connect and before the tls command, so that the handshake is
  // what meets the closed connection.
  close(listener.accept_one());
  EXPECT_LT(command(c.ctl, "tls localhost"), 0);
  EXPECT_LT(kern::write(data, "GET / HTTP/1.0\r\n\r\n", 18), 0);
  char buf[4];
  EXPECT_LT(kern::read(data, buf, sizeof buf), 0);
  kern::close(data);
  c.close_setup();
}

TEST(KernelNet, TlsCarriesTheBytesOnceVerified) {
  TempDir tmp;
  write_file(tmp.file("hello.txt"), "hello over tls");
  testservers::Server server("https-files", tmp.path(), tmp.file("state"));
  ASSERT_TRUE(server.ok()) << server.error();
  // Set before the tls command, because the handshake checks the server's certificate against this
  // CA file.
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file());

  Conn c = new_conn();
  ASSERT_GE(command(c.ctl, dial_command(server.port())), 0);
  ASSERT_GE(command(c.ctl, "tls localhost"), 0);
  EXPECT_LT(command(c.ctl, "tls localhost"), 0);  // set up already
  i32 data = c.open_data();
  ASSERT_GE(data, 0);
  // The TLS state belongs to the connection, so the data file goes on encrypting after the
  // descriptor that set it up is closed.
  c.close_setup();
  const std::string req = "GET /hello.txt HTTP/1.0\r\n\r\n";
  ASSERT_EQ(kern::write(data, req.data(), req.size()), static_cast<i64>(req.size()));
  // The server closes without close_notify, which ends the response.
  const std::string response = read_all(data);
  kern::close(data);
  EXPECT_EQ(response.substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(response.substr(response.size() - 14), "hello over tls");
}

TEST(KernelNet, AStalledPeerRunsIntoTheIdleTimeout) {
  // In milliseconds, and set before the connection is made. The peer never sends, so the read must
  // give up, with a negative result rather than the 0 that would mean a normal end.
  ScopedEnv idle("VELKOR_NET_IDLE_TIMEOUT_MS", "300");
  Listener listener;
  Linked l = link_to(listener);
  char buf[4];
  EXPECT_LT(kern::read(l.data, buf, sizeof buf), 0);
  l.close_both();
}

TEST(KernelNet, TheDeadlineEndsEvenABusyConnection) {
  ScopedEnv deadline("VELKOR_NET_DEADLINE_MS", "1000");
  Listener listener;
  Linked l = link_to(listener);
  char buf[4];
  // Two bytes are sent and one is read, which leaves one waiting when the deadline passes.
  ASSERT_EQ(send(l.peer, "ab", 2, 0), 2);
  EXPECT_EQ(kern::read(l.data, buf, 1), 1);
  // 1300 ms is longer than the 1000 ms deadline whatever time the connecting took.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // A byte is waiting, but the connection's time is up.
  EXPECT_LT(kern::read(l.data, buf, 1), 0);
  EXPECT_LT(kern::write(l.data, "x", 1), 0);
  l.close_both();
}

TEST(KernelNet, SocketsAreCloseOnExec) {
  Listener listener;
  Conn c = new_conn();
  ASSERT_GE(command(c.ctl, dial_command(listener.port())), 0);
  i32 data = c.open_data();
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Links to sockets read like "socket:[12345]". If a link cannot be read, target is empty and
    // the entry is skipped.
    if (target.rfind("socket:", 0) != 0) continue;
    ++sockets;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  EXPECT_GE(sockets, 2);  // the listener and the connection
  for (i32 fd : {data, c.ctl, c.clone}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  kern::close(data);
  c.close_setup();
}

TEST(KernelNet, TheConnectionTableIsFiniteAndReused) {
  std::vector<i32> clones;
  // The bound only keeps the loop finite. If no open ever failed there would be 10000 descriptors,
  // and the check on the size below would fail.
  for (int i = 0; i < 10000; ++i) {
    i32 fd = kern::open("/net/tcp/clone");
    if (fd < 0) break;
    clones.push_back(fd);
  }
  ASSERT_FALSE(clones.empty());
  ASSERT_LT(clones.size(), 10000u);
  // Giving back one connection must make room for exactly the open that follows.
  kern::close(clones.back());
  clones.pop_back();
  i32 again = kern::open("/net/tcp/clone");
  EXPECT_GE(again, 0);
  kern::close(again);
  for (i32 fd : clones) kern::close(fd);
}
