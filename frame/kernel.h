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
//
// The services are listed once, each with its documentation, in
// frame/kernel_services.def; this header declares them from that list, as
// the kill-point variant of the host layer and the tests' in-memory kernel
// define theirs from it.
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

// Returned by the services that open only a lone regular file
// (`open_regular` and its kin, frame/kernel_services.def) when the path
// names something else: a link, a FIFO, a device, a directory, or a file
// with other names too.
inline constexpr i32 OPEN_REFUSED = -2;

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

// The services themselves, each documented in the list.
#define KERN_SERVICE(attributes, result, name, parameters, arguments, traced) attributes result name parameters;
#define KERN_SERVICE_NORETURN(name, parameters, arguments) [[noreturn]] void name parameters;
#include "frame/kernel_services.def"

}  // namespace kern
