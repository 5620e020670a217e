// Test helper: the kernel services over an in-memory file system with
// fault injection and a model of what survives a kill or a loss of power.
#include "tests/support/fake_kernel.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <type_traits>
#include <utility>

#include "frame/kernel.h"

namespace fakekern {
namespace {

struct Inode {
  std::string data;
  std::string durable;  // what the last fsync flushed
};

struct OpenFile {
  std::size_t inode;
  std::size_t pos;
};

struct Snapshot {
  Files killed;
  Files power_lost;
};

struct World {
  std::set<std::string> dirs{"/"};
  std::vector<Inode> inodes;
  std::map<std::string, std::size_t> names;    // entries as programs see them
  std::map<std::string, std::size_t> durable;  // entries as storage holds them
  std::map<i32, OpenFile> fds;
  i32 next_fd = 100;
  std::vector<std::string> log;
  std::vector<Snapshot> before;  // state before each logged call
  bool snapshots = true;         // whether `before` is kept
  std::map<std::size_t, Fault> faults;
};

World world;

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

Files current_files() {
  Files f;
  for (const auto& [path, inode] : world.names) f[path] = world.inodes[inode].data;
  return f;
}

Files durable_files() {
  Files f;
  for (const auto& [path, inode] : world.durable) f[path] = world.inodes[inode].durable;
  return f;
}

// Logs a call and says how it is to fail, if it is.
std::optional<Fault> begin(const std::string& what) {
  if (world.snapshots) world.before.push_back({current_files(), durable_files()});
  world.log.push_back(what);
  auto it = world.faults.find(world.log.size() - 1);
  if (it == world.faults.end()) return std::nullopt;
  return it->second;
}

i32 new_fd(std::size_t inode) {
  i32 fd = world.next_fd++;
  world.fds[fd] = {inode, 0};
  return fd;
}

bool is_std(i32 fd) { return fd >= 0 && fd <= 2; }

i32 open_file(const char* path, const char* service, bool create, bool truncate) {
  std::string p = path;
  if (begin(std::string(service) + " " + p)) return -1;
  if (world.dirs.count(p) != 0) return -1;
  auto it = world.names.find(p);
  if (it == world.names.end()) {
    if (!create || world.dirs.count(parent_of(p)) == 0) return -1;
    world.inodes.push_back({});
    it = world.names.emplace(p, world.inodes.size() - 1).first;
  } else if (truncate) {
    world.inodes[it->second].data.clear();
  }
  return new_fd(it->second);
}

}  // namespace

void reset() { world = World{}; }

void keep_snapshots(bool on) { world.snapshots = on; }

void add_dir(const std::string& path) { world.dirs.insert(path); }

void put_file(const std::string& path, const std::string& content) {
  world.inodes.push_back({content, content});
  world.names[path] = world.inodes.size() - 1;
  world.durable[path] = world.inodes.size() - 1;
}

std::optional<std::string> file(const std::string& path) {
  auto it = world.names.find(path);
  if (it == world.names.end()) return std::nullopt;
  return world.inodes[it->second].data;
}

void inject(std::size_t call, Fault how) { world.faults[call] = how; }

const std::vector<std::string>& calls() { return world.log; }

Files killed_before(std::size_t call) {
  return call < world.before.size() ? world.before[call].killed : current_files();
}

Files power_lost_before(std::size_t call) {
  return call < world.before.size() ? world.before[call].power_lost : durable_files();
}

}  // namespace fakekern

