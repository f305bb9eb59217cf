/*
 * Provides two loopback peers on ports the kernel chooses. PostReceiver serves on its own thread,
 * where the handler stores each request under mutex_, and tests take copies of the list through
 * Posts or WaitFor. BlackHole only listens and never calls accept.
 */
#include "test-support/post_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <httplib.h>

namespace TolvarTest {

std::string ReceivedPost::Header(const std::string& name) const {
  // Header names are compared without regard to case and the first match wins; a missing header
  // reads like an empty one.
  for (const auto& [key, value] : Headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

PostReceiver::PostReceiver() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    ReceivedPost post{request.path, request.body, {}};
    for (const auto& [key, value] : request.headers) post.Headers.emplace_back(key, value);
    {
      std::lock_guard lock(mutex_);
      posts_.push_back(std::move(post));
    }
    // The post is stored before the answer is set, so a client that has its answer will find the
    // post in Posts().
    response.set_content("{}", "application/json");
  });
  // Binding before the thread starts makes the port known, and a failure can still be thrown from
  // here.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("receiver could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PostReceiver::~PostReceiver() {
  // listen_after_bind returns only once the server stops, so joining first would wait for ever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<ReceivedPost> PostReceiver::Posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<ReceivedPost> PostReceiver::WaitFor(std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto posts = Posts();
    // The list is read before the time is checked, so a zero timeout still looks once. The result
    // may hold more than count, or fewer after a timeout.
    if (posts.size() >= count || std::chrono::steady_clock::now() >= deadline) return posts;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

BlackHole::BlackHole() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The kernel completes connections into the backlog by itself, so clients connect and then wait
  // for an answer.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("black hole could not listen");
  port_ = ntohs(address.sin_port);
}

BlackHole::~BlackHole() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace TolvarTest
