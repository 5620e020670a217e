// SHA-256 (FIPS 180-4) over a buffer that lies whole in memory.
//
// There is one hashing context, held in the globals below: a computation is
// `sha256_reset`, any number of `sha256_update` calls, then `sha256_final`,
// which leaves the digest in `sha_digest` (raw) and `sha_hex` (text). Only
// one computation is ever in progress. Nothing here can fail.
#pragma once

#include "frame/types.h"

// One message block of SHA-256 is 512 bits.
inline constexpr u64 SHA_BLOCK_BYTES = 64;
// The message schedule and the round constants have one word per round.
inline constexpr u64 SHA_ROUNDS = 64;
// Eight 32-bit chaining words make the 256-bit digest.
inline constexpr u64 SHA_STATE_WORDS = 8;
inline constexpr u64 SHA_DIGEST_BYTES = 32;
// Two hex characters per digest byte, a NUL, and room to spare.
inline constexpr u64 SHA_HEX_CAP = 80;
inline constexpr u64 SHA_HEX_CHARS = 64;
static_assert(SHA_STATE_WORDS * 4 == SHA_DIGEST_BYTES);
static_assert(SHA_DIGEST_BYTES * 2 == SHA_HEX_CHARS && SHA_HEX_CHARS + 1 <= SHA_HEX_CAP);

// The chaining value H0..H7.
extern u32 sha_state[SHA_STATE_WORDS];
// The round constants K0..K63, stored anew by every reset.
extern u32 sha_k[SHA_ROUNDS];
// The message schedule W0..W63 of the compression in progress.
extern u32 sha_w[SHA_ROUNDS];
// The block being filled and how many of its bytes are held (0..63
// between calls).
extern u8 sha_block[SHA_BLOCK_BYTES];
extern u64 sha_block_n;
// Message bytes absorbed since the last reset.
extern u64 sha_total;
// The finished digest: H0..H7, each word most significant byte first.
extern u8 sha_digest[SHA_DIGEST_BYTES];
// The finished digest as 64 lower-case hex characters and a NUL.
extern char sha_hex[SHA_HEX_CAP];

// Reset, one update over the whole buffer, final.
void sha256_hash_buf(const void* p, u64 len);

void sha256_reset();
void sha256_update(const void* p, u64 len);
// Pads and finishes; the context must be reset before it is used again.
void sha256_final();

void sha256_init_k();
// Compresses the 64 bytes of `sha_block` into `sha_state`.
void sha256_compress();
// Rotates the 32-bit value right by count (1 to 31).
[[nodiscard]] u32 sha256_rotr32(u32 value, u32 count);
