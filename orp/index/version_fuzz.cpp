// Fuzz target of the version order: the input is split at its first two
// line feeds into three versions a, b and c. Their comparisons must give
// -1, 0 or 1, be antisymmetric and transitive, and versions that compare
// equal must compare alike with every other. Each version must equal
// itself with a "0" in front, with build metadata behind (when it has
// none), and, when it is only digits and dots, with ".0" or "." behind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orp/index/version.h"

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

static i32 cmp(const std::string& a, const std::string& b) {
  return version_compare(a.data(), a.size(), b.data(), b.size());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* part[3] = {text, text, text};
  u64 len[3] = {0, 0, 0};
  u64 k = 0;
  u64 start = 0;
  for (u64 i = 0; i <= size && k < 3; ++i) {
    if (i == size || (text[i] == '\n' && k < 2)) {
      part[k] = text + start;
      len[k] = i - start;
      ++k;
      start = i + 1;
    }
  }
  i32 c[3][3];
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 3; ++y) {
      c[x][y] = version_compare(part[x], len[x], part[y], len[y]);
      check(c[x][y] >= -1 && c[x][y] <= 1);
    }
  }
  for (int x = 0; x < 3; ++x) {
    check(c[x][x] == 0);
    for (int y = 0; y < 3; ++y) {
      check(c[x][y] == -c[y][x]);
      for (int z = 0; z < 3; ++z) {
        if (c[x][y] <= 0 && c[y][z] <= 0) check(c[x][z] <= 0);
        if (c[x][y] < 0 && c[y][z] <= 0) check(c[x][z] < 0);
        if (c[x][y] == 0) check(c[x][z] == c[y][z]);
      }
    }
  }
  for (int x = 0; x < 3; ++x) {
    const std::string v(part[x], len[x]);
    const std::string other(part[(x + 1) % 3], len[(x + 1) % 3]);
    check(cmp("0" + v, v) == 0);
    if (v.find('+') == std::string::npos) check(cmp(v, v + "+" + other) == 0);
    if (v.find_first_not_of("0123456789.") == std::string::npos) check(cmp(v, v + ".0") == 0 && cmp(v + ".", v) == 0);
  }
  return 0;
}
