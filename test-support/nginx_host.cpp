/*
 * Runs nginx as a direct child process and takes it down again. The constructor finds a free port
 * and passes it to TryStart, which writes a configuration into the prefix folder, spawns the
 * binary and polls until the port accepts a connection or the child exits. pid_ ties the steps
 * together: above zero it names a child that has not been reaped, and both places that reap it set
 * it back to -1, so a later Stop does nothing. RequestedPaths reads the access log which that
 * configuration sets up.
 */
#include "test-support/nginx_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace TolvarTest {

namespace {

constexpr const char* NginxBinary = "/usr/sbin/nginx";

// A port that was free a moment ago (nginx binds it next; a lost race is retried).
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NginxHost::Available() { return ::access(NginxBinary, X_OK) == 0; }

NginxHost::NginxHost(std::filesystem::path root) : root_(std::filesystem::absolute(std::move(root))) {
  std::filesystem::create_directories(root_);
  // Each attempt asks for a new port, since the last one may have been taken between the probe's
  // close and nginx's own bind.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (TryStart(FreeLoopbackPort())) return;
  throw std::runtime_error("nginx did not start; see " + (prefix_.Path() / "stderr.log").string());
}

NginxHost::~NginxHost() { Stop(); }

bool NginxHost::TryStart(int port) {
  const auto prefix = prefix_.Path();
  std::filesystem::create_directories(prefix / "tmp");
  const auto conf = prefix / "nginx.conf";
  {
    // A retry reuses the prefix, so the old configuration is truncated. The enclosing block closes
    // the stream, which flushes the text before nginx is started to read it.
    std::ofstream out(conf, std::ios::trunc);
    // Under root the workers would switch to an account that cannot read the
    // test's private temporary folder.
    if (::geteuid() == 0) out << "user root;\n";
    out << "worker_processes 1;\n"
        << "error_log " << (prefix / "error.log").string() << " warn;\n"
        << "pid " << (prefix / "nginx.pid").string() << ";\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << "  log_format paths '$uri';\n"
        << "  access_log " << (prefix / "access.log").string() << " paths;\n"
        << "  default_type application/octet-stream;\n"
        << "  sendfile on;\n"
        << "  keepalive_timeout 5s;\n"
        << "  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  proxy_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  fastcgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  uwsgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  scgi_temp_path " << (prefix / "tmp").string() << ";\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port << ";\n"
        << "    root " << root_.string() << ";\n"
        << "    location / { }\n"
        << "  }\n"
        << "}\n";
  }
  const std::string stderr_path = (prefix / "stderr.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Appending keeps the messages of earlier attempts in the same file.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Keeps the test's own sockets and files from staying open in nginx.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // "daemon off;" keeps the master in the spawned process; a daemon would fork away and pid_ would
  // name a process that has already exited.
  std::vector<std::string> args = {NginxBinary,          "-p", prefix.string() + "/", "-e", (prefix / "error.log").string(),
                                   "-c",                 conf.string(), "-g", "daemon off;"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, NginxBinary, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start nginx");
  pid_ = pid;
  port_ = port;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: most likely the port was taken
      pid_ = -1;
      return false;
    }
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running but not accepting after 10 seconds: it is ended here so that the next attempt
  // can overwrite pid_ without leaving a child behind.
  Stop();
  return false;
}

std::vector<std::string> NginxHost::RequestedPaths() const {
  std::vector<std::string> paths;
  std::ifstream in(prefix_.Path() / "access.log");
  // "/a/b" becomes "a/b"; a line without a leading slash is kept whole.
  for (std::string line; std::getline(in, line);) paths.push_back(line.starts_with('/') ? line.substr(1) : line);
  return paths;
}

void NginxHost::Stop() {
  // kill with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown of master and worker
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace TolvarTest
