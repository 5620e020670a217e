// Test helper: a gzip member (RFC 1952) around data kept in stored
// DEFLATE blocks (RFC 1951 section 3.2.4), with its CRC-32 computed bit by
// bit here: archives for tests and fuzz targets that link no compressor,
// independent of the decoder under test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gzipstored {

// CRC-32 of RFC 1952 section 8, bit by bit.
inline std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// The member: a 10-byte header (no optional fields), stored blocks of at
// most 65535 bytes (BFINAL on the last), the CRC-32 and the length.
inline std::string gzip_stored(const std::string& data) {
  std::string g("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
    g += static_cast<char>(at + n == data.size() ? 1 : 0);  // BFINAL, BTYPE 00
    g += static_cast<char>(n & 0xFF);                        // LEN
    g += static_cast<char>(n >> 8);
    g += static_cast<char>(~n & 0xFF);  // NLEN
    g += static_cast<char>((~n >> 8) & 0xFF);
    g += data.substr(at, n);
    at += n;
  } while (at < data.size());
  return g + le32(crc32_of(data)) + le32(static_cast<std::uint32_t>(data.size()));
}

}  // namespace gzipstored
