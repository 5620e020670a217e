// The gzip decoder against real producers, the gzip header fields, the
// trailer checks and resumption at every byte.
#include "orp/archive/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orp/archive/archive_test_util.h"

using archtest::Decoded;
using archtest::inflate_once;
using archtest::inflate_pieces;
using archtest::Kind;
using archtest::le32;
using archtest::make_data;

namespace {

// FLG bits of the gzip header (RFC 1952 section 2.3.1).
constexpr std::uint8_t GZIP_FTEXT = 1;
constexpr std::uint8_t GZIP_FHCRC = 2;
constexpr std::uint8_t GZIP_FEXTRA = 4;
constexpr std::uint8_t GZIP_FNAME = 8;
constexpr std::uint8_t GZIP_FCOMMENT = 16;

// Decodes `gz` whole, in random pieces, and one byte in and one byte out
// at a time (when `bytewise`), and checks each gives `plain` exactly,
// consumes the whole member and reports done only at its end.
void expect_decodes(const std::string& gz, const std::string& plain, bool bytewise, std::uint32_t seed) {
  Decoded whole = inflate_once(gz, plain.size() + 1);
  EXPECT_EQ(whole.result, 1);
  EXPECT_TRUE(whole.done);
  EXPECT_EQ(whole.consumed, gz.size());
  EXPECT_TRUE(whole.out == plain) << "whole: " << whole.out.size() << " bytes of " << plain.size();

  std::mt19937 rng(seed);
  Decoded pieces = inflate_pieces(gz, 97, 1500, &rng);
  EXPECT_EQ(pieces.result, 1);
  EXPECT_EQ(pieces.consumed, gz.size());
  EXPECT_TRUE(pieces.out == plain) << "pieces: " << pieces.out.size() << " bytes of " << plain.size();

  // The fast engine against the reference, call by call: one call with
  // everything, then pieces of every size up to generous, then small ones.
  // (With one byte in and out the fast path cannot run; the corpus and
  // vector tests below still compare the engines there.)
  Decoded same = archtest::inflate_differential(gz, gz.size(), plain.size() + 64, &rng);
  EXPECT_EQ(same.result, 1);
  archtest::inflate_differential(gz, 4096, 70000, &rng);
  archtest::inflate_differential(gz, 300, 600, &rng);

  if (bytewise) {
    Decoded bytes = inflate_pieces(gz, 1, 1, &rng);
    EXPECT_EQ(bytes.result, 1);
    EXPECT_EQ(bytes.consumed, gz.size());
    EXPECT_LE(bytes.last_result_before, 0) << "a result other than 0 before the end";
    EXPECT_TRUE(bytes.out == plain) << "bytewise: " << bytes.out.size() << " bytes of " << plain.size();
  }
}

struct Producer {
  const char* name;
  // A shell command that reads the file $IN (or standard input, which is
  // the same file) and writes one gzip member to standard output.
  std::string command;
  // Inputs above this size are left out for the slowest compressors.
  std::size_t max_input;
};

std::string python_gzip(int level) {
  // GzipFile with a file name and a fixed time sets FNAME in the header.
  return std::string(VELKOR_PYTHON) +
         " -c \"import gzip,io,sys; b=io.BytesIO(); "
         "f=gzip.GzipFile(filename='payload.txt', mode='wb', compresslevel=" +
         std::to_string(level) + ", fileobj=b, mtime=0); f.write(sys.stdin.buffer.read()); f.close(); "
         "sys.stdout.buffer.write(b.getvalue())\"";
}

std::vector<Producer> producers() {
  std::vector<Producer> p;
  const std::size_t all = std::size_t{1} << 30;
  for (int level = 1; level <= 9; ++level) p.push_back({"gzip", "gzip -c -" + std::to_string(level), all});
  // Given a file name, gzip stores it (FNAME).
  p.push_back({"gzip_named", "gzip -c -6 \"$IN\"", all});
  for (int level : {0, 1, 6, 9}) p.push_back({"pigz", "pigz -c -" + std::to_string(level), all});
  // Small independent chunks: pigz ends each with an empty stored block.
  p.push_back({"pigz_blocks", "pigz -c -6 -b 32 -p 2", all});
  p.push_back({"pigz11", "pigz -c -11", 300000});
  p.push_back({"zopfli", "zopfli --i5 -c \"$IN\"", 300000});
  for (int level : {1, 6, 9, 12}) {
    p.push_back({"libdeflate", "libdeflate-gzip -c -" + std::to_string(level), all});
  }
  p.push_back({"busybox", "busybox gzip -c", all});
  for (int level : {1, 6, 9}) p.push_back({"python", python_gzip(level), all});
  return p;
}

struct Sample {
  const char* name;
  std::string data;
};

std::vector<Sample> samples() {
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"text", make_data(Kind::Text, 100000, 11)},
      {"random", make_data(Kind::Random, 70000, 12)},
      {"runs", make_data(Kind::Runs, 260000, 13)},
      {"mixed", make_data(Kind::Mixed, 1200000, 14)},
  };
}

