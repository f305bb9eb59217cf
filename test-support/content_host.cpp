/*
 * Serves files from a folder over loopback HTTP and applies per-key misbehaviour to the responses.
 * The constructor registers one GET handler, which logs the request, copies the key's behaviour,
 * settles redirects, fixed statuses and ranges, and then leaves the body to a content provider
 * that calls SendPiece until the body ends. Handler threads and the test's own thread meet in
 * Shared, whose mutex guards the log, the behaviours and the stop flag. Deliberate delays go
 * through Shared::Wait, so that the destructor can interrupt them before it joins the server
 * thread.
 */
#include "test-support/content_host.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TolvarTest {

// Handlers and content providers own this through a shared_ptr. The mutex is not recursive, so
// code that holds it must not call Wait.
struct ContentHost::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, KeyBehaviour> behaviours;
  std::vector<RequestRecord> requests;

  // Sleeps for the given time or until the host shuts down; false on shutdown.
  bool Wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate makes spurious wake-ups harmless and returns at once when the host is already
    // stopping, even if the notification came before this wait began.
    wake.wait_for(lock, duration, [&] { return stopping; });
    return !stopping;
  }
};

namespace {

constexpr std::size_t DefaultBlock = 64 * 1024;

// Refuses an empty key and a key with a "." or ".." segment. For example "a/../b" is refused,
// while "a/..b" passes because the whole segment is compared.
bool SafeKey(const std::string& key) {
  if (key.empty()) return false;
  std::stringstream parts(key);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part == ".." || part == ".") return false;
  return true;
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports a missing path as false instead of throwing, so an unknown key
  // ends as a 404 and not as an exception in the handler.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first byte of a single "bytes=N-" or "bytes=N-M" range; none for a
// missing or unparsable header (answered like no Range at all).
struct ParsedRange {
  std::uint64_t First = 0;
  std::optional<std::uint64_t> Last;
};

// "bytes=5-" gives First 5 with no Last, and "bytes=5-9" gives both. A suffix range such as
// "bytes=-5" and a list such as "bytes=0-1,4-5" give none, so the whole file is served.
std::optional<ParsedRange> ParseRange(const std::string& header) {
  constexpr std::string_view prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view spec(header);
  spec.remove_prefix(prefix.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0 || spec.find(',') != std::string_view::npos)
    return std::nullopt;
  ParsedRange range;
  auto first = spec.substr(0, dash);
  // from_chars stops at the first character that is not a digit, so comparing the end pointer
  // rejects trailing text such as "5x".
  if (std::from_chars(first.data(), first.data() + first.size(), range.First).ptr !=
      first.data() + first.size())
    return std::nullopt;
  auto last = spec.substr(dash + 1);
  if (!last.empty()) {
    std::uint64_t value = 0;
    if (std::from_chars(last.data(), last.data() + last.size(), value).ptr != last.data() + last.size())
      return std::nullopt;
    if (value < range.First) return std::nullopt;
    range.Last = value;
  }
  return range;
}

// Per-response sending state shared by the calls of one content provider.
struct BodyState {
  std::shared_ptr<const std::string> data;
  std::size_t begin = 0;  // object offset of the first body byte
  std::size_t length = 0;
  KeyBehaviour behaviour;
  bool stalled = false;
};

// Sends the next piece of a body whose offset-th byte is due; false ends the
// connection (a cut, or the host shutting down).
bool SendPiece(ContentHost::Shared& shared, BodyState& state, std::size_t offset, httplib::DataSink& sink) {
  const auto& b = state.behaviour;
  // With CutAfter 100 and blocks of 64, the pieces are 64 and then 36 bytes, and the call at
  // offset 100 returns false. Trimming the piece below makes the cut exact instead of rounding it
  // up to a block.
  if (b.CutAfter && offset >= *b.CutAfter) return false;
  std::size_t n = std::min(b.BlockSize.value_or(DefaultBlock), state.length - offset);
  if (b.CutAfter) n = std::min<std::size_t>(n, *b.CutAfter - offset);
  if (b.StallAfter && !state.stalled) {
    if (offset >= *b.StallAfter) {
      // The offset stays past the mark for the rest of the body, so without this flag each later
      // piece would stall again. Before the mark, pieces are trimmed to end exactly on it.
      state.stalled = true;
      if (!shared.Wait(b.StallFor)) return false;
    } else {
      n = std::min<std::size_t>(n, *b.StallAfter - offset);
    }
  }
  // PaceGap has no effect unless BlockSize is set. The first block waits as well.
  if (b.BlockSize && b.PaceGap.count() > 0 && !shared.Wait(b.PaceGap)) return false;
  return sink.write(state.data->data() + state.begin + offset, n);
}

}  // namespace

