// Entry of velkor_partition: velkor_partition /dev/blk/<dev> [esp_mb]
//
// Arguments after esp_mb are ignored.
#include "disktools/blkdev.h"
#include "disktools/partition/partition.h"
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    write_str(kern::STDERR, "usage: velkor_partition /dev/blk/<dev> [esp_mb]\n");
    return EXIT_FAIL;
  }
  // An esp_mb that is no plain decimal number is refused, not read as far
  // as its digits go: "1e2" would lay out a 1 MiB ESP, "-5" the default.
  // 0 asks for the default.
  u64 esp_mb = 0;
  if (argc > 2 && disk::read_number_arg(PART_PROG, "esp_mb", argv[2], &esp_mb) != 0) return EXIT_FAIL;
  return part_run(argv[1], esp_mb);
}
