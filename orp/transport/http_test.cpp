/*
 * Tests the HTTP client at two levels. The address parser, the resolver and the length scan are
 * called directly, while connecting, sending and response checking run through the fetch helper,
 * which takes a URL string through parse_url and fetch_to_buf and captures what is printed. The
 * servers are local: HttpScripted plays back whole responses from files and numbers the requests
 * it records from 1, and Repository holds a file tree for which each test starts its own plain or
 * TLS server. Failures are matched by their exact message, since the result is -1 whatever went
 * wrong, so rewording a message in the client breaks tests here.
 */
#include "orp/transport/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orp/transport/fetch.h"
#include "orp/transport/url.h"
#include "tests/servers/test_server.h"
#include "tests/support/capture.h"

using testservers::ScopedEnv;
using testservers::Server;
using testsupport::CaptureOutput;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The index buffer's capacity, 256 KiB: the limit the index fetch runs into.
constexpr u64 kIndexCap = 262144;

// What one fetch produced. A failure and an empty body both leave body empty, so result tells them
// apart: -1 for the one, 0 for the other.
struct Fetched {
  i64 result;
  std::string body;
  std::string err;
};

// fetch_to_buf of `rel` from the repository `url` into a buffer of exactly
// `cap` bytes, so that the sanitizers catch any access beyond it.
Fetched fetch(const std::string& url, const std::string& rel, u64 cap = kIndexCap) {
  Url repo{};
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(parse_url(url.c_str(), &repo), 0) << url;
  std::vector<char> buf(cap);
  // Capturing starts after the URL is parsed and ends before anything is compared, so err holds
  // the output of fetch_to_buf alone.
  CaptureOutput capture;
  i64 r = fetch_to_buf(repo, rel.c_str(), buf.data(), cap);
  testsupport::Output out = capture.finish();
  Fetched f{r, "", out.err};
  // The body is taken from the start of the buffer, not from an offset behind the header block.
  // The guard also keeps a result of -1 from being cast to a huge size.
  if (r > 0) f.body.assign(buf.data(), static_cast<size_t>(r));
  return f;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run. Each output is cut to its low eight bits, and the result can hold NULs and line ends, which
// a body must survive unchanged.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A 200 response of exactly `total` bytes, its body random, with or
// without a Content-Length that announces the body.
std::string response_of_size(u64 total, bool with_length) {
  const std::string status = "HTTP/1.0 200 OK\r\n";
  if (!with_length) return status + "\r\n" + random_bytes(total - status.size() - 2, 1);
  // The length of the header depends on how many digits the body's length has, and the body's
  // length depends on the header, so digit counts are tried until both agree. For a total of
  // 262144 the fixed part is 37 bytes; one to five digits leave a six-digit body and do not match,
  // while six digits leave 262101, which has six digits and is taken.
  for (size_t digits = 1;; ++digits) {
    const std::string fixed = status + "Content-Length: \r\n\r\n";
    const u64 body = total - fixed.size() - digits;
    if (std::to_string(body).size() == digits) {
      return status + "Content-Length: " + std::to_string(body) + "\r\n\r\n" +
             random_bytes(body, 1);
    }
  }
}

}  // namespace

// Parts are decimal whatever their leading zeros, so "010" is ten and not octal eight, and a long
// run of zeros before a 1 is still 1. The limit applies to the value and not to the number of
// digits: "0256" is refused just as "256" is.
TEST(ParseIpv4, DottedQuadsOnly) {
  struct Case {
    const char* host;
    int result;
    u32 addr;
  };
  const Case cases[] = {
      {"10.0.2.2", 0, 0x0A000202},
      {"010.000.002.002", 0, 0x0A000202},
      {"0.0.0.0", 0, 0},
      {"255.255.255.255", 0, 0xFFFFFFFF},
      {"0000000000000000000001.2.3.4", 0, 0x01020304},
      {"1.2.3", -1, 0},
      {"1.2.3.4.5", -1, 0},
      {"1.2.3.256", -1, 0},
      {"1.2.3.0256", -1, 0},
      {"99999999999999999999999.1.1.1", -1, 0},
      {"1..2.3", -1, 0},
      {".1.2.3", -1, 0},
      {"1.2.3.4.", -1, 0},
      {"1.2.3.4 ", -1, 0},
      {"1.2.3.-4", -1, 0},
      {"localhost", -1, 0},
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A value no case expects, so that the last check also shows that a refused host leaves *addr
    // untouched.
    u32 addr = 7;
    ASSERT_EQ(parse_ipv4(c.host, &addr), c.result);
    EXPECT_EQ(addr, c.result == 0 ? c.addr : 7u);
  }
}

