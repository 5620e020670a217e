// SHA-256 as FIPS 180-4 defines it. Every message byte is copied into the
// record's block first and compressed from there, so the compression
// function has a single source of input.
#include "orp/archive/sha256.h"

// The message length goes into the last 8 bytes of the final block, so
// the padding byte 0x80 must land at index 55 or earlier.
static constexpr u64 SHA_LENGTH_AT = 56;

// FIPS 180-4 section 4.2.2: the first 32 bits of the fractional parts of
// the cube roots of the first 64 primes.
// The message schedule and the round constants have one word per round.
static constexpr u32 SHA_ROUNDS = 64;
static constexpr u32 SHA_K[SHA_ROUNDS] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_reset(Sha256* c) {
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

// Compresses one 64-byte block into the chaining value.
static void sha256_compress(u32* state, const u8* block) {
  // The message schedule W0..W63.
  u32 w[SHA_ROUNDS];
  for (u64 t = 0; t < 16; ++t) {
    const u8* b = block + 4 * t;
    w[t] = (u32{b[0]} << 24) | (u32{b[1]} << 16) | (u32{b[2]} << 8) | u32{b[3]};
  }
  for (u64 t = 16; t < SHA_ROUNDS; ++t) {
    u32 w15 = w[t - 15];
    u32 w2 = w[t - 2];
    u32 s0 = sha256_rotr32(w15, 7) ^ sha256_rotr32(w15, 18) ^ (w15 >> 3);
    u32 s1 = sha256_rotr32(w2, 17) ^ sha256_rotr32(w2, 19) ^ (w2 >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  u32 a = state[0];
  u32 b = state[1];
  u32 c = state[2];
  u32 d = state[3];
  u32 e = state[4];
  u32 f = state[5];
  u32 g = state[6];
  u32 h = state[7];
  for (u64 t = 0; t < SHA_ROUNDS; ++t) {
    u32 big_s1 = sha256_rotr32(e, 6) ^ sha256_rotr32(e, 11) ^ sha256_rotr32(e, 25);
    u32 ch = (e & f) ^ (~e & g);
    u32 t1 = h + big_s1 + ch + SHA_K[t] + w[t];
    u32 big_s0 = sha256_rotr32(a, 2) ^ sha256_rotr32(a, 13) ^ sha256_rotr32(a, 22);
    u32 maj = (a & b) ^ (a & c) ^ (b & c);
    u32 t2 = big_s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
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

void sha256_update(Sha256* c, const void* p, u64 len) {
  const u8* in = static_cast<const u8*>(p);
  u64 consumed = 0;
  while (consumed < len) {
    u64 room = SHA_BLOCK_BYTES - c->block_n;
    u64 take = len - consumed < room ? len - consumed : room;
    for (u64 i = 0; i < take; ++i) c->block[c->block_n + i] = in[consumed + i];
    c->block_n += take;
    consumed += take;
    if (c->block_n == SHA_BLOCK_BYTES) {
      sha256_compress(c->state, c->block);
      c->block_n = 0;
    }
  }
  c->total += len;
}

void sha256_final(Sha256* c, Sha256Digest* out) {
  c->block[c->block_n] = 0x80;
  u64 n = c->block_n + 1;
  if (n > SHA_LENGTH_AT) {
    for (u64 i = n; i < SHA_BLOCK_BYTES; ++i) c->block[i] = 0;
    sha256_compress(c->state, c->block);
    n = 0;
  }
  for (u64 i = n; i < SHA_LENGTH_AT; ++i) c->block[i] = 0;
  // The length in bits, modulo 2^64, big-endian.
  u64 bits = c->total * 8;
  for (u64 i = 0; i < 8; ++i) c->block[SHA_LENGTH_AT + i] = static_cast<u8>(bits >> (56 - 8 * i));
  sha256_compress(c->state, c->block);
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
  sha256_reset(&c);
  sha256_update(&c, p, len);
  sha256_final(&c, out);
}
