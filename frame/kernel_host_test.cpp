// The host kernel layer: the behaviour the system's callers rely on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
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

  // Opened without truncation, so writing two bytes at offset 4 replaces "45" and leaves the other
  // eight bytes: "0123ab6789".
  i32 fd = kern::open_update(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::lseek(fd, 4, kern::SEEK_FROM_START), 4);
  EXPECT_EQ(kern::write(fd, "ab", 2), 2);
  kern::close(fd);
  EXPECT_EQ(read_file(path), "0123ab6789");

  // This open empties the file first; otherwise writing "xy" would leave "xy23ab6789".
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
  // Reads move the file position: 3 of the 5 bytes first, then the remaining 2 although 16 were
  // asked for, then 0 at the end.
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
  // The order for replacing a file durably: write the new contents, flush them, rename over the
  // old name, then flush the directory that holds the name. Renaming before the flush could leave
  // the name on incomplete contents after a crash.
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
  // A file cannot be renamed over a directory. The source has to keep its name and contents, so
  // that a failed replacement loses nothing.
  EXPECT_LT(kern::rename(from.c_str(), sub.c_str()), 0);
  EXPECT_EQ(read_file(from), "x");
  EXPECT_EQ(read_file(to), "fresh");

  EXPECT_LT(kern::fsync(-1), 0);
  EXPECT_LT(kern::fsync_dir(dir.file("absent").c_str()), 0);
  EXPECT_LT(kern::fsync_dir(to.c_str()), 0);  // not a directory
}

namespace {

// The permission bits and owner of a path, not following a link.
struct Perm {
  unsigned mode;
  uid_t uid;
};
Perm perm_of(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so that a link is described itself and not through its target.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask 07777 keeps the sticky, setuid and setgid bits along with the permissions, so a mode
  // such as 01777 compares in full.
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid};
}

}  // namespace

TEST(KernelPrivateDir, MadeOrCheckedNeverChanged) {
  TempDir dir;
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // at the path, before the call
    kern::PrivateDir result;
    unsigned mode_after;  // 0: nothing to look at
  };
  // The cases that need an exact mode use mkdir and then chmod, because the umask cuts down the
  // mode given to mkdir but not the one given to chmod. What decides between READY and SHARED is
  // whether others can write: 0755 is ready, 0770 is shared, and 01777 is shared despite its
  // sticky bit.
  const Case cases[] = {
      {"missing, made 0700", [](const std::string&) {}, kern::PRIVATE_DIR_READY, 0700},
      {"ours, 0700", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, kern::PRIVATE_DIR_READY,
       0700},
      // Readable by others is no danger: no one else can put anything in it.
      {"ours, 0755",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0755);
       },
       kern::PRIVATE_DIR_READY, 0755},
      {"ours, group-writable",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       kern::PRIVATE_DIR_SHARED, 0770},
      {"ours, sticky and world-writable",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 01777);
       },
       kern::PRIVATE_DIR_SHARED, 01777},
      {"a link to our directory",
       [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); },
       kern::PRIVATE_DIR_LINK, 0},
      {"a dangling link",
       [&](const std::string& p) { ASSERT_EQ(::symlink((elsewhere + "/x").c_str(), p.c_str()), 0); },
       kern::PRIVATE_DIR_LINK, 0},
      {"a file", [](const std::string& p) { write_file(p, "kept"); }, kern::PRIVATE_DIR_NOT_DIR, 0},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       kern::PRIVATE_DIR_NOT_DIR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own path, named after the case.
    const std::string path = dir.file(c.name);
    c.prepare(path);
    EXPECT_EQ(kern::mkdir_private(path.c_str()), c.result);
    // For an existing directory this is the mode it had before the call: a directory that is too
    // open is reported, not tightened.
    if (c.mode_after != 0) {
      EXPECT_EQ(perm_of(path).mode, c.mode_after);
    }
  }
  EXPECT_EQ(read_file(dir.file("a file")), "kept");
  // The directory behind the link was not touched through it.
  EXPECT_EQ(perm_of(elsewhere).mode, 0700u);
  // Only the last component is made; a missing parent is a failure.
  EXPECT_EQ(kern::mkdir_private(dir.file("absent/d").c_str()), kern::PRIVATE_DIR_FAILED);
  EXPECT_EQ(kern::mkdir_private(nullptr), kern::PRIVATE_DIR_FAILED);
}

