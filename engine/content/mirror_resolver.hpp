#pragma once
// Turns the mirror list of a verified configuration manifest into the content
// source of a resolved release: mirrors ordered by how well their regions fit
// the client's region, then by priority, then by host, one HTTP source each,
// wrapped in that order in a failover source. The order is fixed when built;
// run-time penalties only move failing mirrors further back.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abstractions/content_source.hpp"
#include "engine/content/http_client.hpp"
#include "engine/content/http_content_source.hpp"
#include "engine/core/logger.hpp"
#include "engine/manifests/config_manifest.hpp"
#include "engine/manifests/mirror_entry.hpp"

namespace TolvarExpress::Content {

inline constexpr std::string_view NoMirrorsMessage = "The configuration manifest lists no content mirrors";

class MirrorResolver {
 public:
  // A MirrorContentSource over one HttpContentSource per mirror, each with
  // limits, in OrderMirrors order. No mirrors: TolvarException(NoMirrorsMessage).
  static std::shared_ptr<Abstractions::IContentSource> Build(const Manifests::ConfigManifest& config,
                                                             std::shared_ptr<HttpClient> http,
                                                             const std::optional<std::string>& region,
                                                             std::shared_ptr<Core::ILogger> log = nullptr,
                                                             const HttpTransferLimits& limits = {});

  // A new list in preference order: region rank descending, priority
  // ascending, host ascending (NameComparer); ties keep configuration order.
  // The region is trimmed and upper-cased first.
  static std::vector<Manifests::MirrorEntry> OrderMirrors(std::span<const Manifests::MirrorEntry> mirrors,
                                                          const std::optional<std::string>& region);

  // 2: one of the mirror's regions equals the (normalised) client region,
  // ignoring case; 1: no region list, an empty one, or one holding Wildcard;
  // 0: otherwise.
  static int RegionRank(const Manifests::MirrorEntry& mirror, const std::optional<std::string>& region);

  // The client's two-letter region from a POSIX locale name such as
  // "de_DE.UTF-8" or "pt_BR@euro"; none for "C", "POSIX" or no territory.
  static std::optional<std::string> RegionFromLocale(std::string_view locale);
  // The region of the process's locale: the first set of LC_ALL, LC_MESSAGES
  // and LANG.
  static std::optional<std::string> CurrentRegion();
};

}  // namespace TolvarExpress::Content
