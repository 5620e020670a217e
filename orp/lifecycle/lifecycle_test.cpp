// Staging, hooks and file conflicts over the in-memory kernel of
// tests/support/fake_kernel: what the staging tree and the hook wrappers
// hold, that a staging file or a wrapper not written whole and a hook too
// long for its buffer stop the install instead of leaving a script cut
// off, and which files an archive's first walk lists clash with which
// installed files. The whole pipeline, with a real shell running the
// hooks, is tested by the scenarios in install.scn and remove.scn. Last,
// the order in which remove deletes a package's files, and the limits of
// update's snapshot of the installed packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/text.h"
#include "orp/archive/sha256.h"
#include "orp/archive/target.h"
#include "orp/installed/installed.h"
#include "orp/lifecycle/conflicts.h"
#include "orp/lifecycle/hooks.h"
#include "orp/lifecycle/install.h"
#include "orp/lifecycle/remove.h"
#include "orp/lifecycle/update.h"
#include "orp/settings/settings.h"
#include "orp/solver/spec.h"
#include "orp/transport/url.h"
#include "tests/support/capture.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/gzip_stored.h"
#include "tests/support/orp_tables.h"
#include "tests/support/tar_build.h"

using testsupport::CaptureOutput;

namespace {

// ---- archives, entry by entry ----

using tarbuild::entry;
using tarbuild::header;
using tarbuild::Naming;

PkgPrefix prefix_of(const std::string& p) {
  PkgPrefix prefix{};
  strcopy_cstr(prefix.text, p.c_str(), PKG_PREFIX_CAP);
  prefix.len = p.size();
  return prefix;
}

// The installed table read from a document.
void load_table(const std::string& doc) {
  inst_table.len = doc.size();
  doc.copy(inst_table.text, doc.size());
  ASSERT_EQ(inst_parse_document(&inst_table), 0);
}

// ---- file conflicts ----

// The files of the package p-1 whose tar data, after its PKGINFO, is
// `tar`, as the first walk lists them, checked against the installed
// table; a fault of the archive is the first walk's.
i32 conflicts_of(const std::string& tar, const std::string& target = "") {
  static TarStream stream;
  static PackageScan scan;
  static NewFiles files;
  const std::string whole = entry("p-1/PKGINFO", "name: p\n") + tar;
  ArchiveSource src = source_of_bytes(whole.data(), whole.size());
  if (tar_scan_package(&src, &stream, prefix_of("p-1/"), &scan, &files) != 0) return -1;
  return check_file_conflicts(files, target.data(), target.size(), inst_table, "p", 1, nullptr);
}

struct ConflictCase {
  const char* name;
  std::string tar;
  std::string installed;  // the packages member of installed.json
  i32 result;
  std::string err;
};

TEST(CheckFileConflicts, RegularFilesOfOtherPackagesClash) {
  const std::string motd = entry("p-1/files/etc/motd", "hi\n");
  const std::string other = R"([{"name": "other", "version": "1", "files": ["bin/x", "etc/motd"]}])";
  const std::string end(1024, '\0');
  std::string bad_header = entry("p-1/files/etc/motd", "hi\n");
  bad_header[0] ^= 1;
  const ConflictCase cases[] = {
      {"nothing installed", motd + end, "[]", 0, ""},
      {"a file another package owns", motd + end, other, -1, "orp: file conflict: etc/motd is owned by other\n"},
      {"the package's own older record", motd + end,
       R"([{"name": "p", "version": "0.9", "files": ["etc/motd"]}])", 0, ""},
      {"a directory is no clash", entry("p-1/files/etc/", "", '5') + end,
       R"([{"name": "other", "version": "1", "files": ["etc/", "etc"]}])", 0, ""},
      {"letter case differs", motd + end,
       R"([{"name": "other", "version": "1", "files": ["etc/MOTD"]}])", 0, ""},
      {"a link is no clash", entry("p-1/files/etc/motd", "", '2') + end, other, 0, ""},
      {"outside files/", entry("p-1/etc/motd", "x") + end, other, 0, ""},
      {"another top directory", entry("q-1/files/etc/motd", "x") + end, other, 0, ""},
      {"the first clash only", entry("p-1/files/bin/x", "x") + motd + end, other, -1,
       "orp: file conflict: bin/x is owned by other\n"},
      {"a path the writer escaped", entry("p-1/files/a\"b\\c", "x") + end,
       R"([{"name": "o\"q", "version": "1", "files": ["a\"b\\c"]}])", -1,
       "orp: file conflict: a\"b\\c is owned by o\\\"q\n"},
      {"an old-style regular file", entry("p-1/files/etc/motd", "x", '\0') + end, other, -1,
       "orp: file conflict: etc/motd is owned by other\n"},
      {"data that ends without a zero record", motd, other, -1,
       "orp: file conflict: etc/motd is owned by other\n"},
      // The first walk lists the files; it reports a damaged archive.
      {"a damaged header", bad_header + end, other, -1, "orp: tar header checksum mismatch\n"},
      {"a long name, whole", tarbuild::named_entry(Naming::GnuLongName, "p-1/files/" + std::string(200, 'n'), "x", '0',
                                                   "p-1/files/etc/motd") + end,
       R"([{"name": "o", "files": ["etc/motd", ")" + std::string(200, 'n') + R"("]}])", -1,
       "orp: file conflict: " + std::string(200, 'n') + " is owned by o\n"},
      {"a long name's header field is no path", tarbuild::named_entry(Naming::PaxPath, "p-1/files/etc/other", "x",
                                                                      '0', "p-1/files/etc/motd") + end,
       other, 0, ""},
      {"the first owner in table order", motd + end,
       R"([{"name": "p", "files": ["etc/motd"]}, {"name": "o1", "files": ["x", "etc/motd"]},
           {"name": "o2", "files": ["etc/motd"]}, {"name": "o1", "files": ["etc/motd"]}])",
       -1, "orp: file conflict: etc/motd is owned by o1\n"},
      {"a record without files, one with two lists", motd + end,
       R"([{"name": "a"}, {"name": "b", "files": ["x"], "files": ["y", "etc/motd"]}, {"name": "c", "files": []}])",
       -1, "orp: file conflict: etc/motd is owned by b\n"},
      {"an escape only a hand edit makes", entry("p-1/files/a\\nb", "x") + end,
       R"([{"name": "o", "files": ["a\nb", "a\\nb"]}])", -1, "orp: file conflict: a\\nb is owned by o\n"},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    load_table(R"({"schema": 1, "packages": )" + c.installed + "}");
    CaptureOutput cap;
    EXPECT_EQ(conflicts_of(c.tar), c.result);
    EXPECT_EQ(cap.finish().err, c.err);
  }
}

