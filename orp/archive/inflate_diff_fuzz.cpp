// Differential fuzz target of the gzip decoder: the fast engine against
// the bit-serial reference. Each input is decoded by both, first in one
// call, then in the same pieces of input and output areas (sizes from a
// generator seeded by the input); every call must end alike: status,
// bytes produced and consumed, and the bytes themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orp/archive/inflate.h"

namespace {

constexpr u64 kOutCap = u64{1} << 20;
u8 out_fast[kOutCap];
u8 out_ref[kOutCap];
InfState fast;
InfState ref;

InfResult same_call(const u8* in, u64 n, u64 cap) {
  InfResult a = inflate_feed(&fast, in, n, out_fast, cap);
  InfResult b = inflate_feed(&ref, in, n, out_ref, cap);
  if (a.status != b.status || a.produced != b.produced || a.consumed != b.consumed) __builtin_trap();
  if (std::memcmp(out_fast, out_ref, a.produced) != 0) __builtin_trap();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  inflate_init(&fast, INF_ENGINE_FAST);
  inflate_init(&ref, INF_ENGINE_REFERENCE);
  (void)same_call(data, size, kOutCap);

  inflate_init(&fast, INF_ENGINE_FAST);
  inflate_init(&ref, INF_ENGINE_REFERENCE);
  u32 rng = 2463534242u ^ static_cast<u32>(size);
  auto next = [&rng](u32 bound) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng % bound;
  };
  u64 pos = 0;
  for (u32 calls = 0; calls < 100000; ++calls) {
    u64 n = size - pos;
    // Mostly small pieces, now and then a large one that lets the fast
    // path run.
    u32 pick = next(8);
    u32 most = static_cast<u32>(n < 4096 ? n : 4096) >> (pick < 6 ? 4 : 0);
    if (n > 0) n = 1 + next(most > 0 ? most : 1);
    if (n > size - pos) n = size - pos;
    u64 cap = pick == 0 ? 0 : pick < 6 ? 1 + next(64) : 1 + next(8192);
    InfResult a = same_call(data + pos, n, cap);
    pos += a.consumed;
    if (a.status != INF_WAITING) break;
    if (cap > 0 && a.produced == 0 && a.consumed == 0) break;
  }
  return 0;
}
