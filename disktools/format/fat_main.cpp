// Entry of fmt_fat: fmt_fat /dev/blk/<dev> [size_mb]
//
// A size of 0, or one that does not start with a digit, formats the whole
// device. Arguments after size_mb are ignored.
#include "disktools/blkdev.h"
#include "disktools/format/format.h"
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    write_str(kern::STDERR, "usage: fmt_fat /dev/blk/<dev> [size_mb]\n");
    return EXIT_FAIL;
  }
  u64 size_mb = argc > 2 ? disk::parse_u64(argv[2]) : 0;
  return fmt_fat_run(argv[1], size_mb);
}
