// CRC-32 of RFC 1952 (the reflected CRC of ISO 3309 / ITU-T V.42,
// polynomial 0xEDB88320), as the gzip trailer carries it.
//
// The unit owns no state: a running CRC is a register that its user keeps,
// starting at CRC32_INIT and inverted once at the end. The tables are
// constant data computed by the compiler. Long runs are folded with the
// carry-less multiply instruction where the processor has it, else taken
// eight bytes at a time ("slicing by 8").
#pragma once

#include "frame/types.h"

inline constexpr u32 CRC32_POLY = 0xEDB88320;
inline constexpr u32 CRC32_INIT = 0xFFFFFFFF;

// Table k, entry i: the register after the byte i has been shifted through
// it followed by k zero bytes. Table 0 is the classic byte-at-a-time table
// (eight steps of "shift right, XOR the polynomial when a 1 fell out");
// table k follows from table k-1 by one more zero byte.
struct Crc32Tables {
  u32 v[8][256];
};
[[nodiscard]] consteval Crc32Tables crc32_make_tables() {
  Crc32Tables t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (u32 k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC32_POLY : c >> 1;
    t.v[0][i] = c;
  }
  for (u32 k = 1; k < 8; ++k) {
    for (u32 i = 0; i < 256; ++i) t.v[k][i] = (t.v[k - 1][i] >> 8) ^ t.v[0][t.v[k - 1][i] & 0xFF];
  }
  return t;
}
inline constexpr Crc32Tables CRC32_TABLES = crc32_make_tables();

// One byte into the register.
[[nodiscard]] inline u32 crc32_byte(u32 crc, u8 b) { return (crc >> 8) ^ CRC32_TABLES.v[0][(crc ^ b) & 0xFF]; }

// n bytes into the register, by the fastest means this processor has.
[[nodiscard]] u32 crc32_update(u32 crc, const u8* p, u64 n);
// The same eight bytes at a time, on any processor.
[[nodiscard]] u32 crc32_update_portable(u32 crc, const u8* p, u64 n);
