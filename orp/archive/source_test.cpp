// Tar streams read from a gzip file, over the in-memory kernel of
// tests/support/fake_kernel, whose reads can be made to return a few bytes
// at a time: a member read whole and in small pieces gives the same bytes
// and ends the same way (whole, followed by other bytes, corrupt, cut
// short, unreadable), and nothing after the member is read. The first
// walk and the extraction through such a file find and place what they
// do from the same tar data in memory. A stream over tar data in memory
// ends with its data.
#include "orp/archive/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "orp/archive/archive_test_util.h"
#include "orp/archive/tar.h"
#include "tests/support/capture.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/gzip_stored.h"
#include "tests/support/tar_build.h"

using testsupport::CaptureOutput;
using tarbuild::Naming;

namespace {

constexpr char kArchive[] = "/archive.gz";
// Whole reads (0), and reads cut to a few bytes.
constexpr std::size_t kReadSizes[] = {0, 1, 7, 4096};

ArchiveWindows windows;

// A fresh file system holding the archive, open for reading, with reads
// cut to `read_size` bytes.
i32 open_archive(const std::string& bytes, std::size_t read_size) {
  fakekern::reset();
  fakekern::keep_snapshots(false);
  fakekern::put_file(kArchive, bytes);
  fakekern::read_at_most(read_size);
  const i32 fd = kern::open_regular(kArchive);
  EXPECT_GE(fd, 0);
  return fd;
}

struct Drained {
  std::string bytes;
  SourceFault fault;
  u64 consumed;
};

// Takes every byte of the source, alternately by source_read and by
// source_peek and source_consume, in pieces of growing size; then
// source_finish, twice.
Drained drain(ArchiveSource* src) {
  Drained d;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(1, 70000);
  std::string piece;
  for (int k = 0;; ++k) {
    const std::size_t want = size(rng);
    if (k % 2 == 0) {
      piece.resize(want);
      const u64 n = source_read(src, piece.data(), want);
      d.bytes.append(piece, 0, n);
      if (n < want) break;
    } else {
      const u8* p = nullptr;
      const u64 n = source_peek(src, &p);
      if (n == 0) break;
      const u64 take = std::min<u64>(n, want);
      d.bytes.append(reinterpret_cast<const char*>(p), take);
      source_consume(src, take);
    }
  }
  d.fault = source_finish(src);
  EXPECT_EQ(source_finish(src), d.fault);
  const u8* p = nullptr;
  EXPECT_EQ(source_peek(src, &p), 0u);
  d.consumed = src->consumed;
  return d;
}

// Every case gives the same bytes and the same end whatever the size of
// the reads. A member followed by other bytes is read to its end and no
// further: with one byte per read the file stands just past it.
TEST(GzipSource, EndsAsTheMemberDoesWhateverTheSizeOfTheReads) {
  // More than the output window holds, in more than the input window.
  const std::string data = archtest::make_data(archtest::Kind::Mixed, 300000, 3);
  const std::string gz = archtest::zlib_gzip(data, 6);
  ASSERT_GT(data.size(), ARCHIVE_OUT_CAP);
  ASSERT_GT(gz.size(), ARCHIVE_IN_CAP);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x40;
  std::string bad_data = gz;
  bad_data[gz.size() / 2] ^= 0x55;
  const std::string stored = gzipstored::gzip_stored(data);
  struct Case {
    const char* name;
    std::string file;
    SourceFault fault;
    std::size_t member;  // bytes of the member; 0 for none whole
  };
  const Case cases[] = {
      {"whole", gz, SOURCE_OK, gz.size()},
      {"stored blocks", stored, SOURCE_OK, stored.size()},
      {"followed by other bytes", gz + "trailing junk", SOURCE_OK, gz.size()},
      {"followed by another member", gz + gz, SOURCE_OK, gz.size()},
      {"bad CRC", bad_crc, SOURCE_CORRUPT, 0},
      {"corrupt data", bad_data, SOURCE_CORRUPT, 0},
      {"not gzip", "PK\x03\x04 a zip file", SOURCE_CORRUPT, 0},
      {"cut short", gz.substr(0, gz.size() / 2), SOURCE_CUT, 0},
      {"cut in the trailer", gz.substr(0, gz.size() - 3), SOURCE_CUT, 0},
      {"only the header", gz.substr(0, 10), SOURCE_CUT, 0},
      {"empty", "", SOURCE_CUT, 0},
  };
  for (const Case& c : cases) {
    std::string first;
    for (std::size_t read_size : kReadSizes) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(read_size));
      const i32 fd = open_archive(c.file, read_size);
      ArchiveSource src = source_of_gzip_file(fd, &windows);
      const Drained d = drain(&src);
      EXPECT_EQ(d.fault, c.fault);
      EXPECT_EQ(d.consumed, d.bytes.size());
      if (c.fault != SOURCE_CORRUPT) {
        EXPECT_TRUE(data.compare(0, d.bytes.size(), d.bytes) == 0) << "not the data";
      }
      if (c.fault == SOURCE_OK) {
        EXPECT_EQ(d.bytes.size(), data.size());
      }
      // The bytes decoded in the call that finds the data corrupt are
      // dropped, so how many come before the fault depends on the reads.
      if (read_size == kReadSizes[0]) first = d.bytes;
      if (c.fault != SOURCE_CORRUPT) {
        EXPECT_TRUE(d.bytes == first) << d.bytes.size() << " bytes, " << first.size() << " read whole";
      }
      if (read_size == 1 && c.member != 0) {
        EXPECT_EQ(kern::lseek(fd, 0, kern::SEEK_FROM_CURRENT), static_cast<i64>(c.member));
      }
      kern::close(fd);
    }
  }
}

