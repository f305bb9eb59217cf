/*
 * Fails over between content sources: the public fetch calls check their limit, then pass a lambda
 * to TryEach, which runs it on the sources in the sequence given by Order. Fail records an error,
 * moves its source to the back of later passes and logs it, and ThrowAllFailed turns the last
 * error into the one the caller sees. The penalised set is the state that changes between calls,
 * and gate_ guards it.
 */
#include "engine/content/mirror_content_source.hpp"

namespace TolvarExpress::Content {

MirrorContentSource::MirrorContentSource(std::vector<std::shared_ptr<Abstractions::IContentSource>> sources,
                                         std::shared_ptr<Core::ILogger> log)
    : sources_(std::move(sources)), log_(log ? std::move(log) : Core::NullLogger::Instance()) {
  if (sources_.empty()) throw Core::ArgumentException(std::string(EmptySourceListMessage));
  // Refused here because TryEach dereferences each pointer without a check.
  for (const auto& source : sources_)
    if (!source) throw Core::ArgumentException("A content source in the list is missing (sources)");
}

// Returns a copy made under the lock, so a pass keeps its sequence while other threads penalise
// sources. With three sources and 0 and 2 penalised, the result is 1, 0, 2.
std::vector<std::size_t> MirrorContentSource::Order() const {
  std::lock_guard lock(gate_);
  std::vector<std::size_t> order;
  order.reserve(sources_.size());
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (!penalized_.contains(i)) order.push_back(i);
  order.insert(order.end(), penalized_.begin(), penalized_.end());
  return order;
}

void MirrorContentSource::Penalize(std::size_t index) {
  std::lock_guard lock(gate_);
  penalized_.insert(index);
}

// Rethrows the stored exception only to sort it by type. last must not be null, which holds
// because the constructor refuses an empty list and each failed attempt sets it.
void MirrorContentSource::ThrowAllFailed(const std::string& key, const std::exception_ptr& last) {
  try {
    // Has to stand before the ContentNotFoundException handler, which would also catch this more
    // specific type and lose the named cause.
    std::rethrow_exception(last);
  } catch (const Abstractions::ContentUnavailableException&) {
    // A failover inside this one: its failure names the cause already.
  } catch (const Abstractions::ContentNotFoundException&) {
    throw Abstractions::ContentNotFoundException(key, last);
  } catch (...) {
  }
  throw Abstractions::ContentUnavailableException(key, last);
}

void MirrorContentSource::Fail(std::size_t index, const std::string& key, std::exception_ptr error,
                               std::exception_ptr& last) {
  // Stored before error is moved into the log call below.
  last = error;
  Penalize(index);
  log_->Warning(MirrorFailureWarning, {{"SourceIndex", index}, {"Key", key}}, std::move(error));
}

std::vector<std::byte> MirrorContentSource::GetBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                                     std::stop_token token) {
  // Checked outside TryEach, so an exception from it reaches the caller directly and no source is
  // penalised for a bad argument.
  Abstractions::CheckByteLimit(max_bytes);
  return TryEach(
      key,
      [&](Abstractions::IContentSource& source, const std::stop_token& t) {
        return source.GetBytes(key, max_bytes, t);
      },
      token);
}

std::vector<std::byte> MirrorContentSource::GetCheckedBytes(const std::string& key, Abstractions::ByteLimit max_bytes,
                                                            const Abstractions::BodyCheck& check,
                                                            std::stop_token token) {
  Abstractions::CheckByteLimit(max_bytes);
  return TryEach(
      key,
      [&](Abstractions::IContentSource& source, const std::stop_token& t) {
        // The check runs within the attempt, so a source that throws over a refused body is
        // followed by the next one.
        return source.GetCheckedBytes(key, max_bytes, check, t);
      },
      token);
}

void MirrorContentSource::DownloadToFile(const std::string& key, const std::filesystem::path& destination,
                                         const std::optional<std::string>& expected_hash,
                                         Abstractions::ByteLimit max_bytes,
                                         const Abstractions::ContentProgressSink& progress, std::stop_token token) {
  Abstractions::CheckByteLimit(max_bytes);
  TryEach(
      key,
      [&](Abstractions::IContentSource& source, const std::stop_token& t) {
        // Every source gets the same destination, which lets a later one carry on from a part file
        // an earlier one left.
        source.DownloadToFile(key, destination, expected_hash, max_bytes, progress, t);
      },
      token);
}

}  // namespace TolvarExpress::Content
