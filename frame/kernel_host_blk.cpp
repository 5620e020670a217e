// The kernel's block device files on a build host.
//
// Not provided yet: no path is taken for a block device file.
#include "frame/kernel_host.h"

namespace kern::host {

bool blk_open(const char*, OpenMode, i32*) { return false; }
i64 blk_read(i32, void*, u64) { return -1; }
i64 blk_write(i32, const void*, u64) { return -1; }
i64 blk_lseek(i32, u64, i32) { return -1; }
void blk_close(i32 fd) { release_fd(fd); }

}  // namespace kern::host
