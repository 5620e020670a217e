// Console output and byte-string routines.
#include "frame/text.h"

#include "frame/kernel.h"

// The largest u64, 18446744073709551615, has 20 decimal digits.
static constexpr u64 DEC_U64_MAX_DIGITS = 20;

u64 strlen_u8(const char* s) {
  u64 n = 0;
  while (s[n] != 0) ++n;
  return n;
}

void write_str(i32 fd, const char* s) { (void)kern::write(fd, s, strlen_u8(s)); }

void write_dec_u64(i32 fd, u64 value) {
  char rev[DEC_U64_MAX_DIGITS];
  char out[DEC_U64_MAX_DIGITS];
  u64 n = 0;
  do {
    rev[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (u64 i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  (void)kern::write(fd, out, n);
}

i64 write_full(i32 fd, const void* buf, u64 len) {
  const char* p = static_cast<const char*>(buf);
  u64 done = 0;
  while (done < len) {
    i64 w = kern::write(fd, p + done, len - done);
    if (w < 0) return w;
    if (w == 0) break;
    done += static_cast<u64>(w);
  }
  return static_cast<i64>(done);
}

void write_span(i32 fd, const char* base, u64 off, u64 len) {
  if (len == 0) return;
  (void)kern::write(fd, base + off, len);
}

i32 streq(const char* a, const char* b) {
  u64 i = 0;
  for (; a[i] != 0 && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i] ? 1 : 0;
}

i32 streq_n(const char* a, const char* b, u64 n) {
  for (u64 i = 0; i < n; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

i32 strcontains(const char* haystack, const char* needle) {
  u64 h = strlen_u8(haystack);
  u64 k = strlen_u8(needle);
  if (k == 0) return 1;
  if (h < k) return 0;
  for (u64 i = 0; i + k <= h; ++i) {
    if (streq_n(haystack + i, needle, k)) return 1;
  }
  return 0;
}

void strcopy_n(char* dst, const char* src, u64 n, u64 cap) {
  u64 take = n < cap - 1 ? n : cap - 1;
  for (u64 i = 0; i < take; ++i) dst[i] = src[i];
  dst[take] = 0;
}

void strcopy_cstr(char* dst, const char* src, u64 cap) {
  u64 i = 0;
  for (; i + 1 < cap && src[i] != 0; ++i) dst[i] = src[i];
  dst[i] = 0;
}
