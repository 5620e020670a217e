// fmt_fat: a FAT file system over the device, or over its first size_mb
// MiB.
#include "disktools/format/format.h"

i32 fmt_fat_run(const char* dev, u64 size_mb) {
  char cmd[FMT_CMD_CAP];
  u64 n = disk::strcpy(cmd, "fmt_fat");
  if (size_mb != 0) {
    cmd[n++] = ' ';
    n += disk::render_u64(size_mb, cmd + n);
  }
  cmd[n++] = '\n';
  return fmt_run("fmt_fat", dev, cmd, n, "fmt_fat: kernel formatter failed (stub)\n");
}
