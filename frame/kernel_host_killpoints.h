// The test-only kill-point variant of the host kernel layer, built with
// VELKOR_KILL_POINTS into programs that never ship (build/test-bin/).
//
// Every kernel service is counted; after the k-th call has returned, the
// process kills itself with SIGKILL, which stops it at that moment as a
// crash would. Tests use it to stop a program at every point where its
// files can change, one run per point.
//
// Two environment variables, read at the first call:
//
//   VELKOR_KILL_AFTER   k, a decimal number: SIGKILL right after call k
//                       returns (call 1 is the first). Unset or 0: never.
//   VELKOR_KILL_TRACE   a file that receives one line per call: its
//                       number, the service's name and its path argument
//                       if it has one ("17 rename /var/lib/orp/...").
//
// In this variant kernel_host.cpp defines the services proper in
// kern::direct, declared here; kernel_host_killpoints.cpp defines the
// kern services around them. The shipped programs link the plain layer,
// which knows nothing of any of this.
#pragma once

#include "frame/kernel.h"

namespace kern::direct {

[[nodiscard]] i32 open(const char* path);
[[nodiscard]] i32 open_write(const char* path);
[[nodiscard]] i32 open_update(const char* path);
[[nodiscard]] i32 open_regular(const char* path);
[[nodiscard]] i32 open_regular_follow(const char* path);
[[nodiscard]] i32 open_write_regular(const char* path);
[[nodiscard]] i32 open_update_regular(const char* path);
[[nodiscard]] i64 read(i32 fd, void* buf, u64 len);
i64 write(i32 fd, const void* buf, u64 len);
void close(i32 fd);
i32 mkdir(const char* path);
[[nodiscard]] PrivateDir mkdir_private(const char* path);
i32 unlink(const char* path);
[[nodiscard]] i32 rename(const char* from, const char* to);
[[nodiscard]] i32 fsync(i32 fd);
[[nodiscard]] i32 fsync_dir(const char* path);
[[nodiscard]] i64 spawn(const char* path, const char* const* argv, u64 in_fd, u64 out_fd,
                        const char* const* envp);
[[nodiscard]] i64 waitpid(i64 pid);
[[nodiscard]] i64 resolve(const char* name, u64 len);
i64 lseek(i32 fd, u64 offset, i32 origin);
[[noreturn]] void exit(i32 status);

}  // namespace kern::direct
