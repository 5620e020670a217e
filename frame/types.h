// Fixed-width integer aliases shared by every program of the system.
//
// The system's code speaks of bytes, words and counters by their width;
// these aliases are the one place that ties those names to the standard
// types, so no unit spells `unsigned long` or `uint64_t` itself.
#pragma once

#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

static_assert(sizeof(u64) == 8 && sizeof(u32) == 4 && sizeof(u16) == 2 && sizeof(u8) == 1);
