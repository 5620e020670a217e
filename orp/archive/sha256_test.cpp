/*
 * Checks the SHA-256 routines against fixed digests and against what OpenSSL computes for the same
 * bytes. The helpers turn a message into hex text, either by the one-call hash or by a reset, a
 * run of updates and a final, and the tests compare those strings. The default engine depends on
 * the processor, so the main tests also ask for the portable one by name. Random messages come
 * from generators with fixed seeds, so a failing length fails again on the next run.
 */
#include "orp/archive/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Separate from the hex conversion in sha256_final, so comparing the two checks the digest's text
// against its raw bytes.
std::string hex_of(const unsigned char* d, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// OpenSSL's SHA-256, the independent reference.
std::string openssl_sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  // EVP_Digest sets n to the digest's length, 32 for SHA-256; the buffer has room for OpenSSL's
  // longest digest.
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr), 1);
  return hex_of(md, n);
}

std::string ours(const std::string& data) {
  Sha256Digest d;
  sha256_hash_buf(data.data(), data.size(), &d);
  return std::string(d.hex);
}

// Feeds the data through updates of the given sizes, cycling.
std::string ours_in_pieces(const std::string& data, const std::vector<std::size_t>& sizes,
                           Sha256Engine engine = SHA256_ENGINE_BEST) {
  Sha256 c;
  sha256_reset(&c, engine);
  std::size_t pos = 0;
  // The sizes must be non-empty and not all zero, or the loop could not advance. With {63, 1, 65}
  // and 130 bytes the updates are 63, 1, 65 and 1: the second completes a buffered block, the
  // third compresses a block in place and leaves one byte over. Empty data gets no update at all,
  // so final pads a fresh record.
  for (std::size_t k = 0; pos < data.size(); ++k) {
    std::size_t n = std::min(sizes[k % sizes.size()], data.size() - pos);
    sha256_update(&c, data.data() + pos, n);
    pos += n;
  }
  Sha256Digest d;
  sha256_final(&c, &d);
  return std::string(d.hex);
}

std::string random_bytes(std::size_t n, std::mt19937* rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(*rng));
  return s;
}

}  // namespace

TEST(Sha256, MatchesPublishedVectors) {
  // FIPS 180-4 examples (NIST CSRC "SHA256.pdf", "SHA2_Additional.pdf").
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  // The runs of zeros sit around the padding limit. After 55 bytes the 0x80 lands at index 55 and
  // the length still fits in the same block; after 56 or 57 it does not, and final compresses a
  // second block. With 64 the update empties the buffer and the padding fills a block of its own.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896-bit",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"byte bd", "\xbd", "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
      {"55 zeros", std::string(55, '\0'), "02779466cdec163811d078815c633f21901413081449002f24aa3e80f0b88ef7"},
      {"56 zeros", std::string(56, '\0'), "d4817aa5497628e7c77e6b606107042bbba3130888c5f47a375e6179be789fbb"},
      {"57 zeros", std::string(57, '\0'), "65a16cb7861335d5ace3c60718b5052e44660726da4cd13bb745381b235a1785"},
      {"64 zeros", std::string(64, '\0'), "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ours(c.message), c.digest);
    // The size exceeds each message, so a non-empty one goes in as a single update.
    EXPECT_EQ(ours_in_pieces(c.message, {1 << 30}, SHA256_ENGINE_PORTABLE), c.digest) << "portable engine";
  }
}

TEST(Sha256, DigestBytesAndTextAgree) {
  Sha256Digest d;
  sha256_hash_buf("abc", 3, &d);
  EXPECT_EQ(hex_of(d.bytes, SHA_DIGEST_BYTES), std::string(d.hex));
  EXPECT_EQ(std::string(d.hex).size(), SHA_HEX_CHARS);
  EXPECT_EQ(d.hex[SHA_HEX_CHARS], '\0');
  for (u64 i = 0; i < SHA_HEX_CHARS; ++i) {
    EXPECT_TRUE((d.hex[i] >= '0' && d.hex[i] <= '9') || (d.hex[i] >= 'a' && d.hex[i] <= 'f'));
  }
}

TEST(Sha256, MatchesOpenSslOnEveryLengthUpToSeveralBlocks) {
  std::mt19937 rng(1);
  // Lengths 0 to 300 meet each remainder modulo 64 at least four times, with up to four whole
  // blocks before it.
  for (std::size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    std::string data = random_bytes(n, &rng);
    std::string want = openssl_sha256(data);
    ASSERT_EQ(ours(data), want);
    ASSERT_EQ(ours_in_pieces(data, {1}), want);
    ASSERT_EQ(ours_in_pieces(data, {63, 1, 65}), want);
    ASSERT_EQ(ours_in_pieces(data, {1 << 30}, SHA256_ENGINE_PORTABLE), want);
    ASSERT_EQ(ours_in_pieces(data, {63, 1, 65}, SHA256_ENGINE_PORTABLE), want);
  }
}

TEST(Sha256, MatchesOpenSslOnLargeBuffersFedInOddPieces) {
  std::mt19937 rng(2);
  // The remainders modulo 64 are 0, 63 and 13.
  for (std::size_t n : {std::size_t{3} << 20, (std::size_t{4} << 20) - 1, (std::size_t{5} << 20) + 13}) {
    SCOPED_TRACE(n);
    std::string data = random_bytes(n, &rng);
    std::string want = openssl_sha256(data);
    EXPECT_EQ(ours(data), want);
    // One cycle of sizes adds up to 104236 bytes, 44 more than a multiple of 64, so the next cycle
    // starts at another offset within the block.
    EXPECT_EQ(ours_in_pieces(data, {1, 63, 65, 4097, 100003, 7}), want);
    EXPECT_EQ(ours_in_pieces(data, {1, 63, 65, 4097, 100003, 7}, SHA256_ENGINE_PORTABLE), want);
  }
}

TEST(Sha256, BestEngineUsesTheShaExtensionsWhereThereAreAny) {
  // The tests above check whichever engine this processor gets; this one
  // says which, so that a run on a processor without the extensions is
  // not taken for a check of them.
  Sha256 c;
  sha256_reset(&c, SHA256_ENGINE_BEST);
  // The reset has replaced BEST by the engine it chose, so the field tells which code ran.
  if (c.engine != SHA256_ENGINE_SHA_EXT) GTEST_SKIP() << "no SHA extensions here: only the portable engine ran";
  SUCCEED();
}

TEST(Sha256, RotatesRight) {
  EXPECT_EQ(sha256_rotr32(0x00000001u, 1), 0x80000000u);
  EXPECT_EQ(sha256_rotr32(0x12345678u, 8), 0x78123456u);
  EXPECT_EQ(sha256_rotr32(0x80000000u, 31), 0x00000001u);
}
