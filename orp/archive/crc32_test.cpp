// CRC-32 against zlib's, on every length around the folding path's
// thresholds, at every alignment, and fed in pieces.
#include "orp/archive/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "orp/archive/archive_test_util.h"

namespace {

std::uint32_t zlib_crc(const u8* p, std::size_t n) {
  // zlib's crc32 inverts on entry and exit itself, so it starts from 0, while the register
  // functions need CRC32_INIT going in and one XOR with it at the end.
  return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

TEST(Crc32, TableMatchesZlib) {
  const z_crc_t* ref = get_crc_table();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(CRC32_TABLES.v[0][i], ref[i]) << i;
}

TEST(Crc32, EveryLengthAndAlignmentMatchesZlib) {
  const std::string data = archtest::make_data(archtest::Kind::Random, 4096 + 16, 21);
  const u8* base = reinterpret_cast<const u8*>(data.data());
  for (std::size_t align = 0; align < 16; ++align) {
    // Lengths below 64 stay on the tables. With folding available, 600 takes 64 bytes to load,
    // eight 64-byte steps, one 16-byte fold, and leaves 8 bytes to the tables.
    for (std::size_t n = 0; n <= 600; ++n) {
      SCOPED_TRACE(std::to_string(n) + " bytes at offset " + std::to_string(align));
      std::uint32_t want = zlib_crc(base + align, n);
      ASSERT_EQ(crc32_update(CRC32_INIT, base + align, n) ^ CRC32_INIT, want);
      ASSERT_EQ(crc32_update_portable(CRC32_INIT, base + align, n) ^ CRC32_INIT, want);
    }
  }
}

TEST(Crc32, LargeRunsInPiecesMatchZlib) {
  const std::string data = archtest::make_data(archtest::Kind::Mixed, 3 << 20, 22);
  const u8* p = reinterpret_cast<const u8*>(data.data());
  std::uint32_t want = zlib_crc(p, data.size());
  EXPECT_EQ(crc32_update(CRC32_INIT, p, data.size()) ^ CRC32_INIT, want);
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> piece(1, 70000);
  u32 crc = CRC32_INIT;
  u32 portable = CRC32_INIT;
  for (std::size_t pos = 0; pos < data.size();) {
    // Drawing at least 1 guarantees progress, and the cap makes pos land exactly on the size.
    std::size_t n = std::min(piece(rng), data.size() - pos);
    // The register is carried over uninverted; inverting between pieces would break the chain.
    crc = crc32_update(crc, p + pos, n);
    portable = crc32_update_portable(portable, p + pos, n);
    pos += n;
  }
  EXPECT_EQ(crc ^ CRC32_INIT, want);
  EXPECT_EQ(portable ^ CRC32_INIT, want);
}

}  // namespace
