// DEFLATE block decoding on hand-made streams: each is built field by
// field, wrapped in a gzip member, and decoded whole and one byte at a
// time.
#include "orp/archive/inflate_blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orp/archive/archive_test_util.h"

using archtest::BitWriter;
using archtest::canonical_codes;
using archtest::Decoded;
using archtest::inflate_once;
using archtest::inflate_pieces;

namespace {

// The 10-byte gzip header of a member without optional fields.
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

// Decodes raw DEFLATE data wrapped in a member: the trailer is right for
// `plain` when the data should be accepted. Whole and one byte at a time
// must agree.
Decoded decode_raw(const std::string& raw, const std::string& plain) {
  std::string member = archtest::gzip_wrap(raw, plain);
  Decoded whole = inflate_once(member, 1 << 20);
  std::mt19937 rng(5);
  Decoded bytes = inflate_pieces(member, 1, 1, &rng);
  EXPECT_EQ(bytes.result, whole.result) << "one byte at a time";
  EXPECT_TRUE(bytes.out == whole.out) << "one byte at a time";
  // The fast engine against the reference, whole and in small pieces.
  archtest::inflate_differential(member, member.size(), (1 << 20) + 64, &rng);
  archtest::inflate_differential(member, 40, 400, &rng);
  archtest::inflate_differential(member, 1, 1, &rng);
  return whole;
}

void expect_accepts(const std::string& raw, const std::string& plain) {
  Decoded d = decode_raw(raw, plain);
  EXPECT_EQ(d.result, 1);
  EXPECT_TRUE(d.out == plain) << d.out.size() << " bytes";
}

// The rejection must come at the fault: `before` is everything the
// stream produces up to it.
void expect_rejects(const std::string& raw, const std::string& before = "") {
  Decoded d = decode_raw(raw, before);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.out, before);
}

// ---- the fixed code (RFC 1951 section 3.2.6) ----

std::vector<int> fixed_lit_lengths() {
  std::vector<int> l(288);
  for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return l;
}

struct Fixed {
  std::vector<int> lit_len = fixed_lit_lengths();
  std::vector<std::uint32_t> lit = canonical_codes(lit_len);
  void sym(BitWriter* w, int s) const { w->code(lit[s], lit_len[s]); }
  // Distance codes are all five bits: the code is the symbol.
  void dist(BitWriter* w, int s) const { w->code(s, 5); }
};

// BFINAL=1, BTYPE=01 (fixed).
BitWriter fixed_block() {
  BitWriter w;
  w.bits(1, 1);  // BFINAL
  w.bits(1, 2);  // BTYPE fixed
  return w;
}

TEST(Stored, EmptyBlockAndAnyNlenAreAccepted) {
  BitWriter w;
  w.bits(0, 1);  // BFINAL 0
  w.bits(0, 2);  // BTYPE stored
  w.align();     // LEN starts at the next byte
  std::string raw = w.bytes();
  raw += std::string("\x00\x00", 2);  // LEN 0
  raw += "\x34\x12";                  // NLEN: not the complement of LEN
  BitWriter w2;
  w2.bits(1, 1);  // BFINAL 1
  w2.bits(0, 2);  // BTYPE stored
  raw += w2.bytes();
  raw += std::string("\x03\x00", 2);  // LEN 3
  raw += std::string("\x00\x00", 2);  // NLEN: wrong again
  raw += "abc";
  expect_accepts(raw, "abc");
}

TEST(Stored, FullOutputMidBlockResumesWithTheByteThatDidNotFit) {
  std::string body = archtest::make_data(archtest::Kind::Random, 5000, 1);
  std::string raw("\x01\x88\x13\x77\xec", 5);  // BFINAL 1, stored; LEN 5000; NLEN
  raw += body;
  std::string member = archtest::gzip_wrap(raw, body);
  // Whole input, output areas of 1 to 7 bytes.
  std::mt19937 rng(2);
  Decoded d = inflate_pieces(member, member.size(), 7, &rng);
  EXPECT_EQ(d.result, 1);
  EXPECT_TRUE(d.out == body);
}

