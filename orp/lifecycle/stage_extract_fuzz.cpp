// Fuzz target of what the install pipeline does with an archive, over the
// in-memory kernel: the input is tar data of the package p-1 (every
// header's checksum is mended first, so that mutated names, sizes and
// types reach the code instead of stopping the walk). As in an install it
// is read from a gzip file, here of stored blocks, with each read of the
// file returning at most 1, 7 or 512 bytes or all it is asked for (by the
// input's length; 61, 509 or 4096 for inputs over 4 KiB), so that the
// walks meet the edges of the windows anywhere. The first walk lists the package's files; then the whole
// package tree is staged below the staging directory, and its files/
// payload is extracted under the target root /root/, beside a directory
// /outside, whatever the first walk found.
//
// The model of tests/support/tar_model.h gives each entry's whole name
// (ustar prefix field, pax "path" records, GNU long names). Whatever the
// archive holds, in each of the two steps:
// - every directory made and every file opened lies inside the step's
//   root once "." and ".." are resolved (a directory made may also be one
//   of the root's own ancestors, which exist), and nothing else is
//   touched: no file is opened for reading, removed or renamed, and no
//   service is asked for but mkdir, a file opened for writing, write,
//   close and reads of the archive (the kernel offers no way to make a
//   link, so a link entry leaves nothing to be followed later);
// - a file is opened only as the destination of a regular entry whose
//   path is safe (below the prefix when staging, below files/ when
//   extracting) and fits 4095 bytes below the root;
// - the step fails when the model reaches a name longer than 4095 bytes,
//   a destination that does not fit, or a file whose body the data cuts
//   short; when it succeeds, each file holds the body of the last entry
//   for it.
// When the first walk and the extraction both succeed, the extraction
// opens exactly the paths the first walk listed, in its order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "orp/archive/tar.h"
#include "orp/index/cache.h"
#include "orp/lifecycle/hooks.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/gzip_stored.h"
#include "tests/support/tar_model.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr char TARGET_ROOT[] = "/root/";
constexpr std::size_t kPathMax = EXTRACT_PATH_CAP - 1;
// The most a read of the archive returns, by the input's length; 0: all
// it is asked for. An input longer than kSmallInput gets larger pieces,
// which still split its headers at every offset, so that a run stays
// short.
constexpr std::size_t kReadSizes[] = {0, 1, 7, 512};
constexpr std::size_t kLargeReadSizes[] = {0, 61, 509, 4096};
constexpr std::size_t kSmallInput = 4096;
static_assert(sizeof kReadSizes == sizeof kLargeReadSizes);

