// Test helper: tar data built field by field (POSIX ustar headers), for
// fuzz targets that wrap their input in an archive or mend the headers of
// a mutated one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarbuild {

inline constexpr std::size_t RECORD = 512;
inline constexpr std::size_t CHKSUM_OFF = 148;
inline constexpr std::size_t CHKSUM_LEN = 8;
inline constexpr std::size_t SIZE_OFF = 124;
inline constexpr std::size_t SIZE_LEN = 12;

inline std::string octal(std::uint64_t v, int digits) {
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v /= 8) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 8);
  return s;
}

// Writes the checksum of the 512-byte header at h: six octal digits, a NUL
// and a space, computed with the field itself taken as eight spaces.
inline void set_chksum(char* h) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < RECORD; ++i) {
    sum += (i >= CHKSUM_OFF && i < CHKSUM_OFF + CHKSUM_LEN) ? 32 : static_cast<unsigned char>(h[i]);
  }
  std::string field = octal(sum, 6) + std::string("\0 ", 2);
  field.copy(h + CHKSUM_OFF, CHKSUM_LEN);
}

// A ustar header with name (cut to 100 bytes), mode, owner, size, time,
// typeflag and magic, and its checksum.
inline std::string header(const std::string& name, std::uint64_t size, char type) {
  std::string h(RECORD, '\0');
  auto put = [&h](std::size_t at, const std::string& bytes) { h.replace(at, bytes.size(), bytes); };
  put(0, name.substr(0, 100));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(SIZE_OFF, octal(size, 11));
  put(136, octal(1700000000, 11));
  h[156] = type;
  put(257, std::string("ustar\0" "00", 8));
  set_chksum(h.data());
  return h;
}

inline std::string padded(const std::string& body) { return body + std::string((RECORD - body.size() % RECORD) % RECORD, '\0'); }

inline std::string entry(const std::string& name, const std::string& body, char type = '0') {
  return header(name, body.size(), type) + padded(body);
}

// The two zero records that end an archive.
inline std::string end_records() { return std::string(2 * RECORD, '\0'); }

}  // namespace tarbuild
