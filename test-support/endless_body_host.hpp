#pragma once
// A hostile content host on 127.0.0.1 whose every answer is larger than any
// reader should take: a chunked body that never ends, or, for a key that
// contains "declared/", a body declared as 1 TiB long. It counts the body
// bytes it managed to hand to its sockets and the bodies that ended (a body
// ends only when the reader hangs up).
//
// Its sockets' send buffer is fixed (SendBufferBytes), so what it can have
// sent beyond what the reader took is bounded by that buffer and the reader's
// receive buffer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace TolvarTest {

class EndlessBodyHost {
 public:
  EndlessBodyHost();
  ~EndlessBodyHost();
  EndlessBodyHost(const EndlessBodyHost&) = delete;
  EndlessBodyHost& operator=(const EndlessBodyHost&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const;

  // Body bytes whose write to a socket succeeded, over every request.
  std::int64_t BytesSent() const noexcept { return bytes_sent_.load(); }
  int Requests() const noexcept { return requests_.load(); }
  int BodiesEnded() const noexcept { return bodies_ended_.load(); }
  // The send buffer of each connection, as the kernel granted it.
  std::int64_t SendBufferBytes() const noexcept { return send_buffer_bytes_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::int64_t send_buffer_bytes_ = 0;
  std::atomic<std::int64_t> bytes_sent_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> bodies_ended_{0};
};

// The most payload the kernel lets a TCP receiver queue unread on one
// connection here (net.ipv4.tcp_rmem's maximum).
std::int64_t TcpReceiveBufferMax();

}  // namespace TolvarTest
