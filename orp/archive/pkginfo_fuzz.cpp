// Fuzz target of the PKGINFO reader: the input after its first byte is the
// body of p-1/PKGINFO in a well-formed archive, read by the first walk
// over the package; the first byte chooses entries around it (decoys
// whose names only resemble it, a second PKGINFO, no end records, data
// that stops inside the body) and where every entry's whole name is kept:
// the name field, the ustar prefix field, a GNU long-name entry or a pax
// "path" record. With the last two the header's own name field holds a
// misleading name: "p-1/PKGINFO" for the decoys, another for the real
// one, so that only the whole name finds it. The values read must be
// those of the format's rules, modelled here on strings: one line per
// line feed, a trailing carriage return dropped, empty, comment and
// indented lines ignored, the key before the first ":", the value after
// it and the spaces and tabs that follow, the later value winning, each
// cut to its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orp/archive/tar.h"
#include "tests/support/tar_build.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

enum : std::uint8_t {
  DECOY_LONGER_NAME = 1,   // p-1/PKGINFO.old
  DECOY_OTHER_PREFIX = 2,  // p-10/PKGINFO, p-1/x/PKGINFO and q/p-1/PKGINFO
  SECOND_PKGINFO = 4,      // a later p-1/PKGINFO, never read
  NO_END_RECORDS = 8,
  CUT_IN_BODY = 16,  // the data ends one byte before the body does
  TOP_DIRECTORY = 32,
  NAMING_SHIFT = 6,  // the top two bits: where the names are kept
};

// Where the entries' names are kept, by the top two bits of the flags.
constexpr tarbuild::Naming kNaming[] = {tarbuild::Naming::Field, tarbuild::Naming::UstarPrefix,
                                        tarbuild::Naming::GnuLongName, tarbuild::Naming::PaxPath};

struct Expected {
  std::string name, version, arch, target;
};

// The value as the reader stores it: cut to cap - 1 bytes, and as a C
// string it ends at its first NUL.
std::string stored(const std::string& value, std::size_t cap) {
  std::string v = value.substr(0, cap - 1);
  return v.substr(0, v.find('\0'));
}

Expected model(const std::string& text) {
  Expected e;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (!line.empty() && line[0] != '#' && line[0] != ' ' && line[0] != '\t' && colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      std::size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      std::string value = line.substr(v);
      if (key == "name") e.name = stored(value, PI_NAME_CAP);
      if (key == "version") e.version = stored(value, PI_VERSION_CAP);
      if (key == "arch") e.arch = stored(value, PI_ARCH_CAP);
      if (key == "target") e.target = stored(value, PI_TARGET_CAP);
    }
    if (nl == std::string::npos) return e;
    start = nl + 1;
  }
}

bool equal(const char* field, std::size_t cap, const std::string& want) {
  return std::memchr(field, 0, cap) != nullptr && want == field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  const std::string body = size > 1 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "";
  const tarbuild::Naming how = kNaming[flags >> NAMING_SHIFT];
  const std::string real = "p-1/PKGINFO";
  const auto decoy = [how, &real](const std::string& name, const std::string& text) {
    return tarbuild::named_entry(how, name, text, '0', real);
  };

  std::string tar;
  if (flags & TOP_DIRECTORY) tar += tarbuild::named_entry(how, "p-1/", "", '5');
  if (flags & DECOY_LONGER_NAME) tar += decoy("p-1/PKGINFO.old", "name: decoy\n");
  if (flags & DECOY_OTHER_PREFIX) {
    tar += decoy("p-10/PKGINFO", "name: decoy\n") + decoy("p-1/x/PKGINFO", "name: decoy\n") +
           decoy("q/p-1/PKGINFO", "name: decoy\n");
  }
  const std::string pkginfo = tarbuild::named_entry(how, real, body, '0', "p-1/not-PKGINFO");
  const std::size_t body_end = tar.size() + pkginfo.size() - tarbuild::padded(body).size() + body.size();
  tar += pkginfo;
  if (flags & SECOND_PKGINFO) tar += tarbuild::named_entry(how, real, "name: second\n", '0', "p-1/not-PKGINFO");
  if (!(flags & NO_END_RECORDS)) tar += tarbuild::end_records();
  const bool cut = (flags & CUT_IN_BODY) && !body.empty();
  if (cut) tar.resize(body_end - 1);

  // An exactly sized block, so that the sanitizers see any read beyond it.
  std::vector<char> buf(tar.begin(), tar.end());
  static constexpr PkgPrefix prefix = {"p-1/", 4};
  static PackageScan scan;
  static NewFiles files;
  static TarStream stream;
  std::memset(&scan, 0x5a, sizeof scan);
  ArchiveSource src = source_of_bytes(buf.data(), buf.size());
  const i32 r = tar_scan_package(&src, &stream, prefix, &scan, &files);
  if (cut) {
    check(r == -1);
    return 0;
  }
  check(r == 0);
  const Expected e = model(body);
  const PkgInfo& info = scan.info;
  check(equal(info.name, PI_NAME_CAP, e.name));
  check(equal(info.version, PI_VERSION_CAP, e.version));
  check(equal(info.arch, PI_ARCH_CAP, e.arch));
  check(equal(info.target, PI_TARGET_CAP, e.target));
  return 0;
}