// Two packages clash when they place the same file on disk: the target's
// directory joined to the path, both in normal form. A record written by
// an earlier version keeps its archive's spelling; it is read by the file
// it names.
TEST(CheckFileConflicts, TheSameFileOnDiskClashesHoweverSpeltAndWhateverTheTarget) {
  struct Case {
    const char* name;
    std::string path;    // below files/ in the archive
    std::string target;  // the package's
    std::string installed;
    std::string err;  // empty: no clash
  };
  const std::string x = R"([{"name": "a", "version": "1", "files": ["usr/bin/x"]}])";
  const auto rec = [](const std::string& target, const std::string& path) {
    return R"([{"name": "o", "version": "1", "target": ")" + target + R"(", "files": ["z", ")" + path + R"("]}])";
  };
  const std::string distro_conf = "var/lib/distros/default/etc/conf";
  const Case cases[] = {
      {"the same spelling", "usr/bin/x", "", x, "usr/bin/x is owned by a"},
      {"a doubled slash", "usr//bin/x", "", x, "usr/bin/x is owned by a"},
      {"a leading ./", "./usr/bin/x", "", x, "usr/bin/x is owned by a"},
      {"a ./ inside", "usr/./bin/x", "", x, "usr/bin/x is owned by a"},
      {"a trailing slash on a file", "usr/bin/x/", "#velkor-system", x, "usr/bin/x is owned by a"},
      {"an old record spelt with //", "usr/bin/x", "", rec("#velkor-system", "usr//bin/x"), "usr/bin/x is owned by o"},
      {"an old record spelt with ./", "usr/bin/x", "", rec("#velkor-system", "./usr/./bin/x"),
       "usr/bin/x is owned by o"},
      {"another file", "usr/bin/xx", "", rec("#velkor-system", "usr/bin/x"), ""},
      {"a file below the other's name", "usr/bin/x/y", "", x, ""},
      // Across targets: the file on disk decides.
      {"#distro over #velkor-system", "etc/conf", "#distro", rec("#velkor-system", distro_conf),
       "etc/conf is owned by o"},
      {"#velkor-system over #distro", distro_conf, "#velkor-system", rec("#distro", "etc/conf"),
       distro_conf + " is owned by o"},
      {"#distro over #distro, spelt apart", "etc//conf", "#distro", rec("#distro", "./etc/conf"),
       "etc/conf is owned by o"},
      {"#distro over an old #velkor-system spelling", "etc/conf", "#distro",
       rec("#velkor-system", "./var/lib//distros/default/./etc/conf"), "etc/conf is owned by o"},
      {"#velkor-system etc/conf is not #distro etc/conf", "etc/conf", "#velkor-system", rec("#distro", "etc/conf"),
       ""},
      {"nor the other way", "etc/conf", "#distro", rec("#velkor-system", "etc/conf"), ""},
      {"an unknown target is the system's", "etc/conf", "#weird", rec("#velkor-system", "etc/conf"),
       "etc/conf is owned by o"},
      {"a record's unknown target too", "etc/conf", "", rec("#weird", "etc/conf"), "etc/conf is owned by o"},
      // The EFI system partition target places nothing.
      {"an #esp record", "etc/conf", "", rec("#esp", "etc/conf"), ""},
      {"an #esp package", "etc/conf", "#esp", rec("#velkor-system", "etc/conf"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load_table(R"({"schema": 1, "packages": )" + c.installed + "}");
    CaptureOutput cap;
    EXPECT_EQ(conflicts_of(entry("p-1/files/" + c.path, "x"), c.target), c.err.empty() ? 0 : -1);
    EXPECT_EQ(cap.finish().err, c.err.empty() ? "" : "orp: file conflict: " + c.err + "\n");
  }
}

// Many files against many recorded paths: each file is found wherever it
// stands among them, and only there. A table whose runs of files overlap,
// which the reader never makes, gives the same answers.
TEST(CheckFileConflicts, FindsEachFileAmongManyRecordedPaths) {
  std::string installed = "[";
  for (int r = 0; r < 40; ++r) {
    installed += std::string(r == 0 ? "" : ", ") + R"({"name": "o)" + std::to_string(r) + R"(", "files": [)";
    for (int f = 0; f < 200; ++f) {
      installed += std::string(f == 0 ? "" : ", ") + "\"d" + std::to_string(r) + "/f" + std::to_string(f) + "\"";
    }
    installed += "]}";
  }
  installed += "]";
  const std::string end(1024, '\0');
  for (bool overlap : {false, true}) {
    for (const char* path :
         {"d0/f0", "d0/f199", "d39/f199", "d17/f3", "d17/f30", "d7/f77", "d40/f0", "d1/f200", "d1/f1x"}) {
      SCOPED_TRACE(std::string(path) + (overlap ? ", runs overlapping" : ""));
      load_table(R"({"schema": 1, "packages": )" + installed + "}");
      if (overlap) inst_table.rows[1].files.start -= 1;
      const std::string tar = entry(std::string("p-1/files/") + path, "x") + end;
      const std::string p = path;
      const bool known = p != "d40/f0" && p != "d1/f200" && p != "d1/f1x";
      // Overlapping, row o1 claims d0/f199 too, after o0.
      const std::string owner = std::string("o").append(p, 1, p.find('/') - 1);
      CaptureOutput cap;
      EXPECT_EQ(conflicts_of(tar), known ? -1 : 0);
      EXPECT_EQ(cap.finish().err, known ? "orp: file conflict: " + p + " is owned by " + owner + "\n" : "");
    }
  }
}

// ---- staging ----

constexpr char kRoot[] = "/tmp/orp/staging/tool-1.2";

// /tmp/orp/staging as ensure_orp_staging_dir leaves it.
void fresh_tmp() {
  fakekern::reset();
  for (const char* dir : {"/tmp", "/tmp/orp", "/tmp/orp/staging"}) fakekern::add_dir(dir);
}

// Stages the tar data as a command's first package: nothing asked for yet.
i32 stage_fresh(const std::string& tar, const std::string& prefix, StagingRoot* root) {
  static TarStream stream;
  MkdirMemo dirs;
  mkdir_memo_reset(&dirs);
  ArchiveSource src = source_of_bytes(tar.data(), tar.size());
  return stage_tarball(&src, &stream, prefix_of(prefix), root, &dirs);
}

const std::string kLongRel = "files/" + std::string(150, 'l');

// An archive with the package's tree, a name longer than a header's name
// field, entries that must not be staged, and a file large enough to be
// written in pieces.
std::string package_tar() {
  return entry("tool-1.2/", "", '5') + entry("tool-1.2/PKGINFO", "name: tool\nversion: 1.2\n") +
         entry("tool-1.2/files/", "", '5') + entry("tool-1.2/files/bin/tool", std::string(3000, 't')) +
         entry("tool-1.2/files/empty", "") + entry("tool-1.2/pre-install.velsh", "echo pre\n") +
         tarbuild::named_entry(Naming::PaxPath, "tool-1.2/" + kLongRel, "long\n", '0', "tool-1.2/field") +
         entry("tool-1.2/../escape", "x") + entry("tool-1.2/files/../../up", "x") +
         entry("tool-1.2/link", "", '2') + entry("other-1.0/PKGINFO", "x") + std::string(1024, '\0');
}

std::vector<std::string> staged_files() {
  std::vector<std::string> found;
  const std::vector<std::string> paths = {"/PKGINFO", "/pre-install.velsh", "/files/bin/tool", "/files/empty",
                                          "/" + kLongRel, "/field", "/link", "/../escape", "/../up", "/up"};
  for (const std::string& path : paths) {
    if (fakekern::file(std::string(kRoot) + path)) found.push_back(path);
  }
  if (fakekern::file("/tmp/orp/staging/escape") || fakekern::file("/tmp/orp/staging/other-1.0/PKGINFO")) {
    found.push_back("outside");
  }
  return found;
}

TEST(StageTarball, CopiesThePackageTreeBelowItsStagingRoot) {
  fresh_tmp();
  const std::string tar = package_tar();
  StagingRoot root;
  ASSERT_EQ(stage_fresh(tar, "tool-1.2/", &root), 0);
  EXPECT_STREQ(root.path, kRoot);
  EXPECT_EQ(staged_files(), (std::vector<std::string>{"/PKGINFO", "/pre-install.velsh", "/files/bin/tool",
                                                      "/files/empty", "/" + kLongRel}));
  EXPECT_EQ(fakekern::file(std::string(kRoot) + "/files/bin/tool"), std::string(3000, 't'));
  EXPECT_EQ(staging_tree_exists(root), 1);

  // Staged again, a file is written over; one that only the older copy
  // had stays.
  fakekern::put_file(std::string(kRoot) + "/old", "old");
  ASSERT_EQ(stage_fresh(tar, "tool-1.2/", &root), 0);
  EXPECT_EQ(fakekern::file(std::string(kRoot) + "/old"), "old");
}

// Every creation and every write of the staging made to fail, or to write
// only part of its bytes: the staging fails, so no hook ever runs from a
// tree with a file cut short.
TEST(StageTarball, AFileNotCreatedOrNotWrittenWholeFailsTheStaging) {
  const std::string tar = package_tar();
  fresh_tmp();
  StagingRoot root;
  ASSERT_EQ(stage_fresh(tar, "tool-1.2/", &root), 0);
  const std::vector<std::string> clean = fakekern::calls();
  int tried = 0;
  for (std::size_t at = 0; at < clean.size(); ++at) {
    const bool create = clean[at].rfind("open_write_regular ", 0) == 0;
    const bool write = clean[at].rfind("write ", 0) == 0;
    if (!create && !write) continue;
    for (fakekern::Fault how : {fakekern::FAIL, fakekern::FULL, fakekern::SHORT}) {
      if (create && how != fakekern::FAIL) continue;
      SCOPED_TRACE(clean[at] + " fails " + std::to_string(how));
      fresh_tmp();
      fakekern::inject(at, how);
      // A short write is followed by a failing one for the rest.
      if (how == fakekern::SHORT) fakekern::inject(at + 1, fakekern::FAIL);
      CaptureOutput cap;
      EXPECT_EQ(stage_fresh(tar, "tool-1.2/", &root), -1);
      testsupport::Output out = cap.finish();
      EXPECT_EQ(out.out + out.err, "");
      ++tried;
    }
  }
  EXPECT_GE(tried, 7);
}

TEST(StageTarball, DamagedArchivesFail) {
  std::string bad = entry("tool-1.2/PKGINFO", "x");
  bad[10] ^= 1;
  const std::string cut = header("tool-1.2/PKGINFO", 2000, '0') + std::string(512, 'x');
  for (const std::string& tar : {bad, cut}) {
    fresh_tmp();
    StagingRoot root;
    EXPECT_EQ(stage_fresh(tar, "tool-1.2/", &root), -1);
  }
}

// The first walk measures the names of what is staged, so only those must
// fit below the staging root: a link is skipped however long its name,
// while a file or directory whose path would not fit stops the staging.
TEST(StageTarball, OnlyWhatIsStagedMustFitBelowTheRoot) {
  const std::string name = "tool-1.2/" + std::string(200, 'a') + "/" + std::string(3879, 'b');
  ASSERT_LE(name.size(), TAR_PATH_CAP - 1);
  ASSERT_GT(sizeof kRoot + name.size() - (sizeof "tool-1.2/" - 1), EXTRACT_PATH_CAP - 1);
  const std::string pkginfo = entry("tool-1.2/PKGINFO", "name: tool\n");
  StagingRoot root;
  fresh_tmp();
  EXPECT_EQ(stage_fresh(pkginfo + tarbuild::named_entry(Naming::PaxPath, name, "", '2') + entry("tool-1.2/after", "x"),
                        "tool-1.2/", &root),
            0);
  EXPECT_EQ(fakekern::file(std::string(kRoot) + "/after"), "x");
  for (char type : {'0', '5'}) {
    SCOPED_TRACE(type);
    fresh_tmp();
    EXPECT_EQ(stage_fresh(pkginfo + tarbuild::named_entry(Naming::PaxPath, name, "", type), "tool-1.2/", &root), -1);
  }
}

// The mkdir calls of each path, in order.
std::vector<std::string> mkdir_calls() {
  std::vector<std::string> made;
  for (const std::string& c : fakekern::calls()) {
    if (c.rfind("mkdir ", 0) == 0) made.push_back(c);
  }
  return made;
}

// The mkdir calls the plain routine makes for the paths, one after
// another, and those the memo leaves of them.
struct MkdirAsks {
  std::vector<std::string> plain;
  std::vector<std::string> memo;
};

MkdirAsks mkdir_asks(const std::vector<std::string>& paths) {
  MkdirAsks asks;
  fakekern::reset();
  for (const std::string& p : paths) {
    MkdirMemo fresh;
    mkdir_memo_reset(&fresh);
    dirname_mkdir_p_memo(p.c_str(), &fresh);
  }
  asks.plain = mkdir_calls();
  fakekern::reset();
  MkdirMemo memo;
  mkdir_memo_reset(&memo);
  for (const std::string& p : paths) dirname_mkdir_p_memo(p.c_str(), &memo);
  asks.memo = mkdir_calls();
  return asks;
}

std::vector<std::string> first_asks(const std::vector<std::string>& calls) {
  std::vector<std::string> first;
  for (const std::string& c : calls) {
    if (std::find(first.begin(), first.end(), c) == first.end()) first.push_back(c);
  }
  return first;
}

// With a memo, a walk asks for every directory the plain routine asks
// for, in the same order, and leaves out only asks made before, whatever
// the paths: siblings, deeper and shallower ones, doubled slashes, relative
// names, names without a directory, paths longer than the scratch buffer.
// Paths in archive order (sorted, as tar writers put them) ask for each
// directory once.
TEST(MkdirMemo, LeavesOutOnlyRepeatedAsks) {
  const std::string deep = "/r/" + std::string(1100, 'd') + "/f";
  const std::vector<std::string> mixed = {"/r/a/b/f1", "/r/a/b/f2", "/r/a/c/f3", "/r/a/b/f4", "/r/a/b/d/e/",
                                          "/r/a/f5",   "/r/ab/f6",  "/r//x/f7",  "/r/x/f8",   "rel/f9",
                                          "/r/a/b/f10", deep,       deep,        "/f11",      "",
                                          "/r/a/f12",  "/r/a/f12/"};
  MkdirAsks asks = mkdir_asks(mixed);
  EXPECT_EQ(first_asks(asks.memo), first_asks(asks.plain));
  EXPECT_LT(asks.memo.size(), asks.plain.size());
  auto at = asks.plain.begin();
  for (const std::string& c : asks.memo) {
    at = std::find(at, asks.plain.end(), c);
    ASSERT_NE(at, asks.plain.end()) << c << " asked out of order";
    ++at;
  }

  std::vector<std::string> sorted = mixed;
  std::sort(sorted.begin(), sorted.end());
  asks = mkdir_asks(sorted);
  EXPECT_EQ(asks.memo, first_asks(asks.plain));
}

// Staging asks for the directories of an entry once, and again only after
// an entry elsewhere.
TEST(StageTarball, AsksForTheDirectoriesOfConsecutiveEntriesOnce) {
  const std::string tar = entry("tool-1.2/PKGINFO", "name: tool\n") + entry("tool-1.2/files/usr/", "", '5') +
                          entry("tool-1.2/files/usr/bin/a", "a") + entry("tool-1.2/files/usr/bin/b", "b") +
                          entry("tool-1.2/files/usr/lib/c", "c") + entry("tool-1.2/files/usr/bin/d", "d");
  fresh_tmp();
  StagingRoot root;
  ASSERT_EQ(stage_fresh(tar, "tool-1.2/", &root), 0);
  const std::string r = std::string("mkdir ") + kRoot;
  // Only directories below the staging directory are asked for.
  EXPECT_EQ(mkdir_calls(), (std::vector<std::string>{r, r, r + "/files", r + "/files/usr", r + "/files/usr/",
                                                     r + "/files/usr/bin", r + "/files/usr/lib",
                                                     r + "/files/usr/bin"}));
  EXPECT_EQ(fakekern::file(std::string(kRoot) + "/files/usr/bin/d"), "d");
}

TEST(StagingRoot, NameAndVersionThatDoNotFitAreNoRoot) {
  StagingRoot root;
  ASSERT_EQ(staging_root_of("tool", 4, "1.2", 3, &root), 0);
  EXPECT_STREQ(root.path, kRoot);
  const std::string longest(STAGING_ROOT_CAP - 1 - (sizeof ORP_STAGING_DIR - 1) - 3, 'n');
  ASSERT_EQ(staging_root_of(longest.data(), longest.size(), "1", 1, &root), 0);
  EXPECT_EQ(std::string(root.path).size(), STAGING_ROOT_CAP - 1);
  EXPECT_EQ(staging_root_of(longest.data(), longest.size(), "12", 2, &root), -1);
  EXPECT_STREQ(root.path, "");
}

// A name or version that could lead out of the one directory
// <name>-<version> (or name none) gives no root, as install refuses it.
TEST(StagingRoot, NameOrVersionThatCouldLeaveTheStagingTreeIsNoRoot) {
  struct Part {
    const char* name;
    std::string text;
  };
  const Part unsafe[] = {
      {"empty", ""},        {"dot", "."},           {"dot dot", ".."},
      {"slash", "a/b"},     {"climbing", "../../x"}, {"NUL inside", std::string("a\0b", 3)},
  };
  for (const Part& p : unsafe) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(staging_part_is_safe(p.text.data(), p.text.size()), 0);
    StagingRoot root;
    EXPECT_EQ(staging_root_of(p.text.data(), p.text.size(), "1.2", 3, &root), -1);
    EXPECT_STREQ(root.path, "");
    EXPECT_EQ(staging_root_of("tool", 4, p.text.data(), p.text.size(), &root), -1);
    EXPECT_STREQ(root.path, "");
  }
  // Dots that are not a whole part, and escapes left as text, stay inside.
  for (const char* ok : {"...", ".a", "a..", "esc\\\"q"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(staging_part_is_safe(ok, strlen_u8(ok)), 1);
  }
}

// ---- hooks ----

struct HookRun {
  i32 result;
  std::string out;
  std::string err;
};

HookRun run(const char* hook) {
  StagingRoot root;
  EXPECT_EQ(staging_root_of("tool", 4, "1.2", 3, &root), 0);
  CaptureOutput cap;
  i32 r = run_hook(root, hook, "tool", "1.2", "#velkor-system");
  testsupport::Output o = cap.finish();
  return {r, o.out, o.err};
}

void staging_with_hook(const std::string& text) {
  fresh_tmp();
  fakekern::add_dir(kRoot);
  fakekern::put_file(std::string(kRoot) + "/pre-install.velsh", text);
}

bool wrapper_opened() {
  for (const std::string& call : fakekern::calls()) {
    if (call.rfind("open_write", 0) == 0) return true;
  }
  return false;
}

const std::string kWrapper = std::string(kRoot) + "/pre-install.velsh.exec";

TEST(RunHook, AnAbsentHookIsNoError) {
  staging_with_hook("");
  HookRun r = run(HOOK_INSTALL);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(wrapper_opened());
}

// The in-memory kernel starts no program, so every run that gets as far
// as the shell ends with the spawn message.
TEST(RunHook, TheWrapperHoldsTheWholeHookThenExit) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"last line without a line feed", "echo a\necho b"},
      {"exactly the buffer", std::string(HOOK_BODY_CAP - 5, '#') + "\ntrue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    staging_with_hook(c.text);
    HookRun r = run(HOOK_PRE_INSTALL);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, "orp: running hook pre-install.velsh\n");
    EXPECT_EQ(r.err, "orp: hook spawn failed\n");
    EXPECT_EQ(fakekern::file(kWrapper), c.text + "\nexit\n");
  }
}

