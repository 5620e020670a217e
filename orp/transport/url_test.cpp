/*
 * Feeds URL texts to parse_url and checks the result, the parsed parts and the exact message on
 * standard error. A table covers the grammar row by row, and a second test covers parts longer
 * than their buffers. The last test goes through the settings instead: set_repo stores a text, and
 * apply_repo hands the stored text to the same parser.
 */
#include "orp/transport/url.h"

#include <gtest/gtest.h>

#include <string>

#include "orp/settings/repo_default.h"
#include "orp/settings/settings.h"
#include "tests/support/capture.h"

using testsupport::CaptureOutput;

namespace {

// Rows that fail give only the first three members. The defaults fill the rest and are not
// compared, because the parts are checked on success alone.
struct UrlCase {
  const char* url;
  i32 result;
  const char* message;  // standard error on failure
  UrlScheme scheme = URL_HTTP;
  const char* host = "";
  u64 port = 0;
  const char* path = "";
};

const UrlCase URL_CASES[] = {
    {"https://h/", 0, "", URL_HTTPS, "h", 443, ""},
    {"https://h", 0, "", URL_HTTPS, "h", 443, ""},
    {"http://h:81/pkgs/", 0, "", URL_HTTP, "h", 81, "/pkgs"},
    {"http://h:65535", 0, "", URL_HTTP, "h", 65535, ""},
    {"http://h:0/", 0, "", URL_HTTP, "h", 0, ""},
    {"http://h:00080/x", 0, "", URL_HTTP, "h", 80, "/x"},
    {"http://h/a//b///", 0, "", URL_HTTP, "h", 80, "/a//b"},
    {"http://h/p?q=1#f", 0, "", URL_HTTP, "h", 80, "/p?q=1#f"},
    {"http://user@h/", 0, "", URL_HTTP, "user@h", 80, ""},
    {"file:///srv/repo/", 0, "", URL_FILE, "", 0, "/srv/repo"},
    {"file:///srv/repo", 0, "", URL_FILE, "", 0, "/srv/repo"},
    {"file://", 0, "", URL_FILE, "", 0, ""},
    {"file:///", 0, "", URL_FILE, "", 0, ""},
    {"file://srv/repo", 0, "", URL_FILE, "", 0, "srv/repo"},
    {"http://h:", -1, "orp: malformed URL (empty port)\n"},
    {"http://h:/x", -1, "orp: malformed URL (empty port)\n"},
    {"http://h:80a/", -1, "orp: malformed URL (non-numeric port)\n"},
    {"http://h:-1/", -1, "orp: malformed URL (non-numeric port)\n"},
    {"http://h:65536/", -1, "orp: malformed URL (port out of range)\n"},
    // The range is tested after each digit, before a later bad byte is seen.
    {"http://h:99999x/", -1, "orp: malformed URL (port out of range)\n"},
    {"http://:80/", -1, "orp: malformed URL (empty host)\n"},
    {"https:///x", -1, "orp: malformed URL (empty host)\n"},
    {"http://", -1, "orp: malformed URL (empty host)\n"},
    {"http://[::1]:80/", -1, "orp: malformed URL (non-numeric port)\n"},
    {"HTTPS://h/", -1, "orp: only https://, http://, file:// URLs supported\n"},
    {"ftp://h/", -1, "orp: only https://, http://, file:// URLs supported\n"},
    {"", -1, "orp: only https://, http://, file:// URLs supported\n"},
    {"http:/h", -1, "orp: only https://, http://, file:// URLs supported\n"},
    // Bytes that would end the request line or add header lines to it, in
    // the path or the host; bytes from 0x80 up are left alone.
    {"http://h/x\r\nX-Injected: 1\r\n", -1, "orp: malformed URL (space or control byte)\n"},
    {"https://h/a b", -1, "orp: malformed URL (space or control byte)\n"},
    {"http://h\r\nX: 1/x", -1, "orp: malformed URL (space or control byte)\n"},
    {"http://h/\t", -1, "orp: malformed URL (space or control byte)\n"},
    {"http://h/\x01", -1, "orp: malformed URL (space or control byte)\n"},
    {"http://h/\x1f", -1, "orp: malformed URL (space or control byte)\n"},
    {"https://h/\x7f", -1, "orp: malformed URL (space or control byte)\n"},
    {"http://h/\xc3\xa9\x80\xff", 0, "", URL_HTTP, "h", 80, "/\xc3\xa9\x80\xff"},
    {"http://h/%20%0D%0A", 0, "", URL_HTTP, "h", 80, "/%20%0D%0A"},
    // A local path is never sent: it may hold any byte.
    {"file:///srv/my repo\n/", 0, "", URL_FILE, "", 0, "/srv/my repo\n"},
};

}  // namespace

TEST(ParseUrl, Table) {
  for (const UrlCase& c : URL_CASES) {
    SCOPED_TRACE(c.url);
    Url url{};
    CaptureOutput cap;
    i32 r = parse_url(c.url, &url);
    // Capture ends before the first expectation, because googletest prints failures to standard
    // output and they would otherwise vanish into the captured text.
    auto out = cap.finish();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.message);
    // After a failure the record may be partly filled and is of no use, so its parts are not
    // looked at.
    if (c.result == 0) {
      EXPECT_EQ(url.scheme, c.scheme);
      EXPECT_STREQ(url.host, c.host);
      EXPECT_EQ(url.port, c.port);
      EXPECT_STREQ(url.path, c.path);
    }
  }
}

TEST(ParseUrl, LongPartsAreCut) {
  Url url{};
  std::string host(300, 'h');
  ASSERT_EQ(parse_url(("http://" + host + ":8080/p").c_str(), &url), 0);
  // The host buffer holds 255 bytes and a NUL. Port and path are located in the uncut text, so
  // shortening the host does not disturb them.
  EXPECT_EQ(std::string(url.host), std::string(255, 'h'));
  EXPECT_EQ(url.port, 8080u);
  EXPECT_STREQ(url.path, "/p");

  std::string path = "/" + std::string(2000, 'p');
  ASSERT_EQ(parse_url(("file://" + path).c_str(), &url), 0);
  // The 1023 bytes kept are the leading "/" and 1022 of the 2000 letters; the last byte of the
  // buffer is the NUL.
  EXPECT_EQ(std::string(url.path), path.substr(0, 1023));
}

TEST(RepoUrl, DefaultAndReplacement) {
  Url url{};
  set_repo_default();
  EXPECT_STREQ(settings_repo_url(), ORP_DEFAULT_REPO_URL);
  ASSERT_EQ(apply_repo(&url), 0);
  EXPECT_EQ(url.scheme, URL_HTTPS);
  EXPECT_STREQ(url.path, "");

  set_repo("file:///a");
  set_repo("file:///b/");
  // The settings keep the text as given, with its trailing "/". Only the parser drops it, which is
  // why the path below is "/b".
  EXPECT_STREQ(settings_repo_url(), "file:///b/");
  ASSERT_EQ(apply_repo(&url), 0);
  EXPECT_STREQ(url.path, "/b");

  std::string long_url = "file:///" + std::string(2000, 'x');
  set_repo(long_url.c_str());
  EXPECT_EQ(std::string(settings_repo_url()), long_url.substr(0, 1023));
}