void PrintTo(const Producer& p, std::ostream* os) { *os << p.command; }

class RealProducer : public ::testing::TestWithParam<Producer> {};

TEST_P(RealProducer, DecodesByteForByteWholeAndInPieces) {
  const Producer& p = GetParam();
  std::uint32_t seed = 100;
  for (const Sample& s : samples()) {
    if (s.data.size() > p.max_input) continue;
    SCOPED_TRACE(std::string(p.name) + " on " + s.name);
    std::string gz = archtest::run_filter(p.command, s.data);
    ASSERT_GE(gz.size(), 18u);
    expect_decodes(gz, s.data, s.data.size() <= 100000, ++seed);
  }
}

std::string producer_name(const ::testing::TestParamInfo<Producer>& info) {
  std::string n = std::string(info.param.name) + "_" + std::to_string(info.index);
  return n;
}

INSTANTIATE_TEST_SUITE_P(Tools, RealProducer, ::testing::ValuesIn(producers()), producer_name);

TEST(Zlib, EveryLevelAndStrategyDecodes) {
  // Level 0 gives stored blocks only; Z_FIXED fixed-code blocks only;
  // Z_HUFFMAN_ONLY literals only; Z_RLE matches at distance 1 only.
  struct Case {
    const char* name;
    int level;
    int strategy;
  };
  std::vector<Case> cases;
  for (int level = 0; level <= 9; ++level) cases.push_back({"level", level, Z_DEFAULT_STRATEGY});
  cases.push_back({"fixed", 6, Z_FIXED});
  cases.push_back({"huffman only", 6, Z_HUFFMAN_ONLY});
  cases.push_back({"rle", 6, Z_RLE});
  cases.push_back({"filtered", 6, Z_FILTERED});
  std::uint32_t seed = 200;
  for (const Case& c : cases) {
    for (const Sample& s : samples()) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.level) + " on " + s.name);
      expect_decodes(archtest::zlib_gzip(s.data, c.level, c.strategy), s.data, s.data.size() <= 100000, ++seed);
    }
  }
}

// A member with a hand-made header: FLG as given, then the optional fields
// in RFC 1952 order, then zlib's DEFLATE data and the trailer.
std::string member_with_fields(std::uint8_t flg, const std::string& extra, const std::string& name,
                               const std::string& comment, const std::string& plain) {
  std::string g;
  g += "\x1f\x8b";                                   // ID1 ID2
  g += '\x08';                                       // CM: deflate
  g += static_cast<char>(flg);                       // FLG
  g += std::string("\x78\x56\x34\x12", 4);           // MTIME
  g += '\x02';                                       // XFL
  g += '\x03';                                       // OS: Unix
  if (flg & GZIP_FEXTRA) {
    g += static_cast<char>(extra.size() & 0xff);     // XLEN, low byte
    g += static_cast<char>(extra.size() >> 8);       // XLEN, high byte
    g += extra;                                      // the subfields, never looked at
  }
  if (flg & GZIP_FNAME) g += name + std::string(1, '\0');
  if (flg & GZIP_FCOMMENT) g += comment + std::string(1, '\0');
  if (flg & GZIP_FHCRC) g += "\xAB\xCD";             // CRC16: deliberately wrong, not checked
  return g + archtest::zlib_raw_deflate(plain, 6) + le32(archtest::zlib_crc32(plain)) +
         le32(static_cast<std::uint32_t>(plain.size()));
}

