// Test helper: the kernel services over an in-memory file system, for
// tests that must make any step of a file operation fail, or see what a
// kill or a loss of power at any step would leave behind.
//
// A test executable that lists fake_kernel.cpp among its SOURCES gets
// these definitions of every kern:: service in place of the host layer's
// (an archive member is linked only for symbols still undefined, and this
// file defines them all, from the list in frame/kernel_services.def).
// Services it does not model, such as `spawn` and `resolve`, fail. Descriptors
// 1 and 2 still write to the real standard output and error, so
// CaptureOutput works as usual.
//
// The file system holds directories and files by absolute path. Each file
// is an inode with its current data and its durable data (what `fsync`
// last flushed); each directory entry is current, and durable once
// `fsync_dir` flushed the directory. A loss of power leaves exactly the
// durable entries with their durable data. That is the least a POSIX file
// system promises, so code that keeps its files whole here keeps them
// whole on any of them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakekern {

// Path to content of every file.
using Files = std::map<std::string, std::string>;

// Empties the file system (only "/" exists), the call log and the faults.
void reset();
// Creates directories and files; both are durable at once.
void add_dir(const std::string& path);
void put_file(const std::string& path, const std::string& content);

// The current content of a file, if there is one at the path.
std::optional<std::string> file(const std::string& path);

// How a service call made to fail fails.
enum Fault {
  FAIL,   // the call returns -1 and changes nothing
  FULL,   // a write returns 0: the device is full
  SHORT,  // a write takes only half its bytes (at least one)
};
// Makes call number `call` of the log (counted from 0) fail.
void inject(std::size_t call, Fault how);

// Every file system call made since `reset`, one line each: the service's
// name and its path (a write: "write" and its byte count). Writes to
// descriptors 1 and 2 are not calls of the file system and not logged.
const std::vector<std::string>& calls();

// What a program killed just before call `call` leaves on disk (for the
// number of calls made: after the last), and what a loss of power at that
// moment leaves.
Files killed_before(std::size_t call);
Files power_lost_before(std::size_t call);

// Whether the state before each call is kept for the two above (it is
// after `reset`). Keeping it copies every file at every call; a fuzz
// target that never asks turns it off to run many times faster.
void keep_snapshots(bool on);

}  // namespace fakekern
