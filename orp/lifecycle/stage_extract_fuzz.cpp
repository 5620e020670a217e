// Fuzz target of what the install pipeline does with an archive's tar
// data, over the in-memory kernel: the input is tar data of the package
// p-1 (every header's checksum is mended first, so that mutated names,
// sizes and types reach the code instead of stopping the walk). The whole
// package tree is staged below the staging directory, then its files/
// payload is extracted under the target root /root/, beside a directory
// /outside.
//
// Whatever the archive holds, in each of the two steps:
// - every directory made and every file opened lies inside the step's
//   root once "." and ".." are resolved (a directory made may also be one
//   of the root's own ancestors, which exist), and nothing else is
//   touched: no file is read, removed or renamed, and no service is asked
//   for but mkdir, a file opened for writing, write and close (the kernel
//   offers no way to make a link, so a link entry leaves nothing to be
//   followed later);
// - a file is opened only as the destination of a regular entry whose
//   path is safe (below the prefix when staging, below files/ when
//   extracting);
// - when the step succeeds, each such file holds the body of the last
//   entry for it.
// Extraction must also record every path it wrote, relative and safe, in
// archive order, each on disk: exactly the regular entries when it
// succeeds, a leading part of them when it fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orp/archive/tar.h"
#include "orp/index/cache.h"
#include "orp/lifecycle/hooks.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/tar_build.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr char TARGET_ROOT[] = "/root/";

struct Entry {
  std::size_t offset;
  std::uint64_t size;
  char type;
  std::string name;
};

std::uint64_t octal(const char* field, std::size_t n) {
  std::size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
  return v;
}

bool all_zero(const char* h) {
  for (std::size_t i = 0; i < tarbuild::RECORD; ++i) {
    if (h[i] != 0) return false;
  }
  return true;
}

// Walks the headers as a tar reader does, mending each checksum on the
// way, and lists the entries.
std::vector<Entry> mend_and_list(std::vector<char>* tar) {
  std::vector<Entry> out;
  std::size_t off = 0;
  while (off <= tar->size() && tar->size() - off >= tarbuild::RECORD) {
    char* h = tar->data() + off;
    if (all_zero(h)) break;
    tarbuild::set_chksum(h);
    Entry e{off, octal(h + tarbuild::SIZE_OFF, tarbuild::SIZE_LEN), h[156], std::string(h, 100)};
    e.name = e.name.substr(0, e.name.find('\0'));
    out.push_back(e);
    off += tarbuild::RECORD + (e.size + tarbuild::RECORD - 1) / tarbuild::RECORD * tarbuild::RECORD;
  }
  return out;
}

bool unsafe(const std::string& rel) {
  if (!rel.empty() && rel[0] == '/') return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    if (rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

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
// hold at the end (the last entry's), and the paths it records, in order.
struct Model {
  std::map<std::string, std::string> files;
  std::vector<std::string> recorded;
};

// The regular entries whose names start with `below` and continue with a
// safe path, placed at root + that path, up to the first whose body runs
// past the data.
Model model(const std::vector<Entry>& entries, const std::vector<char>& tar, const std::string& below,
            const std::string& root) {
  Model m;
  for (const Entry& e : entries) {
    if (e.name.size() <= below.size() || e.name.compare(0, below.size(), below) != 0) continue;
    const std::string rel = e.name.substr(below.size());
    if (unsafe(rel) || (e.type != '0' && e.type != 0)) continue;
    if (e.offset + tarbuild::RECORD + e.size > tar.size()) break;
    m.files[root + rel] = std::string(tar.data() + e.offset + tarbuild::RECORD, e.size);
    m.recorded.push_back(rel);
  }
  return m;
}

// Checks the calls the step made, from call number `from` on.
void check_calls(std::size_t from, const std::string& root, const Model& m) {
  const std::vector<std::string>& calls = fakekern::calls();
  for (std::size_t k = from; k < calls.size(); ++k) {
    const std::string& call = calls[k];
    const std::string path = call.substr(call.find(' ') + 1);
    if (call.compare(0, 6, "mkdir ") == 0) {
      check(within(path, root, true));
    } else if (call.compare(0, 11, "open_write ") == 0 || call.compare(0, 19, "open_write_regular ") == 0) {
      check(within(path, root, false) && m.files.count(path) == 1);
    } else {
      check(call == "close" || call.compare(0, 6, "write ") == 0);
    }
  }
}

void check_bodies(const Model& m) {
  for (const auto& [path, body] : m.files) check(fakekern::file(path) == body);
}

NewFiles list;
MkdirMemo stage_dirs;
MkdirMemo place_dirs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > TAR_CAP) return 0;
  // An exactly sized block, so that the sanitizers see any read beyond it.
  std::vector<char> tar(data, data + size);
  const std::vector<Entry> entries = mend_and_list(&tar);

  fakekern::reset();
  fakekern::keep_snapshots(false);
  for (const char* dir : {"/tmp", "/tmp/orp", ORP_STAGING_DIR, "/root", "/outside"}) fakekern::add_dir(dir);
  fakekern::put_file("/outside/keep", "keep");
  static constexpr PkgPrefix prefix = {"p-1/", 4};

  // Staging: the whole package tree.
  const std::string staging_root = std::string(ORP_STAGING_DIR) + "/p-1";
  const Model staged = model(entries, tar, prefix.text, staging_root + "/");
  StagingRoot root;
  mkdir_memo_reset(&stage_dirs);
  const i32 rs = stage_tarball(tar.data(), tar.size(), prefix, &root, &stage_dirs);
  check(rs == 0 || rs == -1);
  check(staging_root == root.path);
  check_calls(0, staging_root, staged);
  if (rs == 0) check_bodies(staged);

  // Extraction: the files/ payload.
  const std::size_t from = fakekern::calls().size();
  const Model extracted = model(entries, tar, "p-1/files/", TARGET_ROOT);
  new_files_reset(&list);
  mkdir_memo_reset(&place_dirs);
  const i32 rx = stage_extract_files(tar.data(), tar.size(), prefix, TARGET_ROOT, &list, &place_dirs);
  check(rx == 0 || rx == -1);
  check_calls(from, TARGET_ROOT, extracted);
  check(fakekern::file("/outside/keep") == std::optional<std::string>("keep"));
  check(list.n <= extracted.recorded.size());
  for (u64 k = 0; k < list.n; ++k) {
    const std::string rel(list.text + list.paths[k].off, list.paths[k].len);
    check(rel == extracted.recorded[k] && !unsafe(rel));
    check(fakekern::file(TARGET_ROOT + rel).has_value());
  }
  if (rx != 0) return 0;
  check(list.n == extracted.recorded.size());
  check_bodies(extracted);
  return 0;
}