TEST(RunHook, AHookLongerThanItsBufferIsRefusedAndNotRun) {
  staging_with_hook(std::string(HOOK_BODY_CAP, '#') + "\n");
  HookRun r = run(HOOK_PRE_INSTALL);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orp: hook pre-install.velsh is longer than 16384 bytes; refusing to run it\n");
  EXPECT_FALSE(wrapper_opened());
}

TEST(RunHook, AHookOrWrapperThatCannotBeReadOrWrittenWholeIsNotRun) {
  const std::string text = "echo hello\n";
  staging_with_hook(text);
  ASSERT_EQ(run(HOOK_PRE_INSTALL).result, -1);
  const std::vector<std::string> clean = fakekern::calls();
  struct Fault {
    const char* call;
    fakekern::Fault how;
    std::string err;
  };
  const std::string path = std::string(kRoot) + "/pre-install.velsh";
  const Fault faults[] = {
      {"read", fakekern::FAIL, "orp: cannot read hook " + path + "\n"},
      {"open_write", fakekern::FAIL, "orp: cannot create hook wrapper at " + kWrapper + "\n"},
      {"write 11", fakekern::FAIL, "orp: cannot write hook wrapper at " + kWrapper + "\n"},
      {"write 11", fakekern::FULL, "orp: cannot write hook wrapper at " + kWrapper + "\n"},
      {"write 6", fakekern::FAIL, "orp: cannot write hook wrapper at " + kWrapper + "\n"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.call);
    std::size_t at = 0;
    while (at < clean.size() && clean[at].rfind(f.call, 0) != 0) ++at;
    ASSERT_LT(at, clean.size());
    staging_with_hook(text);
    fakekern::inject(at, f.how);
    HookRun r = run(HOOK_PRE_INSTALL);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, f.err);
  }
}

