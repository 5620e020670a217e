// Fuzz target of the version order: the input is split at its first two
// line feeds into three versions a, b and c, whose comparisons must be
// antisymmetric and transitive.
#include <cstddef>
#include <cstdint>

#include "orp/index/version.h"

static void check(bool ok) {
  if (!ok) __builtin_trap();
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
      }
    }
  }
  return 0;
}
