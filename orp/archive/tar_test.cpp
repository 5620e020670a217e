// The tar reader: header fields, the entry walk with whole names (the
// ustar prefix field, pax "path" records, GNU long names), the first walk
// over a package (PKGINFO, the files it lists, damaged archives and gzip
// members), extraction of archives made by GNU tar, bsdtar and Python's
// tarfile, and hostile entries that must never leave the target prefix.
#include "orp/archive/tar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame/text.h"
#include "orp/archive/archive_test_util.h"
#include "orp/archive/target.h"
#include "orp/settings/settings.h"
#include "tests/support/capture.h"
#include "tests/support/tar_build.h"

namespace fs = std::filesystem;
using testsupport::CaptureOutput;
using testsupport::Output;
using testsupport::TempDir;
using tarbuild::end_records;
using tarbuild::gnu_long;
using tarbuild::Naming;
using tarbuild::padded;
using tarbuild::pax_header;
using tarbuild::pax_record;

namespace {

// ---- building archives field by field ----

std::string octal(std::uint64_t v, int digits) { return tarbuild::octal(v, digits); }

// Overwrites bytes of a header in place.
void put(std::string* h, std::size_t at, const std::string& bytes) { h->replace(at, bytes.size(), bytes); }

// A ustar header: name, mode, owner, size, mtime, typeflag, link name and
// magic; the checksum is computed unless `chksum` (8 bytes) is given.
std::string header(const std::string& name, std::uint64_t size, char type, const std::string& link = "",
                   const char* chksum = nullptr) {
  std::string h(512, '\0');
  put(&h, 0, name.substr(0, 100));                  // name
  put(&h, 100, "0000644");                          // mode
  put(&h, 108, "0000000");                          // uid
  put(&h, 116, "0000000");                          // gid
  put(&h, 124, octal(size, 11));                    // size
  put(&h, 136, octal(1700000000, 11));              // mtime
  h[156] = type;                                    // typeflag
  put(&h, 157, link.substr(0, 100));                // linkname
  put(&h, 257, std::string("ustar\0" "00", 8));     // magic and version
  if (chksum != nullptr) {
    put(&h, 148, std::string(chksum, 8));
  } else {
    tarbuild::set_chksum(h.data());
  }
  return h;
}

std::string entry(const std::string& name, const std::string& body, char type = '0', const std::string& link = "") {
  return header(name, body.size(), type, link) + padded(body);
}

// What the install pipeline hands the archive code: a stream over tar
// data (held exactly sized, so that the sanitizers see any read beyond
// it) or over a gzip file, the package prefix, and what the first walk
// finds.
std::vector<char> g_tar;
PkgPrefix g_prefix;
TarStream g_stream;
PackageScan g_scan;
NewFiles g_files;
ArchiveWindows g_windows;

void set_pkg_prefix(const std::string& prefix) {
  strcopy_cstr(g_prefix.text, prefix.c_str(), PKG_PREFIX_CAP);
  g_prefix.len = strlen_u8(g_prefix.text);
}

ArchiveSource bytes_source(const std::string& tar) {
  g_tar.assign(tar.begin(), tar.end());
  return source_of_bytes(g_tar.data(), g_tar.size());
}

std::vector<std::string> listed() {
  std::vector<std::string> v;
  for (u64 i = 0; i < g_files.n; ++i) v.emplace_back(g_files.text + g_files.paths[i].off, g_files.paths[i].len);
  return v;
}

struct Outcome {
  i32 result;
  std::string err;
};

// The first walk over a source, with what it wrote to standard error.
Outcome scan(ArchiveSource* src) {
  CaptureOutput cap;
  const i32 r = tar_scan_package(src, &g_stream, g_prefix, &g_scan, &g_files);
  Output out = cap.finish();
  EXPECT_EQ(out.out, "");
  return {r, out.err};
}

Outcome scan(const std::string& tar) {
  ArchiveSource src = bytes_source(tar);
  return scan(&src);
}

// Extracts from a source under the target prefix `root` (ending with
// "/"); the files written in *placed.
Outcome extract(ArchiveSource* src, const std::string& root, u64* placed = nullptr) {
  MkdirMemo dirs;
  mkdir_memo_reset(&dirs);
  u64 n = 0;
  CaptureOutput cap;
  const i32 r = tar_extract_files(src, &g_stream, g_prefix, root.c_str(), &n, &dirs);
  if (placed != nullptr) *placed = n;
  return {r, cap.finish().err};
}

Outcome extract(const std::string& tar, const std::string& root, u64* placed = nullptr) {
  ArchiveSource src = bytes_source(tar);
  return extract(&src, root, placed);
}

// A gzip file in a scratch directory, open for reading; each source
// starts at its beginning, as each walk of an install does.
class GzipFile {
 public:
  explicit GzipFile(const std::string& bytes, int flags = O_RDONLY) {
    testsupport::write_file(dir_.file("archive"), bytes);
    fd_ = ::open(dir_.file("archive").c_str(), flags);
    EXPECT_GE(fd_, 0);
  }
  ~GzipFile() { ::close(fd_); }
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;
  ArchiveSource source() {
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    return source_of_gzip_file(fd_, &g_windows);
  }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// Every path below dir, "/" appended for directories, with file contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> t;
  if (!fs::exists(dir)) return t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      t[rel] = "<symlink>";
    } else if (e.is_directory()) {
      t[rel + "/"] = "";
    } else {
      t[rel] = testsupport::read_file(e.path().string());
    }
  }
  return t;
}

// ---- header fields ----

