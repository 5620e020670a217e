// Internals of the host kernel layer: the table that tells, for every open
// descriptor, whether it is a plain host file or one of the kernel's
// emulated device files, and the entry points of the emulations.
//
// Only the host layer includes this header. The system's code sees nothing
// but frame/kernel.h.
#pragma once

#include <spawn.h>

#include "frame/types.h"

namespace kern::host {

// What a descriptor stands for. Plain files are host descriptors used as
// they are; every other kind is served by one of the emulation units.
enum Kind : u8 {
  KIND_FILE = 0,
  KIND_NET_CLONE,  // /net/tcp/clone: reads back the new connection number
  KIND_NET_CTL,    // /net/tcp/<n>/ctl: takes "connect" and "tls" commands
  KIND_NET_DATA,   // /net/tcp/<n>/data: the connection's bytes
  KIND_BLK_SIZE,   // <dev>/size: the device size as decimal text
  KIND_BLK_CTL,    // <dev>/ctl: partitioning and formatting commands
  KIND_BLK_PART,   // <dev>p<i>: a window onto one partition of <dev>
};

// Descriptors at or above this number cannot be tracked; the layer refuses
// to hand them out (a program of the system never holds more than a few).
inline constexpr i32 HOST_FD_MAX = 4096;

enum OpenMode : u8 {
  OPEN_READ = 0,    // open
  OPEN_WRITE = 1,   // open_write: create, discard old contents
  OPEN_UPDATE = 2,  // open_update: create, keep contents
};

void set_kind(i32 fd, Kind kind);
Kind kind_of(i32 fd);

// A host descriptor that stands for an emulated file without host file
// behind it, so that descriptor numbers stay unique and `close` is uniform.
i32 placeholder_fd();

// Closes a host descriptor and forgets its kind.
void release_fd(i32 fd);

// Starts `path` with exactly argv and envp and the given descriptor
// actions (nullptr for none), with default signal dispositions and an
// empty signal mask whatever the caller has set up for itself; with
// own_group, in a new process group of its own (its id the child's). The
// process id, or -1.
i64 spawn_program(const char* path, const char* const* argv, const char* const* envp,
                  const posix_spawn_file_actions_t* actions, bool own_group = false);

// Waits for a child: its exit status, 128 + the signal number for a child
// ended by a signal, -1 when the wait fails.
i64 wait_status(i64 pid);

// The network connection files under /net/. `net_claims` says whether a
// path belongs to them; the other routines act on descriptors of the net
// kinds only.
bool net_claims(const char* path);
i32 net_open(const char* path, OpenMode mode);
i64 net_read(i32 fd, void* buf, u64 len);
i64 net_write(i32 fd, const void* buf, u64 len);
void net_close(i32 fd);

// The block device files. `blk_open` returns false when the path is no
// block device file (then the caller opens it as a plain file); otherwise
// it stores the descriptor, or a negative value, in *fd.
bool blk_open(const char* path, OpenMode mode, i32* fd);
i64 blk_read(i32 fd, void* buf, u64 len);
i64 blk_write(i32 fd, const void* buf, u64 len);
i64 blk_lseek(i32 fd, u64 offset, i32 origin);
void blk_close(i32 fd);

}  // namespace kern::host
