// Block device files and the routines the disk tools share.
#include "disktools/blkdev.h"

#include "frame/kernel.h"
#include "frame/text.h"

namespace disk {

// Only the value is kept: the digit count and the overflow flag are dropped, so "32MB" gives 32
// and a text without digits gives the same 0 as "0".
u64 parse_u64(const char* text) { return text_parse_dec(text, strlen_u8(text), ~u64{0}).value; }

i32 parse_u64_exact(const char* text, u64* value) {
  const u64 len = strlen_u8(text);
  const DecRead r = text_parse_dec(text, len, ~u64{0});
  // Text after the digits shows as a count below the length: "32MB" has 2 digits in 4 bytes.
  // Leading zeros count as digits, so "0001024" passes.
  if (r.digits == 0 || r.digits != len || r.over) return -1;
  *value = r.value;
  return 0;
}

i32 read_number_arg(const char* prog, const char* what, const char* text, u64* value) {
  if (parse_u64_exact(text, value) == 0) return 0;
  say(kern::STDERR, prog, {what, " is not a decimal number that fits in 64 bits: ", text});
  return -1;
}

i32 dev_path_fits(const char* dev, const char* suffix, u64 cap) {
  // The strict comparison keeps a byte for the terminator: with "/ctl" and a cap of 64, 59 + 4
  // fits and 60 + 4 does not.
  return strlen_u8(dev) + strlen_u8(suffix) < cap ? 1 : 0;
}

// Builds the device path followed by `suffix`, or "" when it does not fit.
[[nodiscard]] static i64 build_dev_path(const char* dev, const char* suffix, char* out, u64 cap) {
  if (!dev_path_fits(dev, suffix, cap)) {
    // Written on refusal too, so `cap` must be at least 1.
    out[0] = 0;
    return -1;
  }
  Text path = text_in_cstr(out, cap);
  text_pieces(&path, {dev, suffix});
  return static_cast<i64>(path.len);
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
  // The read stops one byte short of the array, so this index is in bounds even at n = 31.
  text[n] = 0;
  return parse_u64(text);
}

}  // namespace disk
