// Fuzz target of the tar walk and of the first walk over a package: the
// input is tar data of the package p-1, read as it stands and again with
// every header's checksum mended (so that mutated names, sizes and types
// get past the check). The model of tests/support/tar_model.h reads the
// same data by the format's rules on strings. Whatever the data:
// - the walk gives the model's entries, with their whole names (ustar
//   prefix field, pax "path" records, GNU long names), types and sizes,
//   each name NUL-terminated without a NUL inside, and stops as the model
//   does (the data's end, a bad checksum, a name longer than 4095 bytes,
//   holding its first 4095 bytes);
// - after each header the stream stands at the model's end of that
//   header, and the body bytes read are the model's, whether a body is
//   read whole, in part or not at all before the next step;
// - the first walk over the package succeeds exactly when the model finds
//   no stop, no body the data cuts short among the package's regular
//   files and its PKGINFO, and a PKGINFO; it then lists exactly the
//   model's regular files below files/ with a safe path, in archive
//   order, and counts the directories, the longest paths and the payload
//   as the model does. The PKGINFO values are always NUL-terminated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orp/archive/tar.h"
#include "tests/support/tar_model.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr PkgPrefix kPrefix = {"p-1/", 4};
constexpr std::size_t kPrefixLen = 4;

TarStream stream;
TarEntry entry;
PackageScan scan;
NewFiles files;

void check_terminated(const char* s, u64 cap) { check(std::memchr(s, 0, cap) != nullptr); }

// Walks the data, reading the body of entry k whole when k % 3 is 0, its
// first half when it is 1 and none of it when it is 2, in pieces of
// varying size; checks every step against the model.
void check_walk(const std::vector<char>& data, const tarmodel::Walk& model) {
  ArchiveSource src = source_of_bytes(data.data(), data.size());
  tar_begin(&stream, &src);
  for (std::size_t k = 0;; ++k) {
    const TarStep step = tar_next(&stream, &entry);
    check(entry.name_len < TAR_PATH_CAP || step != TAR_ENTRY);
    if (k == model.entries.size()) {
      switch (model.end) {
        case tarmodel::End::Data:
          check(step == TAR_END);
          break;
        case tarmodel::End::BadChecksum:
          check(step == TAR_BAD_CHKSUM);
          break;
        case tarmodel::End::NameTooLong:
          check(step == TAR_NAME_TOO_LONG);
          check(entry.name_len == model.cut_name.size() && model.cut_name == entry.name);
          break;
      }
      return;
    }
    const tarmodel::Entry& want = model.entries[k];
    check(step == TAR_ENTRY);
    check(entry.name_len == want.name.size() && entry.name[entry.name_len] == 0);
    check(std::memcmp(entry.name, want.name.data(), want.name.size()) == 0);
    check(entry.typeflag == want.type && entry.size == want.size);
    check(src.consumed == want.header_end);
    const std::size_t goal = k % 3 == 0 ? want.body.size() : k % 3 == 1 ? want.body.size() / 2 : 0;
    std::string body;
    std::size_t piece = 1;
    while (body.size() < goal) {
      const u8* p = nullptr;
      const u64 n = tar_body_peek(&stream, &p);
      check(n > 0);
      const std::size_t take = std::min({static_cast<std::size_t>(n), piece, goal - body.size()});
      body.append(reinterpret_cast<const char*>(p), take);
      tar_body_consume(&stream, take);
      piece = piece * 3 + 1;
    }
    check(body == want.body.substr(0, goal));
    if (goal == want.body.size()) {
      const u8* p = nullptr;
      check(tar_body_peek(&stream, &p) == 0);
    }
  }
}

bool regular(char type) { return type == '0' || type == '\0'; }

// What the first walk over the package must find, by the model.
struct ScanModel {
  bool ok = false;
  std::vector<std::string> files;
  u64 dirs = 0;
  u64 longest_rel = 0;
  u64 longest_in_package = 0;
  u64 payload = 0;
};

ScanModel scan_model(const tarmodel::Walk& w) {
  ScanModel m;
  if (w.end != tarmodel::End::Data) return m;
  bool pkginfo = false;
  for (const tarmodel::Entry& e : w.entries) {
    if (e.name.size() <= kPrefixLen || e.name.compare(0, kPrefixLen, kPrefix.text) != 0) continue;
    const std::string in_package = e.name.substr(kPrefixLen);
    if (!pkginfo && in_package == "PKGINFO") {
      pkginfo = true;
      if (!e.whole) return m;
      if (regular(e.type)) m.longest_in_package = std::max<u64>(m.longest_in_package, in_package.size());
      continue;
    }
    if (!regular(e.type) && e.type != '5') continue;
    if (!tarmodel::unsafe(in_package)) m.longest_in_package = std::max<u64>(m.longest_in_package, in_package.size());
    if (in_package.compare(0, 6, "files/") == 0) {
      const std::string rel = tarmodel::normal(in_package.substr(6));
      if (!rel.empty() && !tarmodel::unsafe(in_package.substr(6))) {
        m.longest_rel = std::max<u64>(m.longest_rel, rel.size());
        if (regular(e.type)) {
          m.files.push_back(rel);
          m.payload += e.size;
        } else {
          ++m.dirs;
        }
      }
    }
    if (regular(e.type) && !e.whole) return m;
  }
  m.ok = pkginfo;
  return m;
}

void check_scan(const std::vector<char>& data, const tarmodel::Walk& model) {
  ArchiveSource src = source_of_bytes(data.data(), data.size());
  const i32 r = tar_scan_package(&src, &stream, kPrefix, &scan, &files);
  check_terminated(scan.info.name, PI_NAME_CAP);
  check_terminated(scan.info.version, PI_VERSION_CAP);
  check_terminated(scan.info.arch, PI_ARCH_CAP);
  check_terminated(scan.info.target, PI_TARGET_CAP);
  const ScanModel m = scan_model(model);
  check(r == (m.ok ? 0 : -1));
  if (!m.ok) return;
  check(files.n == m.files.size());
  for (u64 k = 0; k < files.n; ++k) {
    check(std::string(files.text + files.paths[k].off, files.paths[k].len) == m.files[k]);
  }
  check(scan.dirs == m.dirs && scan.longest_rel == m.longest_rel);
  check(scan.longest_in_package == m.longest_in_package && scan.payload_bytes == m.payload);
  check(scan.tar_bytes <= data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string tar(reinterpret_cast<const char*>(data), size);
  for (bool mend : {false, true}) {
    const tarmodel::Walk model = tarmodel::walk(&tar, mend);
    // An exactly sized block, so that the sanitizers see any read beyond it.
    const std::vector<char> bytes(tar.begin(), tar.end());
    check_walk(bytes, model);
    check_scan(bytes, model);
  }
  return 0;
}
