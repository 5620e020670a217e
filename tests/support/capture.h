// Test helpers: capture what the code under test writes to standard output
// and standard error, and scratch directories that remove themselves.
#pragma once

#include <string>

namespace testsupport {

struct Output {
  std::string out;
  std::string err;
};

// Redirects descriptors 1 and 2 into files from construction until
// `finish`, which restores them and returns what was written.
class CaptureOutput {
 public:
  CaptureOutput();
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;
  Output finish();

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
  int file_out_ = -1;
  int file_err_ = -1;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace testsupport
