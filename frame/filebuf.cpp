// Whole-file reads into fixed buffers.
#include "frame/filebuf.h"

#include "frame/kernel.h"

i64 read_file_upto(const char* path, char* buf, u64 cap) {
  i32 fd = kern::open(path);
  if (fd < 0) return READ_CANNOT_OPEN;
  u64 n = 0;
  while (n < cap) {
    i64 r = kern::read(fd, buf + n, cap - n);
    if (r < 0) {
      kern::close(fd);
      return READ_FAILED;
    }
    if (r == 0) break;
    n += static_cast<u64>(r);
  }
  kern::close(fd);
  return static_cast<i64>(n);
}
