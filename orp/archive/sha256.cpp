// SHA-256 as FIPS 180-4 defines it. Whole blocks are compressed straight
// from the caller's buffer; only a partial block is copied into the
// record, to be completed by the next update or the padding.
//
// Two compression engines give the same digest: the portable one (the
// FIPS 180-4 rounds with a rolling 16-word message schedule), and one on
// the x86 SHA extensions, chosen when a computation is reset if CPUID
// reports them. SHA256RNDS2 does two rounds on the state held as the
// register pair (A, B, E, F) and (C, D, G, H) with two schedule words plus
// round constants; SHA256MSG1 and SHA256MSG2 with a PALIGNR produce four
// schedule words at a time from the sixteen before them.
#include "orp/archive/sha256.h"

#include <immintrin.h>

#include "orp/archive/cpu_features.h"

// The message length goes into the last 8 bytes of the final block, so
// the padding byte 0x80 must land at index 55 or earlier.
static constexpr u64 SHA_LENGTH_AT = 56;

// The message schedule and the round constants have one word per round.
static constexpr u32 SHA_ROUNDS = 64;
// FIPS 180-4 section 4.2.2: the first 32 bits of the fractional parts of
// the cube roots of the first 64 primes.
alignas(16) static constexpr u32 SHA_K[SHA_ROUNDS] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_reset(Sha256* c, Sha256Engine engine) {
  if (engine == SHA256_ENGINE_BEST) {
    constexpr u32 need = CPU_SHA | CPU_SSSE3 | CPU_SSE41;
    engine = (cpu_features() & need) == need ? SHA256_ENGINE_SHA_EXT : SHA256_ENGINE_PORTABLE;
  }
  c->engine = engine;
  // FIPS 180-4 section 5.3.3: the first 32 bits of the fractional parts of
  // the square roots of the first 8 primes.
  c->state[0] = 0x6a09e667;
  c->state[1] = 0xbb67ae85;
  c->state[2] = 0x3c6ef372;
  c->state[3] = 0xa54ff53a;
  c->state[4] = 0x510e527f;
  c->state[5] = 0x9b05688c;
  c->state[6] = 0x1f83d9ab;
  c->state[7] = 0x5be0cd19;
  c->block_n = 0;
  c->total = 0;
}

// ---- portable engine ----

[[nodiscard]] static inline u32 load_be32(const u8* b) {
  return (u32{b[0]} << 24) | (u32{b[1]} << 16) | (u32{b[2]} << 8) | u32{b[3]};
}

