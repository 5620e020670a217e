#include "orp/transport/fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orp/transport/url.h"
#include "tests/support/capture.h"

using testsupport::CaptureOutput;
using testsupport::TempDir;
using testsupport::write_file;

TEST(BuildUrlPath, JoinsRelativePathsToTheRepositoryPath) {
  struct Case {
    const char* url;
    const char* rel;
    const char* path;
  };
  // Only the end of the repository path decides whether a slash is added, so a leading slash in
  // rel gives "//". A full URL as rel is appended as plain text and cannot change the host.
  const Case cases[] = {
      {"https://h", "index.json", "/index.json"},
      {"https://h/", "index.json", "/index.json"},
      {"http://h:81/pkgs/", "index.json", "/pkgs/index.json"},
      {"http://h/r", "pool/a.tar.gz", "/r/pool/a.tar.gz"},
      {"http://h/r", "/pool/a.tar.gz", "/r//pool/a.tar.gz"},
      {"http://h/r", "http://evil/x", "/r/http://evil/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " + " + c.rel);
    Url url{};
    ASSERT_EQ(parse_url(c.url, &url), 0);
    char path[FETCH_PATH_CAP];
    build_url_path(url, c.rel, path);
    EXPECT_STREQ(path, c.path);
  }
}

TEST(BuildUrlPath, NeverOverrunsItsBuffer) {
  Url url{};
  ASSERT_EQ(parse_url(("http://h/" + std::string(1100, 'p')).c_str(), &url), 0);
  std::string rel(600, 'r');
  // An exactly sized buffer, so that the sanitizers see any byte beyond it.
  std::vector<char> path(FETCH_PATH_CAP);
  build_url_path(url, rel.c_str(), path.data());
  // Two cuts meet here: parse_url keeps 1023 bytes of the path, then the join adds a slash and has
  // room for 511 of the 600 bytes of rel, 1535 in all before the NUL.
  EXPECT_EQ(std::string(path.data()), "/" + std::string(1022, 'p') + "/" + std::string(511, 'r'));
}

TEST(BuildFilePath, JoinsAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* url;
    const char* rel;
    const char* path;
  };
  const Case cases[] = {
      {"file:///srv/repo", "index.json", "/srv/repo/index.json"},
      {"file:///srv/repo/", "index.json", "/srv/repo/index.json"},
      {"file:///", "index.json", "/index.json"},
      {"file://", "index.json", "/index.json"},
      {"file://srv/repo", "index.json", "srv/repo/index.json"},
      {"file:///r", "/pool/a.tar.gz", "/r//pool/a.tar.gz"},
  };
  char dst[64];
  Url url{};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " + " + c.rel);
    ASSERT_EQ(parse_url(c.url, &url), 0);
    ASSERT_EQ(build_file_path(url, dst, sizeof dst, c.rel), 0);
    EXPECT_STREQ(dst, c.path);
  }
  // "/r/" and 9 bytes make 12: they fit 13 bytes, not 12.
  ASSERT_EQ(parse_url("file:///r", &url), 0);
  char small[13];
  EXPECT_EQ(build_file_path(url, small, sizeof small, "123456789"), 0);
  EXPECT_STREQ(small, "/r/123456789");
  EXPECT_EQ(build_file_path(url, small, 12, "123456789"), -1);
}

TEST(FetchFile, ReadsFilesSmallerThanTheBuffer) {
  TempDir dir;
  write_file(dir.file("index.json"), "{}");
  // With 16 bytes of room, 15 is the longest file accepted.
  std::vector<char> buf(16);
  Url url{};
  ASSERT_EQ(parse_url(("file://" + dir.path() + "/").c_str(), &url), 0);

  CaptureOutput cap;
  EXPECT_EQ(fetch_to_buf(url, "index.json", buf.data(), buf.size()), 2);
  EXPECT_EQ(std::string(buf.data(), 2), "{}");

  // A local path is no request: a space or a line feed in it is no harm.
  write_file(dir.file("pool a\nb.tar.gz"), "gz");
  EXPECT_EQ(fetch_to_buf(url, "pool a\nb.tar.gz", buf.data(), buf.size()), 2);

  write_file(dir.file("index.json"), std::string(15, 'x'));
  EXPECT_EQ(fetch_to_buf(url, "index.json", buf.data(), buf.size()), 15);
  // One capture spans the three successful fetches, which must print nothing; each failure below
  // gets a capture of its own.
  auto quiet = cap.finish();
  EXPECT_EQ(quiet.err, "");

  // A file that fills the buffer is refused, even at exactly its size.
  write_file(dir.file("index.json"), std::string(16, 'x'));
  CaptureOutput cap2;
  EXPECT_EQ(fetch_to_buf(url, "index.json", buf.data(), buf.size()), -1);
  EXPECT_EQ(cap2.finish().err, "orp: file exceeds buffer cap\n");

  CaptureOutput cap3;
  EXPECT_EQ(fetch_to_buf(url, "missing.json", buf.data(), buf.size()), -1);
  EXPECT_EQ(cap3.finish().err, "orp: cannot open " + dir.path() + "/missing.json\n");

  // The path of 1001 bytes, a slash and 600 more make 1602, beyond FETCH_PATH_CAP, so the fetch
  // fails in the join and never tries to open a file.
  ASSERT_EQ(parse_url(("file://" + std::string(1000, '/') + "x").c_str(), &url), 0);
  CaptureOutput cap4;
  EXPECT_EQ(fetch_to_buf(url, std::string(600, 'r').c_str(), buf.data(), buf.size()), -1);
  EXPECT_EQ(cap4.finish().err, "orp: file path overflow\n");
}
