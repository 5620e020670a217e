// Throughput of the package-archive code next to the libraries and tools
// people measure it by, in one binary so that every figure comes from the
// same run: SHA-256 (ours on the SHA extensions where present, ours
// portable, OpenSSL, sha256sum) and gzip decoding (ours fast, ours
// reference, zlib, libdeflate, gzip -dc, and memcpy as the floor for
// stored data). Bytes per second are input bytes for SHA-256 and output
// bytes for the decoders. Run with --benchmark_enable_random_interleaving
// so that the machine's other work falls on every contender alike.
//
// Data: the gzip files (*.gz) in the folder named by VELKOR_BENCH_DATA,
// which scripts/bench.sh fills with text, binaries, incompressible data
// and real package archives; without it, a few generated data sets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orp/archive/archive_test_util.h"
#include "orp/archive/inflate.h"
#include "orp/archive/sha256.h"

namespace {

struct DataSet {
  std::string name;
  std::string gz;     // one gzip member
  std::string plain;  // what it decodes to
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// zlib decodes each file once up front, to know its size and to check
// every decoder's output against.
std::string zlib_gunzip(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 31);
  std::string out;
  std::string buf(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  if (r != Z_STREAM_END) std::abort();
  return out;
}

std::vector<DataSet> load_data_sets() {
  std::vector<DataSet> sets;
  const char* dir = std::getenv("VELKOR_BENCH_DATA");
  if (dir != nullptr) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".gz") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string gz = slurp(f.string());
      sets.push_back({f.stem().string(), gz, zlib_gunzip(gz)});
    }
    return sets;
  }
  const std::size_t size = std::size_t{8} << 20;
  for (auto [name, kind, level] : {std::tuple{"text", archtest::Kind::Text, 6},
                                   std::tuple{"mixed", archtest::Kind::Mixed, 6},
                                   std::tuple{"random", archtest::Kind::Random, 6}}) {
    std::string plain = archtest::make_data(kind, size, 2);
    sets.push_back({name, archtest::zlib_gzip(plain, level), plain});
  }
  return sets;
}

void check(benchmark::State& state, const DataSet& d, const std::vector<unsigned char>& out, std::size_t n) {
  if (n != d.plain.size() || std::memcmp(out.data(), d.plain.data(), n) != 0) state.SkipWithError("wrong output");
}

void set_rate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// The whole member in one call into an area of exactly its size, as
// inflate_tarball does.
void inflate_ours(benchmark::State& state, const DataSet* d, InfEngine engine) {
  static InfState s;
  std::vector<unsigned char> out(d->plain.size());
  InfResult r{};
  for (auto _ : state) {
    inflate_init(&s, engine);
    r = inflate_feed(&s, reinterpret_cast<const u8*>(d->gz.data()), d->gz.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  if (r.status != INF_DONE) state.SkipWithError("decode failed");
  check(state, *d, out, r.produced);
  set_rate(state, d->plain.size());
}

void inflate_zlib(benchmark::State& state, const DataSet* d) {
  std::vector<unsigned char> out(d->plain.size());
  z_stream z{};
  int r = Z_OK;
  for (auto _ : state) {
    z = z_stream{};
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d->gz.data()));
    z.avail_in = static_cast<uInt>(d->gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    r = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  if (r != Z_STREAM_END) state.SkipWithError("zlib failed");
  check(state, *d, out, z.total_out);
  set_rate(state, d->plain.size());
}

void inflate_libdeflate(benchmark::State& state, const DataSet* d) {
  std::vector<unsigned char> out(d->plain.size());
  libdeflate_decompressor* dec = libdeflate_alloc_decompressor();
  std::size_t n = 0;
  libdeflate_result r = LIBDEFLATE_SUCCESS;
  for (auto _ : state) {
    r = libdeflate_gzip_decompress(dec, d->gz.data(), d->gz.size(), out.data(), out.size(), &n);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(dec);
  if (r != LIBDEFLATE_SUCCESS) state.SkipWithError("libdeflate failed");
  check(state, *d, out, n);
  set_rate(state, d->plain.size());
}

// The yardstick for stored blocks: a plain copy of as many bytes.
void copy_memcpy(benchmark::State& state, const DataSet* d) {
  std::vector<unsigned char> out(d->plain.size());
  for (auto _ : state) {
    std::memcpy(out.data(), d->plain.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, d->plain.size());
}

// SHA-256 over a download-sized buffer (the largest archive orp accepts).
const std::string& sha_data() {
  static const std::string data = archtest::make_data(archtest::Kind::Random, std::size_t{4} << 20, 1);
  return data;
}

void sha_ours(benchmark::State& state, Sha256Engine engine) {
  const std::string& data = sha_data();
  Sha256 c;
  sha256_reset(&c, engine);
  if (engine == SHA256_ENGINE_BEST && c.engine != SHA256_ENGINE_SHA_EXT) {
    state.SetLabel("no SHA extensions: portable");
  }
  for (auto _ : state) {
    Sha256Digest d;
    sha256_reset(&c, engine);
    sha256_update(&c, data.data(), data.size());
    sha256_final(&c, &d);
    benchmark::DoNotOptimize(d);
  }
  set_rate(state, data.size());
}

void sha_openssl(benchmark::State& state) {
  const std::string& data = sha_data();
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  set_rate(state, data.size());
}

// A command-line tool as a whole process: `argv` reading `input` on its
// standard input, output thrown away; each iteration's time is the
// child's CPU time (user and system), as the other benchmarks count theirs.
void tool(benchmark::State& state, std::vector<std::string> argv, std::string input, std::size_t bytes) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("cannot start the tool");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the tool failed");
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    state.SetIterationTime(cpu);
  }
  set_rate(state, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<DataSet> sets = load_data_sets();
  benchmark::RegisterBenchmark("sha256/ours", sha_ours, SHA256_ENGINE_BEST)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sha256/ours_portable", sha_ours, SHA256_ENGINE_PORTABLE)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sha256/openssl", sha_openssl)->Unit(benchmark::kMillisecond);
  const char* dir = std::getenv("VELKOR_BENCH_DATA");
  if (dir != nullptr) {
    // The command-line tools on the same data, when it lies in files.
    std::string sha_file = std::string(dir) + "/sha-input";
    std::ofstream(sha_file, std::ios::binary) << sha_data();
    benchmark::RegisterBenchmark("sha256/sha256sum", tool, std::vector<std::string>{"sha256sum"}, sha_file,
                                 sha_data().size())
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const DataSet& d : sets) {
      benchmark::RegisterBenchmark(("inflate/" + d.name + "/gzip").c_str(), tool,
                                   std::vector<std::string>{"gzip", "-dc"}, std::string(dir) + "/" + d.name + ".gz",
                                   d.plain.size())
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const DataSet& d : sets) {
    benchmark::RegisterBenchmark(("inflate/" + d.name + "/ours").c_str(), inflate_ours, &d, INF_ENGINE_FAST)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("inflate/" + d.name + "/ours_reference").c_str(), inflate_ours, &d,
                                 INF_ENGINE_REFERENCE)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("inflate/" + d.name + "/zlib").c_str(), inflate_zlib, &d)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("inflate/" + d.name + "/libdeflate").c_str(), inflate_libdeflate, &d)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("inflate/" + d.name + "/memcpy").c_str(), copy_memcpy, &d)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