// One round: T1 goes into d (which becomes the next e) and T1 + T2 into h
// (which becomes the next a); the caller rotates the roles of the eight
// variables instead of moving them.
__attribute__((always_inline)) static inline void sha256_round(u32 a, u32 b, u32 c, u32& d, u32 e, u32 f, u32 g, u32& h, u32 kw) {
  u32 t1 = h + (sha256_rotr32(e, 6) ^ sha256_rotr32(e, 11) ^ sha256_rotr32(e, 25)) + ((e & f) ^ (~e & g)) + kw;
  u32 t2 = (sha256_rotr32(a, 2) ^ sha256_rotr32(a, 13) ^ sha256_rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
  d += t1;
  h = t1 + t2;
}

// Compresses `blocks` 64-byte blocks into the chaining value.
__attribute__((always_inline)) static inline void sha256_blocks_generic(u32* state, const u8* p, u64 blocks) {
  for (; blocks > 0; --blocks, p += SHA_BLOCK_BYTES) {
    // W[t] for the last 16 rounds, at t mod 16.
    u32 w[16];
    for (u32 t = 0; t < 16; ++t) w[t] = load_be32(p + 4 * t);
    u32 a = state[0];
    u32 b = state[1];
    u32 c = state[2];
    u32 d = state[3];
    u32 e = state[4];
    u32 f = state[5];
    u32 g = state[6];
    u32 h = state[7];
    // Fully unrolled, so that every schedule index is a constant and the
    // words can stay in registers.
#pragma GCC unroll 8
    for (u32 t = 0; t < SHA_ROUNDS; t += 8) {
      if (t >= 16) {
#pragma GCC unroll 8
        for (u32 j = t; j < t + 8; ++j) {
          u32 w15 = w[(j + 1) & 15];
          u32 w2 = w[(j + 14) & 15];
          u32 s0 = sha256_rotr32(w15, 7) ^ sha256_rotr32(w15, 18) ^ (w15 >> 3);
          u32 s1 = sha256_rotr32(w2, 17) ^ sha256_rotr32(w2, 19) ^ (w2 >> 10);
          w[j & 15] += s0 + w[(j + 9) & 15] + s1;
        }
      }
      sha256_round(a, b, c, d, e, f, g, h, SHA_K[t] + w[t & 15]);
      sha256_round(h, a, b, c, d, e, f, g, SHA_K[t + 1] + w[(t + 1) & 15]);
      sha256_round(g, h, a, b, c, d, e, f, SHA_K[t + 2] + w[(t + 2) & 15]);
      sha256_round(f, g, h, a, b, c, d, e, SHA_K[t + 3] + w[(t + 3) & 15]);
      sha256_round(e, f, g, h, a, b, c, d, SHA_K[t + 4] + w[(t + 4) & 15]);
      sha256_round(d, e, f, g, h, a, b, c, SHA_K[t + 5] + w[(t + 5) & 15]);
      sha256_round(c, d, e, f, g, h, a, b, SHA_K[t + 6] + w[(t + 6) & 15]);
      sha256_round(b, c, d, e, f, g, h, a, SHA_K[t + 7] + w[(t + 7) & 15]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// The portable engine compiled twice: for any x86-64, and for processors
// with BMI2, whose RORX rotates into a new register without touching the
// flags, which saves a move per rotation.
__attribute__((target("bmi2"))) static void sha256_blocks_bmi2(u32* state, const u8* p, u64 blocks) {
  sha256_blocks_generic(state, p, blocks);
}
static void sha256_blocks_portable(u32* state, const u8* p, u64 blocks) {
  if (cpu_features() & CPU_BMI2) {
    sha256_blocks_bmi2(state, p, blocks);
    return;
  }
  sha256_blocks_generic(state, p, blocks);
}

// ---- SHA extensions engine ----

__attribute__((target("sha,sse4.1,ssse3"))) static void sha256_blocks_sha_ext(u32* state, const u8* p, u64 blocks) {
  // Byte order within each 32-bit word: the message is big-endian.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The state as the instructions want it: abef = (f, e, b, a) and
  // cdgh = (h, g, d, c), lowest lane first.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xF0);
  for (; blocks > 0; --blocks, p += SHA_BLOCK_BYTES) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    // m[g % 4] holds schedule words 4g..4g+3 once group g is reached.
    __m128i m[4];
#pragma GCC unroll 16
    for (u32 g = 0; g < 16; ++g) {
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), bswap);
      } else {
        // W[t..t+3] from W[t-16..t-13] (m[g%4]), W[t-12] (m[(g+1)%4]),
        // W[t-7..t-4] (across m[(g+2)%4] and m[(g+3)%4]) and W[t-2..t-1].
        __m128i x = _mm_sha256msg1_epu32(m[g % 4], m[(g + 1) % 4]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(m[(g + 3) % 4], m[(g + 2) % 4], 4));
        m[g % 4] = _mm_sha256msg2_epu32(x, m[(g + 3) % 4]);
      }
      __m128i wk = _mm_add_epi32(m[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(SHA_K + 4 * g)));
      // Two rounds with words 0 and 1; the old (A, B, E, F) becomes the
      // new (C, D, G, H). Then two more with words 2 and 3.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  __m128i abef_r = _mm_shuffle_epi32(abef, 0x1B);
  __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abef_r, ghcd, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(ghcd, abef_r, 8));
}

static void sha256_blocks(Sha256* c, const u8* p, u64 blocks) {
  switch (c->engine) {
    case SHA256_ENGINE_SHA_EXT:
      sha256_blocks_sha_ext(c->state, p, blocks);
      return;
    case SHA256_ENGINE_BEST:
    case SHA256_ENGINE_PORTABLE:
      break;
  }
  sha256_blocks_portable(c->state, p, blocks);
}

// ---- message ----

void sha256_update(Sha256* c, const void* p, u64 len) {
  if (len == 0) return;
  const u8* in = static_cast<const u8*>(p);
  c->total += len;
  if (c->block_n > 0) {
    u64 room = SHA_BLOCK_BYTES - c->block_n;
    u64 take = len < room ? len : room;
    __builtin_memcpy(c->block + c->block_n, in, take);
    c->block_n += take;
    in += take;
    len -= take;
    if (c->block_n < SHA_BLOCK_BYTES) return;
    sha256_blocks(c, c->block, 1);
    c->block_n = 0;
  }
  u64 blocks = len / SHA_BLOCK_BYTES;
  sha256_blocks(c, in, blocks);
  in += blocks * SHA_BLOCK_BYTES;
  len -= blocks * SHA_BLOCK_BYTES;
  __builtin_memcpy(c->block, in, len);
  c->block_n = len;
}

void sha256_final(Sha256* c, Sha256Digest* out) {
  c->block[c->block_n] = 0x80;
  u64 n = c->block_n + 1;
  if (n > SHA_LENGTH_AT) {
    for (u64 i = n; i < SHA_BLOCK_BYTES; ++i) c->block[i] = 0;
    sha256_blocks(c, c->block, 1);
    n = 0;
  }
  for (u64 i = n; i < SHA_LENGTH_AT; ++i) c->block[i] = 0;
  // The length in bits, modulo 2^64, big-endian.
  u64 bits = c->total * 8;
  for (u64 i = 0; i < 8; ++i) c->block[SHA_LENGTH_AT + i] = static_cast<u8>(bits >> (56 - 8 * i));
  sha256_blocks(c, c->block, 1);
  static constexpr char HEX[] = "0123456789abcdef";
  for (u64 w = 0; w < SHA_STATE_WORDS; ++w) {
    for (u64 i = 0; i < 4; ++i) out->bytes[4 * w + i] = static_cast<u8>(c->state[w] >> (24 - 8 * i));
  }
  for (u64 i = 0; i < SHA_DIGEST_BYTES; ++i) {
    out->hex[2 * i] = HEX[out->bytes[i] >> 4];
    out->hex[2 * i + 1] = HEX[out->bytes[i] & 0xF];
  }
  out->hex[SHA_HEX_CHARS] = 0;
}

void sha256_hash_buf(const void* p, u64 len, Sha256Digest* out) {
  Sha256 c;
  sha256_reset(&c, SHA256_ENGINE_BEST);
  sha256_update(&c, p, len);
  sha256_final(&c, out);
}
