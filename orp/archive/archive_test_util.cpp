/*
 * Helpers that make compressed input for the decoder tests and run the decoder over it in
 * different ways. Input comes from generated data packed by zlib, from hex text, or bit by bit
 * from BitWriter with codes from canonical_codes; gzip_wrap puts a header and trailer around raw
 * deflate data. The inflate functions feed such input whole, in random pieces, or to two engines
 * in step, and return a Decoded with the output, counts and final result. inflate_once and
 * inflate_pieces share the global inf_state and restart it on entry, so their decodes cannot be
 * interleaved.
 */
#include "orp/archive/archive_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "orp/archive/inflate.h"
#include "tests/support/capture.h"

namespace archtest {

int result_code(InfStatus status) {
  switch (status) {
    case INF_WAITING:
      return 0;
    case INF_DONE:
      return 1;
    case INF_REJECTED:
      return -1;
  }
  // Reached only by a value outside the three cases. ADD_FAILURE does not return, so -2 marks a
  // result no real status yields.
  ADD_FAILURE() << "no such status " << static_cast<unsigned>(status);
  return -2;
}

Decoded inflate_once(const std::string& in, std::uint64_t out_cap) {
  Decoded d;
  // The spare byte keeps the buffer non-empty when out_cap is 0; the decoder is still told only
  // out_cap.
  std::vector<std::uint8_t> buf(out_cap + 1);
  inflate_init(&inf_state);
  InfResult r = inflate_feed(&inf_state, reinterpret_cast<const u8*>(in.data()), in.size(), buf.data(), out_cap);
  d.result = result_code(r.status);
  d.done = r.status == INF_DONE;
  d.out.assign(reinterpret_cast<const char*>(buf.data()), r.produced);
  d.consumed = r.consumed;
  d.calls = 1;
  return d;
}

Decoded inflate_pieces(const std::string& in, std::uint64_t max_in, std::uint64_t max_out, std::mt19937* rng) {
  Decoded d;
  std::vector<std::uint8_t> buf(max_out);
  inflate_init(&inf_state);
  // Both maxima must be at least 1, because a distribution whose lower bound exceeds its upper
  // bound is undefined.
  std::uniform_int_distribution<std::uint64_t> in_size(1, max_in);
  std::uniform_int_distribution<std::uint64_t> out_size(1, max_out);
  std::uint64_t pos = 0;
  // Below every real result, so it remains -2 when the first call already ends the decode.
  // Otherwise it becomes the highest result seen before the last call.
  d.last_result_before = -2;
  for (;;) {
    // Becomes 0 once the input is used up; the calls then go on with no input to drain pending
    // output.
    std::uint64_t n = std::min<std::uint64_t>(in_size(*rng), in.size() - pos);
    std::uint64_t cap = out_size(*rng);
    if (d.calls > 0) d.last_result_before = std::max(d.last_result_before, d.result);
    InfResult r = inflate_feed(&inf_state, reinterpret_cast<const u8*>(in.data()) + pos, n, buf.data(), cap);
    u64 produced = r.produced;
    u64 consumed = r.consumed;
    d.result = result_code(r.status);
    ++d.calls;
    d.done = r.status == INF_DONE;
    d.out.append(reinterpret_cast<const char*>(buf.data()), produced);
    pos += consumed;
    if (consumed > n || produced > cap) {
      ADD_FAILURE() << "counts beyond what was given";
      break;
    }
    if (d.result != 0) break;
    // Nothing left to give and nothing came out, so more calls would not help. A truncated stream
    // ends here with result 0 and done false.
    if (pos == in.size() && produced == 0) break;
  }
  d.consumed = pos;
  return d;
}

Decoded inflate_differential(const std::string& in, std::uint64_t max_in, std::uint64_t max_out, std::mt19937* rng) {
  // Two records: the decoders keep all their state in them.
  static InfState fast;
  static InfState ref;
  inflate_init(&fast, INF_ENGINE_FAST);
  inflate_init(&ref, INF_ENGINE_REFERENCE);
  std::vector<std::uint8_t> buf_fast(max_out + 1);
  std::vector<std::uint8_t> buf_ref(max_out + 1);
  std::uniform_int_distribution<std::uint64_t> in_size(1, std::max<std::uint64_t>(max_in, 1));
  // Starts at 0, unlike in inflate_pieces, so calls without any room for output are compared as
  // well.
  std::uniform_int_distribution<std::uint64_t> out_size(0, max_out);
  Decoded d;
  std::uint64_t pos = 0;
  for (;;) {
    // The first call gets the most, so that a large enough max_in and
    // max_out decode everything in one call.
    std::uint64_t n = std::min<std::uint64_t>(d.calls == 0 ? max_in : in_size(*rng), in.size() - pos);
    std::uint64_t cap = d.calls == 0 ? max_out : out_size(*rng);
    const u8* p = reinterpret_cast<const u8*>(in.data()) + pos;
    // Both engines get the same bytes and the same room but separate buffers, so they must agree
    // after every call and not just at the end.
    InfResult a = inflate_feed(&fast, p, n, buf_fast.data(), cap);
    InfResult b = inflate_feed(&ref, p, n, buf_ref.data(), cap);
    ++d.calls;
    // The counts are compared before the bytes, and only the produced part of the buffers is
    // looked at.
    if (a.status != b.status || a.produced != b.produced || a.consumed != b.consumed ||
        !std::equal(buf_fast.begin(), buf_fast.begin() + static_cast<std::ptrdiff_t>(a.produced), buf_ref.begin())) {
      ADD_FAILURE() << "call " << d.calls << " at input byte " << pos << " (" << n << " in, room " << cap
                    << "): fast " << a.status << "/" << a.produced << "/" << a.consumed << ", reference "
                    << b.status << "/" << b.produced << "/" << b.consumed;
      break;
    }
    d.result = result_code(a.status);
    d.done = a.status == INF_DONE;
    d.out.append(reinterpret_cast<const char*>(buf_fast.data()), a.produced);
    pos += a.consumed;
    if (a.status != INF_WAITING) break;
    // With room to write, a call that moves nothing has used up the input.
    if (cap > 0 && a.produced == 0 && a.consumed == 0) break;
  }
  d.consumed = pos;
  return d;
}

// zlib's deflate with the window bits that choose the wrapping: 31 for
// gzip, -15 for raw data.
static std::string zlib_deflate(const std::string& data, int level, int window_bits, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, strategy), Z_OK);
  // deflateBound covers the worst case for these settings, which lets a single Z_FINISH call
  // complete the stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  // The cast is needed where zlib declares next_in without const; deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from its estimated size to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zlib_gzip(const std::string& data, int level, int strategy) {
  return zlib_deflate(data, level, 31, strategy);
}

