// SHA-256 (FIPS 180-4) over bytes in memory.
//
// A computation is a `Sha256` record: `sha256_reset`, any number of
// `sha256_update` calls, then `sha256_final`, which writes the digest into
// a `Sha256Digest` (raw and as text). `sha256_hash_buf` does all three for
// one buffer. The record holds only the chaining value, the partial block
// and the length; the round constants are constant data and the message
// schedule is private scratch of the compression. Nothing here can fail.
#pragma once

#include "frame/types.h"

// One message block of SHA-256 is 512 bits.
inline constexpr u64 SHA_BLOCK_BYTES = 64;
// Eight 32-bit chaining words make the 256-bit digest.
inline constexpr u64 SHA_STATE_WORDS = 8;
inline constexpr u64 SHA_DIGEST_BYTES = 32;
// Two hex characters per digest byte, a NUL, and room to spare.
inline constexpr u64 SHA_HEX_CAP = 80;
inline constexpr u64 SHA_HEX_CHARS = 64;
static_assert(SHA_STATE_WORDS * 4 == SHA_DIGEST_BYTES);
static_assert(SHA_DIGEST_BYTES * 2 == SHA_HEX_CHARS && SHA_HEX_CHARS + 1 <= SHA_HEX_CAP);

// How blocks are compressed. BEST picks, when the computation is reset,
// the SHA extensions where the processor has them, else the portable code.
enum Sha256Engine : u32 {
  SHA256_ENGINE_BEST = 0,
  SHA256_ENGINE_PORTABLE = 1,  // plain 32-bit arithmetic, any processor
  SHA256_ENGINE_SHA_EXT = 2,   // the x86 SHA extensions
};

// One computation in progress.
struct Sha256 {
  Sha256Engine engine;         // PORTABLE or SHA_EXT, fixed at the reset
  u32 state[SHA_STATE_WORDS];  // the chaining value H0..H7
  u8 block[SHA_BLOCK_BYTES];   // message bytes not yet compressed
  u64 block_n;                 // how many of them (0..63 between calls)
  u64 total;                   // message bytes absorbed since the reset
};

// A finished digest.
struct Sha256Digest {
  u8 bytes[SHA_DIGEST_BYTES];  // H0..H7, each word most significant byte first
  char hex[SHA_HEX_CAP];       // 64 lower-case hex characters and a NUL
};

// Reset, one update over the whole buffer, final, by the best engine.
void sha256_hash_buf(const void* p, u64 len, Sha256Digest* out);

void sha256_reset(Sha256* c, Sha256Engine engine);
void sha256_update(Sha256* c, const void* p, u64 len);
// Pads and finishes; the record must be reset before it is used again.
void sha256_final(Sha256* c, Sha256Digest* out);

// Rotates the 32-bit value right by count (1 to 31).
[[nodiscard]] constexpr u32 sha256_rotr32(u32 value, u32 count) { return (value >> count) | (value << (32 - count)); }