TEST(TarParseOctal, ReadsDigitsUntilAnythingElse) {
  struct Case {
    const char* name;
    std::string field;
    u64 value;
  };
  const Case cases[] = {
      {"NUL-terminated", std::string("0000644\0", 8), 0644},
      {"leading spaces", "   17 ", 017},
      {"no digits", std::string("\0\0\0", 3), 0},
      {"only spaces", "    ", 0},
      {"stops at 8", "1782", 017},
      {"stops at inner space", "7 7", 7},
      {"eleven digits", "77777777777", 077777777777},
      {"base-256 marker", std::string("\x80\0\0\0\0\0\0\0\0\x01\0\0", 12), 0},
      {"field length bounds it", "12345", 0123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u64 n = std::string(c.name) == "field length bounds it" ? 3 : c.field.size();
    EXPECT_EQ(tar_parse_octal(c.field.data(), n), c.value);
  }
}

// The size field in octal or in GNU's base-256 form. Python's tarfile
// writes the header of a file too large for twelve octal digits, as the
// reference for the form.
TEST(TarParseSize, ReadsOctalAndBase256) {
  TempDir dir;
  const std::string script = "import tarfile, sys\n"
                             "i = tarfile.TarInfo('p-1/files/huge')\n"
                             "i.size = 2**33 + 5\n"
                             "sys.stdout.buffer.write(i.tobuf(tarfile.GNU_FORMAT))\n";
  testsupport::write_file(dir.file("h.py"), script);
  const std::string python_header = archtest::run_filter(std::string(VELKOR_PYTHON) + " '" + dir.file("h.py") + "'", "");
  ASSERT_EQ(python_header.size(), 512u);
  EXPECT_EQ(static_cast<unsigned char>(python_header[124]), 0x80);

  const u64 largest = ~u64{0} >> 1;
  struct Case {
    const char* name;
    std::string field;
    u64 value;
  };
  const Case cases[] = {
      {"octal", std::string("00000001750\0", 12), 1000},
      {"base 256", std::string("\x80\0\0\0\0\0\0\0\0\0\x03\xe8", 12), 1000},
      {"base 256 by Python's tarfile", python_header.substr(124, 12), (u64{1} << 33) + 5},
      {"base 256, the largest", std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12), largest},
      {"base 256 past 63 bits", std::string("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12), largest},
      {"base 256 past 64 bits", std::string("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), largest},
      {"a negative base-256 number is no size", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tar_parse_size(c.field.data()), c.value);
  }
}

TEST(TarChksum, AcceptsRealHeadersAndRejectsAnyChange) {
  TempDir dir;
  testsupport::write_file(dir.file("f"), "data");
  ASSERT_EQ(archtest::run_command("cd '" + dir.path() + "' && tar --format=ustar -cf t.tar f"), 0);
  std::string real = testsupport::read_file(dir.file("t.tar"));
  EXPECT_EQ(tar_chksum_ok(real.data()), 1);
  std::string own = header("x", 5, '0');
  EXPECT_EQ(tar_chksum_ok(own.data()), 1);
  // Some tars write the checksum with leading spaces: "   4321 ".
  std::string digits = own.substr(148, 6);
  std::string spaced = header("x", 5, '0', "", ("  " + digits.substr(1) + " ").c_str());
  EXPECT_EQ(digits[0], '0');
  EXPECT_EQ(tar_chksum_ok(spaced.data()), 1);
  for (int at : {0, 100, 147, 156, 300, 511}) {
    SCOPED_TRACE(at);
    std::string bad = real.substr(0, 512);
    bad[at] ^= 0x01;
    EXPECT_EQ(tar_chksum_ok(bad.data()), 0);
  }
  EXPECT_EQ(tar_header_is_zero(std::string(512, '\0').data()), 1);
  EXPECT_EQ(tar_header_is_zero(real.data()), 0);
}

TEST(EntryNameIsUnsafe, RefusesAbsolutePathsAndDotDotComponents) {
  struct Case {
    const char* path;
    int unsafe;
  };
  const Case cases[] = {
      {"", 0},       {"a", 0},          {"a/b/c", 0},      {".", 0},         {"...", 0},
      {"..b", 0},    {"a/..b", 0},      {"b..", 0},        {"a//b", 0},      {"./x", 0},
      {"/etc/x", 1}, {"/", 1},          {"..", 1},         {"../x", 1},      {"a/..", 1},
      {"a/../b", 1}, {"a/../../x", 1},  {"a//../x", 1},    {"x/../", 1},     {"..//x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(entry_name_is_unsafe(c.path), c.unsafe);
  }
}

// ---- the entry walk: whole names ----

struct Walked {
  std::vector<std::string> names;  // each entry's name and, after a space, its type and size
  TarStep end;
  std::string end_name;  // the entry's name at a stop
};

Walked walk(const std::string& tar) {
  ArchiveSource src = bytes_source(tar);
  tar_begin(&g_stream, &src);
  static TarEntry e;
  Walked w;
  for (;;) {
    w.end = tar_next(&g_stream, &e);
    if (w.end != TAR_ENTRY) break;
    EXPECT_EQ(strlen_u8(e.name), e.name_len);
    w.names.push_back(std::string(e.name, e.name_len) + " " + e.typeflag + std::to_string(e.size));
  }
  if (w.end != TAR_END) w.end_name = e.name;
  return w;
}

// Of the entries a name is given for, each takes it whole, wherever its
// writer kept it; records and entries of other kinds change no name, a
// name that comes before a malformed pax record stands, and a link's
// target is never taken for a name. In these archives the header's own
// name field of an entry named elsewhere holds "tool-1.0/files/field".
TEST(TarNext, GivesEachEntryItsWholeName) {
  const std::string field = "tool-1.0/files/field";
  const std::string n300 = "tool-1.0/files/" + std::string(100, 'a') + "/" + std::string(100, 'b') + "/" +
                           std::string(83, 'c');
  const std::string n4095 = "tool-1.0/files/" + std::string(4080, 'm');
  const std::string n4096 = n4095 + "m";
  const std::string link_target = "../" + std::string(300, 't');
  const std::string next = entry("tool-1.0/files/next", "n");
  // GNU tar keeps a "ustar  " magic and other fields where POSIX has the
  // prefix field: no prefix there.
  std::string gnu_magic = header("tool-1.0/files/gnu", 0, '0');
  put(&gnu_magic, 257, std::string("ustar  \0", 8));
  put(&gnu_magic, 345, "tool-1.0/not-a-prefix");
  tarbuild::set_chksum(gnu_magic.data());
  struct Case {
    const char* name;
    std::string tar;
    std::vector<std::string> names;
    TarStep end;
  };
  const Case cases[] = {
      {"ustar prefix field", tarbuild::named_entry(Naming::UstarPrefix, "tool-1.0/files/" + std::string(130, 'd') + "/" +
                                                                            std::string(95, 'f'), "x") + next,
       {"tool-1.0/files/" + std::string(130, 'd') + "/" + std::string(95, 'f') + " 01", "tool-1.0/files/next 01"},
       TAR_END},
      {"GNU magic", gnu_magic, {"tool-1.0/files/gnu 00"}, TAR_END},
      {"GNU long name", tarbuild::named_entry(Naming::GnuLongName, n300, "x", '0', field) + next,
       {n300 + " 01", "tool-1.0/files/next 01"}, TAR_END},
      {"pax path", tarbuild::named_entry(Naming::PaxPath, n300, "x", '0', field) + next,
       {n300 + " 01", "tool-1.0/files/next 01"}, TAR_END},
      {"a huge record before the path",
       pax_header(pax_record("SCHILY.xattr.user.big", std::string(1 << 20, 'v')) + pax_record("path", n300)) +
           entry(field, "x"),
       {n300 + " 01"}, TAR_END},
      {"the last path record",
       pax_header(pax_record("path", "tool-1.0/files/first") + pax_record("path", n300)) + entry(field, "x"),
       {n300 + " 01"}, TAR_END},
      {"records of other keys", pax_header(pax_record("mtime", "1.5") + pax_record("paths", "x")) + entry(field, "x"),
       {field + " 01"}, TAR_END},
      {"a path before a malformed record",
       pax_header(pax_record("path", n300) + "12 path=x\n") + entry(field, "x"), {n300 + " 01"}, TAR_END},
      {"a global header's path is not applied", tarbuild::entry("GlobalHead", pax_record("path", n300), 'g') +
                                                    entry(field, "x"),
       {field + " 01"}, TAR_END},
      {"a pax link target",
       pax_header(pax_record("linkpath", link_target) + pax_record("path", "tool-1.0/files/link")) +
           entry(field, "", '2', "t") + next,
       {"tool-1.0/files/link 20", "tool-1.0/files/next 01"}, TAR_END},
      {"a pax link target alone", pax_header(pax_record("linkpath", link_target)) + entry(field, "", '2') + next,
       {field + " 20", "tool-1.0/files/next 01"}, TAR_END},
      {"a GNU long link", gnu_long('K', link_target) + entry(field, "", '2') + next,
       {field + " 20", "tool-1.0/files/next 01"}, TAR_END},
      {"a GNU long link and long name", gnu_long('K', link_target) + gnu_long('L', n300) + entry(field, "", '2'),
       {n300 + " 20"}, TAR_END},
      {"the next entry only", tarbuild::named_entry(Naming::GnuLongName, n300, "x", '0', field) + entry(field, "y"),
       {n300 + " 01", field + " 01"}, TAR_END},
      {"a base-256 size", tarbuild::header_base256("tool-1.0/files/b256", 700, '0') + padded(std::string(700, 'b')) +
                              next,
       {"tool-1.0/files/b256 0700", "tool-1.0/files/next 01"}, TAR_END},
      {"a GNU name of 4095 bytes", tarbuild::named_entry(Naming::GnuLongName, n4095, "x", '0', field),
       {n4095 + " 01"}, TAR_END},
      {"a pax path of 4095 bytes", tarbuild::named_entry(Naming::PaxPath, n4095, "x", '0', field),
       {n4095 + " 01"}, TAR_END},
      {"a GNU name of 4096 bytes", next + tarbuild::named_entry(Naming::GnuLongName, n4096, "x", '0', field) + next,
       {"tool-1.0/files/next 01"}, TAR_NAME_TOO_LONG},
      {"a pax path of 4096 bytes", next + tarbuild::named_entry(Naming::PaxPath, n4096, "x", '0', field) + next,
       {"tool-1.0/files/next 01"}, TAR_NAME_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked w = walk(c.tar + end_records());
    EXPECT_EQ(w.names, c.names);
    EXPECT_EQ(w.end, c.end);
    if (c.end == TAR_NAME_TOO_LONG) {
      EXPECT_EQ(w.end_name, n4095);
    }
  }
}

// A pax header's records are "<length> <key>=<value>\n", the length
// counting the whole record. A malformed one ends the reading of the
// header, and the entry keeps the name its own header gives.
TEST(TarNext, AMalformedPaxRecordGivesNoName) {
  const std::string records[] = {
      "99 path=elsewhere\n",                                   // longer than the header
      "18446744073709551663 path=tool-1.0/files/other\n",      // 2^64 + 47: modulo 2^64 its own length
      "17path=elsewhere\n",                                    // no space after the length
      "1x path=elsewhere\n",                                   // not a number
      " 17 path=elsewhere\n",                                  // no digits first
      "14 pathelsewhe\n",                                      // no "="
      "3 =\n",                                                 // too short to hold "k=v" and a line feed
  };
  for (const std::string& r : records) {
    SCOPED_TRACE(r);
    const Walked w = walk(pax_header(r) + entry("tool-1.0/files/x", "x") + end_records());
    EXPECT_EQ(w.names, std::vector<std::string>{"tool-1.0/files/x 01"});
    EXPECT_EQ(w.end, TAR_END);
  }
}

// ---- the first walk: PKGINFO ----

TEST(ScanPackage, KeepsOnlyRecognisedPkginfoKeysByTheLineRules) {
  set_pkg_prefix("tool-1.2/");
  std::string text =
      "# comment: name: not this\r\n"
      "name: tool\r\n"
      "\n"
      "no colon on this line\n"
      "version:\t \t1.2\r\n"
      "Target: capital T is another key\n"
      "target :space before the colon is another key\n"
      "arch: " + std::string(40, 'a') + "\n"
      "target:   #distro  \n"
      "description: other keys are ignored\n"
      "  version: indented, ignored\n"
      "\tarch: tab-indented, ignored\n"
      "name: tool-final";
  std::string tar = entry("tool-1.2/files/", "", '5') + entry("tool-1.2/PKGINFO", text) + end_records();
  Outcome r = scan(tar);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  const PkgInfo& info = g_scan.info;
  EXPECT_STREQ(info.name, "tool-final");  // the later value wins
  EXPECT_STREQ(info.version, "1.2");
  EXPECT_EQ(std::string(info.arch), std::string(31, 'a'));  // cut to the buffer
  EXPECT_STREQ(info.target, "#distro  ");  // trailing spaces stay

  // However many blanks come before a value, and however long the line
  // grows past its value's room, the value is read.
  text = "arch:" + std::string(3000, ' ') + "\t x86_64\n" + "version:" + std::string(1500, '\t') + "2." +
         std::string(3000, '0') + "\r\n" + "name:" + std::string(2000, ' ') + "\r\n";
  ASSERT_EQ(scan(entry("tool-1.2/PKGINFO", text)).result, 0);
  EXPECT_STREQ(g_scan.info.arch, "x86_64");
  EXPECT_EQ(std::string(g_scan.info.version), "2." + std::string(61, '0'));
  EXPECT_STREQ(g_scan.info.name, "");
}

TEST(ScanPackage, ValuesAreClearedAndTheFirstPkginfoIsUsed) {
  set_pkg_prefix("p-1/");
  ASSERT_EQ(scan(entry("p-1/PKGINFO", "name: old\narch: x86_64\n") + end_records()).result, 0);
  std::string tar = entry("p-1/PKGINFO", "target: #esp") + entry("p-1/PKGINFO", "name: second\n") + end_records();
  EXPECT_EQ(scan(tar).result, 0);
  EXPECT_STREQ(g_scan.info.name, "");
  EXPECT_STREQ(g_scan.info.arch, "");
  EXPECT_STREQ(g_scan.info.target, "#esp");
  // Whole names count: a PKGINFO named by a GNU long name or a pax path
  // is found, a header field that merely reads PKGINFO is not.
  tar = tarbuild::named_entry(Naming::GnuLongName, "p-1/PKGINFO.old", "name: decoy\n", '0', "p-1/PKGINFO") +
        tarbuild::named_entry(Naming::PaxPath, "p-1/PKGINFO", "name: real\n", '0', "p-1/other") + end_records();
  EXPECT_EQ(scan(tar).result, 0);
  EXPECT_STREQ(g_scan.info.name, "real");
}

// Every fault of the archive is found by the first walk, before anything
// is placed: a damaged header, a name too long, a body the data does not
// hold anywhere in the package, then a missing PKGINFO.
TEST(ScanPackage, FailuresAndTheirMessages) {
  const std::string not_found = "orp: PKGINFO not found in tarball\n";
  const std::string overflow = "orp: tar body overflows archive\n";
  const std::string checksum = "orp: tar header checksum mismatch\n";
  std::string good = entry("tool-1.2/PKGINFO", "name: tool\n");
  // One byte more than the record after the header holds.
  std::string body_past_end = header("tool-1.2/PKGINFO", 513, '0') + padded("name: tool\n");
  std::string bad_sum = good;
  bad_sum[10] ^= 1;
  const std::string n4096 = "tool-1.2/files/" + std::string(4081, 'n');
  struct Case {
    const char* name;
    std::string tar;
    int result;
    std::string err;
  };
  const Case cases[] = {
      {"another version", entry("tool-1.3/PKGINFO", "name: tool\n") + end_records(), -1, not_found},
      {"nested deeper", entry("tool-1.2/x/PKGINFO", "name: tool\n") + end_records(), -1, not_found},
      {"after the zero records", end_records() + good, -1, not_found},
      {"empty archive", "", -1, not_found},
      {"PKGINFO's body past the end", body_past_end, -1, overflow},
      {"a file's body past the end", good + header("tool-1.2/files/big", 513, '0') + padded("x"), -1, overflow},
      {"a hook's body past the end", good + header("tool-1.2/install.velsh", 2000, '0') + padded("x"), -1, overflow},
      {"an unsafe file's body past the end", good + header("tool-1.2/files/../x", 513, '0') + padded("x"), -1,
       overflow},
      {"a body past the end outside the package", good + header("other-1.0/files/x", 513, '0') + padded("x"), 0, ""},
      {"a link's body past the end", good + header("tool-1.2/files/l", 513, '2') + padded("x"), 0, ""},
      {"bad checksum first", bad_sum + end_records(), -1, checksum},
      {"bad checksum after PKGINFO", good + bad_sum + end_records(), -1, checksum},
      {"bad checksum and no PKGINFO", entry("tool-1.2/files/a", "a") + bad_sum, -1, checksum},
      {"a name of 4096 bytes", good + tarbuild::named_entry(Naming::PaxPath, n4096, "x") + end_records(), -1,
       "orp: tar entry name longer than 4095 bytes: " + n4096.substr(0, 4095) + "\n"},
      {"no zero records", good, 0, ""},
  };
  set_pkg_prefix("tool-1.2/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = scan(c.tar);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
  }
}

// ---- the first walk: the files to place ----

// The list holds the regular files below files/ that extraction places,
// in archive order (a path twice when two entries write it), whatever
// their number; directories, links, unsafe paths and entries elsewhere
// are not in it.
TEST(ScanPackage, ListsTheFilesToPlaceInArchiveOrder) {
  set_pkg_prefix("tool-1.0/");
  std::string tar = entry("tool-1.0/PKGINFO", "name: tool\n") + entry("tool-1.0/files/", "", '5') +
                    entry("tool-1.0/files/bin/", "", '5') + entry("tool-1.0/files/bin/tool", "#!/bin/tool\n") +
                    header("tool-1.0/files/old-style", 3, '\0') + padded("old") +
                    entry("tool-1.0/files/link", "", '2', "bin/tool") + entry("tool-1.0/files/../up", "x") +
                    entry("tool-1.0/install.velsh", "true\n") + entry("other-1.0/files/x", "x") +
                    tarbuild::named_entry(Naming::PaxPath, "tool-1.0/files/" + std::string(300, 'p'), "pp", '0',
                                          "tool-1.0/files/field") +
                    entry("tool-1.0/files/bin/tool", "again\n");
  ASSERT_EQ(scan(tar + end_records()).result, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"bin/tool", "old-style", std::string(300, 'p'), "bin/tool"}));
  EXPECT_EQ(g_scan.dirs, 1u);
  EXPECT_EQ(g_scan.longest_rel, 300u);
  EXPECT_EQ(g_scan.longest_in_package, 306u);
  EXPECT_EQ(g_scan.payload_bytes, 12u + 3 + 2 + 6);

  // Far more files than a package once could hold.
  tar = entry("tool-1.0/PKGINFO", "name: tool\n");
  for (int i = 1; i <= 3000; ++i) tar += entry("tool-1.0/files/f" + std::to_string(i), "x");
  ASSERT_EQ(scan(tar).result, 0);
  ASSERT_EQ(g_files.n, 3000u);
  EXPECT_EQ(listed().back(), "f3000");
  TempDir dir;
  u64 placed = 0;
  EXPECT_EQ(extract(tar, dir.path() + "/", &placed).result, 0);
  EXPECT_EQ(placed, 3000u);
  EXPECT_TRUE(fs::exists(dir.path() + "/f3000"));
}

// ---- the first walk over a gzip file ----

// A fault of the gzip member is reported before anything the tar data
// inside it holds: the member is decoded to its end and its trailer
// checked first. Bytes after the member are never read.
TEST(ScanPackage, TheGzipMemberIsCheckedBeforeItsTarData) {
  const std::string corrupt = "orp: gzip inflate failed (corrupt tarball?)\n";
  const std::string cut = "orp: gzip inflate did not reach EOS (tarball too large?)\n";
  set_pkg_prefix("p-1/");
  const std::string pkginfo = entry("p-1/PKGINFO", "name: p\n");
  const std::string tar = pkginfo + entry("p-1/files/data", archtest::make_data(archtest::Kind::Text, 50000, 1)) +
                          end_records();
  const std::string gz = archtest::zlib_gzip(tar, 6);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x40;
  std::string bad_header_inside = tar;
  bad_header_inside[1024 + 10] ^= 1;  // the second header
  const std::string no_pkginfo = archtest::zlib_gzip(entry("p-1/files/x", "x") + end_records(), 6);
  struct Case {
    const char* name;
    std::string gz;
    int result;
    std::string err;
  };
  const Case cases[] = {
      {"valid", gz, 0, ""},
      {"followed by other bytes", gz + "trailing junk", 0, ""},
      {"followed by another member", gz + archtest::zlib_gzip("x", 6), 0, ""},
      {"more tar data than 8 MiB", archtest::zlib_gzip(pkginfo + entry("p-1/files/big", std::string(9u << 20, 'z')), 9),
       0, ""},
      {"not gzip", "PK\x03\x04 a zip file", -1, corrupt},
      {"bad CRC", bad_crc, -1, corrupt},
      {"cut short", gz.substr(0, gz.size() / 2), -1, cut},
      {"empty", "", -1, cut},
      {"cut short, with a bad header before the cut",
       archtest::zlib_gzip(bad_header_inside, 6).substr(0, gz.size() / 2), -1, cut},
      {"bad CRC and no PKGINFO", no_pkginfo.substr(0, no_pkginfo.size() - 8) + std::string(8, '\0'), -1, corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GzipFile file(c.gz);
    ArchiveSource src = file.source();
    Outcome r = scan(&src);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
  }
  // A file that cannot be read.
  GzipFile write_only(gz, O_WRONLY);
  ArchiveSource src = write_only.source();
  Outcome r = scan(&src);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "orp: cannot read the downloaded archive\n");
}

// A file larger than both windows, then one after it: the walks through
// the gzip file find and write both whole, as they do from memory.
TEST(ScanPackage, AStreamLongerThanAnyWindow) {
  set_pkg_prefix("p-1/");
  // The body counts its 8-byte words, so that any byte out of place shows.
  std::string big((20u << 20) + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>((i / 8) >> (i % 8 * 8));
  }
  const std::string tar = entry("p-1/PKGINFO", "name: p\n") + entry("p-1/files/big", big) +
                          entry("p-1/files/after", "after the big one\n") + end_records();
  GzipFile file(archtest::zlib_gzip(tar, 1));
  ArchiveSource src = file.source();
  ASSERT_EQ(scan(&src).result, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"big", "after"}));
  EXPECT_EQ(g_scan.payload_bytes, big.size() + 18);
  EXPECT_GE(g_scan.tar_bytes, tar.size() - 1024);
  TempDir dir;
  src = file.source();
  u64 placed = 0;
  ASSERT_EQ(extract(&src, dir.path() + "/", &placed).result, 0);
  EXPECT_EQ(placed, 2u);
  EXPECT_TRUE(testsupport::read_file(dir.file("big")) == big);
  EXPECT_EQ(testsupport::read_file(dir.file("after")), "after the big one\n");
}

// ---- extraction ----

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    set_target_prefix_override("");
    set_pkg_prefix("tool-1.0/");
    root_ = dir_.path() + "/root";
    fs::create_directory(root_);
  }
  std::string run(const std::string& tar, int* result, u64* placed = nullptr) {
    Outcome r = extract(tar, root_ + "/", placed);
    *result = r.result;
    return r.err;
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(Extract, WritesRegularFilesAndDirectoriesTheFirstWalkLists) {
  std::string tar = entry("tool-1.0/", "", '5') + entry("tool-1.0/PKGINFO", "name: tool\n") +
                    entry("tool-1.0/pre-install.velsh", "echo hook\n") + entry("tool-1.0/files/", "", '5') +
                    entry("tool-1.0/files/share/doc/", "", '5') + entry("tool-1.0/files/bin/tool", "#!/bin/tool\n") +
                    entry("tool-1.0/files/etc/empty", "") + entry("tool-1.0/files/lib/a/b/deep", std::string(513, 'd')) +
                    header("tool-1.0/files/old-style", 3, '\0') + padded("old") +
                    entry("other-1.0/files/bin/other", "not ours\n") + entry("tool-1.0/filesx/y", "not files/\n") +
                    entry("tool-1.0/files", "no slash\n") + end_records();
  int result = 1;
  u64 placed = 0;
  EXPECT_EQ(run(tar, &result, &placed), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(placed, 4u);
  std::map<std::string, std::string> want = {
      {"bin/", ""},          {"bin/tool", "#!/bin/tool\n"},
      {"etc/", ""},          {"etc/empty", ""},
      {"lib/", ""},          {"lib/a/", ""},
      {"lib/a/b/", ""},      {"lib/a/b/deep", std::string(513, 'd')},
      {"old-style", "old"},  {"share/", ""},
      {"share/doc/", ""},
  };
  EXPECT_EQ(tree(root_), want);
  ASSERT_EQ(scan(tar).result, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"bin/tool", "etc/empty", "lib/a/b/deep", "old-style"}));
}

TEST_F(Extract, ALaterEntryOverwritesAndIsListedAgain) {
  std::string tar = entry("tool-1.0/PKGINFO", "") + entry("tool-1.0/files/f", "first, longer\n") +
                    entry("tool-1.0/files/f", "second\n");
  int result = 1;
  EXPECT_EQ(run(tar, &result), "");  // no zero records: the data just ends
  EXPECT_EQ(result, 0);
  EXPECT_EQ(testsupport::read_file(root_ + "/f"), "second\n");
  ASSERT_EQ(scan(tar).result, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"f", "f"}));
}