std::string zlib_raw_deflate(const std::string& data, int level) {
  // The negative value means no header or trailer, which is the form gzip_wrap takes as raw.
  return zlib_deflate(data, level, -15, Z_DEFAULT_STRATEGY);
}

std::uint32_t zlib_crc32(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string gzip_wrap(const std::string& raw, const std::string& plain) {
  // ID1 ID2 CM=8 FLG=0 MTIME=0 XFL=0 OS=255 (unknown).
  std::string g("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // The trailer is the CRC-32 and then the length modulo 2^32, both of plain. Nothing checks that
  // raw decodes to plain, so a caller can build a mismatched trailer.
  return g + raw + le32(zlib_crc32(plain)) + le32(static_cast<std::uint32_t>(plain.size()));
}

std::string run_filter(const std::string& command, const std::string& input) {
  testsupport::TempDir dir;
  std::string in_path = dir.file("in");
  std::string out_path = dir.file("out");
  testsupport::write_file(in_path, input);
  // The redirections come after the command text, so in a pipeline they apply to its last command.
  // An earlier one can open the input by name through $IN.
  std::string full = "IN='" + in_path + "'; " + command + " < \"$IN\" > '" + out_path + "'";
  int rc = std::system(full.c_str());
  EXPECT_EQ(rc, 0) << full;
  return testsupport::read_file(out_path);
}

// Returns the raw status of std::system. On POSIX that is a wait status, so an exit code of 1
// appears as 256.
int run_command(const std::string& command) { return std::system(command.c_str()); }

std::string make_data(Kind kind, std::size_t size, std::uint32_t seed) {
  // A fixed seed makes the data repeatable with a given standard library; how the distributions
  // map the engine's numbers is left to the implementation.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  static const char* const words[] = {"package", "orp",   "velkor", "install", "the",   "of",    "tar",
                                      "gzip",    "block", "window", "\n",      "files", "target", "#distro",
                                      "version", "1.2.3", "  ",     "deflate", "=",     "/usr/bin/"};
  // The upper bound is inclusive, hence the - 1.
  std::uniform_int_distribution<int> word(0, sizeof words / sizeof words[0] - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> run(1, 400);
  auto text = [&](std::size_t until) {
    while (s.size() < until) {
      s += words[word(rng)];
      s += ' ';
    }
  };
  auto random = [&](std::size_t until) {
    while (s.size() < until) s += static_cast<char>(byte(rng));
  };
  // Runs of 1 to 400 equal bytes drawn from just 8 values, which gives long matches and few
  // distinct literals.
  auto runs = [&](std::size_t until) {
    while (s.size() < until) s.append(run(rng), static_cast<char>(byte(rng) & 7));
  };
  switch (kind) {
    case Kind::Text:
      text(size);
      break;
    case Kind::Random:
      random(size);
      break;
    case Kind::Runs:
      runs(size);
      break;
    case Kind::Mixed: {
      std::uniform_int_distribution<int> part(0, 2);
      std::uniform_int_distribution<std::size_t> len(100, 9000);
      while (s.size() < size) {
        // The fillers take an absolute target size, not a count, and min keeps the last section
        // from aiming past the end.
        std::size_t until = std::min(size, s.size() + len(rng));
        int p = part(rng);
        if (p == 0) text(until);
        if (p == 1) random(until);
        if (p == 2) runs(until);
      }
      break;
    }
  }
  // Words and runs are appended whole and can overshoot, so the result is cut to the exact size.
  s.resize(size);
  return s;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // -1 means the next digit is the high half of a byte. "1f" sets 1, then appends 1 * 16 + 15 =
  // 31. A lone digit at the end is dropped.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Other characters are skipped wherever they stand, even between the two digits of a byte.
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

void BitWriter::bits(std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    // A byte is added only when a bit needs it, so out_.back() is always the byte being filled.
    if (used_ == 0) out_ += '\0';
    // Deflate packs values from the lowest bit up: bits(5, 3) into a fresh byte sets bits 0 and 2.
    if ((value >> i) & 1) out_.back() = static_cast<char>(out_.back() | (1 << used_));
    used_ = (used_ + 1) % 8;
  }
}

void BitWriter::code(std::uint32_t code, int length) {
  // Huffman codes go out highest bit first, the reverse of other values: code 110 of length 3
  // makes a fresh byte 0x03.
  for (int i = length - 1; i >= 0; --i) bits((code >> i) & 1, 1);
}

// The next bit then opens a new byte, and the unused bits of the current one stay 0. When already
// on a boundary this adds nothing.
void BitWriter::align() { used_ = 0; }

std::string BitWriter::bytes() const { return out_; }

// Assigns codes by length, then by symbol order, as deflate requires. Lengths {2, 1, 3, 3} give
// first codes 0, 2 and 6 for lengths 1 to 3, so the symbols get 10, 0, 110 and 111 in binary.
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  int max = 0;
  for (int l : lengths) max = std::max(max, l);
  std::vector<std::uint32_t> bl_count(max + 2, 0);
  for (int l : lengths) {
    // Length 0 marks an unused symbol; counting it would shift the first code of every length.
    if (l > 0) ++bl_count[l];
  }
  std::vector<std::uint32_t> next(max + 2, 0);
  std::uint32_t code = 0;
  for (int bits = 1; bits <= max; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Unused symbols keep code 0, so callers must look at the length to tell them from a real code
    // 0.
    if (lengths[i] > 0) codes[i] = next[lengths[i]]++;
  }
  return codes;
}

}  // namespace archtest