TEST(BuildHookEnv, FourVariablesAndNothingElse) {
  const char* const* env = build_hook_env("tool", "1.2", kRoot, "#distro");
  std::vector<std::string> got;
  for (; *env != nullptr; ++env) got.push_back(*env);
  EXPECT_EQ(got, (std::vector<std::string>{"ORP_PKG_NAME=tool", "ORP_PKG_VERSION=1.2",
                                           "ORP_PKG_DIR=/tmp/orp/staging/tool-1.2", "ORP_TARGET=#distro"}));
}

// ---- remove ----

// ---- the install pipeline: the records of a closure made durable together ----

std::string sha_hex(const std::string& data) {
  Sha256Digest d;
  sha256_hash_buf(data.data(), data.size(), &d);
  return d.hex;
}

std::vector<std::string> ancestors(const std::string& path) {
  std::vector<std::string> dirs;
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    dirs.push_back(path.substr(0, at));
  }
  return dirs;
}

constexpr char kDb[] = "/var/lib/orp/installed.json";
constexpr char kDocHeader[] = "{\n  \"schema\": 1,\n  \"packages\": [\n";
constexpr char kDocTrailer[] = "\n  ]\n}\n";

std::string record(const std::string& name, const std::string& files) {
  return "    {\n      \"name\": \"" + name + "\",\n      \"version\": \"1.0\",\n      \"installed_at\": \"\",\n" +
         "      \"pinned\": false,\n      \"target\": \"#velkor-system\",\n      \"files\": [" + files + "]\n    }";
}

