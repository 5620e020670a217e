// The scratch directories /tmp/orp and /tmp/orp/staging through the real
// kernel layer: made private when missing, refused with one line and left
// exactly as they were when a link, no directory, another user's or open
// to others. Runs as root in the sandbox (tools/sandbox), whose /tmp is a
// fresh file system of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "orp/index/cache.h"
#include "tests/support/capture.h"

using testsupport::CaptureOutput;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The sandbox mounts its own /tmp under this name; no test here may touch
// the host's.
bool in_sandbox() {
  std::ifstream mounts("/proc/self/mounts");
  std::string device;
  std::string dir;
  std::string rest;
  while (mounts >> device >> dir && std::getline(mounts, rest)) {
    if (device == "velkor-tmp" && dir == "/tmp") return true;
  }
  return false;
}

unsigned mode_of(const char* path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path, &st), 0) << path;
  return st.st_mode & 07777;
}

void make_dir(const char* path, unsigned mode) {
  ASSERT_EQ(::mkdir(path, 0700), 0) << path;
  ASSERT_EQ(::chmod(path, mode), 0) << path;
}

}  // namespace

TEST(OrpTmpDirs, MadePrivateOrRefusedUntouched) {
  ASSERT_TRUE(in_sandbox()) << "run this test in tools/sandbox";
  ASSERT_EQ(::geteuid(), 0u) << "the sandbox runs its command as root";
  const char* tmp = ORP_TMP_DIR;
  const char* staging = ORP_STAGING_DIR;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* err;  // "" when the staging directory is ready
    std::function<void()> check;  // what was there is still there, unchanged
  };
  const Case cases[] = {
      {"both missing: both made 0700", [] {}, "",
       [&] {
         EXPECT_EQ(mode_of(tmp), 0700u);
         EXPECT_EQ(mode_of(staging), 0700u);
       }},
      {"both there, ours and closed to others", [&] {
         make_dir(tmp, 0755);
         make_dir(staging, 0700);
       },
       "", [&] { EXPECT_EQ(mode_of(tmp), 0755u); }},
      {"/tmp/orp of another user: staging never made",
       [&] {
         make_dir(tmp, 0777);
         ASSERT_EQ(::chown(tmp, 65534, 65534), 0);
       },
       "orp: /tmp/orp belongs to another user; refusing to use it\n",
       [&] { EXPECT_FALSE(std::filesystem::exists(staging)); }},
      {"staging a link to a directory",
       [&] {
         make_dir(tmp, 0700);
         make_dir("/tmp/elsewhere", 0700);
         ASSERT_EQ(::symlink("/tmp/elsewhere", staging), 0);
       },
       "orp: /tmp/orp/staging is a symbolic link; refusing to use it\n",
       [&] {
         EXPECT_TRUE(std::filesystem::is_symlink(staging));
         EXPECT_TRUE(std::filesystem::is_empty("/tmp/elsewhere"));
       }},
      {"staging a file", [&] {
         make_dir(tmp, 0700);
         write_file(staging, "kept");
       },
       "orp: /tmp/orp/staging is not a directory; refusing to use it\n",
       [&] { EXPECT_EQ(read_file(staging), "kept"); }},
      {"staging of another user",
       [&] {
         make_dir(tmp, 0700);
         make_dir(staging, 0700);
         ASSERT_EQ(::chown(staging, 65534, 65534), 0);
       },
       "orp: /tmp/orp/staging belongs to another user; refusing to use it\n", [] {}},
      {"staging writable by others", [&] {
         make_dir(tmp, 0700);
         make_dir(staging, 0777);
       },
       "orp: /tmp/orp/staging is writable by other users; refusing to use it\n",
       [&] { EXPECT_EQ(mode_of(staging), 0777u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp);
    std::filesystem::remove_all("/tmp/elsewhere");
    c.prepare();
    CaptureOutput capture;
    const i32 r = ensure_orp_staging_dir();
    const testsupport::Output out = capture.finish();
    EXPECT_EQ(r, c.err[0] == 0 ? 0 : -1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.err);
    c.check();
  }
  std::filesystem::remove_all(tmp);
}
