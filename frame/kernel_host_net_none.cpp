// The network connection files, left out of programs that never dial: the
// disk tools. No path is taken for a network file, so /net/... is an
// ordinary (and on a build host missing) path for them.
#include "frame/kernel_host.h"

namespace kern::host {

bool net_claims(const char*) { return false; }
i32 net_open(const char*, OpenMode) { return -1; }
i64 net_read(i32, void*, u64) { return -1; }
i64 net_write(i32, const void*, u64) { return -1; }
void net_close(i32 fd) { release_fd(fd); }

}  // namespace kern::host