// The services the in-memory kernel models. A service that is not defined
// here is found in `unmodelled` below instead (a name declared in a
// namespace hides those of the namespaces it names in a using-directive),
// so a new service needs nothing here until a test needs it to behave.
namespace fakekern::model {

using kern::PrivateDir;
using kern::PRIVATE_DIR_FAILED;
using kern::PRIVATE_DIR_NOT_DIR;
using kern::PRIVATE_DIR_READY;
using kern::SEEK_FROM_END;
using kern::SEEK_FROM_START;

i32 open(const char* path) { return open_file(path, "open", false, false); }
i32 open_write(const char* path) { return open_file(path, "open_write", true, true); }
i32 open_update(const char* path) { return open_file(path, "open_update", true, false); }
// The in-memory file system holds no links, FIFOs or devices, and a file
// has one name: every file is a lone regular file.
i32 open_regular(const char* path) { return open_file(path, "open_regular", false, false); }
i32 open_write_regular(const char* path) { return open_file(path, "open_write_regular", true, true); }
i32 open_update_regular(const char* path) { return open_file(path, "open_update_regular", true, false); }
i32 open_regular_follow(const char* path) { return open_file(path, "open_regular_follow", false, false); }

i64 read(i32 fd, void* buf, u64 len) {
  if (begin("read")) return -1;
  auto it = world.fds.find(fd);
  if (it == world.fds.end()) return -1;
  const std::string& data = world.inodes[it->second.inode].data;
  std::size_t pos = std::min(it->second.pos, data.size());
  std::size_t n = std::min<std::size_t>(len, data.size() - pos);
  std::memcpy(buf, data.data() + pos, n);
  it->second.pos = pos + n;
  return static_cast<i64>(n);
}

i64 write(i32 fd, const void* buf, u64 len) {
  if (is_std(fd)) return ::write(fd, buf, len);
  std::optional<Fault> fault = begin("write " + std::to_string(len));
  auto it = world.fds.find(fd);
  if (it == world.fds.end()) return -1;
  if (fault == FAIL) return -1;
  if (fault == FULL) return 0;
  if (fault == SHORT && len > 1) len /= 2;
  std::string& data = world.inodes[it->second.inode].data;
  std::size_t pos = it->second.pos;
  if (data.size() < pos + len) data.resize(pos + len);
  std::memcpy(data.data() + pos, buf, len);
  it->second.pos = pos + len;
  return static_cast<i64>(len);
}

void close(i32 fd) {
  if (is_std(fd)) return;
  (void)begin("close");
  world.fds.erase(fd);
}

i32 mkdir(const char* path) {
  std::string p = path;
  if (begin("mkdir " + p)) return -1;
  if (world.dirs.count(p) != 0 || world.names.count(p) != 0) return -1;
  if (world.dirs.count(parent_of(p)) == 0) return -1;
  world.dirs.insert(p);
  return 0;
}

// Every directory belongs to the caller and is private to it.
PrivateDir mkdir_private(const char* path) {
  std::string p = path;
  if (begin("mkdir_private " + p)) return PRIVATE_DIR_FAILED;
  if (world.dirs.count(p) != 0) return PRIVATE_DIR_READY;
  if (world.names.count(p) != 0) return PRIVATE_DIR_NOT_DIR;
  if (world.dirs.count(parent_of(p)) == 0) return PRIVATE_DIR_FAILED;
  world.dirs.insert(p);
  return PRIVATE_DIR_READY;
}

i32 unlink(const char* path) {
  std::string p = path;
  if (begin("unlink " + p)) return -1;
  return world.names.erase(p) == 1 ? 0 : -1;
}

i32 rename(const char* from, const char* to) {
  std::string f = from;
  std::string t = to;
  if (begin("rename " + f + " " + t)) return -1;
  auto it = world.names.find(f);
  if (it == world.names.end() || world.dirs.count(t) != 0) return -1;
  if (world.dirs.count(parent_of(t)) == 0) return -1;
  std::size_t inode = it->second;
  world.names.erase(it);
  world.names[t] = inode;
  return 0;
}

i32 fsync(i32 fd) {
  if (begin("fsync")) return -1;
  auto it = world.fds.find(fd);
  if (it == world.fds.end()) return -1;
  Inode& inode = world.inodes[it->second.inode];
  inode.durable = inode.data;
  return 0;
}

i32 fsync_dir(const char* path) {
  std::string dir = path;
  if (begin("fsync_dir " + dir)) return -1;
  if (world.dirs.count(dir) == 0) return -1;
  std::erase_if(world.durable, [&](const auto& e) { return parent_of(e.first) == dir; });
  for (const auto& [name, inode] : world.names) {
    if (parent_of(name) == dir) world.durable[name] = inode;
  }
  return 0;
}

i64 lseek(i32 fd, u64 offset, i32 origin) {
  auto it = world.fds.find(fd);
  if (it == world.fds.end()) return -1;
  std::size_t size = world.inodes[it->second.inode].data.size();
  std::size_t base = origin == SEEK_FROM_START ? 0 : origin == SEEK_FROM_END ? size : it->second.pos;
  it->second.pos = base + offset;
  return static_cast<i64>(it->second.pos);
}

[[noreturn]] void exit(i32 status) { ::_exit(status); }

}  // namespace fakekern::model

// A service the in-memory kernel does not model (starting programs,
// resolving names) fails at once, without a line in the call log, as a
// service fails: -1, PRIVATE_DIR_FAILED, or nothing. One that never
// returns ends the test.
namespace fakekern::unmodelled {

template <typename R, typename... Args>
R fails(const Args&...) {
  if constexpr (std::is_same_v<R, kern::PrivateDir>) {
    return kern::PRIVATE_DIR_FAILED;
  } else if constexpr (!std::is_void_v<R>) {
    return -1;
  }
}

template <typename... Args>
[[noreturn]] void ends(const Args&...) {
  std::abort();
}

using kern::PrivateDir;

#define KERN_SERVICE(attributes, result, name, parameters, arguments, traced) \
  result name parameters { return fails<result> arguments; }
#define KERN_SERVICE_NORETURN(name, parameters, arguments) \
  [[noreturn]] void name parameters { ends arguments; }
#include "frame/kernel_services.def"

}  // namespace fakekern::unmodelled

namespace fakekern::model {
using namespace unmodelled;
}  // namespace fakekern::model

// Every kernel service, as the model has it or else as it fails.
namespace kern {

#define KERN_SERVICE(attributes, result, name, parameters, arguments, traced) \
  result name parameters { return fakekern::model::name arguments; }
#define KERN_SERVICE_NORETURN(name, parameters, arguments) \
  void name parameters { fakekern::model::name arguments; }
#include "frame/kernel_services.def"

}  // namespace kern
