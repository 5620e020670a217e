// The block device files, left out of programs that never partition or
// format: orp. On a build host any file stands for a device in the disk
// tools' emulation, so a package whose archive names "<some file>/ctl" or
// "<disk image>p1" must not reach it; for orp every path is a plain file.
#include "frame/kernel_host.h"

namespace kern::host {

bool blk_open(const char*, OpenMode, i32*) { return false; }
i64 blk_read(i32, void*, u64) { return -1; }
i64 blk_write(i32, const void*, u64) { return -1; }
i64 blk_lseek(i32, u64, i32) { return -1; }
void blk_close(i32 fd) { release_fd(fd); }

}  // namespace kern::host
