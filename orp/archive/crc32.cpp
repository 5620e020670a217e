// CRC-32 over runs of bytes.
//
// Slicing by 8: eight table lookups take eight bytes at once, each table
// standing for the byte's distance from the end of the group.
//
// Folding (Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ"): the message is a polynomial over GF(2), and its remainder
// modulo P does not change when a 128-bit piece A*x^n + B is replaced by
// A*(x^n mod P) + B. Four 128-bit lanes are folded forward over 64 bytes
// per step with the carry-less multiply, then folded into one lane, and
// the last 128 bits are reduced to 32 with Barrett's method. Everything is
// bit-reflected, as the gzip CRC is; a reflected constant K for "x^n mod
// P" is the 32-bit remainder reversed and shifted left by one.
#include "orp/archive/crc32.h"

#include <immintrin.h>

#include "orp/archive/cpu_features.h"

u32 crc32_update_portable(u32 crc, const u8* p, u64 n) {
  const auto& t = CRC32_TABLES.v;
  while (n >= 8) {
    u32 lo = (u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24) ^ crc;
    u32 hi = u32{p[4]} | u32{p[5]} << 8 | u32{p[6]} << 16 | u32{p[7]} << 24;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    crc = crc32_byte(crc, *p++);
    --n;
  }
  return crc;
}

// x^n mod P in the normal (unreflected) bit order, P = x^32 + 0x04C11DB7.
[[nodiscard]] static consteval u32 crc32_xpow_mod(u32 n) {
  u32 r = 1;
  for (u32 i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  return r;
}
[[nodiscard]] static consteval u64 crc32_reflect(u64 v, u32 bits) {
  u64 r = 0;
  for (u32 i = 0; i < bits; ++i) {
    if ((v >> i) & 1) r |= u64{1} << (bits - 1 - i);
  }
  return r;
}
// The folding constant that moves a 64-bit half n bits forward.
[[nodiscard]] static consteval u64 crc32_fold_k(u32 n) { return crc32_reflect(crc32_xpow_mod(n), 32) << 1; }
// floor(x^64 / P), reflected over its 33 bits: Barrett's reciprocal.
[[nodiscard]] static consteval u64 crc32_barrett_mu() {
  constexpr u64 P = 0x104C11DB7;
  u64 r = 0;
  u64 q = 0;
  for (i32 i = 64; i >= 0; --i) {
    r = (r << 1) | (i == 64 ? 1 : 0);
    if ((r >> 32) & 1) {
      q |= u64{1} << i;
      r ^= P;
    }
  }
  return crc32_reflect(q, 33);
}

// Four lanes move 512 bits per step: the low half of a lane sits 512 + 32
// bits before the same place in the next group, the high half 512 - 32
// (the 32 is the CRC's own degree). One lane folds into the next with the
// same idea over 128 bits; the last 64 and 32 bits use x^64.
static constexpr u64 K_FOLD4_LO = crc32_fold_k(4 * 128 + 32);
static constexpr u64 K_FOLD4_HI = crc32_fold_k(4 * 128 - 32);
static constexpr u64 K_FOLD1_LO = crc32_fold_k(128 + 32);
static constexpr u64 K_FOLD1_HI = crc32_fold_k(128 - 32);
static constexpr u64 K_FOLD64 = crc32_fold_k(64);
static constexpr u64 K_POLY = crc32_reflect(0x104C11DB7, 33);
static constexpr u64 K_MU = crc32_barrett_mu();
// The published values of these constants, as a check on the derivation.
static_assert(K_FOLD4_LO == 0x154442bd4 && K_FOLD4_HI == 0x1c6e41596);
static_assert(K_FOLD1_LO == 0x1751997d0 && K_FOLD1_HI == 0x0ccaa009e);
static_assert(K_FOLD64 == 0x163cd6124 && K_POLY == 0x1db710641 && K_MU == 0x1f7011641);

// The folding loop needs 64 bytes to start.
static constexpr u64 CRC32_FOLD_MIN = 64;

// a.lo * k.lo ^ a.hi * k.hi ^ next: one lane folded over the next piece.
__attribute__((target("pclmul,sse4.1"))) static inline __m128i crc32_fold(__m128i a, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// n >= 64; returns the register over the first n & ~15 bytes.
__attribute__((target("pclmul,sse4.1"))) static u32 crc32_update_clmul(u32 crc, const u8* p, u64 n) {
  const __m128i* v = reinterpret_cast<const __m128i*>(p);
  __m128i x0 = _mm_xor_si128(_mm_loadu_si128(v), _mm_cvtsi32_si128(static_cast<i32>(crc)));
  __m128i x1 = _mm_loadu_si128(v + 1);
  __m128i x2 = _mm_loadu_si128(v + 2);
  __m128i x3 = _mm_loadu_si128(v + 3);
  v += 4;
  n -= 64;
  const __m128i k4 = _mm_set_epi64x(static_cast<i64>(K_FOLD4_HI), static_cast<i64>(K_FOLD4_LO));
  while (n >= 64) {
    x0 = crc32_fold(x0, k4, _mm_loadu_si128(v));
    x1 = crc32_fold(x1, k4, _mm_loadu_si128(v + 1));
    x2 = crc32_fold(x2, k4, _mm_loadu_si128(v + 2));
    x3 = crc32_fold(x3, k4, _mm_loadu_si128(v + 3));
    v += 4;
    n -= 64;
  }
  const __m128i k1 = _mm_set_epi64x(static_cast<i64>(K_FOLD1_HI), static_cast<i64>(K_FOLD1_LO));
  __m128i x = crc32_fold(x0, k1, x1);
  x = crc32_fold(x, k1, x2);
  x = crc32_fold(x, k1, x3);
  while (n >= 16) {
    x = crc32_fold(x, k1, _mm_loadu_si128(v));
    ++v;
    n -= 16;
  }
  // 128 -> 96 bits: the low half moves 64 bits forward onto the high half.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, k1, 0x10), _mm_srli_si128(x, 8));
  // 96 -> 64 bits: the low 32 bits move 64 bits forward.
  const __m128i k64 = _mm_set_epi64x(0, static_cast<i64>(K_FOLD64));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k64, 0x00), _mm_srli_si128(x, 4));
  // 64 -> 32 bits: Barrett reduction, q = floor(x / P) by the reciprocal,
  // and x - q * P leaves the remainder in the second 32-bit word.
  const __m128i pm = _mm_set_epi64x(static_cast<i64>(K_MU), static_cast<i64>(K_POLY));
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), pm, 0x10);
  __m128i r = _mm_clmulepi64_si128(_mm_and_si128(q, mask32), pm, 0x00);
  x = _mm_xor_si128(x, r);
  return static_cast<u32>(_mm_extract_epi32(x, 1));
}

u32 crc32_update(u32 crc, const u8* p, u64 n) {
  if (n >= CRC32_FOLD_MIN && (cpu_features() & (CPU_PCLMUL | CPU_SSE41)) == (CPU_PCLMUL | CPU_SSE41)) {
    u64 whole = n & ~u64{15};
    crc = crc32_update_clmul(crc, p, whole);
    p += whole;
    n -= whole;
  }
  return crc32_update_portable(crc, p, n);
}