TEST(GzipSource, AReadThatFailsEndsTheData) {
  // More than one whole read takes.
  const std::string data = archtest::make_data(archtest::Kind::Random, 2 * ARCHIVE_IN_CAP, 4);
  for (std::size_t read_size : kReadSizes) {
    SCOPED_TRACE(read_size);
    const i32 fd = open_archive(gzipstored::gzip_stored(data), read_size);
    // Call 0 is the open; make the second read fail.
    fakekern::inject(2, fakekern::FAIL);
    ArchiveSource src = source_of_gzip_file(fd, &windows);
    const Drained d = drain(&src);
    EXPECT_EQ(d.fault, SOURCE_READ_FAILED);
    EXPECT_TRUE(data.compare(0, d.bytes.size(), d.bytes) == 0);
    EXPECT_LT(d.bytes.size(), data.size());
    kern::close(fd);
  }
}

// What a walk decodes is kept whole when it fits the keep buffer, exactly
// to its last byte; one byte less and the source says it is not whole.
TEST(GzipSource, KeepsWhatItDecodesWhenItFits) {
  const std::string data = archtest::make_data(archtest::Kind::Mixed, 300000, 5);
  const std::string gz = archtest::zlib_gzip(data, 6);
  std::vector<u8> keep(data.size() + 1, 0xEE);
  for (std::size_t read_size : kReadSizes) {
    for (const u64 cap : {static_cast<u64>(data.size()), static_cast<u64>(data.size() - 1)}) {
      SCOPED_TRACE("reads of " + std::to_string(read_size) + ", room for " + std::to_string(cap));
      std::fill(keep.begin(), keep.end(), 0xEE);
      const i32 fd = open_archive(gz, read_size);
      ArchiveSource src = source_of_gzip_file(fd, &windows);
      source_keep(&src, keep.data(), cap);
      const Drained d = drain(&src);
      ASSERT_EQ(d.fault, SOURCE_OK);
      EXPECT_EQ(d.bytes, data);
      EXPECT_EQ(src.keep_whole, cap >= data.size());
      EXPECT_LE(src.keep_len, cap);
      EXPECT_EQ(keep[cap], 0xEE) << "written past the room given";
      if (src.keep_whole) {
        EXPECT_EQ(src.keep_len, data.size());
        EXPECT_TRUE(std::string(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(src.keep_len)) == data);
      }
      kern::close(fd);
    }
  }
}

TEST(BytesSource, EndsWithItsData) {
  const std::string data = "tar data";
  ArchiveSource src = source_of_bytes(data.data(), data.size());
  const Drained d = drain(&src);
  EXPECT_EQ(d.bytes, data);
  EXPECT_EQ(d.fault, SOURCE_OK);
  ArchiveSource none = source_of_bytes(nullptr, 0);
  EXPECT_EQ(drain(&none).bytes, "");
}

// ---- the walks through a gzip file ----

TarStream stream;
PackageScan scan;
NewFiles files;

struct Found {
  i32 result;
  std::string err;
  std::vector<std::string> files;
  std::string info;  // the PKGINFO values, one per line
  u64 dirs, longest_rel, longest_in_package, payload;
};

Found scan_package(ArchiveSource* src) {
  static constexpr PkgPrefix prefix = {"p-1/", 4};
  CaptureOutput cap;
  Found f{};
  f.result = tar_scan_package(src, &stream, prefix, &scan, &files);
  f.err = cap.finish().err;
  for (u64 k = 0; k < files.n; ++k) f.files.emplace_back(files.text + files.paths[k].off, files.paths[k].len);
  f.info = std::string(scan.info.name) + "\n" + scan.info.version + "\n" + scan.info.arch + "\n" + scan.info.target;
  f.dirs = scan.dirs;
  f.longest_rel = scan.longest_rel;
  f.longest_in_package = scan.longest_in_package;
  f.payload = scan.payload_bytes;
  return f;
}

