#include "Quarn.Installer/services/crash_report_client.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <typeinfo>

#include "engine/core/exceptions.hpp"
#include "engine/manifests/json_value.hpp"

namespace Quarn {

namespace M = TolvarExpress::Manifests;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view ClientName = "quarn-installer";
// Deliveries queued beyond this are dropped, so a burst of failures cannot
// grow memory without bound.
constexpr size_t MaxQueuedEnvelopes = 64;

std::string RandomHex(size_t digits) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) out += fmt::format("{:016x}", engine());
  out.resize(digits);
  return out;
}

std::string Iso(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(Clock::to_time_t(t)), ms < 0 ? 0 : ms);
}

// Text that the JSON writer accepts: invalid UTF-8 sequences become U+FFFD.
std::string ValidUtf8(std::string_view text) {
  if (M::IsValidUtf8(text)) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length != 0 && i + length <= text.size() && M::IsValidUtf8(text.substr(i, length))) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

M::JsonValue Str(std::string_view text) { return M::JsonValue::MakeString(ValidUtf8(text)); }

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  return name;
}

std::string Item(std::string_view type, const std::string& payload) {
  M::JsonValue header = M::JsonValue::MakeObject({{"type", Str(type)},
                                                  {"length", M::JsonValue::MakeNumber(std::to_string(payload.size()))}});
  return M::WriteJson(header) + "\n" + payload + "\n";
}

}  // namespace

std::optional<CrashEndpoint> CrashEndpoint::Parse(const std::string& endpoint) {
  // scheme://key[:secret]@host[:port][/path]/project
  auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string scheme = endpoint.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = endpoint.substr(scheme_end + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  if (at == std::string::npos || slash == std::string::npos || at > slash) return std::nullopt;
  std::string key = rest.substr(0, at);
  key = key.substr(0, key.find(':'));
  std::string host = rest.substr(at + 1, slash - at - 1);
  std::string path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto last = path.rfind('/');
  std::string project = last == std::string::npos ? path : path.substr(last + 1);
  std::string prefix = last == std::string::npos ? "" : path.substr(0, last + 1);
  auto plain = [](const std::string& s) {
    return !s.empty() && s.find_first_of("?#@ \t\r\n") == std::string::npos;
  };
  if (!plain(key) || !plain(host) || !plain(project)) return std::nullopt;
  return CrashEndpoint{key, scheme + "://" + host + "/" + prefix + "api/" + project + "/envelope/"};
}

CrashReportClient::CrashReportClient(CrashReportingOptions options)
    : options_(std::move(options)), endpoint_(CrashEndpoint::Parse(options_.Endpoint)) {
  if (!endpoint_) return;
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  worker_ = std::thread([this] { Run(); });
  if (options_.AutoSessionTracking) StartSession();
}

CrashReportClient::~CrashReportClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::vector<CrashExceptionInfo> CrashReportClient::DescribeChain(const std::exception_ptr& error) {
  std::vector<CrashExceptionInfo> outer_first;
  std::exception_ptr current = error;
  // A bounded walk: an error chain is short, and a cycle must not hang a capture.
  for (int depth = 0; current && depth < 16; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const TolvarExpress::Core::Exception& e) {
      outer_first.push_back({TypeName(typeid(e)), e.what()});
      next = e.InnerException();
    } catch (const std::exception& e) {
      outer_first.push_back({TypeName(typeid(e)), e.what()});
      if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      outer_first.push_back({type != nullptr ? TypeName(*type) : "unknown", ""});
    }
    current = next;
  }
  return {outer_first.rbegin(), outer_first.rend()};
}

void CrashReportClient::CaptureException(std::exception_ptr error) noexcept {
  if (!endpoint_) return;
  try {
    CrashEvent event;
    event.EventId = RandomHex(32);
    event.Timestamp = Clock::now();
    event.Exceptions = DescribeChain(error);
    CrashHint hint{error};
    std::optional<CrashEvent> kept = std::move(event);
    if (options_.EventFilter) kept = options_.EventFilter(std::move(*kept), hint);
    if (!kept) return;
    {
      std::lock_guard lock(session_mutex_);
      if (session_) ++session_->Errors;
    }
    std::vector<M::JsonValue> values;
    for (const auto& e : kept->Exceptions)
      values.push_back(M::JsonValue::MakeObject({{"type", Str(e.Type)}, {"value", Str(e.Value)}}));
    M::JsonValue payload = M::JsonValue::MakeObject({
        {"event_id", Str(kept->EventId)},
        {"timestamp", Str(Iso(kept->Timestamp))},
        {"platform", Str("native")},
        {"level", Str(kept->Level)},
        {"release", Str(options_.Release)},
        {"exception", M::JsonValue::MakeObject({{"values", M::JsonValue::MakeArray(std::move(values))}})},
    });
    M::JsonValue header = M::JsonValue::MakeObject({{"event_id", Str(kept->EventId)}, {"sent_at", Str(Iso(Clock::now()))}});
    Enqueue(M::WriteJson(header) + "\n" + Item("event", M::WriteJson(payload)));
  } catch (...) {
    // A capture never fails its caller.
  }
}

