#pragma once
// A content host for tests: an HTTP server on 127.0.0.1 (a free port chosen by
// the system) that serves the files of one folder by key, the way a CDN serves
// a published tree, and that can misbehave per key on demand: ignore Range,
// answer a fixed failure status, leave out Content-Length, delay the headers,
// stall or cut the body after some bytes, pace the body in blocks, or flip a
// byte. Every request is logged with its Range header.
//
// Ranges are handled here rather than by the server library, so a test sees
// exactly what a real host does: `bytes=N-` answers 206 with Content-Range, a
// start at or past the end answers 416.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace TolvarTest {

// How the host answers one key. The default serves the file like any host.
struct KeyBehaviour {
  // Answer 200 with the whole file even when the request carries a Range.
  bool IgnoreRange = false;
  // When set, answer this status (404, 500, 416, ...) with an empty body.
  std::optional<int> Status;
  // When set, answer 302 with this Location and a short body.
  std::optional<std::string> RedirectTo;
  // Send the body chunked, with no Content-Length.
  bool OmitContentLength = false;
  // Wait this long before sending the response headers.
  std::chrono::milliseconds HeaderDelay{0};
  // After this many body bytes of a response, stop sending for StallFor (or
  // until the host is destroyed), then carry on.
  std::optional<std::uint64_t> StallAfter;
  std::chrono::milliseconds StallFor{std::chrono::hours(1)};
  // After this many body bytes of a response, close the connection although
  // the declared length is not reached.
  std::optional<std::uint64_t> CutAfter;
  // Send the body in blocks of BlockSize bytes with PaceGap before each block.
  std::optional<std::size_t> BlockSize;
  std::chrono::milliseconds PaceGap{0};
  // Flip the bits of the byte at this offset of the object (not of the response).
  std::optional<std::uint64_t> CorruptByte;
};

struct RequestRecord {
  std::string Key;
  std::string Range;  // empty when the request had no Range header
  std::string UserAgent;  // empty when the request had no User-Agent header
};

class ContentHost {
 public:
  // Serves the files under root; a key is a path relative to it.
  explicit ContentHost(std::filesystem::path root);
  ~ContentHost();
  ContentHost(const ContentHost&) = delete;
  ContentHost& operator=(const ContentHost&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  int Port() const { return port_; }
  // "127.0.0.1:<port>": what a mirror entry or seed host names.
  std::string Host() const;
  // "http://127.0.0.1:<port>".
  std::string BaseUrl() const;

  // Writes a file under the root (creating folders) and returns its path.
  std::filesystem::path Put(const std::string& key, const std::string& bytes);

  void SetBehaviour(const std::string& key, KeyBehaviour behaviour);
  void ClearBehaviour(const std::string& key);

  std::vector<RequestRecord> Requests() const;
  std::vector<RequestRecord> RequestsFor(const std::string& key) const;
  void ClearRequests();

 // Request log, behaviours and the shutdown signal, shared with the server's
  // handler threads (an implementation detail).
  struct Shared;

 private:
  std::filesystem::path root_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A deterministic byte pattern for test objects (differs at every offset
// within a block, so a shifted or mixed-up range never verifies by accident).
std::string PatternBytes(std::size_t size, unsigned seed = 1);

}  // namespace TolvarTest
