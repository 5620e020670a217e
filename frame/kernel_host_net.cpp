// The kernel's network connection files under /net/tcp/ on a build host.
//
// Not provided yet: every path under /net/ fails to open.
#include "frame/kernel_host.h"

namespace kern::host {

static bool has_prefix(const char* s, const char* prefix) {
  for (; *prefix != 0; ++s, ++prefix) {
    if (*s != *prefix) return false;
  }
  return true;
}

bool net_claims(const char* path) { return has_prefix(path, "/net/"); }

i32 net_open(const char*, OpenMode) { return -1; }
i64 net_read(i32, void*, u64) { return -1; }
i64 net_write(i32, const void*, u64) { return -1; }
void net_close(i32 fd) { release_fd(fd); }

}  // namespace kern::host
