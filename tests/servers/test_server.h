// Starts one of the servers of tests/servers/serve.py on 127.0.0.1 for the
// life of an object, for tests of the HTTP client and the network files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testservers {

class Server {
 public:
  // mode and dir as serve.py takes them; state_dir receives the server's
  // log and, for TLS, its test CA and certificate.
  Server(const std::string& mode, const std::string& dir, const std::string& state_dir,
         const std::vector<std::string>& extra = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False when the server did not come up; error() says why.
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The test CA's certificate (TLS modes).
  const std::string& ca_file() const { return ca_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string ca_;
  std::string error_;
};

// Writes a fresh test CA into dir and returns its certificate's path, or ""
// when that failed.
std::string make_ca(const std::string& dir);

// A port of 127.0.0.1 on which nothing listens: bound once, then let go.
int unused_port();

// A listening socket on an ephemeral port of 127.0.0.1, for tests that
// play the peer themselves. Connections wait in its backlog until taken.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // The next connection's socket (close-on-exec), or -1.
  int accept_one();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sets an environment variable for the life of an object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace testservers
