#pragma once
// The installer's crash-reporting client: captured failures, transactions and
// the session are sent to a crash-reporting service of the Sentry kind as
// envelopes (the service's public ingestion format: a header line, then one
// item header and payload per item) by one background thread over libcurl.
//
// What callers rely on:
//  - an empty endpoint (or one that does not parse) sends nothing at all;
//  - every event passes EventFilter and every transaction TransactionFilter
//    (after TracesSampler chose to keep it) before it is queued; a filter that
//    answers none drops it; filters and sampler are called on the caller's
//    thread, which may be any thread;
//  - no session exists until StartSession; ending one that never started does
//    nothing;
//  - CaptureException and every other call never fail the caller;
//  - Flush returns after at most its time limit, sent or not.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quarn {

struct CrashExceptionInfo {
  std::string Type;
  std::string Value;
};

struct CrashEvent {
  std::string EventId;  // 32 lower-case hexadecimal digits
  std::chrono::system_clock::time_point Timestamp;
  std::string Level = "error";
  // The chain of errors, the innermost cause first and the caught error last.
  std::vector<CrashExceptionInfo> Exceptions;
};

struct CrashTransaction {
  std::string EventId;
  std::string TraceId;  // 32 hexadecimal digits
  std::string SpanId;   // 16 hexadecimal digits
  std::string Name;
  std::string Operation;
  std::chrono::system_clock::time_point Start;
  std::chrono::system_clock::time_point End;
};

// What the filters get beside the event: the captured error, when there is one.
struct CrashHint {
  std::exception_ptr Error;
};

struct SamplingContext {
  std::string TransactionName;
  std::string Operation;
};

// The end states of a session; Exited is the first.
enum class SessionEndStatus { Exited = 0, Crashed = 1, Abnormal = 2 };

struct CrashReportingOptions {
  // The service's client address ("scheme://key@host[:port][/path]/project");
  // empty turns reporting off.
  std::string Endpoint;
  // When on, a session starts with the client.
  bool AutoSessionTracking = false;
  std::function<std::optional<CrashEvent>(CrashEvent, const CrashHint&)> EventFilter;
  std::function<std::optional<CrashTransaction>(CrashTransaction, const CrashHint&)> TransactionFilter;
  // The share of transactions kept, 0.0 to 1.0; none keeps none.
  std::function<double(const SamplingContext&)> TracesSampler;
  std::string Release;
  // Limit of one delivery; Flush limits the caller's wait separately.
  std::chrono::milliseconds SendTimeout{30000};
};

// The parts of an endpoint that a delivery needs.
struct CrashEndpoint {
  std::string PublicKey;
  std::string EnvelopeUrl;
  // Parsed from an endpoint text; none when it is empty or malformed (only
  // http and https are accepted).
  static std::optional<CrashEndpoint> Parse(const std::string& endpoint);
};

class CrashReportClient {
 public:
  explicit CrashReportClient(CrashReportingOptions options);
  ~CrashReportClient();
  CrashReportClient(const CrashReportClient&) = delete;
  CrashReportClient& operator=(const CrashReportClient&) = delete;

  bool IsEnabled() const noexcept { return endpoint_.has_value(); }

  void CaptureException(std::exception_ptr error) noexcept;
  void CaptureTransaction(const std::string& name, const std::string& operation,
                          std::chrono::system_clock::time_point start,
                          std::chrono::system_clock::time_point end) noexcept;
  void StartSession() noexcept;
  void EndSession(SessionEndStatus status) noexcept;
  // True when everything queued was delivered (or dropped) within timeout.
  bool Flush(std::chrono::milliseconds timeout) noexcept;

  // The error chain of a captured error, innermost first (exposed for tests).
  static std::vector<CrashExceptionInfo> DescribeChain(const std::exception_ptr& error);

 private:
  struct Session {
    std::string Id;
    std::chrono::system_clock::time_point Started;
    int Errors = 0;
  };

  void Enqueue(std::string envelope);
  void Run();
  void Deliver(const std::string& envelope);
  std::string SessionEnvelope(const Session& session, bool init, const char* status);

  CrashReportingOptions options_;
  std::optional<CrashEndpoint> endpoint_;

  std::mutex session_mutex_;
  std::optional<Session> session_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// The process-wide client. Calls made before Init, or after a failed Init, do
// nothing; every call is safe from any thread.
class CrashReporting {
 public:
  static void Init(CrashReportingOptions options);
  static std::shared_ptr<CrashReportClient> Current();
  static void CaptureException(std::exception_ptr error) noexcept;
  static void StartSession() noexcept;
  static void EndSession(SessionEndStatus status) noexcept;
  static bool Flush(std::chrono::milliseconds timeout) noexcept;
};

}  // namespace Quarn
