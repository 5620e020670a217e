// What both formatters do with their command.
#include "disktools/format/format.h"

#include "frame/exit.h"
#include "frame/kernel.h"

// Carries a formatter's finished command to the device's control file; path, open and write are
// tried in that order, and the first to fail ends the run with EXIT_FAIL.
i32 fmt_run(const char* prog, const char* dev, const char* cmd, u64 len, const char* failure) {
  char ctl_path[FMT_CTL_PATH_CAP];
  if (disk::build_ctl_path(dev, ctl_path, sizeof ctl_path) < 0) {
    say(kern::STDERR, prog, {"device path too long: ", dev});
    return EXIT_FAIL;
  }
  i32 ctl = kern::open_write(ctl_path);
  if (ctl < 0) {
    say(kern::STDERR, prog, {"cannot open ", ctl_path});
    return EXIT_FAIL;
  }
  i64 rc = kern::write(ctl, cmd, len);
  // Closed before rc is examined, so the failure return below needs no close of its own.
  kern::close(ctl);
  if (rc < 0) {
    say(kern::STDERR, prog, {failure});
    return EXIT_FAIL;
  }
  say(kern::STDOUT, prog, {dev, " OK"});
  return EXIT_OK;
}
