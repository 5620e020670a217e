// The kernel services on a POSIX build host.
//
// Plain files map one to one onto host descriptors. Paths of the kernel's
// device trees are handed to the emulation units (kernel_host_net.cpp for
// /net/tcp/, kernel_host_blk.cpp for block devices), which also hand out
// host descriptors so that numbers never collide; a small table remembers
// which unit serves each descriptor. Every descriptor is opened
// close-on-exec, so a spawned program inherits standard input, output and
// error and nothing else.
#include "frame/kernel.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstring>

#include "frame/kernel_host.h"
#ifdef VELKOR_KILL_POINTS
#include "frame/kernel_host_killpoints.h"
#endif

namespace kern {
namespace host {

namespace {
constinit Kind fd_kind[HOST_FD_MAX] = {};
}  // namespace

void set_kind(i32 fd, Kind kind) {
  if (fd >= 0 && fd < HOST_FD_MAX) fd_kind[fd] = kind;
}

Kind kind_of(i32 fd) {
  if (fd < 0 || fd >= HOST_FD_MAX) return KIND_FILE;
  return fd_kind[fd];
}

i32 placeholder_fd() {
  i32 fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= HOST_FD_MAX) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void release_fd(i32 fd) {
  if (fd < 0) return;
  set_kind(fd, KIND_FILE);
  ::close(fd);
}

i64 spawn_program(const char* path, const char* const* argv, const char* const* envp,
                  const posix_spawn_file_actions_t* actions, bool own_group) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, actions, &attr, const_cast<char* const*>(argv),
                       const_cast<char* const*>(envp));
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

i64 wait_status(i64 pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace host

using host::kind_of;

// The test-only variant of this layer (VELKOR_KILL_POINTS) defines the
// services proper in kern::direct and counting ones around them in
// kernel_host_killpoints.cpp; the shipped programs have them in kern.
#ifdef VELKOR_KILL_POINTS
namespace direct {
#endif

static i32 open_plain_at(int dir, const char* path, int flags) {
  i32 fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd >= host::HOST_FD_MAX) {
    ::close(fd);
    return -1;
  }
  if (fd >= 0) host::set_kind(fd, host::KIND_FILE);
  return fd;
}

static i32 open_plain(const char* path, int flags) { return open_plain_at(AT_FDCWD, path, flags); }

static i32 open_mode(const char* path, host::OpenMode mode) {
  if (path == nullptr) return -1;
  if (host::net_claims(path)) return host::net_open(path, mode);
  i32 fd = -1;
  if (host::blk_open(path, mode, &fd)) return fd;
  switch (mode) {
    case host::OPEN_READ:
      return open_plain(path, O_RDONLY);
    case host::OPEN_WRITE:
      return open_plain(path, O_WRONLY | O_CREAT | O_TRUNC);
    case host::OPEN_UPDATE:
      return open_plain(path, O_WRONLY | O_CREAT);
  }
  return -1;
}

i32 open(const char* path) { return open_mode(path, host::OPEN_READ); }
i32 open_write(const char* path) { return open_mode(path, host::OPEN_WRITE); }
i32 open_update(const char* path) { return open_mode(path, host::OPEN_UPDATE); }

// Opens a lone regular file without following a link or blocking. The
// name is looked at first, so that a FIFO or device is refused without
// ever being opened (opening some devices has effects of its own); what
// was opened is then checked again through the descriptor, since the name
// may have changed in between. O_NONBLOCK keeps a FIFO that appears in
// that moment from blocking the open; it is cleared again for the caller,
// which reads and writes regular files in the ordinary blocking way.
//
// With `follow`, for reading only, a link at the name is followed and what
// it leads to must be a regular file. With `keep`, for writing only, a file
// that is there keeps its content.
//
// The name is `path` in the directory open on `dir` (AT_FDCWD: the
// current one, or an absolute path).
static i32 open_lone_regular_at(int dir, const char* path, bool for_write, bool follow = false, bool keep = false) {
  if (path == nullptr) return -1;
  const int nofollow = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (for_write) {
    // Most often nothing has the name yet (a new staging tree): a file
    // created here, exclusively, is a lone regular file and empty, with
    // nothing left to check. Anything at the name (a link included, even
    // a dangling one) makes this fail, and so does any other trouble;
    // both go the long way below, which gives them their results.
    i32 fd = open_plain_at(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY);
    if (fd >= 0) return fd;
  }
  struct stat named;
  if (::fstatat(dir, path, &named, nofollow) == 0) {
    if (!S_ISREG(named.st_mode)) return OPEN_REFUSED;
    if (for_write && named.st_nlink > 1) return OPEN_REFUSED;
  } else if (errno != ENOENT || !for_write) {
    return -1;
  }
  // No O_TRUNC: a refused file must be left as it was, so a file is
  // emptied only once it is known to be the one intended.
  int flags = (for_write ? O_WRONLY | O_CREAT : O_RDONLY) | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY;
  i32 fd = open_plain_at(dir, path, flags);
  if (fd < 0) {
    // ELOOP: a link appeared at the name. Anything else that is there now
    // and is no regular file is refused too.
    const bool link_appeared = errno == ELOOP && !follow;
    struct stat now;
    int there = ::fstatat(dir, path, &now, nofollow);
    if (link_appeared || (there == 0 && !S_ISREG(now.st_mode))) return OPEN_REFUSED;
    return -1;
  }
  struct stat opened;
  bool lone_regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      !(for_write && opened.st_nlink > 1);
  if (!lone_regular) {
    ::close(fd);
    return OPEN_REFUSED;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0 ||
      (for_write && !keep && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

static i32 open_lone_regular(const char* path, bool for_write, bool follow = false, bool keep = false) {
  return open_lone_regular_at(AT_FDCWD, path, for_write, follow, keep);
}

// The parent directory the last call below a base opened, kept open:
// a package's files are written one after another, mostly several to a
// directory, and walking down to it again costs an open and a close per
// component. The descriptor is the directory that walk found, so a link
// put in the path since then is not followed either. It is dropped
// before anything else could change the tree: a spawned program, or a
// removal or rename through these services.
struct ParentCache {
  int fd = -1;
  char base[PATH_MAX];
  char prefix[PATH_MAX];  // rel up to the last component, its "/" included
  u64 prefix_len = 0;
};
static ParentCache parent_cache;

static void parent_cache_drop() {
  if (parent_cache.fd >= 0) ::close(parent_cache.fd);
  parent_cache.fd = -1;
}

// Keeps dir as the parent of rel's last component below base; false when
// the names are too long to keep (the caller then closes dir itself).
static bool parent_cache_keep(const char* base, const char* rel, u64 last, int dir) {
  const u64 base_len = std::strlen(base);
  if (base_len >= PATH_MAX || last >= PATH_MAX) return false;
  parent_cache_drop();
  std::memcpy(parent_cache.base, base, base_len + 1);
  std::memcpy(parent_cache.prefix, rel, last);
  parent_cache.prefix_len = last;
  parent_cache.fd = dir;
  return true;
}

// The directory holding the last component of `rel`, opened below `base`
// without following a link at any component before it: a descriptor
// (O_PATH) with the last component's offset in *last, OPEN_REFUSED when a
// component is a link, not a directory or "..", or -1 when it cannot be
// opened. *kept: the descriptor is the kept parent, which the caller must
// not close.
static int open_parent_under(const char* base, const char* rel, u64* last, bool* kept) {
  *kept = false;
  if (base == nullptr || rel == nullptr || rel[0] == '/') return OPEN_REFUSED;
  u64 leaf = 0;
  for (u64 i = 0; rel[i] != 0; ++i) {
    if (rel[i] == '/') leaf = i + 1;
  }
  const char* l = rel + leaf;
  if (l[0] == 0 || (l[0] == '.' && (l[1] == 0 || (l[1] == '.' && l[2] == 0)))) return OPEN_REFUSED;
  if (parent_cache.fd >= 0 && parent_cache.prefix_len == leaf && std::strcmp(parent_cache.base, base) == 0 &&
      std::memcmp(parent_cache.prefix, rel, leaf) == 0) {
    *last = leaf;
    *kept = true;
    return parent_cache.fd;
  }
  int dir = ::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  u64 start = 0;
  for (u64 i = 0;; ++i) {
    if (rel[i] != '/' && rel[i] != 0) continue;
    const u64 n = i - start;
    if (rel[i] == 0) {
      *last = start;
      break;
    }
    char name[NAME_MAX + 1];
    if (n > NAME_MAX) {
      ::close(dir);
      return -1;
    }
    std::memcpy(name, rel + start, n);
    name[n] = 0;
    start = i + 1;
    if (n == 0 || (n == 1 && name[0] == '.')) continue;
    if (n == 2 && name[0] == '.' && name[1] == '.') {
      ::close(dir);
      return OPEN_REFUSED;
    }
    const int next = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) return err == ENOTDIR || err == ELOOP ? OPEN_REFUSED : -1;
    dir = next;
  }
  *kept = parent_cache_keep(base, rel, *last, dir);
  return dir;
}

// A lone regular file below base, opened through its parent.
static i32 open_lone_regular_under(const char* base, const char* rel, bool for_write) {
  u64 last = 0;
  bool kept = false;
  const int dir = open_parent_under(base, rel, &last, &kept);
  if (dir < 0) return dir;
  const i32 fd = open_lone_regular_at(dir, rel + last, for_write);
  if (!kept) ::close(dir);
  return fd;
}

i32 open_regular(const char* path) { return open_lone_regular(path, false); }
i32 open_regular_under(const char* base, const char* rel) { return open_lone_regular_under(base, rel, false); }
i32 open_write_regular_under(const char* base, const char* rel) { return open_lone_regular_under(base, rel, true); }
i32 open_write_regular(const char* path) { return open_lone_regular(path, true); }
i32 open_regular_follow(const char* path) { return open_lone_regular(path, false, true); }
i32 open_update_regular(const char* path) { return open_lone_regular(path, true, false, true); }

i64 read(i32 fd, void* buf, u64 len) {
  switch (kind_of(fd)) {
    case host::KIND_NET_CLONE:
    case host::KIND_NET_CTL:
    case host::KIND_NET_DATA:
      return host::net_read(fd, buf, len);
    case host::KIND_BLK_SIZE:
    case host::KIND_BLK_CTL:
    case host::KIND_BLK_PART:
      return host::blk_read(fd, buf, len);
    case host::KIND_FILE:
      break;
  }
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

i64 write(i32 fd, const void* buf, u64 len) {
  switch (kind_of(fd)) {
    case host::KIND_NET_CLONE:
    case host::KIND_NET_CTL:
    case host::KIND_NET_DATA:
      return host::net_write(fd, buf, len);
    case host::KIND_BLK_SIZE:
    case host::KIND_BLK_CTL:
    case host::KIND_BLK_PART:
      return host::blk_write(fd, buf, len);
    case host::KIND_FILE:
      break;
  }
  ssize_t n;
  do {
    n = ::write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

void close(i32 fd) {
  if (fd < 0) return;
  switch (kind_of(fd)) {
    case host::KIND_NET_CLONE:
    case host::KIND_NET_CTL:
    case host::KIND_NET_DATA:
      host::net_close(fd);
      return;
    case host::KIND_BLK_SIZE:
    case host::KIND_BLK_CTL:
    case host::KIND_BLK_PART:
      host::blk_close(fd);
      return;
    case host::KIND_FILE:
      break;
  }
  ::close(fd);
}

i32 mkdir(const char* path) { return ::mkdir(path, 0755); }

i32 mkdir_under(const char* base, const char* rel) {
  u64 last = 0;
  bool kept = false;
  const int dir = open_parent_under(base, rel, &last, &kept);
  if (dir < 0) return -1;
  const int r = ::mkdirat(dir, rel + last, 0755);
  if (!kept) ::close(dir);
  return r;
}

PrivateDir mkdir_private(const char* path) {
  if (path == nullptr) return PRIVATE_DIR_FAILED;
  // An existing name is examined below; any other failure to create is
  // seen there too, as nothing to examine.
  (void)::mkdir(path, 0700);
  struct stat st;
  if (::lstat(path, &st) != 0) return PRIVATE_DIR_FAILED;
  if (S_ISLNK(st.st_mode)) return PRIVATE_DIR_LINK;
  if (!S_ISDIR(st.st_mode)) return PRIVATE_DIR_NOT_DIR;
  if (st.st_uid != ::geteuid()) return PRIVATE_DIR_FOREIGN;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return PRIVATE_DIR_SHARED;
  return PRIVATE_DIR_READY;
}

i32 unlink(const char* path) {
  parent_cache_drop();
  return ::unlink(path);
}

i32 rename(const char* from, const char* to) {
  parent_cache_drop();
  if (from == nullptr || to == nullptr) return -1;
  return ::rename(from, to);
}

static i32 fsync_host(i32 fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r < 0 && errno == EINTR);
  return r;
}

i32 fsync(i32 fd) {
  // Only plain files have data of their own to flush; the emulated device
  // files are served from memory or pass their writes on at once.
  if (fd < 0 || kind_of(fd) != host::KIND_FILE) return -1;
  return fsync_host(fd);
}

i32 fsync_dir(const char* path) {
  if (path == nullptr) return -1;
  i32 fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  i32 r = fsync_host(fd);
  ::close(fd);
  return r;
}

// The system shell. A build host rarely has it; its POSIX shell stands in.
static constexpr char VELSH_PATH[] = "/bin/velsh";
static constexpr char HOST_SHELL_PATH[] = "/bin/sh";

// A program started through `spawn` runs in a process group of its own,
// so that everything it starts can be stopped together: when orp is asked
// to stop (SIGINT or SIGTERM) while it waits, the signal is passed on as
// SIGTERM to that whole group, and SIGKILL follows if the group has not
// ended after a grace period. When orp's standard input is the terminal it
// is in the foreground of, the program's group is given the terminal for
// as long as it runs (so that it can read it, and a Ctrl-C there reaches
// it), and orp takes it back afterwards.
namespace {

// The child being waited for, and whether the terminal was handed to it.
struct Spawned {
  pid_t pid = -1;
  int tty = -1;
};
Spawned spawned;

// A stop request that arrived while waiting: the signal's number, or 0.
volatile sig_atomic_t stop_request = 0;

void on_stop_request(int sig) { stop_request = sig; }

// The time orp gives a stopped group before killing it.
constexpr long STOP_GRACE_MS = 5000;
constexpr long STOP_POLL_MS = 20;

// Gives the terminal's foreground to `group`, with SIGTTOU held off: a
// process outside the foreground may set it only so.
void set_foreground(int tty, pid_t group) {
  sigset_t ttou;
  sigset_t old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(tty, group);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

i64 spawn(const char* path, const char* const* argv, u64 in_fd, u64 out_fd,
          const char* const* envp) {
  // The program may change any directory.
  parent_cache_drop();
  if (path == nullptr || argv == nullptr || envp == nullptr) return -1;
  const char* program = path;
  if (std::strcmp(path, VELSH_PATH) == 0 && ::access(VELSH_PATH, X_OK) != 0) {
    program = HOST_SHELL_PATH;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (in_fd != 0) posix_spawn_file_actions_adddup2(&actions, static_cast<int>(in_fd), 0);
  if (out_fd != 1) posix_spawn_file_actions_adddup2(&actions, static_cast<int>(out_fd), 1);
  i64 pid = host::spawn_program(program, argv, envp, &actions, true);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return pid;
  spawned.pid = static_cast<pid_t>(pid);
  spawned.tty = -1;
  const int in = static_cast<int>(in_fd);
  if (::isatty(in) == 1 && ::tcgetpgrp(in) == ::getpgrp()) {
    set_foreground(in, spawned.pid);
    spawned.tty = in;
    // A program that touched the terminal before it was its own stopped
    // at once; it goes on now.
    (void)::kill(-spawned.pid, SIGCONT);
  }
  return pid;
}

i64 waitpid(i64 pid) {
  if (static_cast<pid_t>(pid) != spawned.pid) return host::wait_status(pid);
  struct sigaction stop = {};
  stop.sa_handler = on_stop_request;
  sigemptyset(&stop.sa_mask);
  struct sigaction old_int = {};
  struct sigaction old_term = {};
  stop_request = 0;
  ::sigaction(SIGINT, &stop, &old_int);
  ::sigaction(SIGTERM, &stop, &old_term);
  int status = 0;
  pid_t r = -1;
  long waited_ms = -1;  // since the group was asked to stop; -1: not asked
  for (;;) {
    if (stop_request != 0 && waited_ms < 0) {
      (void)::kill(-spawned.pid, SIGTERM);
      waited_ms = 0;
    }
    r = ::waitpid(spawned.pid, &status, waited_ms < 0 ? 0 : WNOHANG);
    if (r == spawned.pid || (r < 0 && errno != EINTR)) break;
    if (r == 0) {
      if (waited_ms >= STOP_GRACE_MS) (void)::kill(-spawned.pid, SIGKILL);
      timespec nap = {0, STOP_POLL_MS * 1000000L};
      ::nanosleep(&nap, nullptr);
      waited_ms += STOP_POLL_MS;
    }
  }
  // What the program left running in its group ends with it.
  if (stop_request != 0) (void)::kill(-spawned.pid, SIGKILL);
  if (spawned.tty >= 0) set_foreground(spawned.tty, ::getpgrp());
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  spawned = Spawned{};
  if (r < 0) return -1;
  if (WIFEXITED(status)) return stop_request != 0 && WEXITSTATUS(status) == 0 ? 128 + stop_request : WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

i64 resolve(const char* name, u64 len) {
  // Host names are at most 255 bytes; a NUL inside one cannot be passed on.
  char host[256];
  if (name == nullptr || len == 0 || len >= sizeof host) return -1;
  std::memcpy(host, name, len);
  host[len] = 0;
  if (std::strlen(host) != len) return -1;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
  i64 addr = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      addr = static_cast<i64>(ntohl(sin->sin_addr.s_addr));
      break;
    }
  }
  freeaddrinfo(res);
  return addr;
}

i64 lseek(i32 fd, u64 offset, i32 origin) {
  if (kind_of(fd) == host::KIND_BLK_PART) return host::blk_lseek(fd, offset, origin);
  int whence = SEEK_SET;
  if (origin == SEEK_FROM_CURRENT) whence = SEEK_CUR;
  if (origin == SEEK_FROM_END) whence = SEEK_END;
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}

i32 is_terminal(i32 fd) { return ::isatty(fd) == 1 ? 1 : 0; }

u64 clock_ms() {
  timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
}

void exit(i32 status) { ::_exit(status); }

#ifdef VELKOR_KILL_POINTS
}  // namespace direct
#endif

}  // namespace kern