ContentHost::ContentHost(std::filesystem::path root)
    : root_(std::move(root)), shared_(std::make_shared<Shared>()), server_(std::make_unique<httplib::Server>()) {
  std::filesystem::create_directories(root_);
  // A delayed, stalled or paced response occupies its worker thread for the whole wait, so the
  // pool needs room for several of them beside the normal requests.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_timeout(1);
  // Headers and a small body go out as separate writes; without this, Nagle
  // and the client's delayed acknowledgement hold every small response back
  // by tens of milliseconds.
  server_->set_tcp_nodelay(true);
  // The handler captures these copies rather than this, and the providers below keep the shared
  // state alive for themselves.
  auto shared = shared_;
  auto root_copy = root_;
  server_->Get(R"(/(.*))", [shared, root_copy](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.matches[1];
    std::string range_header = req.get_header_value("Range");
    KeyBehaviour behaviour;
    {
      // The request is logged before its outcome is decided, so redirects and failures appear in
      // the log too. The behaviour is copied, so a later change does not affect a response already
      // under way, and the lock ends before the waits below take the same mutex.
      std::lock_guard lock(shared->mutex);
      shared->requests.push_back({key, range_header, req.get_header_value("User-Agent")});
      if (auto it = shared->behaviours.find(key); it != shared->behaviours.end()) behaviour = it->second;
    }
    // This host answers ranges itself; the library must not slice the body
    // again. The request object is the server's own, not a const object.
    const_cast<httplib::Request&>(req).ranges.clear();

    if (behaviour.HeaderDelay.count() > 0 && !shared->Wait(behaviour.HeaderDelay)) {
      res.status = 503;
      return;
    }
    // Order matters: a redirect wins over a fixed status, and both are answered before the file is
    // looked up, so neither needs the key to exist.
    if (behaviour.RedirectTo) {
      res.status = 302;
      res.set_header("Location", *behaviour.RedirectTo);
      res.set_content("moved", "text/plain");
      return;
    }
    if (behaviour.Status) {
      res.status = *behaviour.Status;
      res.set_content("", "text/plain");
      return;
    }
    std::optional<std::string> bytes = SafeKey(key) ? ReadWhole(root_copy / key) : std::nullopt;
    if (!bytes) {
      res.status = 404;
      res.set_content("", "text/plain");
      return;
    }
    // Changes the copy in memory, not the file, and does so before the range is applied, so the
    // offset counts from the start of the object. An offset past the end changes nothing.
    if (behaviour.CorruptByte && *behaviour.CorruptByte < bytes->size())
      (*bytes)[*behaviour.CorruptByte] = static_cast<char>(~(*bytes)[*behaviour.CorruptByte]);
    // The provider runs after this handler has returned, so the bytes and the stall flag must live
    // in an object that the provider's lambda owns.
    auto state = std::make_shared<BodyState>();
    state->data = std::make_shared<const std::string>(std::move(*bytes));
    state->behaviour = behaviour;
    const std::size_t size = state->data->size();
    state->length = size;
    res.status = 200;
    if (!behaviour.IgnoreRange && !range_header.empty()) {
      if (auto range = ParseRange(range_header)) {
        // This also covers an empty file, where even "bytes=0-" gets 416, and it keeps size - 1
        // below from wrapping around.
        if (range->First >= size) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          res.set_content("", "text/plain");
          return;
        }
        // For a 10-byte file, "bytes=4-99" is clamped to last = 9, which gives length 6 and "bytes
        // 4-9/10".
        std::uint64_t last = std::min<std::uint64_t>(range->Last.value_or(size - 1), size - 1);
        state->begin = range->First;
        state->length = last - range->First + 1;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range->First) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
      }
    }
    // A satisfied range has at least one byte, so this is an empty file served whole. Stall and
    // cut settings do not reach it.
    if (state->length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    if (behaviour.OmitContentLength) {
      // Without a declared length the library cannot tell where the body ends, so the provider has
      // to call done() itself. The variant below ends by its length.
      res.set_chunked_content_provider(
          "application/octet-stream", [shared, state](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= state->length) {
              sink.done();
              return true;
            }
            return SendPiece(*shared, *state, offset, sink);
          });
    } else {
      res.set_content_provider(state->length, "application/octet-stream",
                               [shared, state](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return SendPiece(*shared, *state, offset, sink);
                               });
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("content host: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost (and the join would hang).
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set and the sleepers are woken before the server stops. Otherwise a stalled body,
// which waits an hour by default, would hold up the join.
ContentHost::~ContentHost() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ContentHost::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string ContentHost::BaseUrl() const { return "http://" + Host(); }

std::filesystem::path ContentHost::Put(const std::string& key, const std::string& bytes) {
  auto path = root_ / key;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("content host: cannot write " + path.string());
  return path;
}

// Replaces the key's earlier behaviour as a whole instead of merging the two; fields left at their
// defaults are reset.
void ContentHost::SetBehaviour(const std::string& key, KeyBehaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  shared_->behaviours[key] = std::move(behaviour);
}

void ContentHost::ClearBehaviour(const std::string& key) {
  std::lock_guard lock(shared_->mutex);
  shared_->behaviours.erase(key);
}

// Returns a copy taken under the lock, since handler threads may append to the log while the
// caller reads it.
std::vector<RequestRecord> ContentHost::Requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::vector<RequestRecord> ContentHost::RequestsFor(const std::string& key) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<RequestRecord> out;
  for (const auto& r : shared_->requests)
    if (r.Key == key) out.push_back(r);
  return out;
}

void ContentHost::ClearRequests() {
  std::lock_guard lock(shared_->mutex);
  shared_->requests.clear();
}

// A xorshift generator whose state starts from the seed. Equal seeds give equal bytes, and a
// shorter pattern is a prefix of a longer one with the same seed.
std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace TolvarTest
