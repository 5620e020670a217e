// fmt_fat: a FAT file system over the device, or over its first size_mb
// MiB.
#include "disktools/format/format.h"
#include "frame/kernel.h"
#include "frame/text.h"

i32 fmt_fat_run(const char* dev, u64 size_mb) {
  char ctl_path[FMT_CTL_PATH_CAP];
  i32 ctl = fmt_open_ctl("fmt_fat", dev, ctl_path);
  if (ctl < 0) return 1;
  char cmd[FMT_CMD_CAP];
  u64 n = disk::strcpy(cmd, "fmt_fat");
  if (size_mb != 0) {
    cmd[n++] = ' ';
    n += disk::render_u64(size_mb, cmd + n);
  }
  cmd[n++] = '\n';
  i64 rc = kern::write(ctl, cmd, n);
  kern::close(ctl);
  if (rc < 0) {
    write_str(kern::STDERR, "fmt_fat: kernel formatter failed (stub)\n");
    return 1;
  }
  write_str(kern::STDOUT, "fmt_fat: ");
  write_str(kern::STDOUT, dev);
  write_str(kern::STDOUT, " OK\n");
  return 0;
}
