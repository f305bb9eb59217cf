#pragma once
// Progress of an update run as the installer's pages see it: a phase, the
// item being transferred, and bytes. Reports arrive on whatever thread the
// work runs on; consumers marshal to their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/abstractions/content_progress.hpp"

namespace TolvarExpress::Engine {

// The phases, compared exactly by every reader.
inline constexpr std::string_view StartPhase = "start";        // once, before anything is checked
inline constexpr std::string_view DownloadPhase = "download";  // a download begins, and each byte update
inline constexpr std::string_view ApplyPhase = "apply";        // before unpacking or staging, before the commit
inline constexpr std::string_view DonePhase = "done";          // once, after a successful commit

// Items of a download report, shown to the user inside a phase sentence.
inline constexpr std::string_view MonolithItem = "application";
inline constexpr std::string_view BootstrapperItem = "installer";

struct UpdateProgress {
  std::string Phase;
  std::optional<std::string> Item;
  // Bytes received so far in the current transfer; 0 outside transfers.
  std::int64_t BytesReceived = 0;
  std::optional<std::int64_t> TotalBytes;
  // BytesReceived / TotalBytes when the total is known and above 0.
  std::optional<double> Fraction;

  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

// Receives progress reports; an empty function means the caller wants none.
using UpdateProgressSink = std::function<void(const UpdateProgress&)>;

// Sends a report of phase (0 bytes received, no fraction) when there is a sink.
void Report(const UpdateProgressSink& progress, std::string_view phase, std::optional<std::string_view> item = {},
            std::optional<std::int64_t> total = std::nullopt);

// Turns a content source's byte reports for one artifact into download-phase
// reports for the update sink. The total is the report's own when above 0,
// else the artifact's declared size when above 0, else unknown; the fraction
// is not clamped (a host sending more than declared shows above 1).
class DownloadProgressAdapter {
 public:
  DownloadProgressAdapter(UpdateProgressSink sink, std::string_view item, std::int64_t declared_size);

  // Nothing when the adapter has no sink.
  void Report(const Abstractions::ContentProgress& progress) const;
  // A content sink that forwards to Report; empty when there is no sink.
  Abstractions::ContentProgressSink AsContentSink() const;

  static UpdateProgress Translate(const Abstractions::ContentProgress& progress, std::string_view item,
                                  std::int64_t declared_size);

 private:
  UpdateProgressSink sink_;
  std::string item_;
  std::int64_t declared_size_;
};

}  // namespace TolvarExpress::Engine
