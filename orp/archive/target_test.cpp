/*
 * Checks how a target and the run's override combine into a directory prefix, and which
 * directories a path causes to be created. The table-driven prefix tests set the override, call
 * set_target_prefix and compare the result, the prefix and the captured error text. The override
 * outlives a test, so each prefix test sets it before its first call, and one that makes it
 * non-empty puts "" back at the end. The directory tests work below a TempDir of their own and
 * inspect what is there afterwards.
 */
#include "orp/archive/target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "orp/settings/settings.h"
#include "tests/support/capture.h"

using testsupport::CaptureOutput;
using testsupport::TempDir;

namespace {

// The prefix each test has set.
TargetPrefix g_prefix;

// Starts with the backquote that closes the target's name; the test puts the fixed head and the
// name in front, so the whole warning is compared, line feed included.
const std::string kWarnTail = "` \xE2\x80\x94 treating as #velkor-system (see docs/packages.md)\n";

struct PrefixCase {
  const char* name;
  std::string target;
  const char* prefix;
  bool warns;
};

// Expects success for every case, an unknown target included: that one differs only by its
// warning. The caller sets the override first, as the cases do not carry one.
void check_prefixes(const PrefixCase* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const PrefixCase& c = cases[i];
    SCOPED_TRACE(c.name);
    CaptureOutput cap;
    EXPECT_EQ(set_target_prefix(c.target.data(), c.target.size(), &g_prefix), 0);
    testsupport::Output out = cap.finish();
    EXPECT_STREQ(g_prefix.path, c.prefix);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.warns ? "orp: warning: unknown target `" + c.target + kWarnTail : "");
  }
}

// "#esp" gives an empty prefix without a warning, while a known name one byte shorter or longer is
// unknown and falls back to "/".
TEST(SetTargetPrefix, MapsTargetsWithoutOverride) {
  set_target_prefix_override("");
  const PrefixCase cases[] = {
      {"empty", "", "/", false},
      {"system", "#velkor-system", "/", false},
      {"distro", "#distro", "/var/lib/distros/default/", false},
      {"esp", "#esp", "", false},
      {"system cut short", "#velkor-syste", "/", true},
      {"system with a letter more", "#velkor-systemx", "/", true},
      {"ESP in capitals", "#ESP", "/", true},
      {"anything", "weird target", "/", true},
  };
  check_prefixes(cases, sizeof cases / sizeof cases[0]);
}

// The join has exactly one slash: "/mnt/newroot" and "/" give "/mnt/newroot/". For "#esp" the
// target's own part is empty, so the override and its slash remain.
TEST(SetTargetPrefix, PutsTheOverrideInFront) {
  set_target_prefix_override("/mnt/newroot");
  const PrefixCase cases[] = {
      {"system", "#velkor-system", "/mnt/newroot/", false},
      {"unknown", "#other", "/mnt/newroot/", true},
      {"distro", "#distro", "/mnt/newroot/var/lib/distros/default/", false},
      {"esp", "#esp", "/mnt/newroot/", false},
  };
  check_prefixes(cases, sizeof cases / sizeof cases[0]);
  set_target_prefix_override("");
}

TEST(SetTargetPrefix, TargetTextNeedNotBeTerminated) {
  set_target_prefix_override("");
  const char text[] = "#distroXYZ";
  // The first 7 bytes are exactly "#distro"; reading on to the NUL would make the target unknown
  // and give "/".
  EXPECT_EQ(set_target_prefix(text, 7, &g_prefix), 0);
  EXPECT_STREQ(g_prefix.path, "/var/lib/distros/default/");
}

