#pragma once

#include <optional>
#include <string>
#include <vector>

namespace TolvarExpress::Manifests {

// Where the installed application lies (relative to the install root) and the
// arguments it is started with. WorkingDir is carried only.
struct LaunchSpec {
  std::string Bin;
  std::vector<std::string> Args;
  std::optional<std::string> WorkingDir = std::nullopt;

  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

}  // namespace TolvarExpress::Manifests
