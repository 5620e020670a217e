// Throughput of SHA-256 and of the reference gzip decoder over data of a
// package archive's size, with zlib's inflate as a yardstick for the
// decoder's later fast path.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "orp/archive/archive_test_util.h"
#include "orp/archive/inflate.h"
#include "orp/archive/sha256.h"

namespace {

// 4 MiB, or 4194304 bytes, before compression.
constexpr std::size_t kSize = std::size_t{4} << 20;

void BM_Sha256(benchmark::State& state) {
  // Built ahead of the loop, so making the data is not part of the measured time.
  std::string data = archtest::make_data(archtest::Kind::Random, kSize, 1);
  for (auto _ : state) {
    Sha256Digest d;
    sha256_hash_buf(data.data(), data.size(), &d);
    // Keeps the optimizer from dropping a digest that nothing else reads.
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

archtest::Kind kind_of(std::int64_t k) {
  // Any value other than 0 and 1 selects the mixed data.
  return k == 0 ? archtest::Kind::Text : k == 1 ? archtest::Kind::Random : archtest::Kind::Mixed;
}

// Arguments: data kind (0 text, 1 random, 2 mixed) and zlib level. Bytes
// processed are output bytes.
void BM_Inflate(benchmark::State& state) {
  // BM_ZlibInflate uses the same kind, size and seed, so at level 6 both decoders work on
  // identical input.
  std::string plain = archtest::make_data(kind_of(state.range(0)), kSize, 2);
  std::string gz = archtest::zlib_gzip(plain, static_cast<int>(state.range(1)));
  std::vector<u8> out(plain.size());
  for (auto _ : state) {
    // The decoder state is shared and holds the finished stream of the previous round, so each
    // round must start it afresh.
    inflate_init(&inf_state);
    // All input and room for exactly the plain size are given at once, so one call must reach
    // INF_DONE.
    InfResult r = inflate_feed(&inf_state, reinterpret_cast<const u8*>(gz.data()), gz.size(), out.data(), out.size());
    if (r.status != INF_DONE) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
// All three kinds run at level 6, then mixed data at 0, which stores without compressing, and at
// 9.
BENCHMARK(BM_Inflate)->Args({0, 6})->Args({1, 6})->Args({2, 6})->Args({2, 0})->Args({2, 9})->Unit(
    benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  std::string plain = archtest::make_data(kind_of(state.range(0)), kSize, 2);
  std::string gz = archtest::zlib_gzip(plain, 6);
  std::vector<Bytef> out(plain.size());
  for (auto _ : state) {
    z_stream z{};
    // 31 is 15 + 16: the largest window, with a gzip wrapper expected. Set-up and release are
    // timed too.
    inflateInit2(&z, 31);
    // inflate advances these pointers and counts, so they are set again each round.
    z.next_in = reinterpret_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
