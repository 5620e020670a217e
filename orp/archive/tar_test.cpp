// The tar reader: header fields, PKGINFO, extraction of archives made by
// GNU tar and bsdtar, and hostile entries that must never leave the
// target prefix.
#include "orp/archive/tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

namespace fs = std::filesystem;
using testsupport::CaptureOutput;
using testsupport::Output;
using testsupport::TempDir;

namespace {

// ---- building archives field by field ----

std::string octal(std::uint64_t v, int digits) {
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v /= 8) s[i] = static_cast<char>('0' + v % 8);
  return s;
}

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
    std::uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32 : static_cast<unsigned char>(h[i]);
    put(&h, 148, octal(sum, 6) + std::string("\0 ", 2));  // six digits, NUL, space
  }
  return h;
}

std::string padded(const std::string& body) { return body + std::string((512 - body.size() % 512) % 512, '\0'); }

std::string entry(const std::string& name, const std::string& body, char type = '0', const std::string& link = "") {
  return header(name, body.size(), type, link) + padded(body);
}

std::string end_records() { return std::string(1024, '\0'); }

// What the install pipeline hands the archive code: the tar data (held
// exactly sized, so that the sanitizers see any read beyond it), the
// package prefix, and the PKGINFO values and new-files list it gets back.
std::string g_tar;
PkgPrefix g_prefix;
PkgInfo g_info;
NewFiles g_files;

u64 load_tar(const std::string& tar) {
  EXPECT_LE(tar.size(), TAR_CAP);
  g_tar = tar;
  return tar.size();
}

void set_pkg_prefix(const std::string& prefix) {
  strcopy_cstr(g_prefix.text, prefix.c_str(), PKG_PREFIX_CAP);
  g_prefix.len = strlen_u8(g_prefix.text);
}

std::vector<std::string> new_files() {
  std::vector<std::string> v;
  for (u64 i = 0; i < g_files.n; ++i) v.emplace_back(g_files.text + g_files.paths[i].off, g_files.paths[i].len);
  return v;
}

i32 extract_to(const std::string& prefix) {
  new_files_reset(&g_files);
  MkdirMemo dirs;
  mkdir_memo_reset(&dirs);
  return stage_extract_files(g_tar.data(), g_tar.size(), g_prefix, prefix.c_str(), &g_files, &dirs);
}

// Extracts the tar data under root + "/" and returns what was written to
// standard error.
std::string extract(const std::string& root, int* result) {
  CaptureOutput cap;
  *result = extract_to(root + "/");
  return cap.finish().err;
}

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

