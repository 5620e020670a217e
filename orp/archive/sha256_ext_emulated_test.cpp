// The SHA-extensions engine checked on any processor: its code is
// compiled once more here with the three SHA instructions replaced by
// software that follows their definitions in the Intel SDM (SHA256RNDS2,
// SHA256MSG1, SHA256MSG2), so that the state shuffles and the message
// schedule around them are checked against OpenSSL even where the
// processor lacks the extensions. Where it has them, sha256_test.cpp
// checks the real instructions too.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "orp/archive/cpu_features.h"
#include "orp/archive/sha256.h"

namespace {

struct Lanes {
  u32 v[4];  // v[0] is bits 31:0
};
Lanes lanes(__m128i x) {
  Lanes l;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l.v), x);
  return l;
}
__m128i vec(const Lanes& l) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.v)); }
u32 big_s0(u32 a) { return sha256_rotr32(a, 2) ^ sha256_rotr32(a, 13) ^ sha256_rotr32(a, 22); }
u32 big_s1(u32 e) { return sha256_rotr32(e, 6) ^ sha256_rotr32(e, 11) ^ sha256_rotr32(e, 25); }
u32 small_s0(u32 w) { return sha256_rotr32(w, 7) ^ sha256_rotr32(w, 18) ^ (w >> 3); }
u32 small_s1(u32 w) { return sha256_rotr32(w, 17) ^ sha256_rotr32(w, 19) ^ (w >> 10); }

// SHA256RNDS2 src1 (C, D, G, H), src2 (A, B, E, F), wk in lanes 0 and 1.
__m128i emu_rnds2(__m128i src1, __m128i src2, __m128i wk) {
  Lanes s1 = lanes(src1);
  Lanes s2 = lanes(src2);
  Lanes k = lanes(wk);
  u32 a = s2.v[3], b = s2.v[2], c = s1.v[3], d = s1.v[2];
  u32 e = s2.v[1], f = s2.v[0], g = s1.v[1], h = s1.v[0];
  for (int i = 0; i < 2; ++i) {
    u32 t = ((e & f) ^ (~e & g)) + big_s1(e) + k.v[i] + h;
    u32 na = t + ((a & b) ^ (a & c) ^ (b & c)) + big_s0(a);
    u32 ne = t + d;
    h = g, g = f, f = e, e = ne;
    d = c, c = b, b = a, a = na;
  }
  return vec({{f, e, b, a}});
}

// SHA256MSG1: W0..W3 in src1, W4 in lane 0 of src2.
__m128i emu_msg1(__m128i src1, __m128i src2) {
  Lanes w = lanes(src1);
  u32 w4 = lanes(src2).v[0];
  return vec({{w.v[0] + small_s0(w.v[1]), w.v[1] + small_s0(w.v[2]), w.v[2] + small_s0(w.v[3]), w.v[3] + small_s0(w4)}});
}

// SHA256MSG2: the partial words in src1, W14 and W15 in lanes 2 and 3 of
// src2.
__m128i emu_msg2(__m128i src1, __m128i src2) {
  Lanes x = lanes(src1);
  Lanes y = lanes(src2);
  u32 w16 = x.v[0] + small_s1(y.v[2]);
  u32 w17 = x.v[1] + small_s1(y.v[3]);
  u32 w18 = x.v[2] + small_s1(w16);
  u32 w19 = x.v[3] + small_s1(w17);
  return vec({{w16, w17, w18, w19}});
}

}  // namespace

#define _mm_sha256rnds2_epu32 emu_rnds2
#define _mm_sha256msg1_epu32 emu_msg1
#define _mm_sha256msg2_epu32 emu_msg2
// New names, so that argument-dependent lookup on Sha256 finds no second
// candidate among the real routines.
#define sha256_reset emu_sha256_reset
#define sha256_update emu_sha256_update
#define sha256_final emu_sha256_final
#define sha256_hash_buf emu_sha256_hash_buf
namespace emulated {
#include "orp/archive/sha256.cpp"
}  // namespace emulated
#undef _mm_sha256rnds2_epu32
#undef _mm_sha256msg1_epu32
#undef _mm_sha256msg2_epu32
#undef sha256_reset
#undef sha256_update
#undef sha256_final
#undef sha256_hash_buf

namespace {

std::string openssl_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr), 1);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += std::string{digits[md[i] >> 4], digits[md[i] & 15]};
  return s;
}

std::string emulated_hex(const std::string& data, std::size_t piece) {
  Sha256 c;
  emulated::emu_sha256_reset(&c, SHA256_ENGINE_SHA_EXT);
  for (std::size_t pos = 0; pos < data.size(); pos += piece) {
    emulated::emu_sha256_update(&c, data.data() + pos, std::min(piece, data.size() - pos));
  }
  Sha256Digest d;
  emulated::emu_sha256_final(&c, &d);
  return d.hex;
}

TEST(Sha256ShaExtensions, EmulatedInstructionsGiveOpenSslsDigestOnEveryLength) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data;
  for (std::size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(emulated_hex(data, 1 << 20), openssl_hex(data));
    ASSERT_EQ(emulated_hex(data, 7), openssl_hex(data));
    data += static_cast<char>(byte(rng));
  }
  std::string big(100000, '\0');
  for (char& ch : big) ch = static_cast<char>(byte(rng));
  EXPECT_EQ(emulated_hex(big, 1 << 20), openssl_hex(big));
  EXPECT_EQ(emulated_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
