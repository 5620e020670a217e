// The kernel's network connection files under /net/tcp/ on a build host.
//
//   /net/tcp/clone       opening it allocates a new connection; reading it
//                        gives the connection's number as decimal text and
//                        a line feed
//   /net/tcp/<n>/ctl     every write is one command, "connect a.b.c.d!port"
//                        or "tls <server name>"; reading gives the number
//   /net/tcp/<n>/data    the connection's bytes, inside TLS once it is set up
//
// Connections are the rows of a fixed table and <n> is the row. Every
// descriptor of these files is a placeholder host descriptor that remembers
// its row. The TCP connection (and its TLS session) ends when the last data
// descriptor is closed; the row is free again once no descriptor refers to
// it, so a connection outlives the clone and control descriptors that set
// it up.
//
// Nothing here blocks for ever. Sockets are non-blocking and every wait
// goes through poll(): a connect must complete within the connect timeout,
// each read, write or handshake step must make progress within the idle
// timeout, and the whole connection is cut off at its deadline, counted
// from the connect command. The idle timeout alone would let a server that
// drips a byte just often enough hold a reader for ever; the deadline does
// not. The three limits can be lowered (for tests) through the environment
// variables VELKOR_NET_CONNECT_TIMEOUT_MS, VELKOR_NET_IDLE_TIMEOUT_MS and
// VELKOR_NET_DEADLINE_MS, read at each connect.
//
// TLS: TLS 1.2 or later, the server's chain verified against OpenSSL's
// default trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR; the
// store is loaded afresh for every session) and the certificate checked
// against the name of the tls command, sent as SNI as well. A failed
// handshake ends the connection, so its data file can never carry the
// bytes in the clear.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "frame/dec.h"
#include "frame/kernel_host.h"

namespace kern::host {

namespace {

// Connections open at the same time. A program of the system holds one.
constexpr i32 NET_CONN_MAX = 64;

// Default limits, in milliseconds. A package archive is at most 4 MiB, so
// ten minutes still allows a link of about 7 KB/s.
constexpr u64 CONNECT_TIMEOUT_MS_DEFAULT = 30'000;
constexpr u64 IDLE_TIMEOUT_MS_DEFAULT = 60'000;
constexpr u64 DEADLINE_MS_DEFAULT = 600'000;
// An override above this is taken as a mistake and ignored (one day).
constexpr u64 TIMEOUT_MS_MAX = 86'400'000;

// DNS names are at most 253 bytes; the tls command carries one.
constexpr u64 SERVER_NAME_MAX = 255;

enum ConnState : u8 {
  CONN_FREE = 0,  // row unused
  CONN_NEW,       // allocated through the clone file, not connected yet
  CONN_TCP,       // connected, bytes in the clear
  CONN_TLS,       // connected, bytes inside TLS
  CONN_ENDED,     // closed, failed to connect or failed TLS: no more I/O
};

struct Conn {
  ConnState state;
  i32 sock;
  u32 refs;       // descriptors of any of its files
  u32 data_refs;  // descriptors of its data file
  u64 idle_ms;
  u64 deadline;  // monotonic milliseconds
  SSL_CTX* ctx;
  SSL* ssl;
  bool ssl_failed;  // a fatal TLS error: no close_notify may follow
};

constinit Conn conns[NET_CONN_MAX] = {};
// Row of each descriptor of the net kinds, and how much of the number text
// a clone or control descriptor has handed out so far.
constinit i16 fd_conn[HOST_FD_MAX] = {};
constinit u8 fd_text_off[HOST_FD_MAX] = {};

constexpr char TCP_DIR[] = "/net/tcp/";
constexpr char CLONE_PATH[] = "/net/tcp/clone";

}  // namespace

static bool has_prefix(const char* s, const char* prefix) {
  for (; *prefix != 0; ++s, ++prefix) {
    if (*s != *prefix) return false;
  }
  return true;
}

bool net_claims(const char* path) { return has_prefix(path, "/net/"); }

static u64 now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1'000'000;
}

// A limit from the environment: decimal milliseconds, 1 to TIMEOUT_MS_MAX;
// anything else leaves the default.
static u64 limit_ms(const char* name, u64 fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  const u64 len = std::strlen(text);
  const DecRead v = dec_read(text, len, TIMEOUT_MS_MAX);
  if (v.digits != len || v.over || v.value == 0) return fallback;
  return v.value;
}

