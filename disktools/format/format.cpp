// What both formatters do with their command.
#include "disktools/format/format.h"

#include "frame/kernel.h"
#include "frame/text.h"

i32 fmt_run(const char* prog, const char* dev, const char* cmd, u64 len, const char* failure) {
  char ctl_path[FMT_CTL_PATH_CAP];
  if (disk::build_ctl_path(dev, ctl_path, sizeof ctl_path) < 0) {
    write_str(kern::STDERR, prog);
    write_str(kern::STDERR, ": device path too long: ");
    write_str(kern::STDERR, dev);
    write_str(kern::STDERR, "\n");
    return 1;
  }
  i32 ctl = kern::open_write(ctl_path);
  if (ctl < 0) {
    write_str(kern::STDERR, prog);
    write_str(kern::STDERR, ": cannot open ");
    write_str(kern::STDERR, ctl_path);
    write_str(kern::STDERR, "\n");
    return 1;
  }
  i64 rc = kern::write(ctl, cmd, len);
  kern::close(ctl);
  if (rc < 0) {
    write_str(kern::STDERR, failure);
    return 1;
  }
  write_str(kern::STDOUT, prog);
  write_str(kern::STDOUT, ": ");
  write_str(kern::STDOUT, dev);
  write_str(kern::STDOUT, " OK\n");
  return 0;
}
