// Unsigned decimal numbers in text: the one reader of the digits at the
// start of a text and the one writer of a value's digits.
//
// Header only and free of the kernel services, so that every unit can use
// it: the text routines (frame/text.h, under their own names), the
// system's parsers, and the host kernel layer, which must not link the
// text routines (they write through the kernel services it provides).
#pragma once

#include "frame/types.h"

// The largest u64, 18446744073709551615, has 20 decimal digits.
inline constexpr u64 DEC_U64_MAX_DIGITS = 20;

[[nodiscard]] constexpr bool dec_is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits at the start of a text, as `dec_read` read them.
struct DecRead {
  u64 digits;  // how many (0: the text starts with something else)
  u64 value;   // their value, modulo 2^64
  bool over;   // the number is larger than the limit asked about
};

// Reads the decimal digits at the start of text[0, n): all of them, with
// no sign, no white space and leading zeros taken as they come. `over`
// tells whether their number exceeds `limit`, exactly, whatever its size:
// with a limit of the largest u64 it tells that the number does not fit 64
// bits. What a caller accepts (a whole text of digits, no leading zero, a
// number of digits) it checks on the result.
[[nodiscard]] constexpr DecRead dec_read(const char* text, u64 n, u64 limit) {
  DecRead r{0, 0, false};
  for (; r.digits < n && dec_is_digit(text[r.digits]); ++r.digits) {
    const u64 d = static_cast<u64>(text[r.digits] - '0');
    // Once above the limit, more digits only make the number larger.
    if (!r.over && (d > limit || r.value > (limit - d) / 10)) r.over = true;
    r.value = r.value * 10 + d;
  }
  return r;
}

// Writes the decimal digits of value (no sign, no padding; "0" for 0) to
// out, which holds DEC_U64_MAX_DIGITS bytes, and returns their count.
constexpr u64 dec_render(u64 value, char* out) {
  u64 n = 1;
  for (u64 rest = value / 10; rest != 0; rest /= 10) ++n;
  for (u64 i = n; i > 0; --i) {
    out[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return n;
}