TEST(BlockHeader, Btype3IsRejected) {
  BitWriter w;
  w.bits(1, 1);  // BFINAL
  w.bits(3, 2);  // BTYPE 3: reserved
  expect_rejects(w.bytes());
}

TEST(Fixed, OverlappingMatchRepeatsTheBytesJustWritten) {
  Fixed f;
  BitWriter w = fixed_block();
  f.sym(&w, 'a');   // literal a
  f.sym(&w, 285);   // length 258, no extra bits
  f.dist(&w, 0);    // distance 1, no extra bits
  f.sym(&w, 256);   // end of block
  expect_accepts(w.bytes(), std::string(259, 'a'));
}

TEST(Fixed, DistanceUpToTheOutputSoFarIsAccepted) {
  Fixed f;
  for (int dist_sym : {1, 2}) {
    SCOPED_TRACE(dist_sym + 1);
    BitWriter w = fixed_block();
    f.sym(&w, 'a');       // literal a
    f.sym(&w, 'b');       // literal b
    f.sym(&w, 257);       // length 3
    f.dist(&w, dist_sym);  // distance 2 (symbol 1) or 3 (symbol 2), no extra bits
    f.sym(&w, 256);       // end of block
    if (dist_sym == 1) {
      expect_accepts(w.bytes(), "ababa");
    } else {
      expect_rejects(w.bytes(), "ab");  // one byte further back than anything written
    }
  }
}

TEST(Fixed, MatchesReachIntoOutputHandedOutEarlier) {
  // 40000 literals, then a match 32768 back: the window, not the caller's
  // output area, must supply it when the output goes out in small pieces.
  Fixed f;
  std::string plain = archtest::make_data(archtest::Kind::Random, 40000, 3);
  BitWriter w = fixed_block();
  for (unsigned char c : plain) f.sym(&w, c);
  f.sym(&w, 284);      // length 227 + 5 extra bits
  w.bits(30, 5);       // 227 + 30 = 257
  f.dist(&w, 29);      // distance 24577 + 13 extra bits
  w.bits(8191, 13);    // 24577 + 8191 = 32768
  f.sym(&w, 256);
  std::string want = plain;
  for (int i = 0; i < 257; ++i) want += want[want.size() - 32768];
  std::string member = archtest::gzip_wrap(w.bytes(), want);
  std::mt19937 rng(4);
  Decoded d = inflate_pieces(member, 13, 100, &rng);
  EXPECT_EQ(d.result, 1);
  EXPECT_TRUE(d.out == want);
}

TEST(Fixed, LengthSymbols286And287AreRejected) {
  Fixed f;
  for (int sym : {286, 287}) {
    SCOPED_TRACE(sym);
    BitWriter w = fixed_block();
    f.sym(&w, 'a');
    f.sym(&w, sym);  // has an 8-bit fixed code, but no length
    expect_rejects(w.bytes(), "a");
  }
}

TEST(Fixed, DistanceCodes30And31MatchNothing) {
  Fixed f;
  for (int sym : {30, 31}) {
    SCOPED_TRACE(sym);
    BitWriter w = fixed_block();
    f.sym(&w, 'a');
    f.sym(&w, 257);  // length 3
    f.dist(&w, sym);  // a five-bit pattern outside the 30-symbol code
    // Only after 15 bits is it known that no longer code exists.
    std::string short_input = w.bytes();
    w.bits(0, 10);
    expect_rejects(w.bytes(), "a");
    // Without a trailer behind it, the padding of the last byte gives
    // fewer than 15 bits.
    Decoded d = inflate_once(kHeader + short_input, 16);
    EXPECT_EQ(d.result, 0) << "still waiting";
  }
}

// ---- dynamic blocks (RFC 1951 section 3.2.7) ----

