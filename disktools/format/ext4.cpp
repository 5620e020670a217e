// fmt_ext4: an ext4 file system over the whole device.
#include "disktools/format/format.h"
#include "frame/kernel.h"
#include "frame/text.h"

static constexpr char FMT_EXT4_CMD[] = "fmt_ext4\n";

i32 fmt_ext4_run(const char* dev) {
  char ctl_path[FMT_CTL_PATH_CAP];
  i32 ctl = fmt_open_ctl("fmt_ext4", dev, ctl_path);
  if (ctl < 0) return 1;
  i64 rc = kern::write(ctl, FMT_EXT4_CMD, sizeof FMT_EXT4_CMD - 1);
  kern::close(ctl);
  if (rc < 0) {
    write_str(kern::STDERR, "fmt_ext4: kernel formatter failed\n");
    return 1;
  }
  write_str(kern::STDOUT, "fmt_ext4: ");
  write_str(kern::STDOUT, dev);
  write_str(kern::STDOUT, " OK\n");
  return 0;
}