TEST(ResolveHost, AsksTheResolverOnlyForNames) {
  u32 addr = 0;
  ASSERT_EQ(resolve_host("localhost", &addr), 0);
  EXPECT_EQ(addr >> 24, 127u);

  CaptureOutput capture;
  // The .invalid domain is reserved and never resolves, so the failure does not depend on the
  // network the test runs in.
  EXPECT_EQ(resolve_host("nonexistent.invalid", &addr), -1);
  EXPECT_EQ(capture.finish().err, "orp: cannot resolve nonexistent.invalid\n");
}

TEST(HttpExpectedLen, HeaderBlockPlusContentLength) {
  struct Case {
    const char* name;
    std::string response;
    // Needed beside length because an announced length of 0 is not the same as none: the "zero"
    // case expects the header block's length, the unusable ones expect 0.
    bool usable;  // announces a length
    u64 length;
  };
  const std::string status = "HTTP/1.0 200 OK\r\n";
  const Case cases[] = {
      {"incomplete header block", status + "Content-Length: 5\r\n", false, 0},
      {"no Content-Length", status + "Server: x\r\n\r\nbody", false, 0},
      {"plain", status + "Content-Length: 5\r\n\r\n", true, 5},
      {"capitals", status + "CONTENT-LENGTH: 5\r\n\r\n", true, 5},
      {"mixed case, no space", status + "cOnTeNt-LeNgTh:12\r\n\r\n", true, 12},
      {"several spaces", status + "Content-Length:    7\r\n\r\n", true, 7},
      {"zero", status + "Content-Length: 0\r\n\r\n", true, 0},
      {"space before the colon", status + "Content-Length : 5\r\n\r\n", false, 0},
      {"no digits", status + "Content-Length: abc\r\n\r\n", false, 0},
      {"empty value", status + "Content-Length:\r\n\r\n", false, 0},
      {"tab is not skipped", status + "Content-Length:\t5\r\n\r\n", false, 0},
      {"digits end at the first other byte", status + "Content-Length: 12ab\r\n\r\n", true, 12},
      {"first one decides", status + "Content-Length: 3\r\nContent-Length: 9\r\n\r\n", true, 3},
      {"first one decides even without digits",
       status + "Content-Length: x\r\nContent-Length: 9\r\n\r\n", false, 0},
      {"not at a line start", status + "X-Content-Length: 5\r\n\r\n", false, 0},
      {"status line is walked too", "Content-Length: 4\r\n\r\n", true, 4},
      {"line starts after a bare line feed", "HTTP/1.0 200 OK\nContent-Length: 6\r\n\r\n", true, 6},
      {"only the header block counts", status + "\r\nContent-Length: 5\r\n\r\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The end of the first blank line, which is where the header block stops even if another blank
    // line follows. Without a terminator, find gives npos and h is meaningless, but such a case is
    // marked unusable and h is not looked at. In the "plain" case h is 17 + 17 + 4 = 38 and the
    // expected total is 43.
    const u64 h = c.response.find("\r\n\r\n") + 4;
    EXPECT_EQ(http_expected_len(c.response.data(), c.response.size()), c.usable ? h + c.length : 0);
  }
}

// The length must be known as soon as the header block is complete, before any of the body has
// arrived. Here h is 38: with 37 bytes the terminator lacks its last line feed and nothing is
// announced, with 38 the answer is already 43. The bytes after n are present in the string but
// must not influence the result.
TEST(HttpExpectedLen, LooksOnlyAtTheBytesReceived) {
  const std::string r = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const u64 h = r.find("\r\n\r\n") + 4;
  EXPECT_EQ(http_expected_len(r.data(), h - 1), 0u);
  EXPECT_EQ(http_expected_len(r.data(), h), h + 5);
  EXPECT_EQ(http_expected_len(r.data(), 0), 0u);
}

// The 29 digits exceed what a u64 holds. A sum that wrapped could come out small and cut the
// response short, so only a lower bound of 2^40 is asked for and the exact value is left open.
TEST(HttpExpectedLen, HugeLengthsDoNotWrapAround) {
  const std::string r = "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999999999\r\n\r\n";
  EXPECT_GT(http_expected_len(r.data(), r.size()), u64{1} << 40);
}

// A scripted server (files under dir_ are whole responses), recording the
// bytes of every request.
class HttpScripted : public ::testing::Test {
 protected:
  // The response directory is created before the server that is pointed at it starts. The
  // responses themselves can be written later, as the tests do while the server runs.
  void SetUp() override {
    std::filesystem::create_directories(dir());
    server_ = std::make_unique<Server>("http-raw", dir(), tmp_.file("state"),
                                       std::vector<std::string>{"--record", records()});
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  std::string dir() const { return tmp_.file("responses"); }
  std::string records() const { return tmp_.file("records"); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // The name doubles as the last part of the request path, so it may not contain a space or a
  // control byte, or the fetch would be refused before it reached the server.
  void respond(const std::string& name, const std::string& bytes) {
    write_file(dir() + "/" + name, bytes);
  }
  size_t record_count() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(records())) {
      // Files ending in .part are left out, so that only records under their final name are
      // counted.
      if (e.path().extension() != ".part") ++n;
    }
    return n;
  }
  std::string record(int k) const { return read_file(records() + "/" + std::to_string(k)); }
  // The server stores a request once it has it all, which for a client
  // that hangs up without sending anything is after the client is done.
  bool wait_for_records(size_t n) const {
    // Polls for at least ten seconds in all before giving up. The count is then taken once more,
    // so a record that arrives during the last sleep still counts.
    for (int i = 0; i < 1000 && record_count() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return record_count() >= n;
  }

  // Declared before server_ and so destroyed after it: the server object goes while the directory
  // object it was given paths from still exists.
  TempDir tmp_;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpScripted, SendsTheExactRequest) {
  respond("index.json", "HTTP/1.0 200 OK\r\n\r\n{}");
  Fetched f = fetch(url("/"), "index.json");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.body, "{}");
  // The Host header carries no port, even a non-default one.
  const std::string want =
      "GET /index.json HTTP/1.0\r\nHost: 127.0.0.1\r\n"
      "User-Agent: velkor-orp/1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(record(1), want);

  // No response was written under this name, so the fetch fails, but the request is recorded all
  // the same and that is what is examined. The 35 bytes compared are the whole request line: 4 for
  // the method, 20 for the path and 11 for the version with its line end.
  f = fetch(url("/r/"), "pool/a%20b.tar.gz");
  EXPECT_EQ(f.err, "orp: HTTP request did not return 200 OK\n");
  // The path goes out as it is, without percent-encoding or decoding.
  EXPECT_EQ(record(2).substr(0, 35), "GET /r/pool/a%20b.tar.gz HTTP/1.0\r\n");
}

// A package url that would end the request line early or add header lines
// is refused before any connection is made, over http and https alike.
TEST_F(HttpScripted, RefusesPackageUrlsThatWouldChangeTheRequest) {
  const std::string refused = "orp: malformed package url (space or control byte)\n";
  const std::string https = "https://127.0.0.1:" + std::to_string(testservers::unused_port()) + "/";
  struct Case {
    const char* name;
    std::string repo;
    std::string rel;
  };
  const Case cases[] = {
      {"header lines", url("/"), "a.tar.gz HTTP/1.0\r\nX-Injected: 1\r\n"},
      {"a bare line feed", url("/"), "a\nb"},
      {"a space", url("/"), "pool/a b.tar.gz"},
      {"a tab", url("/"), "a\tb"},
      {"the first control byte", url("/"), "a\x01"},
      {"DEL", url("/"), "a\x7f"},
      // A TLS connection would have been tried, and failed, with a message
      // of its own.
      {"https", https, "a\r\nX: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched f = fetch(c.repo, c.rel);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.err, refused);
  }
  // The next request is the server's first: none of the above connected.
  respond("index.json", "HTTP/1.0 200 OK\r\n\r\n{}");
  // Must come after the refused cases. Had one of them connected, it would have taken record 1 and
  // raised the count to two.
  EXPECT_EQ(fetch(url("/"), "index.json").body, "{}");
  ASSERT_TRUE(wait_for_records(1));
  EXPECT_EQ(record_count(), 1u);
  EXPECT_EQ(record(1).substr(0, 26), "GET /index.json HTTP/1.0\r\n");
}

TEST_F(HttpScripted, RefusesARequestTooLongForItsBuffer) {
  // "GET ", the path, " HTTP/1.0\r\nHost: ", "127.0.0.1" and the 49-byte
  // ending: a path of 945 bytes makes exactly 1024.
  const std::string fits(944, 'p');
  // The slash from the URL joins the 944 letters to make the 945 bytes: 4 + 945 + 17 + 9 + 49 =
  // 1024, which is REQ_CAP exactly and still goes out. One letter more is refused.
  Fetched f = fetch(url("/"), fits);
  EXPECT_EQ(f.err, "orp: HTTP request did not return 200 OK\n");
  EXPECT_EQ(record(1).size(), REQ_CAP);
  EXPECT_EQ(record(1).substr(0, 6), "GET /p");

  f = fetch(url("/"), fits + "p");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: HTTP request too long\n");
  // The repository's own path counts towards the limit too: with 1001 bytes it is already past 945
  // before the file name is added.
  f = fetch(url("/" + std::string(1000, 'r')), "index.json");
  EXPECT_EQ(f.err, "orp: HTTP request too long\n");
  // Nothing of either request reached the server.
  ASSERT_TRUE(wait_for_records(3));
  for (int k = 2; k <= 3; ++k) EXPECT_EQ(record(k), "") << k;
}

TEST_F(HttpScripted, ChecksEveryResponse) {
  struct Case {
    const char* name;
    std::string response;
    i64 result;
    std::string body;
    std::string err;
  };
  const std::string ok = "HTTP/1.0 200 OK\r\n";
  const std::string not_200 = "orp: HTTP request did not return 200 OK\n";
  // Several cases fix the order of the checks by failing two of them at once.
  // "short-before-malformed" is 11 bytes and not HTTP, and the length is reported;
  // "status-before-terminator" has a 404 and no blank line, and the status is reported. Twelve
  // bytes, up to the end of the status code, are enough to pass the status check. An announced
  // length works only as an upper limit: five bytes of an announced ten come back as a result of 5
  // with no message.
  const Case cases[] = {
      {"length", ok + "Content-Length: 5\r\n\r\nhello", 5, "hello", ""},
      {"extra-bytes-dropped", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloXY", 5, "hello",
       ""},
      {"length-in-capitals", ok + "CONTENT-LENGTH: 5\r\n\r\nhelloXY", 5, "hello", ""},
      {"space-before-colon", ok + "Content-Length : 5\r\n\r\nhelloXY", 7, "helloXY", ""},
      {"length-without-digits", ok + "Content-Length: many\r\n\r\nhelloXY", 7, "helloXY", ""},
      {"body-shorter-than-length", ok + "Content-Length: 10\r\n\r\nhello", 5, "hello", ""},
      {"no-length", ok + "Server: x\r\n\r\nto the end", 10, "to the end", ""},
      {"empty-body", ok + "Content-Length: 0\r\n\r\nignored", 0, "", ""},
      {"empty-body-at-close", ok + "\r\n", 0, "", ""},
      {"not-found", "HTTP/1.0 404 Not Found\r\n\r\n", -1, "", not_200},
      {"moved", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere/\r\n\r\n", -1, "",
       not_200},
      {"status-only-in-reason", "HTTP/1.0 404 200\r\n\r\n", -1, "", not_200},
      {"status-before-terminator", "HTTP/1.0 404 Not Found\r\n", -1, "", not_200},
      {"eleven-bytes", "HTTP/1.0 20", -1, "", "orp: truncated HTTP status line\n"},
      {"short-before-malformed", "garbage!!!!", -1, "", "orp: truncated HTTP status line\n"},
      {"not-http", "HTTX/1.0 200 OK\r\n\r\n", -1, "", "orp: malformed HTTP status line\n"},
      {"twelve-bytes", "HTTP/1.0 200", -1, "", "orp: HTTP response has no header terminator\n"},
      {"one-line-end", ok, -1, "", "orp: HTTP response has no header terminator\n"},
      {"empty", "", -1, "", "orp: empty HTTP response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case names are file names and request paths here, which is why they are written with
    // hyphens, unlike those in the other tables.
    respond(c.name, c.response);
    Fetched f = fetch(url("/"), c.name);
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(f.body, c.body);
    EXPECT_EQ(f.err, c.err);
  }
}

// The header block takes up room as well, so the limit is on the total and not on the body. With a
// buffer of 262144 bytes the largest response accepted is 262143: a body of 262100 behind a
// 43-byte header with a length, or of 262124 behind a 19-byte header without one.
TEST_F(HttpScripted, TheWholeResponseMustFitTheBuffer) {
  struct Case {
    const char* name;
    bool with_length;
    u64 total;  // bytes the server sends
    bool fits;
  };
  // A full buffer is refused even when the response is exactly that long.
  const Case cases[] = {
      {"length-cap", true, kIndexCap, false},
      {"length-cap-minus-one", true, kIndexCap - 1, true},
      {"close-cap", false, kIndexCap, false},
      {"close-cap-minus-one", false, kIndexCap - 1, true},
      {"close-far-beyond", false, 3 * kIndexCap, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = response_of_size(c.total, c.with_length);
    // Guards the test itself: a response one byte off would land on the other side of the limit
    // and check the wrong thing.
    ASSERT_EQ(response.size(), c.total);
    respond(c.name, response);
    Fetched f = fetch(url("/"), c.name);
    if (!c.fits) {
      EXPECT_EQ(f.result, -1);
      EXPECT_EQ(f.err, "orp: HTTP response exceeds buffer cap\n");
    } else {
      const size_t body_at = response.find("\r\n\r\n") + 4;
      EXPECT_EQ(f.err, "");
      EXPECT_EQ(f.result, static_cast<i64>(response.size() - body_at));
      // Compared inside EXPECT_TRUE so that a mismatch does not print a quarter of a megabyte of
      // random bytes.
      EXPECT_TRUE(f.body == response.substr(body_at));
    }
  }
}

// The header is 40 bytes, so the announced response ends at 140, while the server sends 524288
// bytes more, twice the buffer. Success shows that the capacity is held against the announced part
// and not against what the server goes on sending.
TEST_F(HttpScripted, BytesBeyondAFittingLengthDoNotCount) {
  // The announced response fits; what follows would overflow the buffer.
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n";
  respond("trailing", head + std::string(100, 'b') + std::string(2 * kIndexCap, 'x'));
  Fetched f = fetch(url("/"), "trailing");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.body, std::string(100, 'b'));
}

TEST_F(HttpScripted, StopsAtTheAnnouncedLengthWithoutWaitingForClose) {
  // The server keeps the connection open after the response; a client that
  // waited for the close would run into the idle timeout instead.
  respond("held", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nheld");
  Fetched f = fetch(url("/hold/"), "held");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.body, "held");

  // Without a length only the close ends it, and a stalled server fails.
  ScopedEnv idle("VELKOR_NET_IDLE_TIMEOUT_MS", "1000");
  respond("held-no-length", "HTTP/1.0 200 OK\r\n\r\nheld");
  f = fetch(url("/hold/"), "held-no-length");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: read() error on HTTP response\n");
}

// Three ways a server can fail to finish, each ended by a different limit: the buffer's capacity,
// the idle timeout and the overall deadline. The last two both surface as a read error, so the
// message does not tell them apart.
TEST_F(HttpScripted, EndlessSilentAndDrippingServersFail) {
  Fetched f = fetch(url("/endless/"), "index.json");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: HTTP response exceeds buffer cap\n");

  // An archive-sized buffer as well.
  f = fetch(url("/endless/"), "pool/a.tar.gz", 4194304);
  EXPECT_EQ(f.err, "orp: HTTP response exceeds buffer cap\n");

  {
    // The inner block confines the short idle timeout to the silent server, leaving the deadline
    // as the only limit shortened for the dripping one.
    ScopedEnv idle("VELKOR_NET_IDLE_TIMEOUT_MS", "500");
    f = fetch(url("/silent/"), "index.json");
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.err, "orp: read() error on HTTP response\n");
  }
  // A byte every 50 ms beats any idle timeout; the deadline ends it.
  ScopedEnv deadline("VELKOR_NET_DEADLINE_MS", "1500");
  f = fetch(url("/drip/"), "index.json");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: read() error on HTTP response\n");
}

// Resolving comes before dialling, so an unknown name gives the same message for both schemes and
// no port appears in it. Once there is an address, the scheme decides the message: a refused plain
// connection and a refused TLS connection are reported differently.
TEST(HttpConnect, UnreachableAndUnresolvable) {
  const std::string port = std::to_string(testservers::unused_port());
  Fetched f = fetch("http://127.0.0.1:" + port + "/", "index.json");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: net_dial() failed (mirror unreachable?)\n");

  f = fetch("https://127.0.0.1:" + port + "/", "index.json");
  EXPECT_EQ(f.err, "orp: TLS connect failed for 127.0.0.1\n");

  f = fetch("http://nonexistent.invalid/", "index.json");
  EXPECT_EQ(f.err, "orp: cannot resolve nonexistent.invalid\n");
  f = fetch("https://nonexistent.invalid:8443/", "index.json");
  EXPECT_EQ(f.err, "orp: cannot resolve nonexistent.invalid\n");
}

// A repository tree: the index and an archive of random bytes.
class Repository : public ::testing::Test {
 protected:
  // No server is started here because the tests need different kinds and options. The tree sits
  // one level below the served root, so the repository's path has to be joined with each file's.
  void SetUp() override {
    std::filesystem::create_directories(tmp_.file("www/repo/pool"));
    index_ = R"({"packages":[{"name":"a","version":"1.0"}]})";
    // Larger than the 262144 bytes of the default buffer, so fetching it needs the bigger capacity
    // passed in expect_repository.
    archive_ = random_bytes(300000, 7);
    write_file(tmp_.file("www/repo/index.json"), index_);
    write_file(tmp_.file("www/repo/pool/a-1.0.tar.gz"), archive_);
  }
  void expect_repository(const std::string& url) {
    Fetched f = fetch(url, "index.json");
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.body, index_);
    f = fetch(url, "pool/a-1.0.tar.gz", 4194304);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.result, static_cast<i64>(archive_.size()));
    EXPECT_TRUE(f.body == archive_);
    f = fetch(url, "pool/missing.tar.gz");
    EXPECT_EQ(f.err, "orp: HTTP request did not return 200 OK\n");
  }

  TempDir tmp_;
  std::string index_;
  std::string archive_;
};