TEST(PathNormalise, DropsEmptyAndDotComponents) {
  const std::pair<std::string, std::string> cases[] = {
      {"usr/bin/x", "usr/bin/x"}, {"usr//bin/x", "usr/bin/x"}, {"./usr/bin/x", "usr/bin/x"},
      {"usr/./bin/x", "usr/bin/x"}, {"usr/bin/x/", "usr/bin/x"}, {"/usr/bin/x", "usr/bin/x"},
      {".//./usr/.", "usr"}, {"./.", ""}, {"", ""}, {"a/..b/.c/...", "a/..b/.c/..."}, {"a/../b", "a/../b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    std::string out(in.size(), '?');
    out.resize(path_normalise(in.data(), in.size(), out.data()));
    EXPECT_EQ(out, want);
  }
}

// Every spelling of a path names one file: placed once at the normal
// form, which is what the first walk lists (and the record keeps).
TEST_F(Extract, EverySpellingOfAPathIsPlacedAndListedInItsNormalForm) {
  const std::string tar = entry("tool-1.0/PKGINFO", "") + entry("tool-1.0/files/usr//bin/x", "1") +
                          entry("tool-1.0/files/./usr/bin/x", "2") + entry("tool-1.0/files/usr/./bin/y", "3") +
                          entry("tool-1.0/files/./usr/lib/", "", '5') + entry("tool-1.0/files/./", "", '5') +
                          entry("tool-1.0/files/.", "not a file") + end_records();
  int result = 1;
  u64 placed = 0;
  EXPECT_EQ(run(tar, &result, &placed), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(placed, 3u);
  const std::map<std::string, std::string> want = {
      {"usr/", ""}, {"usr/bin/", ""}, {"usr/bin/x", "2"}, {"usr/bin/y", "3"}, {"usr/lib/", ""}};
  EXPECT_EQ(tree(root_), want);
  ASSERT_EQ(scan(tar).result, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{"usr/bin/x", "usr/bin/x", "usr/bin/y"}));
  EXPECT_EQ(g_scan.longest_rel, 9u);
  EXPECT_EQ(g_scan.dirs, 1u);
}

// A pax extended header is no entry: it is read, not warned about.
TEST_F(Extract, UnsafeAndNonRegularEntriesAreSkippedWithTheirMessages) {
  std::string tar = entry("tool-1.0/files/../x", "a") + entry("tool-1.0/files//etc/x", "b") +
                    entry("tool-1.0/files/a/../../x", "c") + entry("tool-1.0/files/a/..b", "safe\n") +
                    entry("tool-1.0/files/bin/link", "", '2', "tool") + entry("tool-1.0/link-outside", "", '2', "/") +
                    entry("tool-1.0/files/hard", "", '1', "tool-1.0/files/a/..b") +
                    entry("tool-1.0/files/dev", "", '3') + entry("tool-1.0/files/fifo", "", '6') +
                    entry("tool-1.0/files/PaxHeaders/x", "17 path=whatever\n", 'x') + end_records();
  int result = 1;
  std::string err = run(tar, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err,
            "orp: refusing unsafe files/ path: tool-1.0/files/../x\n"
            "orp: refusing unsafe files/ path: tool-1.0/files//etc/x\n"
            "orp: refusing unsafe files/ path: tool-1.0/files/a/../../x\n"
            "orp: warning: skipping non-regular entry: tool-1.0/files/bin/link\n"
            "orp: warning: skipping non-regular entry: tool-1.0/files/hard\n"
            "orp: warning: skipping non-regular entry: tool-1.0/files/dev\n"
            "orp: warning: skipping non-regular entry: tool-1.0/files/fifo\n");
  std::map<std::string, std::string> want = {{"a/", ""}, {"a/..b", "safe\n"}};
  EXPECT_EQ(tree(root_), want);
}

TEST_F(Extract, TheFilesDirectoryEntryOnlyCreatesThePrefix) {
  fs::remove(root_);
  int result = 1;
  EXPECT_EQ(run(entry("tool-1.0/files/", "", '5') + end_records(), &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(tree(root_).empty());
}

// Extraction stops at what the first walk would have refused already,
// and at a file it cannot create. A file whose body the data cuts short
// is left with the bytes the data holds.
TEST_F(Extract, FailuresStopWithTheirMessage) {
  std::string ok = entry("tool-1.0/files/ok", "fine\n");
  std::string bad_sum = entry("tool-1.0/files/bad", "x");
  bad_sum[5] ^= 1;
  struct Case {
    const char* name;
    std::string tar;
    std::string err;
    std::map<std::string, std::string> left;
  };
  const Case cases[] = {
      {"checksum", ok + bad_sum + ok, "orp: tar header checksum mismatch\n", {{"ok", "fine\n"}}},
      {"body past the end",
       ok + header("tool-1.0/files/dir/big", 513, '0') + padded("short"),
       "orp: tar body overflows archive\n",
       {{"ok", "fine\n"}, {"dir/", ""}, {"dir/big", padded("short")}}},
      {"parent is a file",
       ok + entry("tool-1.0/files/ok/below", "x"),
       "orp: cannot create " + root_ + "/ok/below\n",
       {{"ok", "fine\n"}}},
      {"a name of 4096 bytes",
       ok + tarbuild::named_entry(Naming::GnuLongName, "tool-1.0/files/" + std::string(4081, 'n'), "x"),
       "orp: tar entry name longer than 4095 bytes: tool-1.0/files/" + std::string(4080, 'n') + "\n",
       {{"ok", "fine\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    int result = 0;
    EXPECT_EQ(run(c.tar, &result), c.err);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tree(root_), c.left);
  }
}

TEST_F(Extract, AFailedWriteIsReported) {
  // /dev/full accepts the open and fails every write.
  Outcome r = extract(entry("tool-1.0/files/full", "cannot be written"), "/dev/");
  EXPECT_EQ(r.err, "orp: short write extracting /dev/full\n");
  EXPECT_EQ(r.result, -1);
}

// A path that does not fit below the target prefix stops the extraction
// before anything is written at it (the install checks the lengths the
// first walk measured before placing anything); a link, which is never
// placed, is only warned about however long its name.
TEST_F(Extract, APathTooLongForThePrefixStopsItOnlyForWhatIsPlaced) {
  const std::string rel = std::string(200, 'a') + "/" + std::string(3879, 'b');
  ASSERT_GT(root_.size() + 1 + rel.size(), 4095u);
  ASSERT_LE(("tool-1.0/files/" + rel).size(), 4095u);
  const std::string name = "tool-1.0/files/" + rel;
  int result = 0;
  EXPECT_EQ(run(tarbuild::named_entry(Naming::PaxPath, name, "", '2') + entry("tool-1.0/files/ok", "fine\n"), &result),
            "orp: warning: skipping non-regular entry: " + name + "\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{{"ok", "fine\n"}}));
  for (char type : {'0', '5'}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(run(tarbuild::named_entry(Naming::PaxPath, name, "", type), &result),
              "orp: path longer than 4095 bytes: " + name + "\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tree(root_), (std::map<std::string, std::string>{{"ok", "fine\n"}}));
  }
}

TEST_F(Extract, HostileEntriesNeverWriteOutsideThePrefix) {
  // The prefix lies three levels below the scratch directory, so any
  // escape through "..", an absolute name or a link would land in it.
  std::string deep = dir_.path() + "/a/b/root";
  fs::create_directories(deep);
  const std::string outside = dir_.path() + "/a";
  std::string long_name = "tool-1.0/files/" + std::string(85, 'L');  // exactly 100 bytes, no NUL
  // Names given elsewhere are judged whole: a safe field does not make
  // an unsafe whole name safe, and a name ends at its first NUL.
  const std::string safe = "tool-1.0/files/safe";
  std::string tar =
      entry("tool-1.0/files/..", "1") + entry("tool-1.0/files/x/..", "2") + entry("tool-1.0/files/./../e3", "3") +
      entry("tool-1.0/files/../../e4", "4") + entry("tool-1.0/files/" + dir_.path() + "/e5", "5") +
      entry("tool-1.0/files/../dir6/", "", '5') + entry("tool-1.0/../e7", "7") + entry("../tool-1.0/files/e8", "8") +
      entry("tool-1.0/files/up", "", '2', "../..") + entry("tool-1.0/files/up/e9", "9") +
      entry("tool-1.0/files/abs", "", '2', outside) + entry("tool-1.0/files/abs/e10", "10") +
      entry("tool-1.0/files/hl", "", '1', "../../e11") + entry("tool-1.0/files/...", "12") +
      entry("tool-1.0/files/..\\e13", "13") + entry(long_name, "14") +
      header("tool-1.0/files/" + std::string("..\0/e15", 7), 2, '0') + padded("15") +
      tarbuild::named_entry(Naming::GnuLongName, "tool-1.0/files/../../e16", "16", '0', safe) +
      tarbuild::named_entry(Naming::PaxPath, "tool-1.0/files/" + outside + "/e17", "17", '0', safe) +
      tarbuild::named_entry(Naming::UstarPrefix, "tool-1.0/files/../e18", "18") +
      tarbuild::named_entry(Naming::PaxPath, "tool-1.0/files/../" + std::string(300, 'd') + "/e19", "19", '0', safe) +
      gnu_long('L', std::string("tool-1.0/files/ok20\0/../../e20", 30)) + entry(safe, "20") + end_records();
  EXPECT_EQ(extract(tar, deep + "/").result, 0);
  // Everything written lies below the prefix: the scratch directory holds
  // nothing but the way down to it.
  std::map<std::string, std::string> outside_tree = tree(dir_.path());
  for (const auto& [path, contents] : outside_tree) {
    EXPECT_TRUE(path == "a/" || path == "a/b/" || path == "root/" || path.rfind("a/b/root/", 0) == 0) << path;
  }
  std::map<std::string, std::string> want = {
      {"up/", ""},  {"up/e9", "9"},   {"abs/", ""}, {"abs/e10", "10"}, {"...", "12"}, {"..\\e13", "13"},
      {std::string(85, 'L'), "14"}, {"ok20", "20"},
  };
  EXPECT_EQ(tree(deep), want);
}

// A name longer than the 100-byte field is kept elsewhere: in a GNU
// long-name entry before it, in the "path" record of a pax header before
// it, or with its leading part in the ustar prefix field. The file is
// placed under the whole name, never under what the name field holds; a
// record of another kind, a malformed one, or one that names the very
// path the field holds, changes nothing.
TEST_F(Extract, LongNamesArePlacedWhole) {
  const std::string first = entry("tool-1.0/files/first", "1");
  const std::string long_rel = std::string(120, 'n');
  const std::string long_name = "tool-1.0/files/" + long_rel;
  const std::string cut = long_name.substr(0, 100);
  const std::string hundred = "tool-1.0/files/" + std::string(85, 'h');
  struct Case {
    const char* name;
    std::string tar;
    std::map<std::string, std::string> left;
  };
  const Case cases[] = {
      {"GNU long name", first + gnu_long('L', long_name) + entry(cut, "x"), {{"first", "1"}, {long_rel, "x"}}},
      {"pax path", first + entry("tool-1.0/files/PaxHeaders/n", pax_record("path", long_name), 'x') + entry(cut, "x"),
       {{"first", "1"}, {long_rel, "x"}}},
      {"pax path outside the package",
       first + entry("PaxHeaders/n", pax_record("path", "other-1.0/files/x"), 'x') + entry("tool-1.0/files/x", "x"),
       {{"first", "1"}}},
      {"ustar prefix", first + tarbuild::header_split("tool-1.0", "files/bin/tool", 1, '0') + padded("x"),
       {{"first", "1"}, {"bin/", ""}, {"bin/tool", "x"}}},
      {"GNU long name of exactly 100 bytes", first + gnu_long('L', hundred) + entry(hundred, "x"),
       {{"first", "1"}, {std::string(85, 'h'), "x"}}},
      {"pax records of other keys",
       first + entry("PaxHeaders/x", pax_record("mtime", "1.5") + pax_record("atime", "1"), 'x') +
           entry("tool-1.0/files/x", "x"),
       {{"first", "1"}, {"x", "x"}}},
      {"pax path the field holds whole",
       first + entry("PaxHeaders/x", pax_record("path", "tool-1.0/files/x"), 'x') + entry("tool-1.0/files/x", "x"),
       {{"first", "1"}, {"x", "x"}}},
      {"a malformed pax record", first + entry("PaxHeaders/x", "99 path=elsewhere\n", 'x') + entry("tool-1.0/files/x", "x"),
       {{"first", "1"}, {"x", "x"}}},
      // 2^64 + 47: taken modulo 2^64 it would be the record's own length.
      {"a pax record length past 64 bits",
       first + entry("PaxHeaders/x", "18446744073709551663 path=tool-1.0/files/other\n", 'x') +
           entry("tool-1.0/files/x", "x"),
       {{"first", "1"}, {"x", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    int result = 1;
    EXPECT_EQ(run(c.tar + end_records(), &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tree(root_), c.left);
  }
}

// ---- archives made by real tools ----

// How long a path below files/ the format of a tool can hold: a ustar
// header holds at most 155 bytes of prefix, "/" and 100 of name, and every
// directory of the path is an entry of its own.
enum class Room { Ustar, Any };

// The long paths below files/ of the package: for ustar, the longest its
// header holds with every directory of it an entry too; otherwise one of
// 300 bytes and one of 4000 (components of at most 200 bytes, as a file
// system allows).
std::vector<std::string> long_paths(Room room) {
  if (room == Room::Ustar) return {std::string(90, 'u') + "/" + std::string(40, 'v') + "/" + std::string(95, 'w')};
  std::string deep;
  for (int i = 0; i < 19; ++i) deep += std::string(199, static_cast<char>('a' + i)) + "/";
  deep += std::string(4000 - deep.size(), 'z');
  return {std::string(100, 'p') + "/" + std::string(100, 'q') + "/" + std::string(98, 'r'), deep};
}

// A package tree with the kinds of entries real packages hold.
void make_package(const std::string& dir, Room room) {
  std::string pkg = dir + "/tool-1.0";
  fs::create_directories(pkg + "/files/bin");
  fs::create_directories(pkg + "/files/share/doc/tool");
  fs::create_directories(pkg + "/files/lib/a/b/c");
  fs::create_directories(pkg + "/files/var/empty-dir");
  testsupport::write_file(pkg + "/PKGINFO", "name: tool\nversion: 1.0\narch: x86_64\ntarget: #velkor-system\n");
  testsupport::write_file(pkg + "/install.velsh", "echo installed\n");
  testsupport::write_file(pkg + "/files/bin/tool", archtest::make_data(archtest::Kind::Random, 70001, 1));
  testsupport::write_file(pkg + "/files/share/doc/tool/README", archtest::make_data(archtest::Kind::Text, 5000, 2));
  testsupport::write_file(pkg + "/files/lib/a/b/c/block", std::string(1024, 'b'));
  testsupport::write_file(pkg + "/files/lib/a/b/c/odd", std::string(511, 'o'));
  testsupport::write_file(pkg + "/files/empty", "");
  testsupport::write_file(pkg + "/files/" + std::string(60, 'n'), "a long name\n");
  for (const std::string& rel : long_paths(room)) {
    const fs::path p = pkg + "/files/" + rel;
    fs::create_directories(p.parent_path());
    testsupport::write_file(p.string(), "at " + std::to_string(rel.size()) + " bytes\n");
  }
  fs::create_symlink("tool", pkg + "/files/bin/tool-link");
}

struct Tool {
  const char* name;
  const char* command;  // creates out.tar.gz from tool-1.0 in the current directory
  Room room;
};

void PrintTo(const Tool& t, std::ostream* os) { *os << t.command; }

class RealTar : public ::testing::TestWithParam<Tool> {};

// The archive is read through the gzip file as an install reads it: the
// first walk finds PKGINFO and lists the regular files, extraction places
// the tree byte for byte under the target prefix, long names whole;
// the link is the only entry warned about.
TEST_P(RealTar, ExtractsTheSameFilesAsTheSourceTree) {
  TempDir dir;
  ASSERT_LT(dir.path().size() + sizeof "/tool-1.0/files/" + 4000, 4096u) << "TMPDIR too long for a 4000-byte path";
  make_package(dir.path(), GetParam().room);
  ASSERT_EQ(archtest::run_command("cd '" + dir.path() + "' && " + GetParam().command), 0);
  GzipFile file(testsupport::read_file(dir.file("out.tar.gz")));
  set_pkg_prefix("tool-1.0/");
  ArchiveSource src = file.source();
  Outcome first = scan(&src);
  ASSERT_EQ(first.result, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_STREQ(g_scan.info.name, "tool");
  EXPECT_STREQ(g_scan.info.version, "1.0");
  EXPECT_STREQ(g_scan.info.arch, "x86_64");
  EXPECT_STREQ(g_scan.info.target, "#velkor-system");
  set_target_prefix_override((dir.path() + "/newroot").c_str());
  TargetPrefix root;
  EXPECT_EQ(set_target_prefix(g_scan.info.target, strlen_u8(g_scan.info.target), &root), 0);
  set_target_prefix_override("");
  ASSERT_EQ(::mkdir(root.path, 0755), 0);
  src = file.source();
  u64 placed = 0;
  Outcome out = extract(&src, root.path, &placed);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.err, "orp: warning: skipping non-regular entry: tool-1.0/files/bin/tool-link\n");

  std::map<std::string, std::string> want = tree(dir.path() + "/tool-1.0/files");
  want.erase("bin/tool-link");  // links are not extracted
  EXPECT_EQ(tree(dir.path() + "/newroot"), want);
  std::vector<std::string> regular;
  u64 longest = 0;
  for (const auto& [path, contents] : want) {
    longest = std::max<u64>(longest, path.back() == '/' ? path.size() - 1 : path.size());
    if (path.back() != '/') regular.push_back(path);
  }
  std::vector<std::string> files = listed();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, regular);
  EXPECT_EQ(placed, regular.size());
  EXPECT_EQ(g_scan.longest_rel, longest);
  EXPECT_EQ(longest, long_paths(GetParam().room).back().size());
}

#define PYTHON_TARFILE(format)                                                                       \
  VELKOR_PYTHON " -c \"import tarfile; t = tarfile.open('out.tar.gz', 'w:gz', format=tarfile." format \
                "); t.add('tool-1.0'); t.close()\""

const Tool kTools[] = {
    {"gnu_ustar", "tar --format=ustar -czf out.tar.gz tool-1.0", Room::Ustar},
    {"gnu_gnu", "tar --format=gnu -czf out.tar.gz tool-1.0", Room::Any},
    {"gnu_posix", "tar --format=posix -czf out.tar.gz tool-1.0", Room::Any},
    {"gnu_ustar_pigz", "tar --format=ustar -cf - tool-1.0 | pigz -11 > out.tar.gz", Room::Ustar},
    {"bsdtar", "bsdtar -czf out.tar.gz tool-1.0", Room::Any},
    {"bsdtar_ustar", "bsdtar --format=ustar -czf out.tar.gz tool-1.0", Room::Ustar},
    {"bsdtar_pax", "bsdtar --format=pax -cf - tool-1.0 | gzip -9 > out.tar.gz", Room::Any},
    {"bsdtar_gnutar", "bsdtar --format=gnutar -czf out.tar.gz tool-1.0", Room::Any},
    {"python_ustar", PYTHON_TARFILE("USTAR_FORMAT"), Room::Ustar},
    {"python_gnu", PYTHON_TARFILE("GNU_FORMAT"), Room::Any},
    {"python_pax", PYTHON_TARFILE("PAX_FORMAT"), Room::Any},
};

std::string tool_name(const ::testing::TestParamInfo<Tool>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Tools, RealTar, ::testing::ValuesIn(kTools), tool_name);

}  // namespace
