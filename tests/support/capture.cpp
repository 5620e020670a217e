/*
 * Swaps standard output and standard error for in-memory files, and provides scratch directories
 * and whole-file reads and writes. The capture's constructor saves the real descriptors; finish
 * puts them back and collects the text, and the destructor calls it for tests that did not.
 */
#include "tests/support/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testsupport {

static std::string drain(int fd) {
  std::string s;
  // Writing left the shared file offset at the end.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

CaptureOutput::CaptureOutput() {
  // Text buffered earlier must reach the real output, not the capture.
  fflush(stdout);
  fflush(stderr);
  file_out_ = memfd_create("capture-out", MFD_CLOEXEC);
  file_err_ = memfd_create("capture-err", MFD_CLOEXEC);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  dup2(file_out_, 1);
  dup2(file_err_, 2);
}

Output CaptureOutput::finish() {
  Output o;
  // A second call, such as the destructor's, returns empty output.
  if (saved_out_ < 0) return o;
  // Buffered text must land in the capture before the descriptors are switched back.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  saved_out_ = saved_err_ = -1;
  o.out = drain(file_out_);
  o.err = drain(file_err_);
  close(file_out_);
  close(file_err_);
  return o;
}

CaptureOutput::~CaptureOutput() { finish(); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/velkor-test-XXXXXX";
  // mkdtemp replaces the X's in place.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testsupport