TEST_F(Repository, OverHttp) {
  Server server("http-files", tmp_.file("www"), tmp_.file("state"));
  ASSERT_TRUE(server.ok()) << server.error();
  expect_repository("http://127.0.0.1:" + std::to_string(server.port()) + "/repo/");
  // Also leaves off the trailing slash, which must lead to the same files as the form with it, and
  // goes through the resolver rather than the address parser.
  expect_repository("http://localhost:" + std::to_string(server.port()) + "/repo");
}

TEST_F(Repository, OverHttpsWithACertificateFromATrustedCa) {
  Server server("https-files", tmp_.file("www"), tmp_.file("state"));
  ASSERT_TRUE(server.ok()) << server.error();
  // The CA file comes from the running server, so this can only follow its start, and it has to be
  // in place before the first fetch.
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file());
  const std::string port = std::to_string(server.port());
  expect_repository("https://localhost:" + port + "/repo");
  // The certificate names the address as well.
  expect_repository("https://127.0.0.1:" + port + "/repo");
}

TEST_F(Repository, HttpsRefusesACertificateForAnotherName) {
  Server server("https-files", tmp_.file("www"), tmp_.file("state"),
                {"--cert-name", "other.example"});
  ASSERT_TRUE(server.ok()) << server.error();
  // The CA is trusted here, which leaves the name as the only thing wrong with the certificate.
  // Both the host name and the address must be refused, since the certificate carries neither.
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file());
  const std::string port = std::to_string(server.port());
  Fetched f = fetch("https://localhost:" + port + "/repo", "index.json");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: TLS connect failed for localhost\n");
  f = fetch("https://127.0.0.1:" + port + "/repo", "index.json");
  EXPECT_EQ(f.err, "orp: TLS connect failed for 127.0.0.1\n");
}