std::string record_of(const std::string& p) {
  return record(p, "\"usr/share/" + p + "/one\", \"usr/share/" + p + "/two\"");
}

// The database before the install: one package of its own.
const std::string kBefore = kDocHeader + record("z", "\"etc/z\"") + kDocTrailer;

// The closure a -> b -> c of a file:// repository at /repo, installed
// below /root/, over a database that holds z. `hook` gives b a
// pre-install hook; `bad_digest` gives b a digest its archive does not
// have; `no_db_dir` takes /var/lib/orp away.
struct ClosureCase {
  bool hook = false;
  bool bad_digest = false;
  bool no_db_dir = false;
};

fakekern::Files closure_files(const ClosureCase& c) {
  fakekern::Files files;
  std::string index = "{\"packages\": [";
  for (const std::string p : {"a", "b", "c"}) {
    std::string tar = entry(p + "-1.0/PKGINFO", "name: " + p + "\nversion: 1.0\n") +
                      entry(p + "-1.0/files/usr/share/" + p + "/one", "one of " + p) +
                      entry(p + "-1.0/files/usr/share/" + p + "/two", std::string(700, p[0]));
    if (c.hook && p == "b") tar += entry("b-1.0/pre-install.velsh", "true\n");
    const std::string gz = gzipstored::gzip_stored(tar + std::string(1024, '\0'));
    files["/repo/" + p + ".tar.gz"] = gz;
    const std::string dep = p == "a" ? "\"b\"" : p == "b" ? "\"c\"" : "";
    const std::string sha = c.bad_digest && p == "b" ? std::string(64, '0') : sha_hex(gz);
    index += std::string(p == "a" ? "" : ", ") + "{\"name\": \"" + p + "\", \"version\": \"1.0\", \"url\": \"" + p +
             ".tar.gz\", \"sha256\": \"" + sha + "\", \"depends\": [" + dep + "]}";
  }
  files["/tmp/orp/index.json"] = index + "]}";
  if (!c.no_db_dir) files[kDb] = kBefore;
  return files;
}