// The components of an absolute path with "." and ".." resolved; nullopt
// when ".." would climb above "/".
std::optional<std::vector<std::string>> resolved(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string c = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// True when the path is the root or lies below it; with `or_above`, also
// when it is one of the root's ancestors.
bool within(const std::string& path, const std::string& root, bool or_above) {
  const auto p = resolved(path);
  const auto r = resolved(root);
  if (!p || !r) return false;
  const std::size_t n = std::min(p->size(), r->size());
  if (!std::equal(p->begin(), p->begin() + static_cast<std::ptrdiff_t>(n), r->begin())) return false;
  return p->size() >= r->size() || or_above;
}

// What one step may do: the files it may open, with the body each must
// hold at the end (the last entry's), and whether it must fail.
struct Model {
  std::map<std::string, std::string> files;
  bool must_fail = false;
};

// The regular entries whose names start with `below` and continue with a
// safe path, placed at root + that path, up to the first that must stop
// the step: a destination longer than the longest path, a body the data
// cuts short (that file may be opened first), or a name too long.
Model model(const tarmodel::Walk& walk, const std::string& below, const std::string& root, bool normal) {
  Model m;
  for (const tarmodel::Entry& e : walk.entries) {
    if (e.name.size() <= below.size() || e.name.compare(0, below.size(), below) != 0) continue;
    const std::string rel = e.name.substr(below.size());
    const bool regular = e.type == '0' || e.type == '\0';
    if (tarmodel::unsafe(rel) || (!regular && e.type != '5')) continue;
    // Extraction places a file at the normal form of its path; one whose
    // normal form is empty stands for the prefix itself.
    if (normal && tarmodel::normal(rel).empty()) continue;
    const std::string path = root + (normal ? tarmodel::normal(rel) : rel);
    if (path.size() > kPathMax) {
      m.must_fail = true;
      return m;
    }
    if (!regular) continue;
    m.files[path] = e.body;
    if (!e.whole) {
      m.must_fail = true;
      return m;
    }
  }
  m.must_fail = walk.end == tarmodel::End::NameTooLong;
  return m;
}

// Checks the calls the step made, from call number `from` on; the paths
// it opened, in order.
std::vector<std::string> check_calls(std::size_t from, const std::string& root, const Model& m) {
  std::vector<std::string> opened;
  const std::vector<std::string>& calls = fakekern::calls();
  for (std::size_t k = from; k < calls.size(); ++k) {
    const std::string& call = calls[k];
    const std::string path = call.substr(call.find(' ') + 1);
    if (call.compare(0, 6, "mkdir ") == 0) {
      check(within(path, root, true));
    } else if (call.compare(0, 11, "open_write ") == 0 || call.compare(0, 19, "open_write_regular ") == 0 ||
               call.compare(0, 25, "open_write_regular_under ") == 0) {
      check(within(path, root, false) && m.files.count(path) == 1);
      opened.push_back(path);
    } else {
      check(call == "close" || call == "read" || call.compare(0, 6, "write ") == 0);
    }
  }
  return opened;
}

void check_bodies(const Model& m) {
  for (const auto& [path, body] : m.files) check(fakekern::file(path) == body);
}

constexpr char kArchive[] = "/tmp/orp/archive";
ArchiveWindows windows;
TarStream stream;
PackageScan scan;
NewFiles list;
MkdirMemo stage_dirs;
MkdirMemo place_dirs;

// A source at the start of the archive, as each walk of an install gets.
ArchiveSource rewound(i32 fd) {
  check(kern::lseek(fd, 0, kern::SEEK_FROM_START) == 0);
  return source_of_gzip_file(fd, &windows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string tar(reinterpret_cast<const char*>(data), size);
  const tarmodel::Walk walk = tarmodel::walk(&tar, true);

  fakekern::reset();
  fakekern::keep_snapshots(false);
  for (const char* dir : {"/tmp", "/tmp/orp", ORP_STAGING_DIR, "/root", "/outside"}) fakekern::add_dir(dir);
  fakekern::put_file("/outside/keep", "keep");
  fakekern::put_file(kArchive, gzipstored::gzip_stored(tar));
  const i32 fd = kern::open_regular(kArchive);
  check(fd >= 0);
  const std::size_t* read_sizes = size <= kSmallInput ? kReadSizes : kLargeReadSizes;
  fakekern::read_at_most(read_sizes[size % (sizeof kReadSizes / sizeof kReadSizes[0])]);
  static constexpr PkgPrefix prefix = {"p-1/", 4};

  // The first walk: the list of the files.
  ArchiveSource src = rewound(fd);
  const i32 rscan = tar_scan_package(&src, &stream, prefix, &scan, &list);
  check(rscan == 0 || rscan == -1);
  check(fakekern::calls().size() == 1 + static_cast<std::size_t>(std::count(fakekern::calls().begin(),
                                                                              fakekern::calls().end(), "read")));

  // Staging: the whole package tree.
  const std::string staging_root = std::string(ORP_STAGING_DIR) + "/p-1";
  const Model staged = model(walk, prefix.text, staging_root + "/", false);
  StagingRoot root;
  mkdir_memo_reset(&stage_dirs);
  std::size_t from = fakekern::calls().size();
  src = rewound(fd);
  const i32 rs = stage_tarball(&src, &stream, prefix, &root, &stage_dirs);
  check(rs == 0 || rs == -1);
  check(!staged.must_fail || rs == -1);
  check(staging_root == root.path);
  (void)check_calls(from, staging_root, staged);
  if (rs == 0) check_bodies(staged);

  // Extraction: the files/ payload.
  from = fakekern::calls().size();
  const Model extracted = model(walk, "p-1/files/", TARGET_ROOT, true);
  mkdir_memo_reset(&place_dirs);
  src = rewound(fd);
  u64 placed = 0;
  const i32 rx = tar_extract_files(&src, &stream, prefix, TARGET_ROOT, &placed, &place_dirs);
  check(rx == 0 || rx == -1);
  check(!extracted.must_fail || rx == -1);
  const std::vector<std::string> opened = check_calls(from, TARGET_ROOT, extracted);
  check(fakekern::file("/outside/keep") == std::optional<std::string>("keep"));
  if (rx != 0) return 0;
  check(placed == opened.size());
  check_bodies(extracted);
  if (rscan != 0) return 0;
  check(list.n == opened.size());
  for (u64 k = 0; k < list.n; ++k) {
    const std::string rel(list.text + list.paths[k].off, list.paths[k].len);
    check(opened[k] == TARGET_ROOT + rel && !tarmodel::unsafe(rel));
  }
  return 0;
}
