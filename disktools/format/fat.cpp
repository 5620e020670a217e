// fmt_fat: a FAT file system over the device, or over its first size_mb
// MiB.
#include "disktools/format/format.h"

i32 fmt_fat_run(const char* dev, u64 size_mb) {
  // The longest command fits the buffer (asserted in format.h).
  char buf[FMT_CMD_CAP];
  Text cmd = text_in(buf, sizeof buf);
  text_str(&cmd, "fmt_fat");
  if (size_mb != 0) text_pieces(&cmd, {" ", piece_dec(size_mb)});
  text_char(&cmd, '\n');
  return fmt_run("fmt_fat", dev, cmd.data, cmd.len, "kernel formatter failed (stub)");
}
