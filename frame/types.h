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

// A byte range of a text buffer: where it starts and how many bytes it
// holds. Tables keep spans, never pointers, so a table stays meaningful
// for exactly as long as its buffer keeps the text it was read from. The
// bytes are not NUL-terminated.
struct Span {
  u32 off;
  u32 len;
};

// A run of consecutive entries of an entry table: the first and how many.
// (Named apart from the many other things called Run, GoogleTest's among
// them.)
struct EntryRun {
  u32 start;
  u32 count;
};

// Spans and runs count in 32 bits. Every buffer a span points into, and
// every table a run points into, must stay within this; each owner asserts
// it for its own (orp's tables in orp/settings/capacities.h).
inline constexpr u64 SPAN_MAX = 0xFFFFFFFFu;
