// Entry of fmt_fat: fmt_fat /dev/blk/<dev> [size_mb]
//
// A size of 0 formats the whole device; one that is not wholly decimal is
// refused ("12abc" would otherwise format 12 MiB). Arguments after size_mb
// are ignored.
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
  u64 size_mb = 0;
  if (argc > 2 && disk::read_number_arg("fmt_fat", "size_mb", argv[2], &size_mb) != 0) return EXIT_FAIL;
  return fmt_fat_run(argv[1], size_mb);
}
