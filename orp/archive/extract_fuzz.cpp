// Fuzz target of the extraction of a package's files/ payload, over the
// in-memory kernel: the input is tar data of the package p-1 (every
// header's checksum is mended first, so that mutated names, sizes and
// types reach the extraction instead of stopping the walk), extracted
// under the scratch root /root/ beside a directory /outside.
//
// Whatever the archive holds:
// - every directory made and every file opened lies inside the scratch
//   root once "." and ".." are resolved, and nothing else is touched: no
//   file is read, removed or renamed, and no service is asked for but
//   mkdir, a file opened for writing, write and close (the kernel offers
//   no way to make a link, so a link entry can leave nothing to be
//   followed later);
// - a file is opened only as the destination of a regular entry whose
//   path below files/ is safe;
// - every path recorded is relative and safe, and its file exists;
// - a successful extraction records exactly the regular entries, in
//   archive order, and each file holds the body of the last entry for it;
//   a failed one has recorded a leading part of that list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orp/archive/tar.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/tar_build.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr char ROOT[] = "/root/";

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

// True when the absolute path, with "." and ".." resolved, is the scratch
// root or lies below it.
bool inside_root(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> parts;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string c = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (c == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return !parts.empty() && parts[0] == "root";
}

NewFiles list;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > TAR_CAP) return 0;
  // An exactly sized block, so that the sanitizers see any read beyond it.
  std::vector<char> tar(data, data + size);
  const std::vector<Entry> entries = mend_and_list(&tar);

  fakekern::reset();
  fakekern::add_dir("/root");
  fakekern::add_dir("/outside");
  fakekern::put_file("/outside/keep", "keep");

  static constexpr PkgPrefix prefix = {"p-1/", 4};
  new_files_reset(&list);
  const i32 r = stage_extract_files(tar.data(), tar.size(), prefix, ROOT, &list);
  check(r == 0 || r == -1);

  // What the extraction may write: the destinations of regular entries,
  // and the paths it must record, in order.
  std::set<std::string> destinations;
  std::vector<std::string> recorded_model;
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const Entry& e : entries) {
    if (e.name.compare(0, 10, "p-1/files/") != 0) continue;
    const std::string rel = e.name.substr(10);
    if (rel.empty() || unsafe(rel) || (e.type != '0' && e.type != 0)) continue;
    if (e.offset + tarbuild::RECORD + e.size > tar.size()) break;
    destinations.insert(ROOT + rel);
    recorded_model.push_back(rel);
    bodies.emplace_back(ROOT + rel, std::string(tar.data() + e.offset + tarbuild::RECORD, e.size));
  }

  for (const std::string& call : fakekern::calls()) {
    if (call.compare(0, 6, "mkdir ") == 0) {
      check(inside_root(call.substr(6)));
    } else if (call.compare(0, 11, "open_write ") == 0 || call.compare(0, 19, "open_write_regular ") == 0) {
      const std::string path = call.substr(call.find(' ') + 1);
      check(inside_root(path) && destinations.count(path) == 1);
    } else {
      check(call == "close" || call.compare(0, 6, "write ") == 0);
    }
  }
  check(fakekern::file("/outside/keep") == std::optional<std::string>("keep"));

  check(list.n <= recorded_model.size());
  for (u64 k = 0; k < list.n; ++k) {
    const std::string rel(list.text + list.paths[k].off, list.paths[k].len);
    check(rel == recorded_model[k] && !unsafe(rel));
    check(fakekern::file(ROOT + rel).has_value());
  }
  if (r != 0) return 0;
  check(list.n == recorded_model.size());
  std::set<std::string> seen;
  for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) {
    if (!seen.insert(it->first).second) continue;
    check(fakekern::file(it->first) == it->second);
  }
  return 0;
}
