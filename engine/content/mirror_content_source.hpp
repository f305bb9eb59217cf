#pragma once
// A content source over several others (one per host), tried in turn until
// one delivers. A source that fails is penalised: for the rest of this
// object's life it is tried only after every source that has not failed, so a
// dead mirror costs at most one attempt per call once a healthy one exists.
// Only the caller's own stop ends the sequence early.
//
// A source that does not hold the key (ContentNotFoundException) is passed
// over without penalty: one missing object says nothing about the mirror's
// health, and penalising it would push a sound mirror behind a dead one.

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/content_source.hpp"
#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/exceptions.hpp"
#include "engine/core/logger.hpp"

namespace TolvarExpress::Content {

// Warning written when a source fails and is penalised; values: the source's
// index, the key.
inline constexpr std::string_view MirrorFailureWarning =
    "Content source {SourceIndex} failed for {Key}; it is tried last from now on";
inline constexpr std::string_view EmptySourceListMessage = "At least one content source is required (sources)";

class MirrorContentSource final : public Abstractions::IContentSource {
 public:
  // sources in preferred order; a source is known by its index in this list.
  explicit MirrorContentSource(std::vector<std::shared_ptr<Abstractions::IContentSource>> sources,
                               std::shared_ptr<Core::ILogger> log = nullptr);

  const std::vector<std::shared_ptr<Abstractions::IContentSource>>& Sources() const noexcept { return sources_; }

  // Indices for the next pass: the healthy ones ascending, then the penalised
  // ones ascending.
  std::vector<std::size_t> Order() const;
  void Penalize(std::size_t index);

  using IContentSource::GetBytes;
  std::vector<std::byte> GetBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                  std::stop_token token) override;
  std::vector<std::byte> GetCheckedBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                         const Abstractions::BodyCheck& check, std::stop_token token) override;
  void DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                      const std::optional<std::string>& expected_hash, Abstractions::ByteLimit max_bytes,
                      const Abstractions::ContentProgressSink& progress, std::stop_token token) override;
  using IContentSource::DownloadToFile;

  // Runs operation(source, token) on the sources in Order (computed once, at
  // the start) until one succeeds. When all fail: a ContentNotFoundException
  // for key with the last failure as its inner error; when that failure was
  // not a missing key, a ContentUnavailableException whose message names it.
  template <class Operation>
  auto TryEach(const std::string& key, Operation&& operation, const std::stop_token& token)
      -> decltype(operation(std::declval<Abstractions::IContentSource&>(), token)) {
    std::exception_ptr last;
    for (std::size_t index : Order()) {
      try {
        return operation(*sources_[index], token);
      } catch (const Core::OperationCanceledException&) {
        if (token.stop_requested()) throw;
        Fail(index, key, std::current_exception(), last);
      } catch (const Abstractions::ContentNotFoundException&) {
        last = std::current_exception();
      } catch (...) {
        Fail(index, key, std::current_exception(), last);
      }
    }
    ThrowAllFailed(key, last);
  }

 private:
  // After every source failed: the last failure, named by the error's message
  // unless it was itself a missing key (ContentUnavailableException or
  // ContentNotFoundException; either way the failure is the inner error).
  [[noreturn]] static void ThrowAllFailed(const std::string& key, const std::exception_ptr& last);
  void Fail(std::size_t index, const std::string& key, std::exception_ptr error, std::exception_ptr& last);

  std::vector<std::shared_ptr<Abstractions::IContentSource>> sources_;
  std::shared_ptr<Core::ILogger> log_;
  mutable std::mutex gate_;
  std::set<std::size_t> penalized_;
};

}  // namespace TolvarExpress::Content
