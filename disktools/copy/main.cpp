// Entry of blk_copy: blk_copy SRC DST [start_byte] [count_bytes]
//
// Arguments after count_bytes are ignored.
#include "disktools/blkdev.h"
#include "disktools/copy/copy.h"
#include "frame/kernel.h"
#include "frame/text.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    write_str(kern::STDERR, "usage: blk_copy SRC DST [start_byte] [count_bytes]\n");
    return 1;
  }
  u64 start = argc > 3 ? disk::parse_u64(argv[3]) : 0;
  u64 count = argc > 4 ? disk::parse_u64(argv[4]) : 0;
  return copy_run(argv[1], argv[2], start, count);
}
