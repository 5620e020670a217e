// SHA-256 as FIPS 180-4 defines it. Every message byte is copied into
// `sha_block` first and compressed from there, so the compression function
// has a single source of input.
#include "orp/archive/sha256.h"

constinit u32 sha_state[SHA_STATE_WORDS] = {};
constinit u32 sha_k[SHA_ROUNDS] = {};
constinit u32 sha_w[SHA_ROUNDS] = {};
constinit u8 sha_block[SHA_BLOCK_BYTES] = {};
constinit u64 sha_block_n = 0;
constinit u64 sha_total = 0;
constinit u8 sha_digest[SHA_DIGEST_BYTES] = {};
constinit char sha_hex[SHA_HEX_CAP] = {};

// The message length goes into the last 8 bytes of the final block, so
// the padding byte 0x80 must land at index 55 or earlier.
static constexpr u64 SHA_LENGTH_AT = 56;

void sha256_init_k() {
  // FIPS 180-4 section 4.2.2: the first 32 bits of the fractional parts
  // of the cube roots of the first 64 primes.
  static constexpr u32 K[SHA_ROUNDS] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  };
  for (u64 i = 0; i < SHA_ROUNDS; ++i) sha_k[i] = K[i];
}

void sha256_reset() {
  sha256_init_k();
  // FIPS 180-4 section 5.3.3: the first 32 bits of the fractional parts of
  // the square roots of the first 8 primes.
  sha_state[0] = 0x6a09e667;
  sha_state[1] = 0xbb67ae85;
  sha_state[2] = 0x3c6ef372;
  sha_state[3] = 0xa54ff53a;
  sha_state[4] = 0x510e527f;
  sha_state[5] = 0x9b05688c;
  sha_state[6] = 0x1f83d9ab;
  sha_state[7] = 0x5be0cd19;
  sha_block_n = 0;
  sha_total = 0;
}

u32 sha256_rotr32(u32 value, u32 count) { return (value >> count) | (value << (32 - count)); }

void sha256_compress() {
  for (u64 t = 0; t < 16; ++t) {
    const u8* b = sha_block + 4 * t;
    sha_w[t] = (u32{b[0]} << 24) | (u32{b[1]} << 16) | (u32{b[2]} << 8) | u32{b[3]};
  }
  for (u64 t = 16; t < SHA_ROUNDS; ++t) {
    u32 w15 = sha_w[t - 15];
    u32 w2 = sha_w[t - 2];
    u32 s0 = sha256_rotr32(w15, 7) ^ sha256_rotr32(w15, 18) ^ (w15 >> 3);
    u32 s1 = sha256_rotr32(w2, 17) ^ sha256_rotr32(w2, 19) ^ (w2 >> 10);
    sha_w[t] = sha_w[t - 16] + s0 + sha_w[t - 7] + s1;
  }
  u32 a = sha_state[0];
  u32 b = sha_state[1];
  u32 c = sha_state[2];
  u32 d = sha_state[3];
  u32 e = sha_state[4];
  u32 f = sha_state[5];
  u32 g = sha_state[6];
  u32 h = sha_state[7];
  for (u64 t = 0; t < SHA_ROUNDS; ++t) {
    u32 big_s1 = sha256_rotr32(e, 6) ^ sha256_rotr32(e, 11) ^ sha256_rotr32(e, 25);
    u32 ch = (e & f) ^ (~e & g);
    u32 t1 = h + big_s1 + ch + sha_k[t] + sha_w[t];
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
  sha_state[0] += a;
  sha_state[1] += b;
  sha_state[2] += c;
  sha_state[3] += d;
  sha_state[4] += e;
  sha_state[5] += f;
  sha_state[6] += g;
  sha_state[7] += h;
}

void sha256_update(const void* p, u64 len) {
  const u8* in = static_cast<const u8*>(p);
  u64 consumed = 0;
  while (consumed < len) {
    u64 room = SHA_BLOCK_BYTES - sha_block_n;
    u64 take = len - consumed < room ? len - consumed : room;
    for (u64 i = 0; i < take; ++i) sha_block[sha_block_n + i] = in[consumed + i];
    sha_block_n += take;
    consumed += take;
    if (sha_block_n == SHA_BLOCK_BYTES) {
      sha256_compress();
      sha_block_n = 0;
    }
  }
  sha_total += len;
}

void sha256_final() {
  sha_block[sha_block_n] = 0x80;
  u64 n = sha_block_n + 1;
  if (n > SHA_LENGTH_AT) {
    for (u64 i = n; i < SHA_BLOCK_BYTES; ++i) sha_block[i] = 0;
    sha256_compress();
    n = 0;
  }
  for (u64 i = n; i < SHA_LENGTH_AT; ++i) sha_block[i] = 0;
  // The length in bits, modulo 2^64, big-endian.
  u64 bits = sha_total * 8;
  for (u64 i = 0; i < 8; ++i) sha_block[SHA_LENGTH_AT + i] = static_cast<u8>(bits >> (56 - 8 * i));
  sha256_compress();
  static constexpr char HEX[] = "0123456789abcdef";
  for (u64 w = 0; w < SHA_STATE_WORDS; ++w) {
    for (u64 i = 0; i < 4; ++i) sha_digest[4 * w + i] = static_cast<u8>(sha_state[w] >> (24 - 8 * i));
  }
  for (u64 i = 0; i < SHA_DIGEST_BYTES; ++i) {
    sha_hex[2 * i] = HEX[sha_digest[i] >> 4];
    sha_hex[2 * i + 1] = HEX[sha_digest[i] & 0xF];
  }
  sha_hex[SHA_HEX_CHARS] = 0;
}

void sha256_hash_buf(const void* p, u64 len) {
  sha256_reset();
  sha256_update(p, len);
  sha256_final();
}