const int kClenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One code-length code instruction: a symbol 0..18 and, for 16, 17 and
// 18, the value of its extra bits.
struct Op {
  int sym;
  int extra;
};

// Length codes for a run of lengths: zeros as 17 and 18 runs, everything
// else one by one.
std::vector<Op> plain_ops(const std::vector<int>& lens) {
  std::vector<Op> ops;
  for (std::size_t i = 0; i < lens.size();) {
    std::size_t j = i;
    while (j < lens.size() && lens[j] == 0 && j - i < 138) ++j;
    std::size_t zeros = j - i;
    if (zeros >= 11) {
      ops.push_back({18, static_cast<int>(zeros - 11)});
      i = j;
    } else if (zeros >= 3) {
      ops.push_back({17, static_cast<int>(zeros - 3)});
      i = j;
    } else {
      ops.push_back({lens[i], 0});
      ++i;
    }
  }
  return ops;
}

// Writes a dynamic block header: BFINAL, BTYPE 10, HLIT, HDIST, HCLEN, the
// code-length code lengths (clen_len, by symbol) and then the ops coded
// with that code.
void dynamic_header(BitWriter* w, int hlit, int hdist, const std::vector<int>& clen_len, const std::vector<Op>& ops) {
  int hclen = 4;
  for (int i = 0; i < 19; ++i) {
    if (clen_len[kClenOrder[i]] != 0) hclen = std::max(hclen, i + 1);
  }
  w->bits(1, 1);           // BFINAL
  w->bits(2, 2);           // BTYPE dynamic
  w->bits(hlit - 257, 5);  // HLIT
  w->bits(hdist - 1, 5);   // HDIST
  w->bits(hclen - 4, 4);   // HCLEN
  for (int i = 0; i < hclen; ++i) w->bits(clen_len[kClenOrder[i]], 3);
  std::vector<std::uint32_t> codes = canonical_codes(clen_len);
  for (const Op& op : ops) {
    w->code(codes[op.sym], clen_len[op.sym]);
    if (op.sym == 16) w->bits(op.extra, 2);
    if (op.sym == 17) w->bits(op.extra, 3);
    if (op.sym == 18) w->bits(op.extra, 7);
  }
}

// A code-length code in which every symbol has a 5-bit code (19 of 32:
// incomplete, which is accepted).
std::vector<int> clen_all_five() { return std::vector<int>(19, 5); }

// A dynamic block from literal/length and distance lengths, then symbols.
struct Dynamic {
  std::vector<int> lit_len;
  std::vector<int> dist_len;
  BitWriter w;
  void header() {
    std::vector<int> all = lit_len;
    all.insert(all.end(), dist_len.begin(), dist_len.end());
    dynamic_header(&w, static_cast<int>(lit_len.size()), static_cast<int>(dist_len.size()), clen_all_five(),
                   plain_ops(all));
  }
  void sym(int s) { w.code(canonical_codes(lit_len)[s], lit_len[s]); }
  void dist(int s) { w.code(canonical_codes(dist_len)[s], dist_len[s]); }
};

TEST(Dynamic, LargestCountsAreAccepted) {
  Dynamic d;
  d.lit_len.assign(286, 0);  // HLIT 286
  d.dist_len.assign(30, 0);  // HDIST 30
  d.lit_len['x'] = 1;
  d.lit_len[256] = 1;
  d.dist_len[0] = 1;
  d.header();
  d.sym('x');
  d.sym('x');
  d.sym(256);
  expect_accepts(d.w.bytes(), "xx");
}

