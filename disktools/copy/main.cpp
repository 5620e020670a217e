// Entry of blk_copy: blk_copy SRC DST [start_byte] [count_bytes]
//
// Arguments after count_bytes are ignored.
#include "disktools/blkdev.h"
#include "disktools/copy/copy.h"
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    write_str(kern::STDERR, "usage: blk_copy SRC DST [start_byte] [count_bytes]\n");
    return EXIT_FAIL;
  }
  // An offset or count that is no plain decimal number is refused: read
  // as far as its digits go, "-1048576" or "0x100000" would become 0 and
  // the copy would overwrite the start of the destination, a disk's
  // partition table.
  u64 start = 0;
  u64 count = 0;
  if (argc > 3 && disk::read_number_arg(COPY_PROG, "start_byte", argv[3], &start) != 0) return EXIT_FAIL;
  if (argc > 4 && disk::read_number_arg(COPY_PROG, "count_bytes", argv[4], &count) != 0) return EXIT_FAIL;
  return copy_run(argv[1], argv[2], start, count);
}
