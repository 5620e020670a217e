// Test helper: a model of the tar entry walk on strings, for the fuzz
// targets that check the walk and its users against it. It reads tar data
// by the format's rules as the walk documents them, not by its code:
//
// - the data is 512-byte records; a header is followed by its body padded
//   to whole records; an all-zero record, or fewer than 512 bytes left,
//   ends the walk, and a header whose checksum does not match stops it;
// - the size field is octal (leading spaces, then octal digits up to any
//   other byte), or base 256 when its first byte is 0x80 (the eleven bytes
//   after it, most significant first; one that does not fit 63 bits counts
//   as 2^63 - 1);
// - a GNU long-name entry ('L') names the next entry: its body up to the
//   first NUL; a pax extended header ('x') does through its last "path"
//   record before the first malformed one, the value up to its first NUL.
//   A record is "<length> <key>=<value>\n": 1 to 21 decimal digits and a
//   space, the length counting the whole record, which must lie in the
//   body and hold at least two bytes after the space; the key runs to the
//   first "=" before the record's last byte, which is taken as its line
//   feed whatever it is. A later name given either way replaces an
//   earlier one; the next entry takes it, and it is gone after that;
// - a GNU long-link entry ('K') and a pax global header ('g') are read
//   past; every other type is an entry;
// - an entry not named that way is named by its header: with the ustar
//   magic "ustar\0" and a ustar prefix field that does not start with NUL,
//   the prefix field up to its first NUL, "/", then the name field up to
//   its first NUL; otherwise the name field up to its first NUL;
// - a name longer than 4095 bytes stops the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarmodel {

inline constexpr std::size_t RECORD = 512;
inline constexpr std::size_t NAME_MAX_BYTES = 4095;

enum class End {
  Data,         // a zero record, or the data ran out
  BadChecksum,  // a header whose checksum does not match
  NameTooLong,  // a name longer than NAME_MAX_BYTES
};

struct Entry {
  std::string name;
  char type = 0;
  std::uint64_t size = 0;
  std::size_t header_end = 0;  // offset just past the entry's header
  std::string body;            // the part of the body the data holds
  bool whole = false;          // whether that is the whole body
};

struct Walk {
  std::vector<Entry> entries;
  End end = End::Data;
  std::string cut_name;  // End::NameTooLong: the name's first 4095 bytes
};

inline std::string up_to_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

inline std::uint64_t octal(const std::string& field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
  return v;
}

inline std::uint64_t size_field(const std::string& field) {
  if (static_cast<unsigned char>(field[0]) != 0x80) return octal(field);
  constexpr std::uint64_t LARGEST = (std::uint64_t{1} << 63) - 1;
  // Big-endian digits of base 256; stop as soon as the number passes
  // 2^63 - 1, since it only grows.
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (v > (LARGEST - static_cast<unsigned char>(field[i])) / 256) return LARGEST;
    v = v * 256 + static_cast<unsigned char>(field[i]);
  }
  return v;
}

inline std::uint64_t checksum_of(const std::string& h) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < RECORD; ++i) sum += (i >= 148 && i < 156) ? 32 : static_cast<unsigned char>(h[i]);
  return sum;
}

inline std::string header_name(const std::string& h) {
  const std::string name = up_to_nul(h.substr(0, 100));
  if (h.compare(257, 6, std::string("ustar\0", 6)) != 0 || h[345] == '\0') return name;
  return up_to_nul(h.substr(345, 155)) + "/" + name;
}

// The name the records of a pax header's body give, if any.
inline void pax_name(const std::string& body, std::optional<std::string>* name) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t space = body.find(' ', at);
    if (space == std::string::npos || space == at || space - at > 21) return;
    std::uint64_t length = 0;
    for (std::size_t i = at; i < space; ++i) {
      if (body[i] < '0' || body[i] > '9') return;
      // Past the body's size the record cannot fit anyway.
      length = length * 10 + static_cast<std::uint64_t>(body[i] - '0');
      if (length > body.size()) return;
    }
    const std::size_t content = space + 1;
    if (length > body.size() - at || at + length < content + 2) return;
    const std::size_t last = at + length - 1;  // the record's line feed
    const std::size_t eq = body.find('=', content);
    if (eq == std::string::npos || eq >= last) return;
    if (body.substr(content, eq - content) == "path") {
      *name = up_to_nul(body.substr(eq + 1, last - (eq + 1)));
    }
    at += length;
  }
}

// Walks the data; with `mend`, first writes each header's checksum so
// that it matches, as a fuzz target does to reach past the check.
inline Walk walk(std::string* data, bool mend) {
  Walk w;
  std::optional<std::string> long_name;
  std::size_t pos = 0;
  for (;;) {
    if (pos > data->size() || data->size() - pos < RECORD) return w;
    if (data->find_first_not_of('\0', pos) >= pos + RECORD) return w;
    if (mend) {
      // Six octal digits, a NUL and a space.
      std::uint64_t sum = checksum_of(data->substr(pos, RECORD));
      std::string field = std::string(6, '0') + std::string("\0 ", 2);
      for (int i = 5; i >= 0; --i, sum /= 8) field[static_cast<std::size_t>(i)] = static_cast<char>('0' + sum % 8);
      data->replace(pos + 148, 8, field);
    }
    const std::string h = data->substr(pos, RECORD);
    if (octal(h.substr(148, 8)) != checksum_of(h)) {
      w.end = End::BadChecksum;
      return w;
    }
    Entry e;
    e.type = h[156];
    e.size = size_field(h.substr(124, 12));
    e.header_end = pos + RECORD;
    const std::size_t avail = data->size() - e.header_end;
    e.whole = e.size <= avail;
    e.body = data->substr(e.header_end, e.whole ? e.size : avail);
    const std::uint64_t pad = (RECORD - e.size % RECORD) % RECORD;
    pos = e.whole && avail - e.size >= pad ? e.header_end + e.size + pad : data->size() + 1;
    switch (e.type) {
      case 'L':
        long_name = up_to_nul(e.body);
        continue;
      case 'x':
        pax_name(e.body, &long_name);
        continue;
      case 'K':
      case 'g':
        continue;
      default:
        break;
    }
    e.name = long_name ? *long_name : header_name(h);
    long_name.reset();
    if (e.name.size() > NAME_MAX_BYTES) {
      w.end = End::NameTooLong;
      w.cut_name = e.name.substr(0, NAME_MAX_BYTES);
      return w;
    }
    w.entries.push_back(e);
  }
}

// True when a relative path starts with "/" or has a ".." component.
inline bool unsafe(const std::string& rel) {
  if (!rel.empty() && rel[0] == '/') return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    if (rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// The normal form of a relative path: its components that are neither
// empty nor "." joined by single slashes.
inline std::string normal(const std::string& rel) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

}  // namespace tarmodel
