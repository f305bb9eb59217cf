#pragma once
// A real web server for tests: nginx started unprivileged on a free port of
// 127.0.0.1 with its own configuration and prefix in a temporary folder,
// serving one folder as static files (ranges, 416 and keep-alive as nginx
// does them). Stopped and reaped on destruction.

#include <filesystem>
#include <string>
#include <vector>
#include <sys/types.h>

#include "test-support/temp_dir.hpp"

namespace TolvarTest {

class NginxHost {
 public:
  // Whether an nginx binary is installed (tests skip without one).
  static bool Available();

  // Serves root; throws std::runtime_error when nginx does not come up.
  explicit NginxHost(std::filesystem::path root);
  ~NginxHost();
  NginxHost(const NginxHost&) = delete;
  NginxHost& operator=(const NginxHost&) = delete;

  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string BaseUrl() const { return "http://" + Host(); }

  // The paths requested so far, oldest first, as nginx logged them (one line
  // per request, written when the response has been sent): the request path
  // without its leading slash, e.g. a content key.
  std::vector<std::string> RequestedPaths() const;

 private:
  bool TryStart(int port);
  void Stop();

  std::filesystem::path root_;
  TempDir prefix_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace TolvarTest
