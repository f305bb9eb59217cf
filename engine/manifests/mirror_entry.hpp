#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/manifests/manifest_texts.hpp"

namespace TolvarExpress::Manifests {

// One content mirror. Regions absent or empty (or holding Wildcard) serves
// every client region; a lower Priority is tried first.
struct MirrorEntry {
  std::string Host;
  std::optional<std::vector<std::string>> Regions = std::nullopt;
  std::int32_t Priority = 0;
  std::string Scheme = std::string(DefaultScheme);

  friend bool operator==(const MirrorEntry&, const MirrorEntry&) = default;
};

}  // namespace TolvarExpress::Manifests
