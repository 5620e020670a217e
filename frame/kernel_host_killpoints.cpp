// The kernel services of the kill-point variant: each one calls the
// service proper (kern::direct, kernel_host.cpp) and then counts the call,
// writes it to the trace and, at the chosen call, kills the process.
//
// Owns the call counter, the chosen call and the trace descriptor.
#include "frame/kernel_host_killpoints.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kern {
namespace {

constinit bool kp_ready = false;
constinit u64 kp_calls = 0;
constinit u64 kp_kill_after = 0;  // 0: never
constinit int kp_trace_fd = -1;

void kp_setup() {
  kp_ready = true;
  const char* after = ::getenv("VELKOR_KILL_AFTER");
  if (after != nullptr && *after != 0) {
    char* end = nullptr;
    unsigned long long k = std::strtoull(after, &end, 10);
    // A value that is no number would silently turn the kills off.
    if (*end != 0) {
      static constexpr char BAD[] = "kill points: VELKOR_KILL_AFTER is not a decimal number\n";
      (void)::write(2, BAD, sizeof BAD - 1);
      ::_exit(125);
    }
    kp_kill_after = k;
  }
  const char* trace = ::getenv("VELKOR_KILL_TRACE");
  if (trace != nullptr && *trace != 0) {
    kp_trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (kp_trace_fd < 0) {
      static constexpr char BAD[] = "kill points: cannot open VELKOR_KILL_TRACE\n";
      (void)::write(2, BAD, sizeof BAD - 1);
      ::_exit(125);
    }
  }
}

// Counts the call that has just returned. The trace line goes out before
// the kill, so the trace of a killed run ends with the call it was killed
// after.
void kp_passed(const char* service, const char* path = nullptr, const char* path2 = nullptr) {
  if (!kp_ready) kp_setup();
  ++kp_calls;
  if (kp_trace_fd >= 0) {
    char line[2048];
    int n = std::snprintf(line, sizeof line, "%llu %s%s%s%s%s\n", static_cast<unsigned long long>(kp_calls),
                          service, path != nullptr ? " " : "", path != nullptr ? path : "",
                          path2 != nullptr ? " " : "", path2 != nullptr ? path2 : "");
    if (n > 0) (void)::write(kp_trace_fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  }
  if (kp_calls == kp_kill_after) ::raise(SIGKILL);
}

}  // namespace

i32 open(const char* path) {
  i32 r = direct::open(path);
  kp_passed("open", path);
  return r;
}

i32 open_write(const char* path) {
  i32 r = direct::open_write(path);
  kp_passed("open_write", path);
  return r;
}

i32 open_update(const char* path) {
  i32 r = direct::open_update(path);
  kp_passed("open_update", path);
  return r;
}

i32 open_regular(const char* path) {
  i32 r = direct::open_regular(path);
  kp_passed("open_regular", path);
  return r;
}

i32 open_regular_follow(const char* path) {
  i32 r = direct::open_regular_follow(path);
  kp_passed("open_regular_follow", path);
  return r;
}

i32 open_write_regular(const char* path) {
  i32 r = direct::open_write_regular(path);
  kp_passed("open_write_regular", path);
  return r;
}

i32 open_update_regular(const char* path) {
  i32 r = direct::open_update_regular(path);
  kp_passed("open_update_regular", path);
  return r;
}

i64 read(i32 fd, void* buf, u64 len) {
  i64 r = direct::read(fd, buf, len);
  kp_passed("read");
  return r;
}

i64 write(i32 fd, const void* buf, u64 len) {
  i64 r = direct::write(fd, buf, len);
  kp_passed("write");
  return r;
}

void close(i32 fd) {
  direct::close(fd);
  kp_passed("close");
}

i32 mkdir(const char* path) {
  i32 r = direct::mkdir(path);
  kp_passed("mkdir", path);
  return r;
}

PrivateDir mkdir_private(const char* path) {
  PrivateDir r = direct::mkdir_private(path);
  kp_passed("mkdir_private", path);
  return r;
}

i32 unlink(const char* path) {
  i32 r = direct::unlink(path);
  kp_passed("unlink", path);
  return r;
}

i32 rename(const char* from, const char* to) {
  i32 r = direct::rename(from, to);
  kp_passed("rename", from, to);
  return r;
}

i32 fsync(i32 fd) {
  i32 r = direct::fsync(fd);
  kp_passed("fsync");
  return r;
}

i32 fsync_dir(const char* path) {
  i32 r = direct::fsync_dir(path);
  kp_passed("fsync_dir", path);
  return r;
}

i64 spawn(const char* path, const char* const* argv, u64 in_fd, u64 out_fd, const char* const* envp) {
  i64 r = direct::spawn(path, argv, in_fd, out_fd, envp);
  kp_passed("spawn", path);
  return r;
}

i64 waitpid(i64 pid) {
  i64 r = direct::waitpid(pid);
  kp_passed("waitpid");
  return r;
}

i64 resolve(const char* name, u64 len) {
  i64 r = direct::resolve(name, len);
  kp_passed("resolve");
  return r;
}

i64 lseek(i32 fd, u64 offset, i32 origin) {
  i64 r = direct::lseek(fd, offset, origin);
  kp_passed("lseek");
  return r;
}

// Nothing comes after exit: it is counted, and killed at, before it runs.
void exit(i32 status) {
  kp_passed("exit");
  direct::exit(status);
}

}  // namespace kern