TEST(NameCopyNul, StopsAtNulOrAfterNBytes) {
  char dst[102];
  EXPECT_EQ(name_copy_nul(dst, "abc\0def", 100), 3u);
  EXPECT_STREQ(dst, "abc");
  std::string full(120, 'n');
  EXPECT_EQ(name_copy_nul(dst, full.data(), 100), 100u);
  EXPECT_EQ(std::string(dst), std::string(100, 'n'));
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

// ---- decompression ----

// Decompresses a gzip member into an output area of TAR_CAP bytes; the
// tar data in *tar on success.
i64 inflate(const std::string& gz, std::string* tar = nullptr) {
  std::vector<char> out(TAR_CAP);
  i64 n = inflate_tarball(gz.data(), gz.size(), out.data(), out.size(), &inf_state);
  if (tar != nullptr && n > 0) tar->assign(out.data(), static_cast<size_t>(n));
  return n;
}

TEST(InflateTarball, DecompressesAndIgnoresTrailingBytes) {
  std::string tar = entry("p-1/PKGINFO", "name: p\n") + end_records();
  std::string out;
  CaptureOutput cap;
  EXPECT_EQ(inflate(archtest::zlib_gzip(tar, 9) + "trailing junk", &out), static_cast<i64>(tar.size()));
  EXPECT_EQ(cap.finish().err, "");
  EXPECT_EQ(out, tar);
}

TEST(InflateTarball, ReportsCorruptTruncatedAndOversizedData) {
  const std::string corrupt_msg = "orp: gzip inflate failed (corrupt tarball?)\n";
  const std::string eos_msg = "orp: gzip inflate did not reach EOS (tarball too large?)\n";
  std::string gz = archtest::zlib_gzip(archtest::make_data(archtest::Kind::Text, 50000, 1), 6);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x40;
  struct Case {
    const char* name;
    std::string data;
    std::string err;
  };
  const Case cases[] = {
      {"not gzip", "PK\x03\x04 a zip file", corrupt_msg},
      {"bad CRC", bad_crc, corrupt_msg},
      {"truncated", gz.substr(0, gz.size() / 2), eos_msg},
      {"empty", "", eos_msg},
      {"9 MiB of output", archtest::zlib_gzip(std::string(9u << 20, 'z'), 9), eos_msg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureOutput cap;
    EXPECT_EQ(inflate(c.data), -1);
    Output out = cap.finish();
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.out, "");
  }
}

TEST(InflateTarball, ExactlyTarCapFits) {
  std::string tar(TAR_CAP, '\0');
  EXPECT_EQ(inflate(archtest::zlib_gzip(tar, 9)), static_cast<i64>(TAR_CAP));
}

// ---- PKGINFO ----

struct PkginfoResult {
  int result;
  std::string err;
};

PkginfoResult pkginfo_of(const std::string& tar) {
  load_tar(tar);
  CaptureOutput cap;
  int r = read_pkginfo_from_tar(g_tar.data(), g_tar.size(), g_prefix, &g_info);
  return {r, cap.finish().err};
}

TEST(ReadPkginfo, KeepsOnlyRecognisedKeysByTheLineRules) {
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
  PkginfoResult r = pkginfo_of(tar);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_STREQ(g_info.name, "tool-final");  // the later value wins
  EXPECT_STREQ(g_info.version, "1.2");
  EXPECT_EQ(std::string(g_info.arch), std::string(31, 'a'));  // cut to the buffer
  EXPECT_STREQ(g_info.target, "#distro  ");  // trailing spaces stay
}

TEST(ReadPkginfo, ValuesAreClearedAndTheFirstPkginfoIsUsed) {
  set_pkg_prefix("p-1/");
  ASSERT_EQ(pkginfo_of(entry("p-1/PKGINFO", "name: old\narch: x86_64\n") + end_records()).result, 0);
  std::string tar = entry("p-1/PKGINFO", "target: #esp") + entry("p-1/PKGINFO", "name: second\n") + end_records();
  EXPECT_EQ(pkginfo_of(tar).result, 0);
  EXPECT_STREQ(g_info.name, "");
  EXPECT_STREQ(g_info.arch, "");
  EXPECT_STREQ(g_info.target, "#esp");
}

TEST(ReadPkginfo, FailuresAndTheirMessages) {
  const std::string not_found = "orp: PKGINFO not found in tarball\n";
  std::string good = entry("tool-1.2/PKGINFO", "name: tool\n");
  // One byte more than the record after the header holds.
  std::string body_past_end = header("tool-1.2/PKGINFO", 513, '0') + padded("name: tool\n");
  std::string bad_sum = good;
  bad_sum[10] ^= 1;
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
      {"body past the end", body_past_end, -1, "orp: tar body overflows archive\n"},
      {"bad checksum first", bad_sum + end_records(), -1, "orp: tar header checksum mismatch\n"},
      {"no zero records", good, 0, ""},
  };
  set_pkg_prefix("tool-1.2/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkginfoResult r = pkginfo_of(c.tar);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.err, c.err);
  }
}

// ---- the new-files list ----

