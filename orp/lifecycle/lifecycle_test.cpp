// Staging, hooks and file conflicts over the in-memory kernel of
// tests/support/fake_kernel: what the staging tree and the hook wrappers
// hold, that a staging file or a wrapper not written whole and a hook too
// long for its buffer stop the install instead of leaving a script cut
// off, and which archive entries clash with which installed files. The
// whole pipeline, with a real shell running the hooks, is tested by the
// scenarios in install.scn and remove.scn. Last, the order in which
// remove deletes a package's files, and the limits of update's snapshot
// of the installed packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/text.h"
#include "orp/installed/installed.h"
#include "orp/lifecycle/conflicts.h"
#include "orp/lifecycle/hooks.h"
#include "orp/lifecycle/remove.h"
#include "orp/lifecycle/update.h"
#include "tests/support/capture.h"
#include "tests/support/fake_kernel.h"

using testsupport::CaptureOutput;

namespace {

// ---- archives, entry by entry ----

std::string octal(std::uint64_t v, int digits) {
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v /= 8) s[i] = static_cast<char>('0' + v % 8);
  return s;
}

// A ustar header with a name, a size and a type flag, and its checksum.
std::string header(const std::string& name, std::uint64_t size, char type) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);                    // name
  h.replace(100, 7, "0000644");                       // mode
  h.replace(124, 11, octal(size, 11));                // size
  h[156] = type;                                      // typeflag
  h.replace(257, 8, std::string("ustar\0" "00", 8));  // magic, version
  std::uint64_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32 : static_cast<unsigned char>(h[i]);
  h.replace(148, 8, octal(sum, 6) + std::string("\0 ", 2));
  return h;
}

std::string entry(const std::string& name, const std::string& body, char type = '0') {
  return header(name, body.size(), type) + body + std::string((512 - body.size() % 512) % 512, '\0');
}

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
      // The first walk over every entry: it reports a damaged archive.
      {"a damaged header", bad_header + end, other, -1, "orp: tar header checksum mismatch\n"},
      {"a name longer than its field", entry("././@LongLink", "p-1/files/" + std::string(100, 'n') + '\0', 'L') +
           entry("p-1/files/" + std::string(90, 'n'), "x") + end,
       "[]", -1, "orp: tar entry name longer than its 100-byte header field: p-1/files/" + std::string(90, 'n') + "\n"},
  };
  const PkgPrefix prefix = prefix_of("p-1/");
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.name);
    load_table(R"({"schema": 1, "packages": )" + c.installed + "}");
    CaptureOutput cap;
    EXPECT_EQ(check_file_conflicts(c.tar.data(), c.tar.size(), prefix, inst_table, "p", 1), c.result);
    EXPECT_EQ(cap.finish().err, c.err);
  }
}

// ---- staging ----

constexpr char kRoot[] = "/tmp/orp/staging/tool-1.2";

// /tmp/orp/staging as ensure_orp_staging_dir leaves it.
void fresh_tmp() {
  fakekern::reset();
  for (const char* dir : {"/tmp", "/tmp/orp", "/tmp/orp/staging"}) fakekern::add_dir(dir);
}

// An archive with the package's tree, entries that must not be staged,
// and a file large enough to be written in pieces.
std::string package_tar() {
  return entry("tool-1.2/", "", '5') + entry("tool-1.2/PKGINFO", "name: tool\nversion: 1.2\n") +
         entry("tool-1.2/files/", "", '5') + entry("tool-1.2/files/bin/tool", std::string(3000, 't')) +
         entry("tool-1.2/files/empty", "") + entry("tool-1.2/pre-install.velsh", "echo pre\n") +
         entry("tool-1.2/../escape", "x") + entry("tool-1.2/files/../../up", "x") +
         entry("tool-1.2/link", "", '2') + entry("other-1.0/PKGINFO", "x") + std::string(1024, '\0');
}

