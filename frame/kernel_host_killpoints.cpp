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

// Counts a call when the service's wrapper returns, so after the service
// proper has returned and its result has been taken (for a service without
// a result too): `paths` are the path arguments the trace line shows, none,
// one or two.
struct Passed {
  const char* service;
  const char* paths[2];
  ~Passed() { kp_passed(service, paths[0], paths[1]); }
};

}  // namespace

// A row's traced paths, (path) or (from, to) or (), as the initializer of
// Passed::paths.
#define KP_PATHS(...) {__VA_ARGS__}

#define KERN_SERVICE(attributes, result, name, parameters, arguments, traced) \
  result name parameters {                                                     \
    const Passed passed{#name, KP_PATHS traced};                               \
    return direct::name arguments;                                             \
  }
// Nothing comes after exit: it is counted, and killed at, before it runs.
#define KERN_SERVICE_NORETURN(name, parameters, arguments) \
  void name parameters {                                   \
    kp_passed(#name);                                      \
    direct::name arguments;                                \
  }
#include "frame/kernel_services.def"

#undef KP_PATHS

}  // namespace kern