TEST(NewFiles, RecordsSpansAndRefusesWhenFull) {
  NewFiles* list = &g_files;
  new_files_reset(list);
  ASSERT_EQ(new_files_record(list, "bin/a", 5), 0);
  ASSERT_EQ(new_files_record(list, "etc/bb", 6), 0);
  EXPECT_EQ(new_files(), (std::vector<std::string>{"bin/a", "etc/bb"}));
  EXPECT_EQ(list->text_n, 11u);

  // The name store: a path that would leave no byte spare is refused.
  new_files_reset(list);
  std::string big(NEW_FILES_BUF_CAP - 10, 'x');
  ASSERT_EQ(new_files_record(list, big.data(), big.size()), 0);
  CaptureOutput cap;
  EXPECT_EQ(new_files_record(list, "123456789", 9), 0);
  new_files_reset(list);
  ASSERT_EQ(new_files_record(list, big.data(), big.size()), 0);
  EXPECT_EQ(new_files_record(list, "1234567890", 10), -1);
  EXPECT_EQ(cap.finish().err, "orp: per-package file-name store overflow\n");
  EXPECT_EQ(list->n, 1u);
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
  std::string run(const std::string& tar, int* result) {
    load_tar(tar);
    return extract(root_, result);
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(Extract, WritesRegularFilesAndRecordsThemInArchiveOrder) {
  std::string tar = entry("tool-1.0/", "", '5') + entry("tool-1.0/PKGINFO", "name: tool\n") +
                    entry("tool-1.0/pre-install.velsh", "echo hook\n") + entry("tool-1.0/files/", "", '5') +
                    entry("tool-1.0/files/share/doc/", "", '5') + entry("tool-1.0/files/bin/tool", "#!/bin/tool\n") +
                    entry("tool-1.0/files/etc/empty", "") + entry("tool-1.0/files/lib/a/b/deep", std::string(513, 'd')) +
                    header("tool-1.0/files/old-style", 3, '\0') + padded("old") +
                    entry("other-1.0/files/bin/other", "not ours\n") + entry("tool-1.0/filesx/y", "not files/\n") +
                    entry("tool-1.0/files", "no slash\n") + end_records();
  int result = 1;
  EXPECT_EQ(run(tar, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(new_files(), (std::vector<std::string>{"bin/tool", "etc/empty", "lib/a/b/deep", "old-style"}));
  std::map<std::string, std::string> want = {
      {"bin/", ""},          {"bin/tool", "#!/bin/tool\n"},
      {"etc/", ""},          {"etc/empty", ""},
      {"lib/", ""},          {"lib/a/", ""},
      {"lib/a/b/", ""},      {"lib/a/b/deep", std::string(513, 'd')},
      {"old-style", "old"},  {"share/", ""},
      {"share/doc/", ""},
  };
  EXPECT_EQ(tree(root_), want);
}

TEST_F(Extract, ALaterEntryOverwritesAndIsRecordedAgain) {
  std::string tar = entry("tool-1.0/files/f", "first, longer\n") + entry("tool-1.0/files/f", "second\n");
  int result = 1;
  EXPECT_EQ(run(tar, &result), "");  // no zero records: the data just ends
  EXPECT_EQ(result, 0);
  EXPECT_EQ(new_files(), (std::vector<std::string>{"f", "f"}));
  EXPECT_EQ(testsupport::read_file(root_ + "/f"), "second\n");
}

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
            "orp: warning: skipping non-regular entry: tool-1.0/files/fifo\n"
            "orp: warning: skipping non-regular entry: tool-1.0/files/PaxHeaders/x\n");
  EXPECT_EQ(new_files(), (std::vector<std::string>{"a/..b"}));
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
       {{"ok", "fine\n"}, {"dir/", ""}}},  // the parent is made before the check
      {"parent is a file",
       ok + entry("tool-1.0/files/ok/below", "x"),
       "orp: cannot create " + root_ + "/ok/below\n",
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
  int result = 0;
  std::string tar = entry("tool-1.0/files/full", "cannot be written");
  load_tar(tar);
  CaptureOutput cap;
  result = extract_to("/dev/");
  EXPECT_EQ(cap.finish().err, "orp: short write extracting /dev/full\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(g_files.n, 0u);
}

TEST_F(Extract, The1025thFileIsWrittenThenOverflowsTheTable) {
  std::string tar;
  for (int i = 1; i <= 1025; ++i) tar += entry("tool-1.0/files/f" + std::to_string(i), "x");
  int result = 0;
  EXPECT_EQ(run(tar + end_records(), &result), "orp: per-package file table overflow\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(g_files.n, INST_FILES_PER_PKG);
  EXPECT_EQ(new_files().back(), "f1024");
  EXPECT_TRUE(fs::exists(root_ + "/f1025"));
}

TEST_F(Extract, HostileEntriesNeverWriteOutsideThePrefix) {
  // The prefix lies three levels below the scratch directory, so any
  // escape through "..", an absolute name or a link would land in it.
  std::string deep = dir_.path() + "/a/b/root";
  fs::create_directories(deep);
  const std::string outside = dir_.path() + "/a";
  std::string long_name = "tool-1.0/files/" + std::string(85, 'L');  // exactly 100 bytes, no NUL
  std::string tar =
      entry("tool-1.0/files/..", "1") + entry("tool-1.0/files/x/..", "2") + entry("tool-1.0/files/./../e3", "3") +
      entry("tool-1.0/files/../../e4", "4") + entry("tool-1.0/files/" + dir_.path() + "/e5", "5") +
      entry("tool-1.0/files/../dir6/", "", '5') + entry("tool-1.0/../e7", "7") + entry("../tool-1.0/files/e8", "8") +
      entry("tool-1.0/files/up", "", '2', "../..") + entry("tool-1.0/files/up/e9", "9") +
      entry("tool-1.0/files/abs", "", '2', outside) + entry("tool-1.0/files/abs/e10", "10") +
      entry("tool-1.0/files/hl", "", '1', "../../e11") + entry("tool-1.0/files/...", "12") +
      entry("tool-1.0/files/..\\e13", "13") + entry(long_name, "14") +
      header("tool-1.0/files/" + std::string("..\0/e15", 7), 2, '0') + padded("15") + end_records();
  load_tar(tar);
  CaptureOutput cap;
  EXPECT_EQ(extract_to(deep + "/"), 0);
  cap.finish();
  // Everything written lies below the prefix: the scratch directory holds
  // nothing but the way down to it.
  std::map<std::string, std::string> outside_tree = tree(dir_.path());
  for (const auto& [path, contents] : outside_tree) {
    EXPECT_TRUE(path == "a/" || path == "a/b/" || path == "root/" || path.rfind("a/b/root/", 0) == 0) << path;
  }
  std::map<std::string, std::string> want = {
      {"up/", ""},  {"up/e9", "9"},   {"abs/", ""}, {"abs/e10", "10"}, {"...", "12"}, {"..\\e13", "13"},
      {std::string(85, 'L'), "14"},
  };
  EXPECT_EQ(tree(deep), want);
}

// A name longer than the 100-byte field is kept elsewhere: in a GNU
// long-name entry before it, in the "path" record of a pax header before
// it, or with its leading part in the ustar prefix field. The name field
// then holds another path, so the walk stops there with a message before
// anything is written; a record of another kind, or one that names the
// very path the field holds, changes nothing.
std::string pax_record(const std::string& key, const std::string& value) {
  std::string rest = " " + key + "=" + value + "\n";
  std::size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

std::string with_ustar_prefix(std::string h, const std::string& prefix) {
  put(&h, 345, prefix);
  put(&h, 148, std::string(8, ' '));
  std::uint64_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  put(&h, 148, octal(sum, 6) + std::string("\0 ", 2));
  return h;
}

TEST_F(Extract, NamesKeptOutsideTheNameFieldStopTheWalk) {
  const std::string first = entry("tool-1.0/files/first", "1");
  const std::string long_name = "tool-1.0/files/" + std::string(120, 'n');
  const std::string cut = long_name.substr(0, 100);
  const std::string hundred = "tool-1.0/files/" + std::string(85, 'h');
  const std::string msg = "orp: tar entry name longer than its 100-byte header field: ";
  struct Case {
    const char* name;
    std::string tar;
    int result;
    std::string err;
    std::map<std::string, std::string> left;
  };
  const Case cases[] = {
      {"GNU long name", first + entry("././@LongLink", long_name + std::string(1, '\0'), 'L') + entry(cut, "x"), -1,
       msg + cut + "\n", {{"first", "1"}}},
      {"pax path", first + entry("tool-1.0/files/PaxHeaders/n", pax_record("path", long_name), 'x') + entry(cut, "x"),
       -1, "orp: warning: skipping non-regular entry: tool-1.0/files/PaxHeaders/n\n" + msg + cut + "\n",
       {{"first", "1"}}},
      {"pax path outside the package",
       first + entry("PaxHeaders/n", pax_record("path", "tool-1.0/files/other"), 'x') + entry("tool-1.0/files/x", "x"),
       -1, msg + "tool-1.0/files/x\n", {{"first", "1"}}},
      {"ustar prefix", first + with_ustar_prefix(header("files/bin/tool", 1, '0'), "tool-1.0") + padded("x"), -1,
       msg + "files/bin/tool\n", {{"first", "1"}}},
      {"GNU long name of exactly 100 bytes",
       first + entry("././@LongLink", hundred + std::string(1, '\0'), 'L') + entry(hundred, "x"), 0, "",
       {{"first", "1"}, {std::string(85, 'h'), "x"}}},
      {"pax records of other keys",
       first + entry("PaxHeaders/x", pax_record("mtime", "1.5") + pax_record("atime", "1"), 'x') +
           entry("tool-1.0/files/x", "x"),
       0, "", {{"first", "1"}, {"x", "x"}}},
      {"pax path the field holds whole",
       first + entry("PaxHeaders/x", pax_record("path", "tool-1.0/files/x"), 'x') + entry("tool-1.0/files/x", "x"), 0,
       "", {{"first", "1"}, {"x", "x"}}},
      {"a malformed pax record", first + entry("PaxHeaders/x", "99 path=elsewhere\n", 'x') + entry("tool-1.0/files/x", "x"),
       0, "", {{"first", "1"}, {"x", "x"}}},
      // 2^64 + 47: taken modulo 2^64 it would be the record's own length.
      {"a pax record length past 64 bits",
       first + entry("PaxHeaders/x", "18446744073709551663 path=tool-1.0/files/other\n", 'x') +
           entry("tool-1.0/files/x", "x"),
       0, "", {{"first", "1"}, {"x", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    int result = 1;
    EXPECT_EQ(run(c.tar + end_records(), &result), c.err);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(tree(root_), c.left);
  }
  // PKGINFO named only through a long name is not found under its cut name.
  set_pkg_prefix("tool-1.0/");
  load_tar(entry("././@LongLink", long_name + std::string(1, '\0'), 'L') + entry(cut, "x") +
           entry("tool-1.0/PKGINFO", "name: tool\n"));
  CaptureOutput cap;
  EXPECT_EQ(read_pkginfo_from_tar(g_tar.data(), g_tar.size(), g_prefix, &g_info), -1);
  EXPECT_EQ(cap.finish().err, msg + cut + "\n");
}

// ---- archives made by real tools ----

// A package tree with the kinds of entries real packages hold.
void make_package(const std::string& dir) {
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
  fs::create_symlink("tool", pkg + "/files/bin/tool-link");
}

struct Tool {
  const char* name;
  const char* command;  // creates out.tar.gz from tool-1.0 in the current directory
};

void PrintTo(const Tool& t, std::ostream* os) { *os << t.command; }

class RealTar : public ::testing::TestWithParam<Tool> {};

TEST_P(RealTar, ExtractsTheSameFilesAsTheSourceTree) {
  TempDir dir;
  make_package(dir.path());
  ASSERT_EQ(archtest::run_command("cd '" + dir.path() + "' && " + GetParam().command), 0);
  CaptureOutput cap;
  std::string tar;
  ASSERT_GT(inflate(testsupport::read_file(dir.file("out.tar.gz")), &tar), 0);
  load_tar(tar);
  set_pkg_prefix("tool-1.0/");
  ASSERT_EQ(read_pkginfo_from_tar(g_tar.data(), g_tar.size(), g_prefix, &g_info), 0);
  EXPECT_STREQ(g_info.name, "tool");
  EXPECT_STREQ(g_info.version, "1.0");
  EXPECT_STREQ(g_info.arch, "x86_64");
  EXPECT_STREQ(g_info.target, "#velkor-system");
  set_target_prefix_override((dir.path() + "/newroot").c_str());
  TargetPrefix root;
  EXPECT_EQ(set_target_prefix(g_info.target, strlen_u8(g_info.target), &root), 0);
  set_target_prefix_override("");
  ASSERT_EQ(::mkdir(root.path, 0755), 0);
  EXPECT_EQ(extract_to(root.path), 0);
  Output out = cap.finish();

  std::map<std::string, std::string> want = tree(dir.path() + "/tool-1.0/files");
  want.erase("bin/tool-link");  // links are not extracted
  EXPECT_EQ(tree(dir.path() + "/newroot"), want);
  std::set<std::string> regular;
  for (const auto& [path, contents] : want) {
    if (path.back() != '/') regular.insert(path);
  }
  std::vector<std::string> recorded = new_files();
  EXPECT_EQ(std::set<std::string>(recorded.begin(), recorded.end()), regular);
  EXPECT_EQ(recorded.size(), regular.size());
  // The link is warned about; so is every extended header under files/.
  EXPECT_NE(out.err.find("orp: warning: skipping non-regular entry: tool-1.0/files/bin/tool-link\n"),
            std::string::npos);
  std::string line;
  for (char c : out.err) {
    line += c;
    if (c != '\n') continue;
    EXPECT_EQ(line.rfind("orp: warning: skipping non-regular entry: tool-1.0/files/", 0), 0u) << line;
    line.clear();
  }
}

const Tool kTools[] = {
    {"gnu_ustar", "tar --format=ustar -czf out.tar.gz tool-1.0"},
    {"gnu_gnu", "tar --format=gnu -czf out.tar.gz tool-1.0"},
    {"gnu_posix", "tar --format=posix -czf out.tar.gz tool-1.0"},
    {"gnu_ustar_pigz", "tar --format=ustar -cf - tool-1.0 | pigz -11 > out.tar.gz"},
    {"bsdtar", "bsdtar -czf out.tar.gz tool-1.0"},
    {"bsdtar_ustar", "bsdtar --format=ustar -czf out.tar.gz tool-1.0"},
    {"bsdtar_pax", "bsdtar --format=pax -cf - tool-1.0 | gzip -9 > out.tar.gz"},
};

// Every tool keeps a name of more than 100 bytes somewhere the reader
// does not look: the archive is refused at that entry, never extracted
// under another name.
TEST_P(RealTar, ANameLongerThanItsFieldIsRefused) {
  TempDir dir;
  std::string pkg = dir.path() + "/tool-1.0";
  const std::string deep = "files/" + std::string(50, 'd') + "/" + std::string(60, 'f');
  fs::create_directories(pkg + "/files/" + std::string(50, 'd'));
  testsupport::write_file(pkg + "/PKGINFO", "name: tool\nversion: 1.0\n");
  testsupport::write_file(pkg + "/" + deep, "deep\n");
  ASSERT_EQ(archtest::run_command("cd '" + dir.path() + "' && " + GetParam().command), 0);
  std::string tar;
  {
    CaptureOutput quiet;
    ASSERT_GT(inflate(testsupport::read_file(dir.file("out.tar.gz")), &tar), 0);
  }
  load_tar(tar);
  set_pkg_prefix("tool-1.0/");
  std::string root = dir.path() + "/newroot";
  fs::create_directory(root);
  int result = 0;
  std::string err = extract(root, &result);
  EXPECT_EQ(result, -1);
  EXPECT_NE(err.find("orp: tar entry name longer than its 100-byte header field: "), std::string::npos) << err;
  for (const auto& [path, contents] : tree(root)) EXPECT_EQ(path.back(), '/') << path;
}

std::string tool_name(const ::testing::TestParamInfo<Tool>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Tools, RealTar, ::testing::ValuesIn(kTools), tool_name);

}  // namespace
