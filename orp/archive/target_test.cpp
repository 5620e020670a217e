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

const std::string kWarnTail = "` \xE2\x80\x94 treating as #velkor-system (see docs/packages.md)\n";

struct PrefixCase {
  const char* name;
  std::string target;
  const char* prefix;
  bool warns;
};

void check_prefixes(const PrefixCase* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const PrefixCase& c = cases[i];
    SCOPED_TRACE(c.name);
    CaptureOutput cap;
    EXPECT_EQ(set_target_prefix(c.target.data(), c.target.size()), 0);
    testsupport::Output out = cap.finish();
    EXPECT_STREQ(target_prefix_buf, c.prefix);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.warns ? "orp: warning: unknown target `" + c.target + kWarnTail : "");
  }
}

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
  EXPECT_EQ(set_target_prefix(text, 7), 0);
  EXPECT_STREQ(target_prefix_buf, "/var/lib/distros/default/");
}

TEST(SetTargetPrefix, CutsALongPrefixAt255Characters) {
  std::string root = "/" + std::string(240, 'r');
  set_target_prefix_override(root.c_str());
  EXPECT_EQ(set_target_prefix("#distro", 7), 0);
  std::string want = (root + "/var/lib/distros/default/").substr(0, 255);
  EXPECT_EQ(std::string(target_prefix_buf), want);
  set_target_prefix_override("");
}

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

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(MkdirP, CreatesEveryLeadingDirectory) {
  TempDir dir;
  const std::string d = dir.path();
  mkdir_p((d + "/a/b/c").c_str());
  EXPECT_TRUE(is_dir(d + "/a"));
  EXPECT_TRUE(is_dir(d + "/a/b"));
  EXPECT_FALSE(exists(d + "/a/b/c"));
  mkdir_p((d + "/a/b/c/").c_str());
  EXPECT_TRUE(is_dir(d + "/a/b/c"));
  // Runs of slashes and existing directories change nothing.
  mkdir_p((d + "//x//y/").c_str());
  EXPECT_TRUE(is_dir(d + "/x/y"));
}

TEST(DirnameMkdirP, CreatesTheParentsOfTheLastComponent) {
  TempDir dir;
  const std::string d = dir.path();
  dirname_mkdir_p((d + "/a/b/file").c_str());
  EXPECT_TRUE(is_dir(d + "/a/b"));
  EXPECT_FALSE(exists(d + "/a/b/file"));
}

TEST(MkdirP, PathsWithoutAnInnerSlashCreateNothing) {
  // Relative names: "/file" and "name" have no directory to create. Run in
  // a scratch directory so that a wrong mkdir would show.
  TempDir dir;
  std::string cwd(4096, '\0');
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  mkdir_p("name");
  dirname_mkdir_p("name");
  dirname_mkdir_p("/file");
  mkdir_p("rel/dir/");
  EXPECT_FALSE(exists("name"));
  EXPECT_TRUE(is_dir("rel/dir"));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(MkdirP, APathLongerThanTheScratchBufferStopsThere) {
  TempDir dir;
  std::string p = dir.path() + "/" + std::string(200, 'a');
  std::string deep = p;
  while (deep.size() < 1500) deep += "/" + std::string(200, 'b');
  mkdir_p((deep + "/").c_str());
  EXPECT_TRUE(is_dir(p));
}

}  // namespace
