// Block device files and the routines the disk tools share.
#include "disktools/blkdev.h"

#include "frame/kernel.h"
#include "frame/text.h"

namespace disk {

u64 parse_u64(const char* text) {
  u64 value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<u64>(*text - '0');
  return value;
}

i32 parse_u64_exact(const char* text, u64* value) {
  if (*text == 0) return -1;
  u64 v = 0;
  for (; *text != 0; ++text) {
    if (*text < '0' || *text > '9') return -1;
    u64 digit = static_cast<u64>(*text - '0');
    if (v > (UINT64_MAX - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  *value = v;
  return 0;
}

u64 render_u64(u64 value, char* out) {
  char rev[U64_DIGITS_MAX];
  u64 n = 0;
  do {
    rev[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (u64 i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

u64 strcpy(char* dest, const char* src) {
  u64 n = 0;
  while ((dest[n] = src[n]) != 0) ++n;
  return n;
}

i32 dev_path_fits(const char* dev, const char* suffix, u64 cap) {
  return strlen_u8(dev) + strlen_u8(suffix) < cap ? 1 : 0;
}

// Builds the device path followed by `suffix`, or "" when it does not fit.
[[nodiscard]] static i64 build_dev_path(const char* dev, const char* suffix, char* out, u64 cap) {
  if (!dev_path_fits(dev, suffix, cap)) {
    out[0] = 0;
    return -1;
  }
  u64 n = strcpy(out, dev);
  n += strcpy(out + n, suffix);
  return static_cast<i64>(n);
}

i64 build_ctl_path(const char* dev, char* out, u64 cap) {
  return build_dev_path(dev, CTL_SUFFIX, out, cap);
}

u64 read_dev_size(const char* dev) {
  char path[SIZE_PATH_CAP];
  if (build_dev_path(dev, SIZE_SUFFIX, path, sizeof path) < 0) return 0;
  i32 fd = kern::open(path);
  if (fd < 0) return 0;
  char text[SIZE_TEXT_MAX + 1];
  i64 n = kern::read(fd, text, SIZE_TEXT_MAX);
  kern::close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  return parse_u64(text);
}

}  // namespace disk
