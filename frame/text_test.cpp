#include "frame/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/kernel.h"
#include "tests/support/capture.h"

using testsupport::CaptureOutput;

TEST(WriteDec, DigitsWithoutPaddingOrSign) {
  struct Case {
    u64 value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {1234567890, "1234567890"}, {18446744073709551615ull, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureOutput cap;
    write_dec_u64(kern::STDOUT, c.value);
    EXPECT_EQ(cap.finish().out, c.text);
  }
}

TEST(WriteSpan, WritesTheRangeAndNothingForAnEmptyOne) {
  const char base[] = "hello world";
  CaptureOutput cap;
  write_span(kern::STDOUT, base, 6, 5);
  write_span(kern::STDOUT, base, 0, 0);
  // An empty span makes no write at all, so even a bad base is never touched.
  write_span(kern::STDERR, nullptr, 0, 0);
  auto out = cap.finish();
  EXPECT_EQ(out.out, "world");
  EXPECT_EQ(out.err, "");
}

TEST(WriteFull, WritesEverythingAndReportsFailure) {
  testsupport::TempDir dir;
  std::string path = dir.file("f");
  i32 fd = kern::open_write(path.c_str());
  ASSERT_GE(fd, 0);
  std::string big(300000, 'x');
  EXPECT_EQ(write_full(fd, big.data(), big.size()), static_cast<i64>(big.size()));
  kern::close(fd);
  EXPECT_EQ(testsupport::read_file(path), big);
  // A descriptor open only for reading cannot be written.
  fd = kern::open(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_LT(write_full(fd, "abc", 3), 0);
  kern::close(fd);
}

TEST(Streq, WholeStringsAndPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    i32 eq;
  };
  const Case cases[] = {
      {"ab", "abc", 0}, {"abc", "ab", 0}, {"", "", 1}, {"abc", "abc", 1}, {"abc", "abd", 0}, {"", "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(streq(c.a, c.b), c.eq);
  }
  EXPECT_EQ(streq_n("ab", "ac", 1), 1);
  EXPECT_EQ(streq_n("ab", "ac", 2), 0);
  EXPECT_EQ(streq_n("x", "y", 0), 1);
  // A NUL does not stop the comparison.
  EXPECT_EQ(streq_n("a\0b", "a\0c", 3), 0);
  EXPECT_EQ(streq_n("a\0b", "a\0b", 3), 1);
}

TEST(Strcontains, Substrings) {
  struct Case {
    const char* hay;
    const char* needle;
    i32 found;
  };
  const Case cases[] = {
      {"abc", "", 1}, {"", "", 1}, {"abc", "abcd", 0}, {"aab", "ab", 1},
      {"abc", "c", 1}, {"abc", "ac", 0}, {"", "a", 0}, {"mississippi", "issip", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hay) + " / " + c.needle);
    EXPECT_EQ(strcontains(c.hay, c.needle), c.found);
  }
}

TEST(Strcopy, CutsToCapacity) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  strcopy_n(buf, "abcdefghij", 10, 4);
  EXPECT_STREQ(buf, "abc");
  strcopy_n(buf, "abc", 0, 4);
  EXPECT_STREQ(buf, "");
  // strcopy_n copies a NUL among its bytes like any other byte.
  std::memset(buf, '#', sizeof buf);
  strcopy_n(buf, "a\0c", 3, 8);
  EXPECT_EQ(std::string(buf, 4), std::string("a\0c\0", 4));

  strcopy_cstr(buf, "hello", 3);
  EXPECT_STREQ(buf, "he");
  strcopy_cstr(buf, "hi", 8);
  EXPECT_STREQ(buf, "hi");
  strcopy_cstr(buf, "hi", 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(strlen_u8(""), 0u);
  EXPECT_EQ(strlen_u8("hello"), 5u);
}
