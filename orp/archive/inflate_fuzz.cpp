// Fuzz target of the gzip decoder. Each input is decoded in one call and
// again in pieces of input and output whose sizes come from a generator
// seeded by the input; both must end alike. Where zlib completes the
// member as well, the output must be the same.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orp/archive/inflate.h"

// The decoder record these runs use.
static InfState inf_state;

namespace {

// Enough for every seed; longer outputs just stop at a full area.
constexpr u64 kOutCap = u64{1} << 20;
u8 out_whole[kOutCap];
u8 out_pieces[kOutCap];
u8 out_zlib[kOutCap + 1];

struct Run {
  InfStatus result;
  u64 produced;
  u64 consumed;
};

Run whole(const u8* data, u64 size) {
  inflate_init(&inf_state);
  InfResult x = inflate_feed(&inf_state, data, size, out_whole, kOutCap);
  return {x.status, x.produced, x.consumed};
}

Run pieces(const u8* data, u64 size) {
  inflate_init(&inf_state);
  u32 rng = 2463534242u ^ static_cast<u32>(size);
  auto next = [&rng](u32 bound) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng % bound;
  };
  Run r{};
  for (;;) {
    u64 n = size - r.consumed;
    if (n > 0) n = 1 + next(static_cast<u32>(n < 300 ? n : 300));
    u64 room = kOutCap - r.produced;
    u64 cap = next(4) == 0 ? 0 : 1 + next(2000);
    if (cap > room) cap = room;
    InfResult x = inflate_feed(&inf_state, data + r.consumed, n, out_pieces + r.produced, cap);
    u64 produced = x.produced;
    u64 consumed = x.consumed;
    r.result = x.status;
    if (produced > cap || consumed > n) __builtin_trap();
    r.produced += produced;
    r.consumed += consumed;
    if (r.result != INF_WAITING) break;
    // No progress: it waits for input and there is none left, or the
    // output has reached its cap and it waits for room.
    if (produced == 0 && consumed == 0 && ((n == 0 && cap > 0) || room == 0)) break;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run a = whole(data, size);
  Run b = pieces(data, size);
  if (a.result != b.result || a.produced != b.produced || a.consumed != b.consumed) __builtin_trap();
  if (std::memcmp(out_whole, out_pieces, a.produced) != 0) __builtin_trap();
  if (a.consumed > size) __builtin_trap();

  // zlib as a second opinion on one gzip member with a 32 KiB window.
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out_zlib;
  z.avail_out = static_cast<uInt>(sizeof out_zlib);
  int zr = inflate(&z, Z_FINISH);
  u64 zout = z.total_out;
  u64 zin = z.total_in;
  inflateEnd(&z);
  if (zr == Z_STREAM_END && zout <= kOutCap) {
    // Whatever zlib completes, this decoder completes the same way: it
    // checks no more than zlib does.
    if (a.result != INF_DONE || a.produced != zout || a.consumed != zin) __builtin_trap();
    if (std::memcmp(out_whole, out_zlib, zout) != 0) __builtin_trap();
  }
  return 0;
}