// A prefix is used whole or not at all: one cut short would place files
// in (or delete them from) another directory.
TEST(SetTargetPrefix, RefusesAPrefixThatWouldBeCut) {
  const u64 keep = TARGET_PREFIX_OVERRIDE_KEEP;
  const u64 whole = TARGET_PREFIX_KEEP;
  const std::string cut_override = "orp: --target-prefix= path longer than " + std::to_string(keep) +
                                   " bytes; refusing to use it cut short\n";
  const std::string distro_too_long = "orp: target prefix for #distro longer than " + std::to_string(whole) +
                                      " bytes; refusing to use it cut short\n";
  struct Case {
    const char* name;
    std::string root;
    const char* target;
    std::string prefix;  // "" when refused
    std::string err;
  };
  // These 24 bytes follow the override's slash. fits has TARGET_PREFIX_KEEP - 25 bytes, so with 1
  // for the slash and 24 here the prefix is exactly TARGET_PREFIX_KEEP long; one more 'r' must be
  // refused.
  const std::string distro = "var/lib/distros/default/";
  // An override that, with its "/", leaves exactly room for the distro tree.
  constexpr u64 fits_len = TARGET_PREFIX_KEEP - 24 - 2;
  // Keeps the unsigned subtraction above from wrapping and leaves fits at least one byte after its
  // leading slash.
  static_assert(TARGET_PREFIX_KEEP > 26);
  std::string fits(fits_len + 1, 'r');
  fits[0] = '/';
  // Exactly keep bytes, the longest override kept whole. Six slashes added to it are still
  // accepted, since dropping trailing slashes does not change the directory named.
  const std::string full = "/" + std::string(keep - 1, 'r');
  const Case cases[] = {
      {"system under the longest override", full, "#velkor-system", full + "/", ""},
      {"distro that fits exactly", fits, "#distro", fits + "/" + distro, ""},
      {"distro one byte over", fits + "r", "#distro", "", distro_too_long},
      {"override cut", "/" + std::string(keep + 45, 'r'), "#velkor-system", "", cut_override},
      {"override cut, esp", "/" + std::string(keep + 45, 'r'), "#esp", "", cut_override},
      {"only slashes left out", full + "//////", "#velkor-system", full + "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_target_prefix_override(c.root.c_str());
    std::string t = c.target;
    CaptureOutput cap;
    i32 r = set_target_prefix(t.data(), t.size(), &g_prefix);
    testsupport::Output out = cap.finish();
    EXPECT_EQ(r, c.prefix.empty() ? -1 : 0);
    // g_prefix still holds the previous case's result, so a refusal that did not empty it would
    // show here, as in the case after the distro prefix that fits exactly.
    EXPECT_EQ(std::string(g_prefix.path), c.prefix);
    EXPECT_EQ(out.err, c.err);
    CaptureOutput cap2;
    // Only a cut override fails this check. The distro prefix one byte over has an override that
    // was kept whole, so the check passes without a line although set_target_prefix refused.
    EXPECT_EQ(target_override_check(), c.err == cut_override ? -1 : 0);
    EXPECT_EQ(cap2.finish().err, c.err == cut_override ? c.err : "");
  }
  set_target_prefix_override("");
}

// The length decides what is compared: with 5 the NUL after "#esp" counts as a byte and spoils the
// match, with 4 the "x" of "#espx" is not looked at.
TEST(IsEspTarget, MatchesExactlyFourBytes) {
  EXPECT_EQ(is_esp_target("#esp", 4), 1);
  EXPECT_EQ(is_esp_target("#esp", 5), 0);
  EXPECT_EQ(is_esp_target("#espx", 4), 1);
  EXPECT_EQ(is_esp_target("#ESP", 4), 0);
  EXPECT_EQ(is_esp_target("#es", 3), 0);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The directories of a path, asked for with nothing remembered.
void mkdir_p(const char* path) {
  MkdirMemo memo;
  // The memo is a plain local without initial values; its len must be set to 0 before the first
  // use.
  mkdir_memo_reset(&memo);
  dirname_mkdir_p_memo(path, &memo);
}

TEST(MkdirP, CreatesEveryLeadingDirectory) {
  TempDir dir;
  const std::string d = dir.path();
  mkdir_p((d + "/a/b/c").c_str());
  EXPECT_TRUE(is_dir(d + "/a"));
  EXPECT_TRUE(is_dir(d + "/a/b"));
  EXPECT_FALSE(exists(d + "/a/b/c"));
  // Only the final slash differs from the first call; it makes "c" a directory too, while "a" and
  // "b" already exist.
  mkdir_p((d + "/a/b/c/").c_str());
  EXPECT_TRUE(is_dir(d + "/a/b/c"));
  // Runs of slashes and existing directories change nothing.
  mkdir_p((d + "//x//y/").c_str());
  EXPECT_TRUE(is_dir(d + "/x/y"));
}

TEST(DirnameMkdirP, CreatesTheParentsOfTheLastComponent) {
  TempDir dir;
  const std::string d = dir.path();
  mkdir_p((d + "/a/b/file").c_str());
  EXPECT_TRUE(is_dir(d + "/a/b"));
  EXPECT_FALSE(exists(d + "/a/b/file"));
}

TEST(MkdirP, PathsWithoutAnInnerSlashCreateNothing) {
  // Relative names: "/file" and "name" have no directory to create. Run in
  // a scratch directory so that a wrong mkdir would show.
  TempDir dir;
  // getcwd ends the path with a NUL but the string keeps its size of 4096, so it is used through
  // c_str() below.
  std::string cwd(4096, '\0');
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  mkdir_p("name");
  mkdir_p("name");
  mkdir_p("/file");
  mkdir_p("rel/dir/");
  EXPECT_FALSE(exists("name"));
  EXPECT_TRUE(is_dir("rel/dir"));
  // The working directory belongs to the whole process; later tests must not run in the scratch
  // directory.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(MkdirP, APathLongerThanTheScratchBufferStopsThere) {
  TempDir dir;
  std::string p = dir.path() + "/" + std::string(200, 'a');
  std::string deep = p;
  while (deep.size() < 1500) deep += "/" + std::string(200, 'b');
  // Only the first 200-byte directory is asserted: how many of the deeper ones are made is left
  // open.
  mkdir_p((deep + "/").c_str());
  EXPECT_TRUE(is_dir(p));
}

}  // namespace
