// CRC-32 of RFC 1952 (the reflected CRC of ISO 3309 / ITU-T V.42,
// polynomial 0xEDB88320), as the gzip trailer carries it.
//
// The unit owns no state: a running CRC is a register that its user keeps,
// starting at CRC32_INIT and inverted once at the end. The byte-at-a-time
// table is constant data computed by the compiler.
#pragma once

#include "frame/types.h"

inline constexpr u32 CRC32_POLY = 0xEDB88320;
inline constexpr u32 CRC32_INIT = 0xFFFFFFFF;

// Entry i is the register after shifting the byte i through it bit by
// bit: eight steps of "shift right, XOR the polynomial when a 1 fell out".
struct Crc32Table {
  u32 v[256];
};
[[nodiscard]] consteval Crc32Table crc32_make_table() {
  Crc32Table t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (u32 k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC32_POLY : c >> 1;
    t.v[i] = c;
  }
  return t;
}
inline constexpr Crc32Table CRC32_TABLE = crc32_make_table();

// One byte into the register.
[[nodiscard]] inline u32 crc32_byte(u32 crc, u8 b) { return (crc >> 8) ^ CRC32_TABLE.v[(crc ^ b) & 0xFF]; }
