// The kernel services every program of the system calls.
//
// On velkor these are system calls. On a build host the same interface is
// provided by the host layer (kernel_host*.cpp) over POSIX, with the
// kernel's device files (the network connection files under /net/tcp/ and
// the block device `size` and `ctl` files) emulated behind the same
// open/read/write/close calls, so no caller can tell the difference.
//
// The services live in namespace `kern` so that they never collide with the
// C library's functions of the same names. Every call that returns a
// descriptor or a count reports failure with a negative value.
#pragma once

#include "frame/types.h"

namespace kern {

inline constexpr i32 STDIN = 0;
inline constexpr i32 STDOUT = 1;
inline constexpr i32 STDERR = 2;

// Seek origins understood by `lseek`.
inline constexpr i32 SEEK_FROM_START = 0;
inline constexpr i32 SEEK_FROM_CURRENT = 1;
inline constexpr i32 SEEK_FROM_END = 2;

// Opens a file for reading.
[[nodiscard]] i32 open(const char* path);

// Opens a file for writing. A regular file is created when missing and its
// old contents are discarded. On a control file every write is one command;
// the data file of a network connection is also read through this
// descriptor.
[[nodiscard]] i32 open_write(const char* path);

// Opens a file for writing in place: a regular file is created when missing
// but keeps its contents; writing starts at offset 0 and `lseek` moves it.
// Block devices and partition windows are opened the same way as with
// `open_write` (neither ever discards anything).
[[nodiscard]] i32 open_update(const char* path);

// Files in a directory that someone else may have prepared (the scratch
// directories under /tmp) are opened through the next two services. A
// symbolic link at the path's last component is never followed, and
// anything there but a regular file (a directory, a FIFO, a device, a
// socket) is refused without being opened for use, so a planted FIFO can
// never block the caller and a planted link can never redirect a write.
// Earlier components of the path are followed as usual: the caller makes
// sure they are directories no one else may change (`mkdir_private`).
//
// Both return a descriptor, OPEN_REFUSED when the path names something
// other than a lone regular file, or another negative value when it cannot
// be opened at all (nothing there, no permission).
inline constexpr i32 OPEN_REFUSED = -2;

// Opens a regular file for reading, as `open` does, with the refusals
// above.
[[nodiscard]] i32 open_regular(const char* path);

// Opens a regular file for reading like `open_regular`, except that a
// symbolic link at the last component is followed: for a file in a
// directory only the caller may change, whose name may stand for a file
// kept elsewhere, but where a FIFO, a device or a directory must still be
// refused (OPEN_REFUSED) without blocking.
[[nodiscard]] i32 open_regular_follow(const char* path);

// Opens a regular file for writing, as `open_write` does (created when
// missing, with the same permissions; otherwise emptied), with the refusals
// above. A file that has more names than this one (hard links) is refused
// too, since writing it would change the file those names stand for. A
// refused file is left exactly as it was.
[[nodiscard]] i32 open_write_regular(const char* path);

// Opens a regular file for writing like `open_write_regular`, except that
// an existing file keeps its content (writing starts at offset 0), as
// `open_update` does.
[[nodiscard]] i32 open_update_regular(const char* path);

// Reads at most `len` bytes; 0 at end of file.
[[nodiscard]] i64 read(i32 fd, void* buf, u64 len);

// Writes at most `len` bytes and returns how many were written.
i64 write(i32 fd, const void* buf, u64 len);

void close(i32 fd);

// Creates one directory level. Callers ignore the result: an existing
// directory is no error to them.
i32 mkdir(const char* path);

// What `mkdir_private` found at its path. Only PRIVATE_DIR_READY makes it
// safe to create files in the directory and to trust what is in it.
enum PrivateDir : u32 {
  PRIVATE_DIR_READY,     // a directory of the calling user that no one else may write into
  PRIVATE_DIR_LINK,      // a symbolic link (not followed)
  PRIVATE_DIR_NOT_DIR,   // a regular file, FIFO, device or socket
  PRIVATE_DIR_FOREIGN,   // a directory owned by another user
  PRIVATE_DIR_SHARED,    // the caller's directory, but its group or others may write into it
  PRIVATE_DIR_FAILED,    // nothing could be created there, or it could not be examined
};

// Makes sure `path` is a directory private to the calling user. When
// nothing has that name, it is created readable, writable and searchable
// by the caller alone (mode 0700). Whether created now or found, what is
// at the path is then examined without following a symbolic link: it must
// be a directory, owned by the caller, that neither its group nor others
// may write into. Such a directory cannot be renamed, replaced or filled by
// anyone but the caller (and the superuser) as long as its parent lets only
// owners rename entries (a sticky /tmp) or is such a directory itself.
// Nothing that was found is changed.
[[nodiscard]] PrivateDir mkdir_private(const char* path);

// Removes a file.
i32 unlink(const char* path);

// Gives the file at `from` the name `to` in one step, replacing a file
// that has that name: anyone opening `to` finds either the file it named
// before or the renamed one, never neither. Both names lie in one
// directory tree of one device. 0, or negative with nothing changed.
[[nodiscard]] i32 rename(const char* from, const char* to);

// Flushes the data of the file open for writing on fd to storage, so that
// it survives a loss of power from the moment this returns 0. Negative
// when it could not be flushed (the data may be lost).
[[nodiscard]] i32 fsync(i32 fd);

// Flushes the entries of the directory at `path` (names created, renamed
// or removed in it) to storage, as `fsync` does for a file's data.
[[nodiscard]] i32 fsync_dir(const char* path);

// Starts `path` with exactly the given argument and environment vectors
// (both null-terminated); nothing else is inherited. The child's standard
// input is the caller's descriptor `in_fd` and its standard output the
// caller's descriptor `out_fd`; its standard error is the caller's.
// Returns the process id, or a negative value.
[[nodiscard]] i64 spawn(const char* path, const char* const* argv, u64 in_fd, u64 out_fd,
                        const char* const* envp);

// Waits for the child to end and returns its exit status: 0 means success;
// a child ended by a signal gives a non-zero status, and a failed wait a
// negative one.
[[nodiscard]] i64 waitpid(i64 pid);

// Resolves a host name (`len` bytes, not NUL-terminated) to an IPv4
// address: the low 32 bits of the result hold it with the first octet in
// the most significant byte. Negative when the name does not resolve.
[[nodiscard]] i64 resolve(const char* name, u64 len);

// Moves the file offset; returns the new offset or a negative value.
i64 lseek(i32 fd, u64 offset, i32 origin);

[[noreturn]] void exit(i32 status);

}  // namespace kern