// A fresh file system holding the files (durable), their directories and
// the directories every run has.
void world_of(const fakekern::Files& files, bool db_dir = true) {
  fakekern::reset();
  for (const char* dir : {"/tmp", "/tmp/orp", "/repo", "/var", "/var/lib"}) fakekern::add_dir(dir);
  if (db_dir) fakekern::add_dir("/var/lib/orp");
  for (const auto& [path, content] : files) {
    for (const std::string& dir : ancestors(path)) fakekern::add_dir(dir);
    fakekern::put_file(path, content);
  }
}

struct InstallRun {
  i32 status;
  testsupport::Output output;
};

InstallJob install_job;

InstallRun install_a() {
  Url repo;
  EXPECT_EQ(parse_url("file:///repo", &repo), 0);
  PkgSpec spec;
  EXPECT_EQ(spec_parse("a", &spec), 0);
  set_target_prefix_override("/root");
  CaptureOutput cap;
  const i32 status = install_spec(&install_job, repo, spec) == INSTALL_DONE ? 0 : 1;
  set_target_prefix_override("");
  return {status, cap.finish()};
}

std::size_t count_calls(const std::string& call) {
  const std::vector<std::string>& calls = fakekern::calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

const std::string kCommit = std::string("rename ") + kDb + ".new " + kDb;

// The whole closure is recorded with one replacement of the database, the
// same document the records would make one by one. A kill or a loss of
// power at any moment leaves the database as it was before or as it is
// after, and a run started after the kill installs what is missing and
// ends with that same document.
TEST(InstallClosure, RecordsTheClosureWithOneReplacementThatEveryKillLeavesWhole) {
  const std::string after = kDocHeader + record("z", "\"etc/z\"") + ",\n" + record_of("c") + ",\n" +
                            record_of("b") + ",\n" + record_of("a") + kDocTrailer;
  const fakekern::Files start = closure_files({});
  world_of(start);
  InstallRun run = install_a();
  ASSERT_EQ(run.status, 0) << run.output.err;
  EXPECT_EQ(run.output.err, "");
  EXPECT_EQ(fakekern::file(kDb), after);
  EXPECT_EQ(fakekern::file("/root/usr/share/b/one"), "one of b");
  EXPECT_EQ(count_calls(kCommit), 1u);
  EXPECT_EQ(count_calls("fsync"), 1u);

  std::vector<fakekern::Files> killed;
  std::vector<fakekern::Files> power_lost;
  for (std::size_t at = 0; at <= fakekern::calls().size(); ++at) {
    killed.push_back(fakekern::killed_before(at));
    power_lost.push_back(fakekern::power_lost_before(at));
  }
  for (std::size_t at = 0; at < killed.size(); ++at) {
    SCOPED_TRACE("stopped before call " + std::to_string(at));
    for (const fakekern::Files& left : {killed[at], power_lost[at]}) {
      ASSERT_EQ(left.count(kDb), 1u);
      EXPECT_TRUE(left.at(kDb) == kBefore || left.at(kDb) == after) << left.at(kDb);
    }
    world_of(killed[at]);
    InstallRun again = install_a();
    ASSERT_EQ(again.status, 0) << again.output.err;
    EXPECT_EQ(fakekern::file(kDb), after);
    EXPECT_EQ(fakekern::file("/root/usr/share/a/two"), std::string(700, 'a'));
  }
}

// A package that fails leaves the packages before it recorded; a hook sees
// them in the database too; a database that cannot be written stops the
// install at the first package, before anything else is fetched.
TEST(InstallClosure, PackagesBeforeAFailureOrAHookAreInTheDatabase) {
  const std::string with_c = kDocHeader + record("z", "\"etc/z\"") + ",\n" + record_of("c") + kDocTrailer;
  const std::string resolved = "orp: resolved 3 package(s):\n  c@1.0\n  b@1.0\n  a@1.0\n";
  const std::string c_done = "orp:   installing c@1.0\norp: SHA-256 verified\norp: extracted 2 files\n";
  const std::string b_fails = "orp: install of b failed; closure aborted (previously installed packages remain)\n";

  ClosureCase bad;
  bad.bad_digest = true;
  world_of(closure_files(bad));
  InstallRun run = install_a();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.out, resolved + c_done + "orp: installed c@1.0\norp:   installing b@1.0\n");
  EXPECT_EQ(run.output.err, "orp: SHA-256 mismatch \xE2\x80\x94 refusing to install\n" + b_fails);
  EXPECT_EQ(fakekern::file(kDb), with_c);
  EXPECT_EQ(count_calls(kCommit), 1u);

  ClosureCase hook;
  hook.hook = true;
  world_of(closure_files(hook));
  run = install_a();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.err, "orp: hook spawn failed\n" + b_fails);
  EXPECT_EQ(fakekern::file(kDb), with_c);
  const std::vector<std::string>& calls = fakekern::calls();
  const auto commit = std::find(calls.begin(), calls.end(), kCommit);
  const auto wrapper = std::find(calls.begin(), calls.end(),
                                 "open_write_regular_under /tmp/orp/staging/b-1.0/pre-install.velsh.exec");
  EXPECT_LT(commit, wrapper);
  EXPECT_NE(wrapper, calls.end());

  ClosureCase no_dir;
  no_dir.no_db_dir = true;
  world_of(closure_files(no_dir), false);
  run = install_a();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.out, resolved + c_done);
  EXPECT_EQ(run.output.err, std::string("orp: cannot open ") + kDb +
                                " for write\norp: install of c failed; closure aborted (previously installed "
                                "packages remain)\n");
  EXPECT_EQ(count_calls("open_regular_follow /repo/c.tar.gz"), 1u);
  EXPECT_EQ(count_calls("open_regular_follow /repo/b.tar.gz"), 0u);
}

