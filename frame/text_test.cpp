/*
 * Checks the text routines mostly through tables of inputs and expected results, each case run
 * under SCOPED_TRACE so that a failure names its input. The builder tests append to small local
 * buffers and compare both the text and the bytes around it. Where the number of writes matters,
 * output goes through a packet socket: the test writes to one end, then read_all closes that end
 * and collects one string per write. Real files and captured standard error cover the long
 * outputs.
 */
#include "frame/text.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "tests/support/capture.h"

using testsupport::CaptureOutput;

TEST(RenderDec, DigitsWithoutPaddingOrSign) {
  struct Case {
    u64 value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {1234567890, "1234567890"}, {18446744073709551615ull, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No terminator is expected after the digits, so the string is built from the returned count.
    // The largest u64 needs 20 digits.
    char out[DEC_U64_MAX_DIGITS];
    EXPECT_EQ(std::string(out, text_render_dec(c.value, out)), c.text);
  }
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
  // The negative result of the failing write must come back as it is, not as a count of 0.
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
  // The bytes differ at index 1, so a count of 1 matches and a count of 2 does not.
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
  // The filler makes a missing terminator show up, since the array would otherwise hold arbitrary
  // bytes.
  std::memset(buf, '#', sizeof buf);
  strcopy_n(buf, "abcdefghij", 10, 4);
  EXPECT_STREQ(buf, "abc");
  strcopy_n(buf, "abc", 0, 4);
  EXPECT_STREQ(buf, "");
  // strcopy_n copies a NUL among its bytes like any other byte.
  std::memset(buf, '#', sizeof buf);
  strcopy_n(buf, "a\0c", 3, 8);
  // Compared by count, because a C string comparison would stop at the embedded NUL and miss the
  // 'c' and the final NUL.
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

TEST(BytesEq, LengthAndBytes) {
  EXPECT_EQ(bytes_eq("abc", 3, "abc", 3), 1);
  // The third bytes differ but lie outside the given lengths, so they must not count.
  EXPECT_EQ(bytes_eq("abc", 2, "abd", 2), 1);
  EXPECT_EQ(bytes_eq("abc", 3, "ab", 2), 0);
  EXPECT_EQ(bytes_eq("", 0, "x", 0), 1);
  EXPECT_EQ(bytes_eq("a\0b", 3, "a\0c", 3), 0);
}

TEST(ParseDec, DigitsUpToTheFirstOtherByteAndWhetherTheyPassALimit) {
  constexpr u64 kMax = ~u64{0};
  struct Case {
    const char* text;
    u64 n;
    u64 limit;
    u64 digits;
    u64 value;
    bool over;
  };
  // The limit itself is allowed: 65535 against 65535 is not over, 65536 is, and its value is still
  // reported. Leading zeros count as digits but never cause an overflow. A number too large for 64
  // bits keeps its value modulo 2^64 with over set, and all its digits are still consumed.
  const Case cases[] = {
      {"", 0, kMax, 0, 0, false},
      {"x1", 2, kMax, 0, 0, false},
      {"0", 1, 0, 1, 0, false},
      {"007", 3, 7, 3, 7, false},
      {"12ab", 4, kMax, 2, 12, false},
      {"12345", 3, kMax, 3, 123, false},  // n bounds it
      {"18446744073709551615", 20, kMax, 20, kMax, false},
      {"18446744073709551616", 20, kMax, 20, 0, true},  // wraps, and says so
      {"000000000000000000000018446744073709551615", 42, kMax, 42, kMax, false},
      {"99999999999999999999999", 23, kMax, 23, 200376420520689663u, true},
      {"65535", 5, 65535, 5, 65535, false},
      {"65536", 5, 65535, 5, 65536, true},
      {"256", 3, 255, 3, 256, true},
      {"1", 1, 0, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DecRead r = text_parse_dec(c.text, c.n, c.limit);
    EXPECT_EQ(r.digits, c.digits);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.over, c.over);
  }
}

TEST(TextBuilder, AppendsBytesStringsSpansAndNumbers) {
  char buf[64];
  Text t = text_in(buf, sizeof buf);
  const char base[] = "0123456789";
  text_str(&t, "ab");
  text_bytes(&t, "cdef", 2);
  text_char(&t, '-');
  text_span(&t, base, Span{3, 4});
  // An empty span reads nothing, so even a null base is accepted.
  text_span(&t, nullptr, Span{0, 0});
  text_dec(&t, 0);
  text_char(&t, ' ');
  text_dec(&t, 18446744073709551615u);
  // The span picks "89" out of base, and the counted piece takes one byte of "xyz", which gives
  // "4289x" at the end of the expected text.
  text_pieces(&t, {" ", piece_dec(42), {base, Span{8, 2}}, {"xyz", u64{1}}});
  EXPECT_FALSE(t.overflow);
  // The "34560" here is the span "3456" followed by the number 0.
  EXPECT_EQ(std::string(t.data, t.len), "abcd-34560 18446744073709551615 4289x");
}

TEST(TextBuilder, InABufferKeepsWhatFitsAndFlagsTheRest) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // The builder is told of 6 of the 8 bytes, so the last two '#' prove that it writes neither past
  // its capacity nor a NUL it was not asked for.
  Text t = text_in(buf, 6);
  text_str(&t, "abcd");
  EXPECT_FALSE(t.overflow);
  text_str(&t, "ef");  // exactly full
  EXPECT_FALSE(t.overflow);
  text_char(&t, 'g');
  EXPECT_TRUE(t.overflow);
  EXPECT_EQ(std::string(buf, sizeof buf), "abcdef##");

  // A string builder keeps a NUL after the text, also when it is cut.
  std::memset(buf, '#', sizeof buf);
  t = text_in_cstr(buf, 5);
  EXPECT_STREQ(buf, "");
  text_str(&t, "ab");
  EXPECT_STREQ(buf, "ab");
  // A size of 5 leaves room for 4 bytes of text. After "ab" two digits fit, the other three are
  // dropped, and the NUL goes to buf[4], leaving buf[5] untouched.
  text_dec(&t, 12345);
  EXPECT_TRUE(t.overflow);
  EXPECT_STREQ(buf, "ab12");
  EXPECT_EQ(buf[5], '#');
}

namespace {

// A socket pair that keeps the boundaries of writes: every write arrives
// as one packet, so the packets show how a text was written.
struct Packets {
  int fds[2] = {-1, -1};
  // SOCK_SEQPACKET is what preserves write boundaries; a stream socket could merge neighbouring
  // writes into one read.
  Packets() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
  ~Packets() {
    close(fds[0]);
    close(fds[1]);
  }
  i32 writer() const { return fds[0]; }
  std::vector<std::string> read_all() {
    // The writing end must be closed first: recv then returns 0 once the queued packets are read,
    // where it would otherwise block. No more text can be written after this call.
    close(fds[0]);
    // Keeps the destructor from closing this number again, which by then could belong to another
    // descriptor.
    fds[0] = -1;
    std::vector<std::string> out;
    // A packet longer than the buffer would be cut by recv, so this bounds the longest single
    // write a test can check.
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
};

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += p;
  return s;
}

}  // namespace

TEST(TextBuilder, ToADescriptorFlushesAFullBufferAndGoesOn) {
  Packets p;
  char buf[16];
  Text t = text_to_fd(p.writer(), buf, sizeof buf);
  const std::string long_text(40, 'x');
  text_str(&t, long_text.c_str());
  text_str(&t, "!");
  EXPECT_FALSE(t.overflow);
  text_flush(&t);
  text_flush(&t);  // nothing left: no write
  const std::vector<std::string> packets = p.read_all();
  EXPECT_EQ(joined(packets), long_text + "!");
  // The 41 bytes leave as 16, 16 and 9: two flushes of a full buffer and the final one. A write
  // for the second text_flush would add a packet.
  EXPECT_EQ(packets.size(), 3u);
}

TEST(Say, WritesTheWholeLineWithOneWrite) {
  Packets p;
  const char base[] = "xxnamexx";
  say(p.writer(), "orp", {"cannot open ", {base, Span{2, 4}}, " (", piece_dec(300), " bytes)"});
  say(p.writer(), "blk_copy", {"OK"});
  const std::vector<std::string> packets = p.read_all();
  // An assertion that ends the test, since the lines below index both packets.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], "orp: cannot open name (300 bytes)\n");
  EXPECT_EQ(packets[1], "blk_copy: OK\n");
}

TEST(Say, ALineOfAnyLengthComesOutWhole) {
  CaptureOutput cap;
  // Far longer than the line buffer of say, so the line goes out in many writes and only the
  // joined result is compared.
  const std::string pattern(100000, 'p');
  say(kern::STDERR, "orp", {"no packages match \"", pattern.c_str(), "\""});
  EXPECT_EQ(cap.finish().err, "orp: no packages match \"" + pattern + "\"\n");
}
