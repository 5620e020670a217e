/*
 * Runs serve.py as a child process and supplies the loopback sockets and environment changes that
 * network tests need. A Server spawns the script, reads its start-up lines from a pipe until
 * "ready", and stops and reaps the child when destroyed. make_ca uses the same spawning code but
 * waits for the script to finish. Children inherit the current environment, so a ScopedEnv must
 * exist before the Server that is to see its value.
 */
#include "tests/servers/test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testservers {

namespace {

// The budget for the whole start-up, not for each line.
constexpr int START_TIMEOUT_MS = 30000;

// Runs serve.py with args; its standard output comes back through *out_fd
// when out_fd is given. The process id, or -1.
pid_t spawn_serve(const std::vector<std::string>& args, int* out_fd) {
  std::vector<std::string> all = {VELKOR_PYTHON, VELKOR_SERVE_PY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn is
  // done.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd != nullptr) {
    // Close-on-exec keeps both pipe ends out of the child's program; the copy made on descriptor 1
    // does not carry the flag and stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, VELKOR_PYTHON, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd != nullptr) {
    // While the parent held a write end, a child that died early would never show as end of file.
    close(pipe_fds[1]);
    if (rc != 0) {
      close(pipe_fds[0]);
      return -1;
    }
    *out_fd = pipe_fds[0];
  }
  return rc == 0 ? pid : -1;
}

// One line from fd, waiting at most until `deadline_ms` of CLOCK_MONOTONIC.
bool read_line(int fd, std::string* line, long long deadline_ms) {
  line->clear();
  for (;;) {
    // The clock is read again for each byte, so slow output or interrupted polls cannot stretch
    // the deadline.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long now = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    if (now >= deadline_ms) return false;
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(deadline_ms - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char ch;
    // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
    ssize_t n = read(fd, &ch, 1);
    if (n <= 0) return false;
    if (ch == '\n') return true;
    line->push_back(ch);
  }
}

}  // namespace

Server::Server(const std::string& mode, const std::string& dir, const std::string& state_dir,
               const std::vector<std::string>& extra) {
  std::vector<std::string> args = {mode, dir, "--state-dir", state_dir};
  args.insert(args.end(), extra.begin(), extra.end());
  int out = -1;
  pid_ = spawn_serve(args, &out);
  if (pid_ < 0) {
    error_ = "cannot start serve.py";
    return;
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long deadline = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000 + START_TIMEOUT_MS;
  int port = 0;
  std::string line;
  while (read_line(out, &line, deadline)) {
    if (line.rfind("port ", 0) == 0) port = std::atoi(line.c_str() + 5);
    if (line.rfind("ca ", 0) == 0) ca_ = line.substr(3);
    if (line == "ready") {
      // The port is published only at "ready", so ok() stays false for a server that announced a
      // port and then stalled or exited.
      port_ = port;
      break;
    }
  }
  close(out);
  if (port_ <= 0) error_ = "serve.py " + mode + " did not come up (see " + state_dir + ")";
}

Server::~Server() {
  // This also keeps -1 away from kill, where it would mean every process the caller may signal. A
  // child that started but never became ready has a valid id and is stopped below.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string make_ca(const std::string& dir) {
  pid_t pid = spawn_serve({"make-ca", dir}, nullptr);
  if (pid < 0) return "";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return dir + "/ca.pem";
}

namespace {

// Binds s to an ephemeral port of 127.0.0.1 and returns the port, or -1.
int bind_loopback(int s) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // The port is still 0 from the memset, which asks the kernel to pick a free one; getsockname
  // then tells which.
  if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return -1;
  }
  return ntohs(sin.sin_port);
}

}  // namespace

int unused_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int port = bind_loopback(s);
  close(s);
  return port;
}

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int port = bind_loopback(fd_);
  // port_ stays 0 unless both steps worked, so tests can check port() alone.
  if (port > 0 && listen(fd_, 16) == 0) port_ = port;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

int Listener::accept_one() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
  // tells a variable that was unset from one that was empty.
  if (had_) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace testservers