std::vector<std::string> staged_files() {
  std::vector<std::string> found;
  for (const char* path : {"/PKGINFO", "/files/bin/tool", "/files/empty", "/pre-install.velsh", "/link",
                                  "/../escape", "/../up", "/up"}) {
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
  ASSERT_EQ(stage_tarball(tar.data(), tar.size(), prefix_of("tool-1.2/"), &root), 0);
  EXPECT_STREQ(root.path, kRoot);
  EXPECT_EQ(staged_files(), (std::vector<std::string>{"/PKGINFO", "/files/bin/tool", "/files/empty",
                                                      "/pre-install.velsh"}));
  EXPECT_EQ(fakekern::file(std::string(kRoot) + "/files/bin/tool"), std::string(3000, 't'));
  EXPECT_EQ(staging_tree_exists(root), 1);

  // Staged again, a file is written over; one that only the older copy
  // had stays.
  fakekern::put_file(std::string(kRoot) + "/old", "old");
  ASSERT_EQ(stage_tarball(tar.data(), tar.size(), prefix_of("tool-1.2/"), &root), 0);
  EXPECT_EQ(fakekern::file(std::string(kRoot) + "/old"), "old");
}

// Every creation and every write of the staging made to fail, or to write
// only part of its bytes: the staging fails, so no hook ever runs from a
// tree with a file cut short.
TEST(StageTarball, AFileNotCreatedOrNotWrittenWholeFailsTheStaging) {
  const std::string tar = package_tar();
  fresh_tmp();
  StagingRoot root;
  ASSERT_EQ(stage_tarball(tar.data(), tar.size(), prefix_of("tool-1.2/"), &root), 0);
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
      EXPECT_EQ(stage_tarball(tar.data(), tar.size(), prefix_of("tool-1.2/"), &root), -1);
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
    EXPECT_EQ(stage_tarball(tar.data(), tar.size(), prefix_of("tool-1.2/"), &root), -1);
  }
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

// The files go last recorded first: the reverse of the order extraction
// placed them in.
TEST(RemoveCommand, DeletesTheRecordedFilesLastFirst) {
  fresh_tmp();
  fakekern::add_dir("/var");
  fakekern::add_dir("/var/lib");
  fakekern::add_dir("/var/lib/orp");
  fakekern::put_file("/var/lib/orp/installed.json",
                     R"({"packages": [{"name": "q", "version": "1", "files": ["q"]},
                                      {"name": "p", "version": "1", "files": ["a", "b/c", "b/d\\e", "f"]}]})");
  for (const char* path : {"/a", "/b/c", "/b/d\\e", "/f", "/q"}) fakekern::put_file(path, "x");
  CaptureOutput cap;
  EXPECT_EQ(cmd_remove("p"), 0);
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
  EXPECT_EQ(std::string(snap.text, snap.used), std::string("b\0" "2.0\0" "a\0" "1\0", 10));
  const SnapshotEntry& b = snap.entries[0];
  EXPECT_EQ(std::string(snap.text + b.name.off, b.name.len), "b");
  EXPECT_EQ(std::string(snap.text + b.version.off, b.version.len), "2.0");
  EXPECT_EQ(b.pinned, 1);
  EXPECT_EQ(snap.entries[1].pinned, 0);
}

// A package is taken while the text used, its name, its version and 4
// bytes fit 8192 bytes; the first one that does not ends the snapshot,
// even when a later one would fit.
TEST(UpdateSnapshot, EndsAtTheFirstPackageThatDoesNotFit) {
  // "a" * 4000 and "1" use 4003 bytes; then a name of 4184 bytes and "1"
  // need 4003 + 4184 + 1 + 4 = 8192.
  const Rec first = {std::string(4000, 'a'), "1", false};
  const Rec small = {"c", "1", false};
  struct LimitCase {
    const char* name;
    std::vector<Rec> recs;
    std::vector<std::string> taken;
  };
  const LimitCase cases[] = {
      {"exactly 8192", {first, {std::string(4184, 'b'), "1", false}, small},
       {first.name, std::string(4184, 'b')}},
      {"one byte more", {first, {std::string(4185, 'b'), "1", true}, small}, {first.name}},
      {"a version counts as much", {first, {std::string(4183, 'b'), "12", false}, small},
       {first.name, std::string(4183, 'b')}},
      {"nothing installed", {}, {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    load_table(records_doc(c.recs));
    update_snapshot_take(inst_table, &snap);
    EXPECT_EQ(snapshot_names(), c.taken);
    EXPECT_LE(snap.used, SNAPSHOT_TEXT_CAP);
  }
}

TEST(UpdateSnapshot, HoldsAFullInstalledTable) {
  std::vector<Rec> recs;
  for (u64 i = 0; i < INST_MAX; ++i) {
    std::string name = "p";
    name += std::to_string(i);
    recs.push_back({name, "1.0", i % 2 == 0});
  }
  load_table(records_doc(recs));
  ASSERT_EQ(inst_table.count, INST_MAX);
  update_snapshot_take(inst_table, &snap);
  ASSERT_EQ(snap.count, INST_MAX);
  EXPECT_EQ(snapshot_names().back(), "p255");
  EXPECT_EQ(snap.entries[INST_MAX - 1].pinned, 0);
}

}  // namespace
