/*
 * Answers GET requests with zero bytes that keep coming, and counts what it managed to send. A
 * request picks a chunked body without end or one with a huge declared length, and both use the
 * same sending lambda. The handlers update counters on the host object, so the destructor stops
 * the server and joins its thread before those members go away.
 */
#include "test-support/endless_body_host.hpp"

#include <sys/socket.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace TolvarTest {

namespace {

// Small writes keep the count close to what the socket took: a write that
// fails part-way is not counted at all.
constexpr std::size_t PieceSize = 4096;
constexpr int RequestedSendBuffer = 64 * 1024;

}  // namespace

EndlessBodyHost::EndlessBodyHost() : server_(std::make_unique<httplib::Server>()) {
  // Set on the listening socket; accepted connections inherit it.
  server_->set_socket_options([this](socket_t sock) {
    int reuse = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    int size = RequestedSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    // The system may grant a different size from the one requested, so the effective value is read
    // back for callers.
    int granted = 0;
    socklen_t length = sizeof(granted);
    if (::getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &granted, &length) == 0) send_buffer_bytes_ = granted;
  });
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    ++requests_;
    auto zeros = std::make_shared<std::string>(PieceSize, '\0');
    auto send = [this, zeros](httplib::DataSink& sink) {
      if (!sink.write(zeros->data(), zeros->size())) return false;
      bytes_sent_ += static_cast<std::int64_t>(zeros->size());
      return true;
    };
    // Runs when a body is finished with, whether it succeeded or not, so it counts aborted
    // transfers too.
    auto ended = [this](bool) { ++bodies_ended_; };
    // A path containing "declared/" gets a Content-Length of 2^40 bytes (1 TiB).
    if (request.path.find("declared/") != std::string::npos)
      response.set_content_provider(
          std::size_t{1} << 40, "application/octet-stream",
          [send](std::size_t, std::size_t, httplib::DataSink& sink) { return send(sink); }, ended);
    else
      response.set_chunked_content_provider(
          "application/octet-stream", [send](std::size_t, httplib::DataSink& sink) { return send(sink); }, ended);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("endless body host: cannot bind a loopback port");
  // The socket options callback runs while the port is being bound, so the size is known by now.
  if (send_buffer_bytes_ <= 0) throw std::runtime_error("endless body host: no send buffer size");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost (and the join would hang).
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EndlessBodyHost::~EndlessBodyHost() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string EndlessBodyHost::Host() const { return "127.0.0.1:" + std::to_string(port_); }

std::int64_t TcpReceiveBufferMax() {
  // The file holds three numbers: minimum, default and maximum. "4096 131072 6291456" returns
  // 6291456.
  std::ifstream limits("/proc/sys/net/ipv4/tcp_rmem");
  std::int64_t min = 0, initial = 0, max = 0;
  if (!(limits >> min >> initial >> max) || max <= 0)
    throw std::runtime_error("cannot read /proc/sys/net/ipv4/tcp_rmem");
  return max;
}

}  // namespace TolvarTest