// Waits until the socket is ready for `events`, at most `limit` ms and never
// past the connection's deadline. True when it is ready (or has an error
// pending, which the next call on it reports).
static bool wait_ready(const Conn& c, short events, u64 limit) {
  u64 now = now_ms();
  if (now >= c.deadline) return false;
  u64 end = c.deadline - now < limit ? c.deadline : now + limit;
  for (;;) {
    pollfd p = {c.sock, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(end - now));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
    now = now_ms();
    if (now >= end) return false;
  }
}

// OpenSSL writes to the socket with plain write(), which raises SIGPIPE
// when the peer has gone; the kernel reports that as a failed call instead.
// The signal is blocked around each TLS call and, if one was raised,
// taken back before it is unblocked.
static void sigpipe_block(sigset_t* saved) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, saved);
}

static void sigpipe_restore(const sigset_t* saved) {
  if (!sigismember(saved, SIGPIPE)) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

// Ends the TCP connection and its TLS session; the row stays allocated
// until its last descriptor is closed.
static void conn_end(Conn* c) {
  if (c->ssl != nullptr) {
    if (!c->ssl_failed) {
      sigset_t saved;
      sigpipe_block(&saved);
      // One try at close_notify; the socket is non-blocking, so this never
      // waits for the peer.
      (void)SSL_shutdown(c->ssl);
      sigpipe_restore(&saved);
    }
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  if (c->ctx != nullptr) {
    SSL_CTX_free(c->ctx);
    c->ctx = nullptr;
  }
  ERR_clear_error();
  if (c->sock >= 0) {
    ::close(c->sock);
    c->sock = -1;
  }
  c->state = CONN_ENDED;
}

static Conn* conn_of(i32 fd) {
  if (fd < 0 || fd >= HOST_FD_MAX) return nullptr;
  i16 row = fd_conn[fd];
  if (row < 0 || row >= NET_CONN_MAX || conns[row].state == CONN_FREE) return nullptr;
  return &conns[row];
}

// Hands out a placeholder descriptor of `kind` for row `row`.
static i32 attach_fd(i32 row, Kind kind) {
  i32 fd = placeholder_fd();
  if (fd < 0) return -1;
  set_kind(fd, kind);
  fd_conn[fd] = static_cast<i16>(row);
  fd_text_off[fd] = 0;
  conns[row].refs++;
  if (kind == KIND_NET_DATA) conns[row].data_refs++;
  return fd;
}

static i32 open_clone() {
  for (i32 row = 0; row < NET_CONN_MAX; ++row) {
    Conn* c = &conns[row];
    if (c->state != CONN_FREE) continue;
    *c = Conn{CONN_NEW, -1, 0, 0, 0, 0, nullptr, nullptr, false};
    i32 fd = attach_fd(row, KIND_NET_CLONE);
    if (fd < 0) c->state = CONN_FREE;
    return fd;
  }
  return -1;
}

// "<n>/ctl" or "<n>/data" after /net/tcp/, with <n> in decimal without
// leading zeros.
static i32 open_conn_file(const char* rest) {
  const DecRead number = dec_read(rest, std::strlen(rest), NET_CONN_MAX - 1);
  if (number.digits == 0 || number.over || (rest[0] == '0' && number.digits > 1)) return -1;
  const i32 row = static_cast<i32>(number.value);
  const char* p = rest + number.digits;
  Kind kind;
  if (std::strcmp(p, "/ctl") == 0) {
    kind = KIND_NET_CTL;
  } else if (std::strcmp(p, "/data") == 0) {
    kind = KIND_NET_DATA;
  } else {
    return -1;
  }
  const ConnState state = conns[row].state;
  if (state == CONN_FREE) return -1;
  if (kind == KIND_NET_DATA && state == CONN_ENDED) return -1;
  return attach_fd(row, kind);
}

// Every file of a connection is open for reading and writing whatever the
// mode, as the callers expect of control and data files.
i32 net_open(const char* path, OpenMode) {
  if (std::strcmp(path, CLONE_PATH) == 0) return open_clone();
  if (!has_prefix(path, TCP_DIR)) return -1;
  return open_conn_file(path + sizeof TCP_DIR - 1);
}

// The number text of the clone and control files, read like a small file:
// at most four digits (the table has fewer than 10000 rows) and a line feed.
static_assert(NET_CONN_MAX <= 9999);
static i64 read_number_text(i32 fd, void* buf, u64 len) {
  char text[DEC_U64_MAX_DIGITS + 1];
  u64 n = dec_render(static_cast<u64>(fd_conn[fd]), text);
  text[n++] = '\n';
  u64 off = fd_text_off[fd];
  if (off >= n) return 0;
  u64 take = n - off < len ? n - off : len;
  std::memcpy(buf, text + off, take);
  fd_text_off[fd] = static_cast<u8>(off + take);
  return static_cast<i64>(take);
}

// After a TLS call that did not complete: waits for what OpenSSL needs from
// the socket. False on a fatal error (which rules out close_notify) or when
// the wait runs out.
static bool tls_wait(Conn* c, int err) {
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return wait_ready(*c, POLLIN, c->idle_ms);
    case SSL_ERROR_WANT_WRITE:
      return wait_ready(*c, POLLOUT, c->idle_ms);
    default:
      c->ssl_failed = true;
      ERR_clear_error();
      return false;
  }
}

enum IoDir : u8 { IO_READ, IO_WRITE };

// One read or write of the data file: the count moved (0 on reading when
// the peer has closed), or -1 on failure, on a stall longer than the idle
// timeout and once the deadline has passed. A write leaves buf untouched.
static i64 data_io(Conn* c, IoDir dir, void* buf, u64 len) {
  if (c->state != CONN_TCP && c->state != CONN_TLS) return -1;
  if (len == 0) return 0;
  for (;;) {
    if (now_ms() >= c->deadline) return -1;
    if (c->state == CONN_TCP) {
      ssize_t r =
          dir == IO_READ ? ::recv(c->sock, buf, len, 0) : ::send(c->sock, buf, len, MSG_NOSIGNAL);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_ready(*c, dir == IO_READ ? POLLIN : POLLOUT, c->idle_ms)) return -1;
      continue;
    }
    size_t done = 0;
    ERR_clear_error();
    sigset_t saved;
    sigpipe_block(&saved);
    int ok = dir == IO_READ ? SSL_read_ex(c->ssl, buf, len, &done)
                            : SSL_write_ex(c->ssl, buf, len, &done);
    int err = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, ok);
    sigpipe_restore(&saved);
    if (err == SSL_ERROR_NONE) return static_cast<i64>(done);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (!tls_wait(c, err)) return -1;
  }
}