TEST(GzipHeader, OptionalFieldsAreSkippedInEveryCombination) {
  const std::string plain = make_data(Kind::Text, 5000, 3);
  // An extra field of 600 bytes (XLEN high byte non-zero) holding zeros,
  // a name and a comment with bytes of every kind but NUL.
  std::string extra = std::string("AP\x02\x00xy", 6) + std::string(594, '\0');
  std::string name = "payload.tar";
  std::string comment;
  for (int c = 1; c < 256; ++c) comment += static_cast<char>(c);
  for (int bits = 0; bits < 16; ++bits) {
    std::uint8_t flg = 0;
    if (bits & 1) flg |= GZIP_FEXTRA;
    if (bits & 2) flg |= GZIP_FNAME;
    if (bits & 4) flg |= GZIP_FCOMMENT;
    if (bits & 8) flg |= GZIP_FHCRC;
    SCOPED_TRACE(static_cast<int>(flg));
    expect_decodes(member_with_fields(flg, extra, name, comment, plain), plain, true, 300 + bits);
  }
  // FTEXT and the reserved bits 5 to 7 change nothing.
  SCOPED_TRACE("FTEXT and reserved bits");
  std::uint8_t flg = GZIP_FTEXT | 0xE0 | GZIP_FNAME;
  expect_decodes(member_with_fields(flg, extra, name, comment, plain), plain, true, 399);
}

TEST(GzipHeader, EmptyExtraFieldNameAndComment) {
  const std::string plain = "hello";
  std::uint8_t flg = GZIP_FEXTRA | GZIP_FNAME | GZIP_FCOMMENT | GZIP_FHCRC;
  expect_decodes(member_with_fields(flg, "", "", "", plain), plain, true, 400);
}

TEST(GzipHeader, BadMagicOrMethodIsRejectedAtOnce) {
  const std::string good = archtest::zlib_gzip("data", 6);
  struct Case {
    const char* name;
    std::size_t at;
    char value;
    std::uint64_t consumed;
  };
  const Case cases[] = {
      {"ID1", 0, '\x1e', 1},
      {"ID2", 1, '\x8c', 2},
      {"CM 7", 2, '\x07', 3},
      {"CM 9", 2, '\x09', 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[c.at] = c.value;
    Decoded d = inflate_once(bad, 100);
    EXPECT_EQ(d.result, -1);
    EXPECT_FALSE(d.done);
    EXPECT_EQ(d.consumed, c.consumed);
  }
}

TEST(GzipTrailer, OneFlippedBitIsRejectedOnlyAtTheLastTrailerByte) {
  const std::string plain = make_data(Kind::Text, 3000, 5);
  const std::string good = archtest::zlib_gzip(plain, 6);
  // Bit 0 of the first and last byte of CRC32, and of ISIZE.
  for (std::size_t from_end : {8u, 5u, 4u, 1u}) {
    SCOPED_TRACE(from_end);
    std::string bad = good;
    bad[bad.size() - from_end] ^= 1;
    std::mt19937 rng(1);
    Decoded d = inflate_pieces(bad, 1, 1, &rng);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.last_result_before, 0);
    EXPECT_EQ(d.consumed, bad.size());
    EXPECT_TRUE(d.out == plain) << "all data is delivered before the trailer is checked";
  }
}

TEST(GzipStream, LeavesBytesAfterTheTrailerUnread) {
  const std::string plain = make_data(Kind::Mixed, 40000, 6);
  const std::string gz = archtest::zlib_gzip(plain, 9);
  // Garbage, and a whole second member: neither is looked at.
  for (const std::string& tail : {std::string("\xff\x00garbage", 9), gz}) {
    Decoded d = inflate_once(gz + tail, plain.size());
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.consumed, gz.size());
    EXPECT_TRUE(d.out == plain);
  }
}

TEST(GzipStream, FinalStatesRepeatTheirResultWithNothingMoved) {
  const std::string gz = archtest::zlib_gzip("abc", 6);
  const u8* in = reinterpret_cast<const u8*>(gz.data());
  u8 out[16];
  ASSERT_EQ(inflate_once(gz, 16).result, 1);
  InfResult r = inflate_feed(&inf_state, in, gz.size(), out, 16);
  EXPECT_EQ(r.status, INF_DONE);
  EXPECT_EQ(r.produced, 0u);
  EXPECT_EQ(r.consumed, 0u);

  std::string bad = gz;
  bad[0] = 0;
  ASSERT_EQ(inflate_once(bad, 16).result, -1);
  // Good data does not bring a rejected stream back.
  r = inflate_feed(&inf_state, in, gz.size(), out, 16);
  EXPECT_EQ(r.status, INF_REJECTED);
  EXPECT_EQ(r.produced, 0u);
  EXPECT_EQ(r.consumed, 0u);
}