TEST(Dynamic, CountsAboveTheAlphabetsAreRejected) {
  struct Case {
    const char* name;
    int hlit_field;
    int hdist_field;
  };
  const Case cases[] = {
      {"HLIT 287", 30, 0},
      {"HLIT 288", 31, 0},
      {"HDIST 31", 0, 30},
      {"HDIST 32", 0, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    w.bits(1, 1);              // BFINAL
    w.bits(2, 2);              // BTYPE dynamic
    w.bits(c.hlit_field, 5);   // HLIT - 257
    w.bits(c.hdist_field, 5);  // HDIST - 1
    w.bits(0, 4);              // HCLEN - 4
    w.bits(0, 12);             // four code-length code lengths, all 0
    // Rejected as soon as the counts are in: 3 + 14 bits take three
    // bytes after the gzip header, and nothing more is consumed.
    Decoded d = inflate_once(kHeader + w.bytes() + std::string(8, '\0'), 16);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.consumed, kHeader.size() + 3);
  }
}

TEST(Dynamic, OversubscribedCodesAreRejected) {
  {
    SCOPED_TRACE("code-length code: three 1-bit codes");
    std::vector<int> clen(19, 0);
    clen[0] = clen[8] = clen[16] = 1;
    BitWriter w;
    dynamic_header(&w, 257, 1, clen, {});
    expect_rejects(w.bytes());
  }
  {
    SCOPED_TRACE("literal/length code: three 1-bit codes");
    Dynamic d;
    d.lit_len.assign(257, 0);
    d.lit_len['a'] = d.lit_len['b'] = d.lit_len[256] = 1;
    d.dist_len = {1};
    d.header();
    expect_rejects(d.w.bytes());
  }
  {
    SCOPED_TRACE("distance code: three 1-bit codes");
    Dynamic d;
    d.lit_len.assign(257, 0);
    d.lit_len['a'] = d.lit_len[256] = 1;
    d.dist_len = {1, 1, 1};
    d.header();
    expect_rejects(d.w.bytes());
  }
}

TEST(Dynamic, RepeatCodesAreChecked) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // HLIT 257 + HDIST 1 = 258 lengths in all.
  const Case cases[] = {
      {"16 as the first length", {{16, 0}}},
      {"18 past the end", {{18, 127}, {18, 127}}},      // 138 + 138 > 258
      {"17 past the end", {{18, 127}, {18, 108}, {17, 0}}},  // 138 + 119 = 257, then 3 more
      {"16 past the end", {{18, 127}, {18, 106}, {1, 0}, {16, 0}}},  // 256 lengths, then 3 more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    dynamic_header(&w, 257, 1, clen_all_five(), c.ops);
    expect_rejects(w.bytes());
  }
}

TEST(Dynamic, Repeat16AfterAZeroRunRepeatsZeros) {
  // Lengths: 0 -> 1; 1..3 -> 0 (code 17); 4..6 -> code 16. Were the 16 to
  // copy the 1 before the zero run, four 1-bit codes would over-subscribe.
  std::vector<Op> ops = {{1, 0}, {17, 0}, {16, 0}};
  std::vector<int> lit_len(257, 0);
  lit_len[0] = 1;
  lit_len[256] = 1;
  for (Op op : plain_ops(std::vector<int>(lit_len.begin() + 7, lit_len.end()))) ops.push_back(op);
  ops.push_back({1, 0});  // the one distance length
  BitWriter w;
  dynamic_header(&w, 257, 1, clen_all_five(), ops);
  std::vector<std::uint32_t> codes = canonical_codes(lit_len);
  w.code(codes[0], 1);    // literal 0
  w.code(codes[256], 1);  // end of block
  expect_accepts(w.bytes(), std::string(1, '\0'));
}

TEST(Dynamic, RepeatMayRunFromLiteralIntoDistanceLengths) {
  // HLIT 258, HDIST 2: symbol 0 gets length 2, 1..255 zeros, 256 length
  // 2, then one code 16 copies the 2 three times: into symbol 257 and both
  // distance lengths.
  std::vector<Op> ops = {{2, 0}, {18, 127}, {18, 106}, {2, 0}, {16, 0}};
  BitWriter w;
  dynamic_header(&w, 258, 2, clen_all_five(), ops);
  std::vector<int> lit_len(258, 0);
  lit_len[0] = lit_len[256] = lit_len[257] = 2;
  std::vector<std::uint32_t> lit = canonical_codes(lit_len);
  std::vector<std::uint32_t> dist = canonical_codes({2, 2});
  w.code(lit[0], 2);      // literal 0
  w.code(lit[257], 2);    // length 3
  w.code(dist[0], 2);     // distance 1
  w.code(lit[256], 2);    // end of block
  expect_accepts(w.bytes(), std::string(4, '\0'));
}

