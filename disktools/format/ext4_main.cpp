// Entry of fmt_ext4: fmt_ext4 /dev/blk/<dev>
//
// Arguments after the device are ignored.
#include "disktools/format/format.h"
#include "frame/exit.h"
#include "frame/kernel.h"
#include "frame/text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    write_str(kern::STDERR, "usage: fmt_ext4 /dev/blk/<dev>\n");
    return EXIT_FAIL;
  }
  return fmt_ext4_run(argv[1]);
}
