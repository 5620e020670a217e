// fmt_ext4: an ext4 file system over the whole device.
#include "disktools/format/format.h"

static constexpr char FMT_EXT4_CMD[] = "fmt_ext4\n";

i32 fmt_ext4_run(const char* dev) {
  return fmt_run("fmt_ext4", dev, FMT_EXT4_CMD, sizeof FMT_EXT4_CMD - 1,
                 "kernel formatter failed");
}