void CrashReportClient::CaptureTransaction(const std::string& name, const std::string& operation,
                                           Clock::time_point start, Clock::time_point end) noexcept {
  if (!endpoint_) return;
  try {
    double rate = options_.TracesSampler ? options_.TracesSampler(SamplingContext{name, operation}) : 0.0;
    if (!(rate > 0.0)) return;
    if (rate < 1.0) {
      static thread_local std::mt19937_64 engine{std::random_device{}()};
      if (std::uniform_real_distribution<double>(0.0, 1.0)(engine) >= rate) return;
    }
    CrashTransaction transaction{RandomHex(32), RandomHex(32), RandomHex(16), name, operation, start, end};
    std::optional<CrashTransaction> kept = std::move(transaction);
    if (options_.TransactionFilter) kept = options_.TransactionFilter(std::move(*kept), CrashHint{});
    if (!kept) return;
    auto seconds = [](Clock::time_point t) {
      return fmt::format("{:.3f}", std::chrono::duration<double>(t.time_since_epoch()).count());
    };
    M::JsonValue trace = M::JsonValue::MakeObject(
        {{"trace_id", Str(kept->TraceId)}, {"span_id", Str(kept->SpanId)}, {"op", Str(kept->Operation)}});
    M::JsonValue payload = M::JsonValue::MakeObject({
        {"event_id", Str(kept->EventId)},
        {"type", Str("transaction")},
        {"transaction", Str(kept->Name)},
        {"start_timestamp", M::JsonValue::MakeNumber(seconds(kept->Start))},
        {"timestamp", M::JsonValue::MakeNumber(seconds(kept->End))},
        {"platform", Str("native")},
        {"release", Str(options_.Release)},
        {"contexts", M::JsonValue::MakeObject({{"trace", std::move(trace)}})},
    });
    M::JsonValue header = M::JsonValue::MakeObject({{"event_id", Str(kept->EventId)}, {"sent_at", Str(Iso(Clock::now()))}});
    Enqueue(M::WriteJson(header) + "\n" + Item("transaction", M::WriteJson(payload)));
  } catch (...) {
  }
}

std::string CrashReportClient::SessionEnvelope(const Session& session, bool init, const char* status) {
  auto now = Clock::now();
  double duration = std::chrono::duration<double>(now - session.Started).count();
  M::JsonValue payload = M::JsonValue::MakeObject({
      {"sid", Str(session.Id)},
      {"init", M::JsonValue::MakeBoolean(init)},
      {"started", Str(Iso(session.Started))},
      {"timestamp", Str(Iso(now))},
      {"duration", M::JsonValue::MakeNumber(fmt::format("{:.3f}", duration < 0 ? 0.0 : duration))},
      {"status", Str(status)},
      {"errors", M::JsonValue::MakeNumber(std::to_string(session.Errors))},
      {"attrs", M::JsonValue::MakeObject({{"release", Str(options_.Release)}})},
  });
  M::JsonValue header = M::JsonValue::MakeObject({{"sent_at", Str(Iso(now))}});
  return M::WriteJson(header) + "\n" + Item("session", M::WriteJson(payload));
}

void CrashReportClient::StartSession() noexcept {
  if (!endpoint_) return;
  try {
    std::string envelope;
    {
      std::lock_guard lock(session_mutex_);
      if (session_) return;
      std::string id = RandomHex(32);
      // A session id is a UUID.
      id = id.substr(0, 8) + "-" + id.substr(8, 4) + "-4" + id.substr(13, 3) + "-a" + id.substr(17, 3) + "-" +
           id.substr(20, 12);
      session_ = Session{id, Clock::now(), 0};
      envelope = SessionEnvelope(*session_, true, "ok");
    }
    Enqueue(std::move(envelope));
  } catch (...) {
  }
}

void CrashReportClient::EndSession(SessionEndStatus status) noexcept {
  if (!endpoint_) return;
  try {
    std::string envelope;
    {
      std::lock_guard lock(session_mutex_);
      if (!session_) return;
      const char* text = status == SessionEndStatus::Exited    ? "exited"
                         : status == SessionEndStatus::Crashed ? "crashed"
                                                               : "abnormal";
      envelope = SessionEnvelope(*session_, false, text);
      session_.reset();
    }
    Enqueue(std::move(envelope));
  } catch (...) {
  }
}

void CrashReportClient::Enqueue(std::string envelope) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= MaxQueuedEnvelopes) return;
    queue_.push_back(std::move(envelope));
  }
  wake_.notify_one();
}

bool CrashReportClient::Flush(std::chrono::milliseconds timeout) noexcept {
  if (!endpoint_) return true;
  try {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
  } catch (...) {
    return false;
  }
}

void CrashReportClient::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    try {
      Deliver(envelope);
    } catch (...) {
      // A lost report is not an error of the installer.
    }
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void CrashReportClient::Deliver(const std::string& envelope) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  std::string auth = fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}",
                                 ClientName, options_.Release, endpoint_->PublicKey);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, endpoint_->EnvelopeUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.SendTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  // Shutting the client down ends a delivery in progress.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                   +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     auto* client = static_cast<CrashReportClient*>(self);
                     std::lock_guard lock(client->mutex_);
                     return client->stopping_ ? 1 : 0;
                   });
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

namespace {
std::mutex g_mutex;
std::shared_ptr<CrashReportClient> g_client;
}  // namespace

void CrashReporting::Init(CrashReportingOptions options) {
  auto client = std::make_shared<CrashReportClient>(std::move(options));
  std::lock_guard lock(g_mutex);
  g_client = std::move(client);
}

std::shared_ptr<CrashReportClient> CrashReporting::Current() {
  std::lock_guard lock(g_mutex);
  return g_client;
}

void CrashReporting::CaptureException(std::exception_ptr error) noexcept {
  if (auto client = Current()) client->CaptureException(std::move(error));
}

void CrashReporting::StartSession() noexcept {
  if (auto client = Current()) client->StartSession();
}

void CrashReporting::EndSession(SessionEndStatus status) noexcept {
  if (auto client = Current()) client->EndSession(status);
}

bool CrashReporting::Flush(std::chrono::milliseconds timeout) noexcept {
  auto client = Current();
  return client ? client->Flush(timeout) : true;
}

}  // namespace Quarn
