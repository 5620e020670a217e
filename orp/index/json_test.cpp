// Decoding of JSON string text. Expected bytes are what Python's
// json.loads gives for the same text, encoded as UTF-8; where Python keeps
// a lone surrogate (which UTF-8 cannot carry), the decoder refuses.
#include "orp/index/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
  const char* name;
  std::string raw;       // the text between the quotes
  u64 cap;               // the output buffer's size
  i64 result;            // decoded length, or -1
  std::string decoded;   // when result >= 0
};

TEST(JsonDecodeString, DecodesEscapesOrRefusesThem) {
  const DecodeCase cases[] = {
      {"plain bytes stay", "usr/bin/x", 64, 9, "usr/bin/x"},
      {"bytes above 0x7f stay", "caf\xC3\xA9", 64, 5, "caf\xC3\xA9"},
      {"quote", "a\\\"b", 64, 3, "a\"b"},
      {"backslash", "a\\\\b", 64, 3, "a\\b"},
      {"solidus", "a\\/b", 64, 3, "a/b"},
      {"control letters", "\\b\\f\\n\\r\\t", 64, 5, "\b\f\n\r\t"},
      {"two-byte character", "caf\\u00e9", 64, 5, "caf\xC3\xA9"},
      {"upper-case hex, three bytes", "\\u20AC", 64, 3, "\xE2\x82\xAC"},
      {"surrogate pair, four bytes", "\\ud83d\\ude00", 64, 4, "\xF0\x9F\x98\x80"},
      {"an escaped NUL is kept", "\\u0000x", 64, 2, std::string("\0x", 2)},
      {"empty", "", 1, 0, ""},
      {"unknown escape", "\\x", 64, -1, ""},
      {"backslash at the end", "ab\\", 64, -1, ""},
      {"three hex digits", "\\u12", 64, -1, ""},
      {"not a hex digit", "\\u12G4", 64, -1, ""},
      {"lone high surrogate", "\\ud83d", 64, -1, ""},
      {"high surrogate before another character", "\\ud83d\\u0041", 64, -1, ""},
      {"lone low surrogate", "\\ude00", 64, -1, ""},
      {"exactly fills the buffer", "abc", 4, 3, "abc"},
      {"one byte too many", "abcd", 4, -1, ""},
      {"a character that fits", "\\u20ac", 4, 3, "\xE2\x82\xAC"},
      {"a character that does not", "a\\u20ac", 4, -1, ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(c.cap, '\x7f');
    const i64 r = json_decode_string(c.raw.data(), c.raw.size(), out.data(), c.cap);
    ASSERT_EQ(r, c.result);
    if (r < 0) continue;
    EXPECT_EQ(out.substr(0, static_cast<size_t>(r)), c.decoded);
    EXPECT_EQ(out[static_cast<size_t>(r)], '\0');
  }
}

}  // namespace
