#pragma once

#include <optional>
#include <string>

namespace TolvarExpress::Manifests {

// An instruction to make one extra file after a package's files are in place:
// Kind TextHookKind writes Query (VersionQuery standing for the package
// version), CopyHookKind copies the installed file at Origin; both write
// Target. Override is carried only.
struct HookDef {
  std::string Id;
  std::string Kind;
  std::optional<std::string> Query = std::nullopt;
  std::optional<std::string> Origin = std::nullopt;
  std::optional<std::string> Target = std::nullopt;
  bool Override = false;

  friend bool operator==(const HookDef&, const HookDef&) = default;
};

}  // namespace TolvarExpress::Manifests