// The files go last recorded first: the reverse of the order extraction
// placed them in.
TEST(RemovePackage, DeletesTheRecordedFilesLastFirst) {
  fresh_tmp();
  fakekern::add_dir("/var");
  fakekern::add_dir("/var/lib");
  fakekern::add_dir("/var/lib/orp");
  fakekern::put_file("/var/lib/orp/installed.json",
                     R"({"packages": [{"name": "q", "version": "1", "files": ["q"]},
                                      {"name": "p", "version": "1", "files": ["a", "b/c", "b/d\\e", "f"]}]})");
  for (const char* path : {"/a", "/b/c", "/b/d\\e", "/f", "/q"}) fakekern::put_file(path, "x");
  static RemoveWork work;
  CaptureOutput cap;
  EXPECT_EQ(remove_package(&work, &inst_table, &inst_doc, "p"), REMOVE_DONE);
  testsupport::Output out = cap.finish();
  EXPECT_EQ(out.err, "");
  std::vector<std::string> unlinked;
  for (const std::string& call : fakekern::calls()) {
    if (call.rfind("unlink /", 0) == 0 && call.find(".new") == std::string::npos) unlinked.push_back(call);
  }
  EXPECT_EQ(unlinked, (std::vector<std::string>{"unlink /f", "unlink /b/d\\e", "unlink /b/c", "unlink /a"}));
  EXPECT_TRUE(fakekern::file("/q"));
}