TEST(GzipStream, InputEndingEarlyWaits) {
  const std::string plain = make_data(Kind::Text, 20000, 8);
  const std::string gz = member_with_fields(GZIP_FNAME, "", "name.tar", "", plain);
  // Inside the fixed header, inside the name, inside the blocks, inside
  // the trailer.
  for (std::size_t cut : {std::size_t{5}, std::size_t{14}, gz.size() / 2, gz.size() - 3}) {
    SCOPED_TRACE(cut);
    Decoded d = inflate_once(gz.substr(0, cut), plain.size());
    EXPECT_EQ(d.result, 0);
    EXPECT_FALSE(d.done);
    EXPECT_EQ(d.consumed, cut);
  }
}

TEST(GzipStream, FullOutputAreaWaitsAndResumes) {
  const std::string plain = make_data(Kind::Runs, 70000, 9);
  const std::string gz = archtest::zlib_gzip(plain, 6);
  // Output areas of 0 bytes make no progress and lose nothing.
  inflate_init(&inf_state);
  std::string out;
  std::vector<u8> buf(4096);
  std::size_t pos = 0;
  int result = 0;
  for (int round = 0; result == 0 && round < 100000; ++round) {
    u64 cap = round % 3 == 0 ? 0 : buf.size();
    InfResult r =
        inflate_feed(&inf_state, reinterpret_cast<const u8*>(gz.data()) + pos, gz.size() - pos, buf.data(), cap);
    u64 produced = r.produced;
    u64 consumed = r.consumed;
    result = archtest::result_code(r.status);
    if (cap == 0) {
      EXPECT_EQ(produced, 0u);
    }
    out.append(reinterpret_cast<const char*>(buf.data()), produced);
    pos += consumed;
  }
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(out == plain);
}

// ---- zlib's and puff's inflate test vectors ----

struct Vector {
  std::string id;
  std::string kind;
  std::string bytes;
  std::string zlib;  // zlib 1.2.13's verdict on the whole input
};

std::string testdata(const std::string& rel) {
  return std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/orp/archive/testdata/" + rel;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<Vector> load_vectors() {
  std::vector<Vector> v;
  std::istringstream in(slurp(testdata("zlib-inflate/vectors.tsv")));
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> col;
    std::stringstream ls(line);
    std::string c;
    while (std::getline(ls, c, '\t')) col.push_back(c);
    if (col.size() < 5) continue;
    Vector x{col[0], col[2], "", col[4]};
    if (col[3].rfind("file:", 0) == 0) {
      x.bytes = slurp(testdata("zlib-inflate/" + col[3].substr(5)));
    } else {
      x.bytes = archtest::from_hex(col[3]);
    }
    v.push_back(x);
  }
  return v;
}

// What zlib makes of raw DEFLATE data: the output and the bytes left
// after the end of the stream, or false when it does not end cleanly.
bool zlib_raw_inflate(const std::string& raw, std::string* out, std::size_t* unused) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  std::string buf(1 << 16, '\0');
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    r = inflate(&z, Z_NO_FLUSH);
    out->append(buf.data(), buf.size() - z.avail_out);
  } while (r == Z_OK && z.avail_out == 0);
  *unused = z.avail_in;
  inflateEnd(&z);
  return r == Z_STREAM_END;
}

