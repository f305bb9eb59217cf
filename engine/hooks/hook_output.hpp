#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace TolvarExpress::Hooks {

// One file a hook produces: RelativePath is the hook's Target (a safe relative
// path under the package's TargetRoot), Content the file's whole content.
struct HookOutput {
  std::string RelativePath;
  std::vector<std::byte> Content;

  friend bool operator==(const HookOutput&, const HookOutput&) = default;
};

}  // namespace TolvarExpress::Hooks