TEST_F(Repository, HttpsRefusesACertificateFromAnUntrustedCa) {
  Server server("https-files", tmp_.file("www"), tmp_.file("state"));
  ASSERT_TRUE(server.ok()) << server.error();
  // A second CA that did not sign the server's certificate. The server runs with the same options
  // as in the test that succeeds, so the signer is the only difference. An empty path means that
  // making the CA failed.
  const std::string other_ca = testservers::make_ca(tmp_.file("other-ca"));
  ASSERT_NE(other_ca, "");
  const std::string port = std::to_string(server.port());
  {
    ScopedEnv trust("SSL_CERT_FILE", other_ca);
    Fetched f = fetch("https://localhost:" + port + "/repo", "index.json");
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.err, "orp: TLS connect failed for localhost\n");
  }
  // Nor does the host's own trust store know the test CA.
  ScopedEnv no_file("SSL_CERT_FILE", tmp_.file("no-such-file.pem"));
  Fetched f = fetch("https://localhost:" + port + "/repo", "index.json");
  EXPECT_EQ(f.err, "orp: TLS connect failed for localhost\n");
}

TEST_F(HttpScripted, HttpsNeverFallsBackToPlainHttp) {
  // An https repository whose server speaks only plain HTTP: the TLS
  // handshake fails and no request goes out in the clear, then or later.
  respond("index.json", "HTTP/1.0 200 OK\r\n\r\n{}");
  Fetched f = fetch("https://127.0.0.1:" + std::to_string(server_->port()) + "/", "index.json");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: TLS connect failed for 127.0.0.1\n");
  // A second attempt in plain HTTP would show up as another record, and one on the same connection
  // as "GET " within this one; both are ruled out below.
  ASSERT_EQ(record_count(), 1u);
  const std::string hello = record(1);
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], '\x16');  // a TLS handshake record
  EXPECT_EQ(hello.find("GET "), std::string::npos);
}

// The limits must hold for data that arrives through TLS as well. It stands outside the
// HttpScripted fixture because it needs a TLS server, and it writes no response files, since the
// endless and dripping paths do not use any.
TEST(HttpsScripted, EndlessAndDrippingServersFailInsideTlsToo) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("responses"));
  Server server("https-raw", tmp.file("responses"), tmp.file("state"));
  ASSERT_TRUE(server.ok()) << server.error();
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file());
  const std::string base = "https://localhost:" + std::to_string(server.port());
  Fetched f = fetch(base + "/endless/", "index.json");
  EXPECT_EQ(f.err, "orp: HTTP response exceeds buffer cap\n");

  // Set after the endless fetch, so that one is ended by the full buffer and not by the short
  // deadline.
  ScopedEnv deadline("VELKOR_NET_DEADLINE_MS", "1500");
  f = fetch(base + "/drip/", "index.json");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.err, "orp: read() error on HTTP response\n");
}