// Reads a decimal number of at most `max_digits` digits and at most `max`
// from cmd[*at, len); false when there is none or it is too large.
static bool take_number(const char* cmd, u64 len, u64* at, u32 max_digits, u64 max, u64* out) {
  const DecRead v = dec_read(cmd + *at, len - *at, max);
  if (v.digits == 0 || v.digits > max_digits || v.over) return false;
  *at += v.digits;
  *out = v.value;
  return true;
}

// "a.b.c.d!port" making up the whole of cmd[at, len).
static bool parse_dial(const char* cmd, u64 len, u64 at, u32* addr, u16* port) {
  u32 a = 0;
  for (int part = 0; part < 4; ++part) {
    u64 octet = 0;
    if (!take_number(cmd, len, &at, 3, 255, &octet)) return false;
    a = (a << 8) | static_cast<u32>(octet);
    const char sep = part < 3 ? '.' : '!';
    if (at >= len || cmd[at] != sep) return false;
    ++at;
  }
  u64 p = 0;
  if (!take_number(cmd, len, &at, 5, 65535, &p) || at != len) return false;
  *addr = a;
  *port = static_cast<u16>(p);
  return true;
}

static bool ctl_connect(Conn* c, u32 addr, u16 port) {
  if (c->state != CONN_NEW) return false;
  c->idle_ms = limit_ms("VELKOR_NET_IDLE_TIMEOUT_MS", IDLE_TIMEOUT_MS_DEFAULT);
  c->deadline = now_ms() + limit_ms("VELKOR_NET_DEADLINE_MS", DEADLINE_MS_DEFAULT);
  const u64 connect_ms = limit_ms("VELKOR_NET_CONNECT_TIMEOUT_MS", CONNECT_TIMEOUT_MS_DEFAULT);
  c->sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->sock < 0) {
    c->state = CONN_ENDED;
    return false;
  }
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(addr);
  int r = ::connect(c->sock, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  if (r < 0 && errno != EINPROGRESS && errno != EINTR) {
    conn_end(c);
    return false;
  }
  if (r < 0) {
    // A non-blocking connect finishes in the background; the socket turns
    // writable when it has, and SO_ERROR says how.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (!wait_ready(*c, POLLOUT, connect_ms) ||
        ::getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0 || so_error != 0) {
      conn_end(c);
      return false;
    }
  }
  c->state = CONN_TCP;
  return true;
}

