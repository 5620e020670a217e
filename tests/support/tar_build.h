// Test helper: tar data built field by field (POSIX ustar headers), for
// tests and fuzz targets that make archives of their own or mend the
// headers of a mutated one. Names longer than the 100-byte name field are
// written the three ways tar writers keep them: split between the ustar
// prefix field and the name field, in a GNU long-name entry before the
// entry, or as the "path" record of a pax extended header before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarbuild {

inline constexpr std::size_t RECORD = 512;
inline constexpr std::size_t NAME_LEN = 100;
inline constexpr std::size_t CHKSUM_OFF = 148;
inline constexpr std::size_t CHKSUM_LEN = 8;
inline constexpr std::size_t SIZE_OFF = 124;
inline constexpr std::size_t SIZE_LEN = 12;
inline constexpr std::size_t PREFIX_OFF = 345;
inline constexpr std::size_t PREFIX_LEN = 155;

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
  put(0, name.substr(0, NAME_LEN));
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

// The same header with its size in the base-256 form GNU tar writes for
// sizes twelve octal digits cannot hold: a 0x80 byte, then the size in
// eleven bytes, most significant first. Any size may be written so.
inline std::string header_base256(const std::string& name, std::uint64_t size, char type) {
  std::string h = header(name, 0, type);
  h[SIZE_OFF] = static_cast<char>(0x80);
  for (std::size_t i = SIZE_LEN - 1; i >= 1; --i, size >>= 8) h[SIZE_OFF + i] = static_cast<char>(size & 0xFF);
  set_chksum(h.data());
  return h;
}

inline std::string padded(const std::string& body) { return body + std::string((RECORD - body.size() % RECORD) % RECORD, '\0'); }

inline std::string entry(const std::string& name, const std::string& body, char type = '0') {
  return header(name, body.size(), type) + padded(body);
}

// The two zero records that end an archive.
inline std::string end_records() { return std::string(2 * RECORD, '\0'); }

// A header whose name is `prefix`, "/" and `name`, kept in the ustar
// prefix field (at most 155 bytes) and the name field (at most 100).
inline std::string header_split(const std::string& prefix, const std::string& name, std::uint64_t size, char type) {
  std::string h = header(name, size, type);
  h.replace(PREFIX_OFF, prefix.size(), prefix.substr(0, PREFIX_LEN));
  set_chksum(h.data());
  return h;
}

// A GNU long-name ('L') or long-link ('K') entry: the text and a NUL.
inline std::string gnu_long(char type, const std::string& text) {
  return entry("././@LongLink", text + std::string(1, '\0'), type);
}

// One pax record, "<length> <key>=<value>\n", the length counting the
// whole record, its own digits included.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  std::size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

// A pax extended header ('x') whose body is the records.
inline std::string pax_header(const std::string& records) { return entry("PaxHeaders/x", records, 'x'); }

// Where an entry's whole name is kept.
enum class Naming {
  Field,        // the name field alone (at most 100 bytes)
  UstarPrefix,  // split at a "/" between the prefix and the name field
  GnuLongName,  // a GNU long-name entry before the header
  PaxPath,      // the "path" record of a pax header before the header
};

// An entry named `name` kept the given way. With a long-name entry or a
// pax path the header's own name field holds `field`, which the whole
// name replaces (a reader that took the field would find another path).
inline std::string named_entry(Naming how, const std::string& name, const std::string& body, char type = '0',
                               const std::string& field = "") {
  switch (how) {
    case Naming::Field:
      break;
    case Naming::UstarPrefix: {
      // The first "/" that leaves at most 100 bytes after it; a name
      // without one is kept in the name field alone.
      const std::size_t from = name.size() > NAME_LEN + 1 ? name.size() - NAME_LEN - 1 : 0;
      const std::size_t slash = name.find('/', from);
      if (slash == std::string::npos || slash == 0) break;
      return header_split(name.substr(0, slash), name.substr(slash + 1), body.size(), type) + padded(body);
    }
    case Naming::GnuLongName:
      return gnu_long('L', name) + entry(field.empty() ? name : field, body, type);
    case Naming::PaxPath:
      return pax_header(pax_record("path", name)) + entry(field.empty() ? name : field, body, type);
  }
  return entry(name, body, type);
}

}  // namespace tarbuild
