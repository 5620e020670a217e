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
  u64 esp_mb = argc > 2 ? disk::parse_u64(argv[2]) : 0;
  return part_run(argv[1], esp_mb);
}