TEST(Dynamic, IncompleteCodesDecodeUntilAnUnusedCodeAppears) {
  // Two 2-bit literal codes (half the code space) and a single 1-bit
  // distance code, used for every distance.
  Dynamic d;
  d.lit_len.assign(258, 0);
  d.lit_len['a'] = 2;
  d.lit_len[256] = 2;
  d.lit_len[257] = 2;
  d.dist_len = {1};
  d.header();
  d.sym('a');
  d.sym(257);  // length 3
  d.dist(0);   // distance 1
  std::string prefix_bits = d.w.bytes();
  Dynamic ok = d;
  ok.sym(256);
  expect_accepts(ok.w.bytes(), "aaaa");

  SCOPED_TRACE("then the unused literal code 11 and zeros up to 15 bits");
  Dynamic bad = d;
  bad.w.code(3, 2);
  bad.w.bits(0, 13);
  expect_rejects(bad.w.bytes(), "aaaa");

  SCOPED_TRACE("the unused distance code 1");
  Dynamic bad_dist = d;
  bad_dist.sym(257);
  bad_dist.w.code(1, 1);
  bad_dist.w.bits(0, 14);
  expect_rejects(bad_dist.w.bytes(), "aaaa");
}

TEST(Dynamic, NoEndOfBlockCodeIsRequiredToBuild) {
  // Symbol 256 has no code: the header is accepted, and the block can
  // never end, so every further bit is a literal and the stream waits.
  Dynamic d;
  d.lit_len.assign(257, 0);
  d.lit_len['a'] = 1;
  d.lit_len['b'] = 1;
  d.dist_len = {1};
  d.header();
  d.sym('b');
  d.sym('a');
  d.sym('b');
  Decoded r = decode_raw(d.w.bytes(), "");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out.substr(0, 3), "bab");
  EXPECT_EQ(r.out.find('b', 3), std::string::npos) << "zero padding and trailer bits are all a";
}

// ---- the table builder ----

TEST(BuildHuffman, SortsSymbolsByCodeAndChecksTheCodeSpace) {
  u16 count[16];
  u16 symbol[288];
  {
    SCOPED_TRACE("RFC 1951 example ABCDEFGH = 3,3,3,3,3,2,4,4");
    const u8 lens[] = {3, 3, 3, 3, 3, 2, 4, 4};
    ASSERT_EQ(build_huffman(lens, 8, count, symbol, 15), 0);
    EXPECT_EQ(count[2], 1);
    EXPECT_EQ(count[3], 5);
    EXPECT_EQ(count[4], 2);
    const u16 order[] = {5, 0, 1, 2, 3, 4, 6, 7};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(symbol[i], order[i]);
  }
  {
    SCOPED_TRACE("incomplete: two 2-bit codes");
    const u8 lens[] = {2, 0, 2};
    EXPECT_EQ(build_huffman(lens, 3, count, symbol, 15), 0);
  }
  {
    SCOPED_TRACE("all zero");
    const u8 lens[] = {0, 0, 0};
    EXPECT_EQ(build_huffman(lens, 3, count, symbol, 7), 0);
  }
  {
    SCOPED_TRACE("over-subscribed: three 1-bit codes");
    const u8 lens[] = {1, 1, 1};
    EXPECT_EQ(build_huffman(lens, 3, count, symbol, 15), -1);
  }
  {
    SCOPED_TRACE("a length above the maximum");
    const u8 lens[] = {1, 8};
    EXPECT_EQ(build_huffman(lens, 2, count, symbol, 7), -1);
  }
}

}  // namespace