TEST(InflateVectors, VerdictsOfZlibAndPuffInputs) {
  // Verdicts: "ok" (stream complete), "wait" (input used up first) or
  // "reject". By default the decoder agrees with zlib; these rows differ
  // because this decoder checks less, by design:
  struct Override {
    const char* id;
    const char* verdict;
    const char* why;
  };
  const Override overrides[] = {
      {"ic400", "wait", "reserved FLG bits are ignored; the header then ends early"},
      {"ic405", "wait", "the header CRC-16 is not checked; no block follows"},
      {"ic584", "wait", "NLEN is not checked: a stored block of 0 bytes, then no final block"},
      {"pf21", "wait", "as ic584"},
      {"ic589", "wait", "an incomplete code-length code (four 7-bit codes) is accepted; the lengths then run out"},
      {"pf34", "wait", "as ic589"},
      {"ic592", "wait", "all literal/length lengths are zero, which builds; no symbol, not even end-of-block, "
                        "can be decoded, and 15 bits to prove it are not there"},
      {"pf38", "wait", "as ic592"},
      {"ic595", "wait", "an incomplete distance code (one 2-bit code) is accepted; the data then ends"},
      {"pf36", "wait", "as ic595"},
      {"ic601", "wait", "CRC32 and ISIZE are compared once all eight trailer bytes are in; ISIZE is missing"},
  };
  const std::vector<Vector> vectors = load_vectors();
  ASSERT_FALSE(vectors.empty());
  for (const Vector& v : vectors) {
    // zlib-wrapped (RFC 1950) data is no gzip member.
    if (v.kind == "zlib") continue;
    SCOPED_TRACE(v.id + " (zlib: " + v.zlib + ")");
    std::string expected = v.zlib.rfind("ok", 0) == 0 ? "ok" : v.zlib == "incomplete" ? "wait" : "reject";
    for (const Override& o : overrides) {
      if (v.id == o.id) expected = o.verdict;
    }
    // Raw DEFLATE rows travel in a gzip member. A stream zlib completes
    // gets its proper trailer right after its last byte, then the unused
    // bytes, which must stay unread.
    std::string member = v.bytes;
    std::string plain;
    std::uint64_t member_len = v.bytes.size();
    if (v.kind == "raw") {
      std::string zout;
      std::size_t unused = 0;
      bool zok = zlib_raw_inflate(v.bytes, &zout, &unused);
      std::string raw = v.bytes.substr(0, v.bytes.size() - (zok ? unused : 0));
      member = archtest::gzip_wrap(raw, zout);
      member_len = member.size();
      if (zok) member += v.bytes.substr(raw.size());
      // A rejected stream can have no trailer; a waiting one must not.
      if (!zok) member.resize(member.size() - 8);
      plain = zout;
    }
    Decoded d = inflate_once(member, 1 << 21);
    std::string verdict = d.result == 1 ? "ok" : d.result == 0 ? "wait" : "reject";
    EXPECT_EQ(verdict, expected);
    if (verdict == "ok" && v.kind == "raw") {
      EXPECT_TRUE(d.out == plain);
      EXPECT_EQ(d.consumed, member_len);
    }
    std::mt19937 rng(7);
    Decoded bytes = inflate_pieces(member, 1, 1, &rng);
    EXPECT_EQ(bytes.result, d.result) << "fed one byte at a time";
    EXPECT_TRUE(bytes.out == d.out);
    archtest::inflate_differential(member, member.size(), 1 << 21, &rng);
    archtest::inflate_differential(member, 1, 1, &rng);
  }
}

}  // namespace

// ---- the fast engine against the reference ----

TEST(FastEngine, AgreesWithTheReferenceOnEveryCorpusFileAndItsCorruptions) {
  std::mt19937 rng(17);
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/orp/archive/fuzz/inflate")) {
    const std::string gz = slurp(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    archtest::inflate_differential(gz, gz.size(), 1 << 21, &rng);
    archtest::inflate_differential(gz, 1, 1, &rng);
    archtest::inflate_differential(gz, 64, 512, &rng);
    // Flipped bits and cuts reach the rejections and suspensions at every
    // kind of place: both engines must meet them at the same byte.
    std::uniform_int_distribution<std::size_t> at(0, gz.size() - 1);
    for (int k = 0; k < 40; ++k) {
      std::string bad = gz;
      bad[at(rng)] ^= static_cast<char>(1 << (k % 8));
      if (k % 4 == 0) bad.resize(at(rng));
      SCOPED_TRACE(k);
      archtest::inflate_differential(bad, bad.size(), 1 << 21, &rng);
      archtest::inflate_differential(bad, 7, 300, &rng);
    }
  }
  EXPECT_GT(files, 10);
}

TEST(FastEngine, AgreesWithTheReferenceAcrossCallsOnLongMatchesAndStoredRuns) {
  // Matches reaching back over earlier calls' output, stored blocks split
  // across calls, and distances at the window's edge.
  std::mt19937 rng(18);
  const std::string mixed = make_data(Kind::Mixed, 600000, 19);
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::string gz = archtest::zlib_gzip(mixed, level);
    for (auto [max_in, max_out] : {std::pair<std::uint64_t, std::uint64_t>{gz.size(), 1 << 20},
                                   {100000, 40000},
                                   {3000, 300},
                                   {20, 5000},
                                   {5000, 20}}) {
      Decoded d = archtest::inflate_differential(gz, max_in, max_out, &rng);
      EXPECT_EQ(d.result, 1);
      EXPECT_TRUE(d.out == mixed);
    }
  }
}