// The files extraction wrote below /root/, with their contents.
std::map<std::string, std::string> extracted(ArchiveSource* src, u64* placed) {
  static constexpr PkgPrefix prefix = {"p-1/", 4};
  fakekern::add_dir("/root");
  MkdirMemo dirs;
  mkdir_memo_reset(&dirs);
  CaptureOutput cap;
  EXPECT_EQ(tar_extract_files(src, &stream, prefix, "/root/", placed, &dirs), 0);
  cap.finish();
  std::map<std::string, std::string> out;
  for (const std::string& call : fakekern::calls()) {
    if (call.rfind("open_write /root/", 0) == 0) out[call.substr(11)] = *fakekern::file(call.substr(11));
  }
  return out;
}

// A package whose names are kept every way a writer keeps them, with a
// pax header holding a record larger than any window before its path, a
// file body larger than both windows with its size in base 256, and link
// targets to read past: read through a gzip file, whole or a few bytes at
// a time (7 bytes: every header split at a new place), compressed or in
// stored blocks, the first walk finds what it finds in the tar data in
// memory, and extraction writes the same files.
TEST(GzipWalks, FindAndPlaceWhatTheDataInMemoryHolds) {
  const std::string big = archtest::make_data(archtest::Kind::Random, ARCHIVE_OUT_CAP + 1001, 9);
  const std::string deep = "p-1/files/" + std::string(200, 'd') + "/" + std::string(3800, 'f');
  const std::string tar =
      tarbuild::entry("p-1/PKGINFO", "name: p\nversion: 1\narch: x86_64\ntarget: #distro\n") +
      tarbuild::named_entry(Naming::UstarPrefix, "p-1/files/" + std::string(120, 'u') + "/" + std::string(90, 'v'),
                            "ustar\n") +
      tarbuild::pax_header(tarbuild::pax_record("SCHILY.xattr.user.big", std::string(ARCHIVE_OUT_CAP + 1, 'x')) +
                           tarbuild::pax_record("path", "p-1/files/pax")) +
      tarbuild::entry("p-1/files/field", "pax\n") + tarbuild::named_entry(Naming::GnuLongName, deep, "gnu\n", '0', "x") +
      tarbuild::header_base256("p-1/files/big", big.size(), '0') + tarbuild::padded(big) +
      tarbuild::gnu_long('K', std::string(500, 't')) + tarbuild::entry("p-1/files/link", "", '2') +
      tarbuild::pax_header(tarbuild::pax_record("linkpath", std::string(700, 'k'))) +
      tarbuild::entry("p-1/files/link2", "", '2') + tarbuild::entry("p-1/files/last", "last\n") +
      tarbuild::end_records();
  fakekern::reset();
  ArchiveSource mem = source_of_bytes(tar.data(), tar.size());
  const Found want = scan_package(&mem);
  ASSERT_EQ(want.result, 0) << want.err;
  EXPECT_EQ(want.files, (std::vector<std::string>{std::string(120, 'u') + "/" + std::string(90, 'v'), "pax",
                                                  deep.substr(10), "big", "last"}));
  EXPECT_EQ(want.info, "p\n1\nx86_64\n#distro");
  const std::map<std::string, std::string> files_want = {
      {"/root/" + std::string(120, 'u') + "/" + std::string(90, 'v'), "ustar\n"},
      {"/root/pax", "pax\n"},
      {"/root/" + deep.substr(10), "gnu\n"},
      {"/root/big", big},
      {"/root/last", "last\n"},
  };
  for (const std::string& gz : {archtest::zlib_gzip(tar, 6), gzipstored::gzip_stored(tar)}) {
    for (std::size_t read_size : {0, 7, 4096}) {
      SCOPED_TRACE("reads of " + std::to_string(read_size) + (gz.size() > tar.size() ? ", stored" : ""));
      const i32 fd = open_archive(gz, read_size);
      ArchiveSource src = source_of_gzip_file(fd, &windows);
      const Found got = scan_package(&src);
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.files, want.files);
      EXPECT_EQ(got.info, want.info);
      EXPECT_EQ(got.dirs, want.dirs);
      EXPECT_EQ(got.longest_rel, want.longest_rel);
      EXPECT_EQ(got.longest_in_package, want.longest_in_package);
      EXPECT_EQ(got.payload, want.payload);
      ASSERT_EQ(kern::lseek(fd, 0, kern::SEEK_FROM_START), 0);
      src = source_of_gzip_file(fd, &windows);
      u64 placed = 0;
      EXPECT_TRUE(extracted(&src, &placed) == files_want);
      EXPECT_EQ(placed, files_want.size());
      kern::close(fd);
    }
  }
}

}  // namespace
