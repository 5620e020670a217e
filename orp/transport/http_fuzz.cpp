// Fuzz target: the response checks of the HTTP client on arbitrary bytes,
// as if they had arrived from the server into a buffer just large enough
// (or one byte larger, chosen by the input's last byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orp/transport/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const u64 n = size;
  const u64 cap = n + ((size > 0 && (data[size - 1] & 1) != 0) ? 1 : 0);
  // An exactly sized heap block, so that the sanitizers see any access
  // beyond the bytes received.
  std::vector<char> buf(cap == 0 ? 1 : cap);
  if (size > 0) std::memcpy(buf.data(), data, size);

  const u64 expected = http_expected_len(buf.data(), n);
  // A known length covers at least the header block and its terminator.
  if (expected != 0 && expected < 4) __builtin_trap();

  u64 body_off = 0;
  const i64 body = http_check_response(buf.data(), n, cap == 0 ? 1 : cap, &body_off);
  if (body >= 0) {
    const u64 kept = expected != 0 && expected < n ? expected : n;
    // "HTTP" and the terminator come first at the least.
    if (body_off < 8 || body_off + static_cast<u64>(body) != kept) __builtin_trap();
    if (std::memcmp(buf.data() + body_off - 4, "\r\n\r\n", 4) != 0) __builtin_trap();
  }
  return 0;
}
