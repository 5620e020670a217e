// The host kernel layer: the behaviour the system's callers rely on.
#include <gtest/gtest.h>

#include <string>

#include "frame/kernel.h"
#include "tests/support/capture.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(KernelFiles, OpenWriteDiscardsAndOpenUpdateKeeps) {
  TempDir dir;
  std::string path = dir.file("f");
  write_file(path, "0123456789");

  i32 fd = kern::open_update(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::lseek(fd, 4, kern::SEEK_FROM_START), 4);
  EXPECT_EQ(kern::write(fd, "ab", 2), 2);
  kern::close(fd);
  EXPECT_EQ(read_file(path), "0123ab6789");

  fd = kern::open_write(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::write(fd, "xy", 2), 2);
  kern::close(fd);
  EXPECT_EQ(read_file(path), "xy");

  // Both create a missing file.
  std::string fresh = dir.file("new");
  fd = kern::open_update(fresh.c_str());
  ASSERT_GE(fd, 0);
  kern::close(fd);
  EXPECT_EQ(read_file(fresh), "");
}

TEST(KernelFiles, ReadMkdirUnlink) {
  TempDir dir;
  std::string sub = dir.file("d");
  EXPECT_EQ(kern::mkdir(sub.c_str()), 0);
  EXPECT_LT(kern::mkdir(sub.c_str()), 0);  // exists already
  std::string path = sub + "/f";
  write_file(path, "hello");
  i32 fd = kern::open(path.c_str());
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(kern::read(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 0);
  kern::close(fd);
  EXPECT_EQ(kern::unlink(path.c_str()), 0);
  EXPECT_LT(kern::open(path.c_str()), 0);
  EXPECT_LT(kern::open("/nonexistent/velkor/path"), 0);
  EXPECT_LT(kern::open("/net/tcp/clone-that-does-not-exist"), 0);
}

TEST(KernelFiles, RenameReplacesAndFlushesSucceed) {
  TempDir dir;
  std::string from = dir.file("new");
  std::string to = dir.file("db");
  write_file(to, "old");
  i32 fd = kern::open_write(from.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::write(fd, "fresh", 5), 5);
  EXPECT_EQ(kern::fsync(fd), 0);
  kern::close(fd);
  EXPECT_EQ(kern::rename(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(kern::fsync_dir(dir.path().c_str()), 0);
  EXPECT_EQ(read_file(to), "fresh");
  EXPECT_LT(kern::open(from.c_str()), 0);

  // A missing source, or a directory in the way, changes nothing.
  EXPECT_LT(kern::rename(from.c_str(), to.c_str()), 0);
  std::string sub = dir.file("sub");
  ASSERT_EQ(kern::mkdir(sub.c_str()), 0);
  write_file(from, "x");
  EXPECT_LT(kern::rename(from.c_str(), sub.c_str()), 0);
  EXPECT_EQ(read_file(from), "x");
  EXPECT_EQ(read_file(to), "fresh");

  EXPECT_LT(kern::fsync(-1), 0);
  EXPECT_LT(kern::fsync_dir(dir.file("absent").c_str()), 0);
  EXPECT_LT(kern::fsync_dir(to.c_str()), 0);  // not a directory
}

TEST(KernelSpawn, ExactArgumentsAndEnvironment) {
  TempDir dir;
  std::string out = dir.file("out");
  std::string script = dir.file("s.sh");
  write_file(script, "printf '%s|' \"$#\" \"$1\" \"$2\" > \"$OUT\"; env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' | sort >> \"$OUT\"\n");
  std::string out_env = "OUT=" + out;
  const char* argv[] = {"/bin/sh", script.c_str(), "a b", "", nullptr};
  const char* envp[] = {out_env.c_str(), "ORP_X=1", nullptr};
  i64 pid = kern::spawn("/bin/sh", argv, 0, 1, envp);
  ASSERT_GE(pid, 0);
  EXPECT_EQ(kern::waitpid(pid), 0);
  EXPECT_EQ(read_file(out), "2|a b||ORP_X=1\n" + out_env + "\n");
}

TEST(KernelSpawn, ExitStatusesAndSignals) {
  const char* env[] = {nullptr};
  const char* exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
  i64 pid = kern::spawn("/bin/sh", exit3, 0, 1, env);
  ASSERT_GE(pid, 0);
  EXPECT_EQ(kern::waitpid(pid), 3);

  const char* killed[] = {"/bin/sh", "-c", "kill -9 $$", nullptr};
  pid = kern::spawn("/bin/sh", killed, 0, 1, env);
  ASSERT_GE(pid, 0);
  EXPECT_NE(kern::waitpid(pid), 0);

  const char* none[] = {"/nonexistent/program", nullptr};
  EXPECT_LT(kern::spawn("/nonexistent/program", none, 0, 1, env), 0);
}

TEST(KernelSpawn, VelshFallsBackToTheHostShell) {
  TempDir dir;
  std::string script = dir.file("hook");
  write_file(script, "exit 7\n");
  const char* argv[] = {"/bin/velsh", script.c_str(), nullptr};
  const char* env[] = {nullptr};
  i64 pid = kern::spawn("/bin/velsh", argv, 0, 1, env);
  ASSERT_GE(pid, 0);
  EXPECT_EQ(kern::waitpid(pid), 7);
}

TEST(KernelResolve, DottedQuadsAndNames) {
  EXPECT_EQ(kern::resolve("127.0.0.1", 9), 0x7F000001);
  // The length counts, not a NUL.
  EXPECT_EQ(kern::resolve("10.0.2.2xyz", 8), 0x0A000202);
  EXPECT_EQ(kern::resolve("localhost", 9) & 0xFF000000, 0x7F000000);
  EXPECT_LT(kern::resolve("no-such-host.invalid", 20), 0);
  EXPECT_LT(kern::resolve("", 0), 0);
}

// orp links the kernel layer without the block device files: a path that
// the disk tools would take for a device's control or size file is, for
// orp, a plain path below a regular file, which cannot exist.
TEST(KernelFiles, FilesAreNoDevicesForOrp) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  write_file(image, std::string(1 << 20, '\0'));
  EXPECT_LT(kern::open_write((image + "/ctl").c_str()), 0);
  EXPECT_LT(kern::open((image + "/size").c_str()), 0);
  EXPECT_EQ(read_file(image), std::string(1 << 20, '\0'));
}