static bool ctl_tls(Conn* c, const char* name, u64 len) {
  if (c->state != CONN_TCP) return false;
  char host[SERVER_NAME_MAX + 1];
  if (len == 0 || len > SERVER_NAME_MAX) {
    conn_end(c);
    return false;
  }
  std::memcpy(host, name, len);
  host[len] = 0;
  if (std::strlen(host) != len) {
    conn_end(c);
    return false;
  }
  ERR_clear_error();
  c->ctx = SSL_CTX_new(TLS_client_method());
  bool ok = c->ctx != nullptr && SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_default_verify_paths(c->ctx) == 1;
  if (ok) {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    // Many servers close without close_notify. The end of the connection
    // then marks the end of the response, as it does in the clear; a cut
    // response still fails its index parse or its archive digest.
    SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(c->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    c->ssl = SSL_new(c->ctx);
    ok = c->ssl != nullptr && SSL_set_fd(c->ssl, c->sock) == 1;
  }
  if (ok) {
    // An address literal is checked against the certificate's IP entries
    // and is not sent as SNI, which carries DNS names only (RFC 6066).
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), host) == 1;
    } else {
      SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(c->ssl, host) == 1 && SSL_set1_host(c->ssl, host) == 1;
    }
  }
  while (ok) {
    ERR_clear_error();
    sigset_t saved;
    sigpipe_block(&saved);
    int r = SSL_connect(c->ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, r);
    sigpipe_restore(&saved);
    if (err == SSL_ERROR_NONE) break;
    ok = tls_wait(c, err);
  }
  // The handshake already fails on a bad chain or name under
  // SSL_VERIFY_PEER; the explicit check keeps that true whatever the
  // callback set-up.
  ok = ok && SSL_get0_peer_certificate(c->ssl) != nullptr &&
       SSL_get_verify_result(c->ssl) == X509_V_OK;
  if (!ok) {
    c->ssl_failed = true;
    conn_end(c);
    return false;
  }
  c->state = CONN_TLS;
  return true;
}

static i64 ctl_write(Conn* c, const char* cmd, u64 len) {
  static constexpr char CMD_CONNECT[] = "connect ";
  static constexpr char CMD_TLS[] = "tls ";
  constexpr u64 connect_len = sizeof CMD_CONNECT - 1;
  constexpr u64 tls_len = sizeof CMD_TLS - 1;
  if (len > connect_len && std::memcmp(cmd, CMD_CONNECT, connect_len) == 0) {
    u32 addr = 0;
    u16 port = 0;
    if (!parse_dial(cmd, len, connect_len, &addr, &port)) return -1;
    return ctl_connect(c, addr, port) ? static_cast<i64>(len) : -1;
  }
  if (len > tls_len && std::memcmp(cmd, CMD_TLS, tls_len) == 0) {
    return ctl_tls(c, cmd + tls_len, len - tls_len) ? static_cast<i64>(len) : -1;
  }
  return -1;
}

i64 net_read(i32 fd, void* buf, u64 len) {
  Conn* c = conn_of(fd);
  if (c == nullptr) return -1;
  switch (kind_of(fd)) {
    case KIND_NET_CLONE:
    case KIND_NET_CTL:
      return read_number_text(fd, buf, len);
    case KIND_NET_DATA:
      return data_io(c, IO_READ, buf, len);
    default:
      return -1;
  }
}

i64 net_write(i32 fd, const void* buf, u64 len) {
  Conn* c = conn_of(fd);
  if (c == nullptr) return -1;
  switch (kind_of(fd)) {
    case KIND_NET_CTL:
      return ctl_write(c, static_cast<const char*>(buf), len);
    case KIND_NET_DATA:
      // data_io only reads from buf when writing.
      return data_io(c, IO_WRITE, const_cast<void*>(buf), len);
    default:
      return -1;
  }
}

void net_close(i32 fd) {
  Conn* c = conn_of(fd);
  if (c != nullptr) {
    if (kind_of(fd) == KIND_NET_DATA && --c->data_refs == 0) conn_end(c);
    if (--c->refs == 0) {
      if (c->state != CONN_ENDED) conn_end(c);
      c->state = CONN_FREE;
    }
    fd_conn[fd] = -1;
  }
  release_fd(fd);
}

}  // namespace kern::host
