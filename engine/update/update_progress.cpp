/*
 * Builds the progress reports of an update and hands them to the caller's sink synchronously, on
 * the calling thread. Both ways through the adapter end in Translate, which keeps no state between
 * reports.
 */
#include "engine/update/update_progress.hpp"

namespace TolvarExpress::Engine {

DownloadProgressAdapter::DownloadProgressAdapter(UpdateProgressSink sink, std::string_view item,
                                               std::int64_t declared_size)
    : sink_(std::move(sink)), item_(item), declared_size_(declared_size) {}

UpdateProgress DownloadProgressAdapter::Translate(const Abstractions::ContentProgress& progress,
                                                 std::string_view item, std::int64_t declared_size) {
  std::optional<std::int64_t> total;
  // A reported total of 0 counts as unknown: with 50 bytes received and 200 declared, the total
  // becomes 200 and the fraction 0.25.
  if (progress.TotalBytes && *progress.TotalBytes > 0)
    total = progress.TotalBytes;
  else if (declared_size > 0)
    total = declared_size;
  std::optional<double> fraction;
  if (total) fraction = static_cast<double>(progress.BytesReceived) / static_cast<double>(*total);
  return UpdateProgress{std::string(DownloadPhase), std::string(item), progress.BytesReceived, total, fraction};
}

void DownloadProgressAdapter::Report(const Abstractions::ContentProgress& progress) const {
  if (sink_) sink_(Translate(progress, item_, declared_size_));
}

Abstractions::ContentProgressSink DownloadProgressAdapter::AsContentSink() const {
  // Without this check the lambda would call an empty std::function, which throws
  // std::bad_function_call.
  if (!sink_) return {};
  // Captures copies rather than this, so the returned sink stays valid after the adapter is
  // destroyed.
  return [sink = sink_, item = item_, declared = declared_size_](const Abstractions::ContentProgress& progress) {
    sink(Translate(progress, item, declared));
  };
}

void Report(const UpdateProgressSink& progress, std::string_view phase, std::optional<std::string_view> item,
            std::optional<std::int64_t> total) {
  if (!progress) return;
  progress(UpdateProgress{std::string(phase), item ? std::optional<std::string>(std::string(*item)) : std::nullopt,
                          0, total, std::nullopt});
}

}  // namespace TolvarExpress::Engine
