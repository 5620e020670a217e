// Helpers shared by the package-archive tests: the decoder driven in
// pieces, zlib as the reference compressor, real tools run at test time,
// and a bit writer for hand-made DEFLATE streams.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "orp/archive/inflate.h"
#include "orp/archive/inflate.h"

// The decoder record the helpers below decode with, which a test may go
// on feeding.
inline constinit InfState inf_state = {};

namespace archtest {

// 1 done, 0 waiting, -1 rejected: the order the tests compare results in.
int result_code(InfStatus status);

struct Decoded {
  int result = 0;        // the last inflate_feed result, as result_code gives it
  bool done = false;     // the done flag of the last call
  std::string out;       // every byte produced
  std::uint64_t consumed = 0;  // input bytes consumed in total
  int calls = 0;
  int last_result_before = 0;  // largest result of the calls before the last one
};

// Feeds the whole input in one call with one output area of `out_cap`.
Decoded inflate_once(const std::string& in, std::uint64_t out_cap);

// Feeds the input in pieces of 1..max_in bytes and hands out output areas
// of 1..max_out bytes, both sizes drawn from rng; stops at a non-zero
// result or when the input is used up and nothing more comes out.
Decoded inflate_pieces(const std::string& in, std::uint64_t max_in, std::uint64_t max_out, std::mt19937* rng);

// Decodes the input with the fast and the reference engine side by side,
// handing both the same pieces of input (1..max_in bytes) and output
// areas (0..max_out bytes) drawn from rng, and fails the current test at
// the first call whose status, counts or bytes differ. Returns the fast
// engine's run. The first call gets max_in and max_out, so with enough of
// both it decodes everything at once.
Decoded inflate_differential(const std::string& in, std::uint64_t max_in, std::uint64_t max_out, std::mt19937* rng);

// zlib as the reference: a gzip member at the level and strategy given,
// raw DEFLATE data, the CRC-32 of data.
std::string zlib_gzip(const std::string& data, int level, int strategy = 0);
std::string zlib_raw_deflate(const std::string& data, int level);
std::uint32_t zlib_crc32(const std::string& data);

// A gzip member around raw DEFLATE data: the 10-byte header with FLG 0,
// then `raw`, then the trailer for `plain` (CRC32 and ISIZE).
std::string gzip_wrap(const std::string& raw, const std::string& plain);
std::string le32(std::uint32_t v);

// Runs a shell command with `input` on its standard input and returns its
// standard output; fails the current test when it exits non-zero.
std::string run_filter(const std::string& command, const std::string& input);
// 0 when the command ran and exited 0.
int run_command(const std::string& command);

// Test data of a few kinds: text with many repeats, random bytes, long
// runs of one byte, and a mix that changes character every few KiB.
enum class Kind { Text, Random, Runs, Mixed };
std::string make_data(Kind kind, std::size_t size, std::uint32_t seed);

std::string from_hex(const std::string& hex);

// Writes DEFLATE fields: `bits` puts a value least significant bit first
// (header fields, extra bits); `code` puts a Huffman code most significant
// bit first, as RFC 1951 section 3.1.1 packs them.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count);
  void code(std::uint32_t code, int length);
  // Pads the last byte with zero bits.
  void align();
  std::string bytes() const;

 private:
  std::string out_;
  int used_ = 0;  // bits used in the last byte (0 = none started)
};

// The canonical codes of RFC 1951 section 3.2.2 for a set of lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths);

}  // namespace archtest