TEST(KernelPrivateDir, AnotherUsersDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  const std::string path = dir.file("d");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The test runs as user 0 here, so any other id makes the directory someone else's. Its mode
  // stays 0700, which leaves the owner as the sole reason for the refusal.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(kern::mkdir_private(path.c_str()), kern::PRIVATE_DIR_FOREIGN);
  EXPECT_EQ(perm_of(path).uid, 65534u);
}

// What each open makes of whatever is at a path: a lone regular file is
// opened, anything else refused at once and left as it was.
TEST(KernelRegularFiles, OnlyLoneRegularFilesAreOpened) {
  TempDir dir;
  const std::string victim = dir.file("victim");
  write_file(victim, "victim");
  const std::string regular = dir.file("regular");
  write_file(regular, "old");
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  const std::string dangling = dir.file("dangling");
  // The target's name does not exist. An open that followed the link while creating would make it,
  // and the check after the loop looks for exactly that.
  ASSERT_EQ(::symlink(dir.file("created-through-link").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string hard = dir.file("hard");
  // Gives the victim's contents a second name, so a write through "hard" would change "victim" as
  // well.
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  const std::string subdir = dir.file("sub");
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string path;
    i32 read;    // open_regular: 1 a descriptor, else the negative result
    i32 write;   // open_write_regular likewise
    i32 follow;  // open_regular_follow likewise
  };
  // Any descriptor is folded into 1, as its actual number varies. Failures are negative, so they
  // cannot be mistaken for it.
  const i32 OPEN = 1;
  const i32 REFUSED = kern::OPEN_REFUSED;
  const std::string fifo_link = dir.file("fifo-link");
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  // The file with two names may be read but not opened for writing. A missing file gives a plain
  // -1 for reading and is created for writing, while something of the wrong kind gives
  // OPEN_REFUSED. The following open accepts a link, but only if it leads to a regular file.
  const Case cases[] = {
      {"regular file", regular, OPEN, OPEN, OPEN},
      {"missing file", dir.file("missing"), -1, OPEN, -1},
      {"missing directory", dir.file("no/such"), -1, -1, -1},
      {"link to a regular file", link, REFUSED, REFUSED, OPEN},
      {"dangling link", dangling, REFUSED, REFUSED, -1},
      {"link to a FIFO", fifo_link, REFUSED, REFUSED, REFUSED},
      {"FIFO without a writer or reader", fifo, REFUSED, REFUSED, REFUSED},
      {"a file with a second name", hard, OPEN, REFUSED, OPEN},
      {"directory", subdir, REFUSED, REFUSED, REFUSED},
      {"character device", "/dev/null", REFUSED, REFUSED, REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reading opens come before the writing ones: the write below creates the missing file and
    // empties the regular one, after which neither -1 nor a non-empty read would come out here.
    i32 fd = kern::open_regular(c.path.c_str());
    EXPECT_EQ(fd >= 0 ? OPEN : fd, c.read);
    kern::close(fd);
    fd = kern::open_regular_follow(c.path.c_str());
    EXPECT_EQ(fd >= 0 ? OPEN : fd, c.follow);
    if (fd >= 0) {
      char b[8] = {};
      EXPECT_GT(kern::read(fd, b, sizeof b), 0);  // blocking reads as usual
    }
    kern::close(fd);
    fd = kern::open_write_regular(c.path.c_str());
    EXPECT_EQ(fd >= 0 ? OPEN : fd, c.write);
    kern::close(fd);
    // The updating open keeps to the same rules as the discarding one, so both are held to the
    // write column. For the missing file it finds the one created just above.
    fd = kern::open_update_regular(c.path.c_str());
    EXPECT_EQ(fd >= 0 ? OPEN : fd, c.write);
    kern::close(fd);
  }
  // Nothing refused was written, emptied or created.
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_NE(::access(dir.file("created-through-link").c_str(), F_OK), 0);
  // The missing parent directory was not created on the way to "no/such".
  EXPECT_NE(::access(dir.file("no").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Below a base directory no link is followed at any component: not at the
// file's own name, not at a directory on the way.
TEST(KernelRegularFiles, NothingBelowABaseIsReachedThroughALink) {
  TempDir dir;
  const std::string base = dir.file("base");
  const std::string outside = dir.file("outside");
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/d").c_str(), 0700), 0);
  write_file(base + "/d/f", "inside");
  write_file(outside + "/f", "outside");
  // Two ways out of the base are laid: a link in place of a directory, and one in place of a file
  // inside a real directory.
  ASSERT_EQ(::symlink(outside.c_str(), (base + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/f").c_str(), (base + "/d/filelink").c_str()), 0);
  write_file(base + "/plain", "x");

  const i32 OPEN = 1;
  const i32 REFUSED = kern::OPEN_REFUSED;
  struct Case {
    const char* name;
    const char* rel;
    i32 read;   // open_regular_under: 1 a descriptor, else the negative result
    i32 write;  // open_write_regular_under likewise
  };
  // Empty and "." components are skipped, so ".//d/./f" is d/f. A ".." is refused even though the
  // host would resolve "d/../../outside/f" to an existing file. Refusal is told apart from
  // absence: "plain/f" meets something of the wrong kind and gives OPEN_REFUSED, "no/such" meets
  // nothing and gives -1.
  const Case cases[] = {
      {"a file in a directory", "d/f", OPEN, OPEN},
      {"empty and . components", ".//d/./f", OPEN, OPEN},
      {"a new file", "d/new", -1, OPEN},
      {"through a linked directory", "dirlink/f", REFUSED, REFUSED},
      {"a new name below a linked directory", "dirlink/new", REFUSED, REFUSED},
      {"a link at the name", "d/filelink", REFUSED, REFUSED},
      {"a file taken for a directory", "plain/f", REFUSED, REFUSED},
      {"climbing out", "d/../../outside/f", REFUSED, REFUSED},
      {"absolute", "/etc/passwd", REFUSED, REFUSED},
      {"nothing on the way", "no/such", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading is tried first because the write open creates "d/new", which must still be missing
    // for the read to give -1.
    i32 fd = kern::open_regular_under(base.c_str(), c.rel);
    EXPECT_EQ(fd >= 0 ? OPEN : fd, c.read);
    if (fd >= 0) kern::close(fd);
    fd = kern::open_write_regular_under(base.c_str(), c.rel);
    EXPECT_EQ(fd >= 0 ? OPEN : fd, c.write);
    if (fd >= 0) kern::close(fd);
  }
  struct MkdirCase {
    const char* name;
    const char* rel;
    i32 result;
  };
  // The order matters: "d/./sub//deeper" needs the directory made by the entry before it, as only
  // the last component is created.
  const MkdirCase made[] = {
      {"a new directory", "d/sub", 0},          {"below it, through . and //", "d/./sub//deeper", 0},
      {"below a linked directory", "dirlink/x", -1}, {"a link at the name", "dirlink", -1},
      {"climbing out", "../outside/x", -1},
  };
  for (const MkdirCase& c : made) {
    SCOPED_TRACE(c.name);
    // Any failure counts as -1 here; this table does not tell the reasons apart.
    EXPECT_EQ(kern::mkdir_under(base.c_str(), c.rel) == 0 ? 0 : -1, c.result);
  }
  EXPECT_NE(::access((outside + "/x").c_str(), F_OK), 0);
  // Still the full contents, so the refused write opens did not truncate the file before refusing.
  EXPECT_EQ(read_file(outside + "/f"), "outside");
  EXPECT_NE(::access((outside + "/new").c_str(), F_OK), 0);
  struct stat st {};
  EXPECT_EQ(::stat((base + "/d/sub/deeper").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A directory reached below a base stays the directory it was when the
// next file goes to it: a link put in its place since is not followed.
// Once orp removes or renames anything, or runs a program, the path is
// walked again and the link refused.
TEST(KernelRegularFiles, ALinkPutInPlaceOfADirectoryOnTheWayIsNeverFollowed) {
  TempDir dir;
  const std::string base = dir.file("base");
  const std::string outside = dir.file("outside");
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  // Uses the host's own rename, not kern::rename. Going through the kernel layer would make it
  // forget the directory it has found, and the swap would no longer be one made behind its back.
  const auto swap_for_link = [&] {
    ASSERT_EQ(::rename((base + "/d").c_str(), (base + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (base + "/d").c_str()), 0);
  };
  // unlink removes just the link and not the directory behind it, which frees the name for the
  // real directory to move back.
  const auto undo_swap = [&] {
    ASSERT_EQ(::unlink((base + "/d").c_str()), 0);
    ASSERT_EQ(::rename((base + "/moved").c_str(), (base + "/d").c_str()), 0);
  };
  ASSERT_EQ(kern::mkdir_under(base.c_str(), "d"), 0);
  i32 fd = kern::open_write_regular_under(base.c_str(), "d/a");
  ASSERT_GE(fd, 0);
  kern::close(fd);
  swap_for_link();
  // The directory found before.
  fd = kern::open_write_regular_under(base.c_str(), "d/b");
  // The open succeeds although "d" is now a link, because the directory found earlier is still
  // used. The file therefore lands in "moved", where that directory is now, and not in "outside".
  ASSERT_GE(fd, 0);
  kern::close(fd);
  EXPECT_EQ(::access((base + "/moved/b").c_str(), F_OK), 0);
  const char* const argv[] = {"/bin/true", nullptr};
  const char* const envp[] = {nullptr};
  // This file lies outside the base: removing something unrelated is enough to have the path
  // walked again.
  const std::string unlinked = dir.file("gone");
  write_file(unlinked, "x");
  const struct {
    const char* name;
    std::function<void()> step;
  } changes[] = {
      {"a removal", [&] { EXPECT_EQ(kern::unlink(unlinked.c_str()), 0); }},
      {"a rename", [&] { EXPECT_EQ(kern::rename((base + "/moved/a").c_str(), (base + "/moved/a2").c_str()), 0); }},
      {"a program run", [&] {
         const i64 pid = kern::spawn("/bin/true", argv, 0, 1, envp);
         ASSERT_GT(pid, 0);
         EXPECT_EQ(kern::waitpid(pid), 0);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Each round starts with the link in place, left there by the code above or by the round
    // before, so it has to be undone first.
    undo_swap();
    // Has the layer find the real directory before the swap. Without this, the refusal below could
    // come from a first walk and would say nothing about the step.
    fd = kern::open_write_regular_under(base.c_str(), "d/c");
    ASSERT_GE(fd, 0);
    kern::close(fd);
    swap_for_link();
    c.step();
    // The same kind of open as "d/b" above, with the opposite result: after the step the walk
    // starts afresh from the base and meets the link.
    EXPECT_EQ(kern::open_write_regular_under(base.c_str(), "d/e"), kern::OPEN_REFUSED);
    EXPECT_EQ(kern::mkdir_under(base.c_str(), "d/sub"), -1);
  }
  // Covers both outcomes: names that went into the remembered directory and names that were
  // refused. None may show up behind the link.
  for (const char* name : {"/b", "/c", "/e", "/sub"}) EXPECT_NE(::access((outside + name).c_str(), F_OK), 0) << name;
}

TEST(KernelRegularFiles, ReadAndWriteLikeOpenAndOpenWrite) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_file(path, "0123456789");
  i32 fd = kern::open_write_regular(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::write(fd, "xy", 2), 2);
  EXPECT_EQ(kern::fsync(fd), 0);
  kern::close(fd);
  EXPECT_EQ(read_file(path), "xy");

  // The updating variant writes over the start and keeps the rest.
  fd = kern::open_update_regular(path.c_str());
  ASSERT_GE(fd, 0);
  // One byte over "xy" gives "ay": the start is overwritten and the rest kept.
  EXPECT_EQ(kern::write(fd, "a", 1), 1);
  kern::close(fd);
  EXPECT_EQ(read_file(path), "ay");
  // Puts "xy" back, this time by discarding.
  fd = kern::open_write_regular(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::write(fd, "xy", 2), 2);
  kern::close(fd);

  fd = kern::open_regular(path.c_str());
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 2);
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 0);
  // Read only.
  EXPECT_LT(kern::write(fd, "z", 1), 0);
  kern::close(fd);

  // A new file gets the same permissions as one open_write makes.
  const std::string fresh = dir.file("fresh");
  const std::string plain = dir.file("plain");
  fd = kern::open_write_regular(fresh.c_str());
  ASSERT_GE(fd, 0);
  kern::close(fd);
  fd = kern::open_write(plain.c_str());
  ASSERT_GE(fd, 0);
  kern::close(fd);
  // Compared with each other rather than with a fixed mode, because the result depends on the
  // umask of whoever runs the tests.
  EXPECT_EQ(perm_of(fresh).mode, perm_of(plain).mode);
  EXPECT_EQ(read_file(fresh), "");
}

// A FIFO that someone holds open for reading would let a plain open for
// writing through; it is still no regular file.
TEST(KernelRegularFiles, AFifoWithAPeerIsRefusedToo) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to come first: a non-blocking open for writing fails on a FIFO that no one
  // reads, while one for reading succeeds at once.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(kern::open_write_regular(fifo.c_str()), kern::OPEN_REFUSED);
  EXPECT_EQ(kern::open_regular(fifo.c_str()), kern::OPEN_REFUSED);
  char byte;
  // An empty FIFO with a writer still open gives -1 on a non-blocking read; a result of 1 would
  // mean that a refused open had let a byte through.
  EXPECT_LT(::read(reader, &byte, 1), 1);  // nothing was written into it
  ::close(writer);
  ::close(reader);
}

TEST(KernelSpawn, ExactArgumentsAndEnvironment) {
  TempDir dir;
  std::string out = dir.file("out");
  std::string script = dir.file("s.sh");
  // The first part prints the argument count and the two arguments, each followed by '|'. The
  // second lists the environment, without the variables the shell sets by itself, sorted so that
  // the order is fixed.
  write_file(script, "printf '%s|' \"$#\" \"$1\" \"$2\" > \"$OUT\"; env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' | sort >> \"$OUT\"\n");
  std::string out_env = "OUT=" + out;
  // The script is the shell's $0, so two arguments are counted: one with a space, which must not
  // be split, and an empty one, which must not be dropped.
  const char* argv[] = {"/bin/sh", script.c_str(), "a b", "", nullptr};
  const char* envp[] = {out_env.c_str(), "ORP_X=1", nullptr};
  i64 pid = kern::spawn("/bin/sh", argv, 0, 1, envp);
  ASSERT_GE(pid, 0);
  EXPECT_EQ(kern::waitpid(pid), 0);
  // "2|", "a b|" and "|" for the empty argument, then exactly the two variables passed in. ORP_X
  // sorts before OUT, as 'R' comes before 'U'.
  EXPECT_EQ(read_file(out), "2|a b||ORP_X=1\n" + out_env + "\n");
}

TEST(KernelSpawn, ExitStatusesAndSignals) {
  const char* env[] = {nullptr};
  const char* exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
  i64 pid = kern::spawn("/bin/sh", exit3, 0, 1, env);
  ASSERT_GE(pid, 0);
  EXPECT_EQ(kern::waitpid(pid), 3);

  // The shell kills itself and so has no exit status of its own; the wait must not report that as
  // success.
  const char* killed[] = {"/bin/sh", "-c", "kill -9 $$", nullptr};
  pid = kern::spawn("/bin/sh", killed, 0, 1, env);
  ASSERT_GE(pid, 0);
  EXPECT_NE(kern::waitpid(pid), 0);

  const char* none[] = {"/nonexistent/program", nullptr};
  // A program that cannot be started is reported by spawn itself, so there is no process to wait
  // for.
  EXPECT_LT(kern::spawn("/nonexistent/program", none, 0, 1, env), 0);
}

// A stop request to orp while it waits (SIGINT or SIGTERM to orp alone)
// stops the program and everything it started, in its own process group;
// one that ignores SIGTERM is killed after the grace period. orp itself
// goes on, and the wait reports a failure.
TEST(KernelSpawn, AStopRequestStopsTheWholeGroup) {
  const char* env[] = {nullptr};
  struct Case {
    const char* name;
    const char* script;
    int sig;
  };
  // Each script starts a background child and writes that child's pid to the file named by $0. In
  // the last one the empty trap makes the shell ignore SIGTERM, and the child inherits this, so
  // neither ends until it is killed outright.
  const Case cases[] = {
      {"SIGTERM, a child started in the background", "sleep 300 & echo $! > \"$0\"; wait", SIGTERM},
      {"SIGINT", "sleep 300 & echo $! > \"$0\"; wait", SIGINT},
      {"a group that ignores SIGTERM", "trap '' TERM; sleep 300 & echo $! > \"$0\"; wait; wait", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pidfile = dir.file("pid");
    // With -c, the argument after the script becomes $0, which is how the script learns the path
    // of the pid file.
    const char* argv[] = {"/bin/sh", "-c", c.script, pidfile.c_str(), nullptr};
    const i64 pid = kern::spawn("/bin/sh", argv, 0, 1, env);
    ASSERT_GE(pid, 0);
    // The program leads a process group of its own, so a signal to the group reaches its children
    // but not the test.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
    // The signal is sent from a second thread because this one is blocked in waitpid. The 300 ms
    // give the wait time to begin and the script time to write its child's pid.
    std::thread asker([&c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(::getpid(), c.sig);
    });
    const auto start = std::chrono::steady_clock::now();
    const i64 status = kern::waitpid(pid);
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread refers to c, so it has to end before the loop moves on; a std::thread destroyed
    // without a join would also end the test program.
    asker.join();
    EXPECT_NE(status, 0);
    // Far below the 300 seconds the child would sleep, so the wait ended through the stop and not
    // by itself.
    EXPECT_LT(took, std::chrono::seconds(30));
    // The background child is gone with its group.
    const pid_t child = static_cast<pid_t>(std::stol(read_file(pidfile)));
    // A killed child still counts as existing until it has been reaped, so its absence is polled
    // for: 100 tries 20 ms apart, about two seconds at most.
    for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(child, 0), 0);
  }
}

TEST(KernelSpawn, VelshFallsBackToTheHostShell) {
  TempDir dir;
  std::string script = dir.file("hook");
  write_file(script, "exit 7\n");
  const char* argv[] = {"/bin/velsh", script.c_str(), nullptr};
  const char* env[] = {nullptr};
  i64 pid = kern::spawn("/bin/velsh", argv, 0, 1, env);
  ASSERT_GE(pid, 0);
  // 7 is the script's own status, so a shell did run the file given as its argument, and the
  // status came back unchanged.
  EXPECT_EQ(kern::waitpid(pid), 7);
}

TEST(KernelResolve, DottedQuadsAndNames) {
  // The first part of the address is the highest byte: 127 is 0x7F and the final 1 the lowest
  // byte.
  EXPECT_EQ(kern::resolve("127.0.0.1", 9), 0x7F000001);
  // The length counts, not a NUL.
  EXPECT_EQ(kern::resolve("10.0.2.2xyz", 8), 0x0A000202);
  // Only the top byte is compared, since a host may give localhost any address that starts with
  // 127.
  EXPECT_EQ(kern::resolve("localhost", 9) & 0xFF000000, 0x7F000000);
  // The .invalid domain is reserved and never resolves, so this fails with or without a network.
  EXPECT_LT(kern::resolve("no-such-host.invalid", 20), 0);
  EXPECT_LT(kern::resolve("", 0), 0);
}

// orp links the kernel layer without the block device files: a path that
// the disk tools would take for a device's control or size file is, for
// orp, a plain path below a regular file, which cannot exist.
TEST(KernelFiles, FilesAreNoDevicesForOrp) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  // One MiB of zero bytes, a plausible disk image, so that nothing but the missing device files
  // makes the opens below fail.
  write_file(image, std::string(1 << 20, '\0'));
  EXPECT_LT(kern::open_write((image + "/ctl").c_str()), 0);
  EXPECT_LT(kern::open((image + "/size").c_str()), 0);
  // Neither attempt truncated or altered the image.
  EXPECT_EQ(read_file(image), std::string(1 << 20, '\0'));
}
