#pragma once
// Loopback peers for clients that post reports: a receiver on 127.0.0.1 (a
// free port) that answers every POST with 200 and keeps what it got, and a
// black hole that accepts connections into its backlog and never answers.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace TolvarTest {

struct ReceivedPost {
  std::string Path;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Header(const std::string& name) const;
};

class PostReceiver {
 public:
  PostReceiver();
  ~PostReceiver();
  PostReceiver(const PostReceiver&) = delete;
  PostReceiver& operator=(const PostReceiver&) = delete;

  int Port() const { return port_; }
  std::vector<ReceivedPost> Posts() const;
  // Waits until at least count posts arrived or timeout passed; answers Posts().
  std::vector<ReceivedPost> WaitFor(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedPost> posts_;
};

class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace TolvarTest
