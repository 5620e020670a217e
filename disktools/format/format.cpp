// The control file as both formatters open it.
#include "disktools/format/format.h"

#include "frame/kernel.h"
#include "frame/text.h"

i32 fmt_open_ctl(const char* prog, const char* dev, char* ctl_path) {
  if (disk::build_ctl_path(dev, ctl_path, FMT_CTL_PATH_CAP) < 0) {
    write_str(kern::STDERR, prog);
    write_str(kern::STDERR, ": device path too long: ");
    write_str(kern::STDERR, dev);
    write_str(kern::STDERR, "\n");
    return -1;
  }
  i32 ctl = kern::open_write(ctl_path);
  if (ctl < 0) {
    write_str(kern::STDERR, prog);
    write_str(kern::STDERR, ": cannot open ");
    write_str(kern::STDERR, ctl_path);
    write_str(kern::STDERR, "\n");
  }
  return ctl;
}