// ---- the update snapshot ----

struct Rec {
  std::string name;
  std::string version;
  bool pinned;
};

std::string records_doc(const std::vector<Rec>& recs) {
  std::string doc = R"({"schema": 1, "packages": [)";
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (i > 0) doc += ", ";
    doc += R"({"name": ")";
    doc += recs[i].name;
    doc += R"(", "version": ")";
    doc += recs[i].version;
    doc += R"(", "pinned": )";
    doc += recs[i].pinned ? "true}" : "false}";
  }
  return doc + "]}";
}

UpdateSnapshot snap;

std::vector<std::string> snapshot_names() {
  std::vector<std::string> names;
  for (u64 k = 0; k < snap.count; ++k) names.push_back(std::string(snap.text + snap.entries[k].name.off));
  return names;
}

TEST(UpdateSnapshot, CopiesNamesVersionsAndPinsInTableOrder) {
  load_table(records_doc({{"b", "2.0", true}, {"a", "1", false}}));
  update_snapshot_take(inst_table, &snap);
  ASSERT_EQ(snap.count, 2u);
  // Each name and version is its span of the copy, NUL-terminated there.
  const SnapshotEntry& b = snap.entries[0];
  EXPECT_EQ(std::string(snap.text + b.name.off, b.name.len + 1), std::string("b\0", 2));
  EXPECT_EQ(std::string(snap.text + b.version.off, b.version.len + 1), std::string("2.0\0", 4));
  EXPECT_EQ(b.pinned, 1);
  EXPECT_EQ(snapshot_names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(snap.entries[1].pinned, 0);
}

// Every package of the table, whatever the length of the names: once the
// names of 200 packages made 60 bytes each, the snapshot ended after 130
// of them and the update said it was done.
TEST(UpdateSnapshot, HoldsEveryPackageOfTheTable) {
  struct SnapCase {
    const char* name;
    std::vector<Rec> recs;
  };
  std::vector<Rec> long_names;
  for (int i = 0; i < 200; ++i) {
    std::string name(57, 'n');
    name += std::to_string(100 + i);
    long_names.push_back({name, "1.0", i % 3 == 0});
  }
  std::vector<Rec> full;
  for (u64 i = 0; i < INST_MAX; ++i) {
    std::string name = "p";
    name += std::to_string(i);
    full.push_back({name, "1.0", i % 2 == 0});
  }
  const SnapCase cases[] = {
      {"200 names of 60 bytes", long_names},
      {"names and versions of 10,000 bytes",
       {{std::string(10000, 'a'), std::string(10000, '1'), false}, {"b", "1", true}}},
      {"escapes stay as written", {{"a\\\"b", "1\\u0032", false}}},
      {"a full table", full},
      {"nothing installed", {}},
  };
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.name);
    load_table(records_doc(c.recs));
    ASSERT_EQ(inst_table.count, c.recs.size());
    update_snapshot_take(inst_table, &snap);
    ASSERT_EQ(snap.count, c.recs.size());
    for (u64 k = 0; k < snap.count; ++k) {
      const SnapshotEntry& e = snap.entries[k];
      EXPECT_EQ(std::string(snap.text + e.name.off), c.recs[k].name);
      EXPECT_EQ(std::string(snap.text + e.version.off), c.recs[k].version);
      EXPECT_EQ(e.pinned, c.recs[k].pinned ? 1 : 0);
    }
  }
  // A record without a name or version has empty ones.
  load_table(R"({"packages": [{"pinned": true}, {"name": "x", "version": "2"}]})");
  update_snapshot_take(inst_table, &snap);
  ASSERT_EQ(snap.count, 2u);
  EXPECT_EQ(snapshot_names(), (std::vector<std::string>{"", "x"}));
  EXPECT_STREQ(snap.text + snap.entries[0].version.off, "");
  EXPECT_STREQ(snap.text + snap.entries[1].version.off, "2");
}

}  // namespace
