// The hash indexes' shared parts: the hash of a byte string and the size
// of a table for a count of keys.
//
// Every index of the system is open addressing with linear probing over a
// table of 32-bit entries, sized for the count it holds: a power of two at
// least twice that count, so a probe ends at an empty slot within a few
// steps, and only that many slots are ever cleared.
#pragma once

#include "frame/types.h"

// An empty slot, and "none" wherever a 32-bit row number is kept.
inline constexpr u32 HASH_NONE = 0xFFFFFFFFu;

// The smallest table a hash index uses.
inline constexpr u64 HASH_SLOTS_MIN = 16;

// FNV-1a over the n bytes at s (64 bits).
[[nodiscard]] inline u64 bytes_hash(const char* s, u64 n) {
  u64 h = 14695981039346656037ull;
  for (u64 i = 0; i < n; ++i) h = (h ^ static_cast<u8>(s[i])) * 1099511628211ull;
  return h;
}

// The slots for `count` keys: a power of two, at least twice the count
// and at least HASH_SLOTS_MIN.
[[nodiscard]] constexpr u64 hash_slots_for(u64 count) {
  u64 slots = HASH_SLOTS_MIN;
  while (slots < 2 * count) slots *= 2;
  return slots;
}
static_assert(hash_slots_for(0) == HASH_SLOTS_MIN && hash_slots_for(8) == 16 && hash_slots_for(9) == 32);
