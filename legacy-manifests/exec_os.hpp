#pragma once
// The executable that belongs to a component, per operating system. Carried
// inside component manifests; nothing in the model starts it.

#include <cstddef>

#include "legacy-manifests/record_support.hpp"

namespace Quarn::UpdateSystem {

class ExecTarget {
 public:
  ExecTarget(NullableString bin, StringList args, NullableString base_folder)
      : bin_(std::move(bin)), args_(std::move(args)), base_folder_(std::move(base_folder)) {}

  const NullableString& Bin() const noexcept { return bin_; }
  const StringList& Args() const noexcept { return args_; }
  const NullableString& BaseFolder() const noexcept { return base_folder_; }

  // Args compare by identity: the same list object, or both absent.
  bool operator==(const ExecTarget& other) const noexcept {
    return bin_ == other.bin_ && args_ == other.args_ && base_folder_ == other.base_folder_;
  }
  std::size_t GetHashCode() const noexcept { return Detail::HashValues(bin_, args_, base_folder_); }

 private:
  NullableString bin_;
  StringList args_;
  NullableString base_folder_;
};

class ExecOs {
 public:
  explicit ExecOs(Ref<ExecTarget> windows) : windows_(std::move(windows)) {}

  const Ref<ExecTarget>& Windows() const noexcept { return windows_; }

  bool operator==(const ExecOs& other) const noexcept { return Detail::RefEquals(windows_, other.windows_); }
  std::size_t GetHashCode() const noexcept { return Detail::HashValues(windows_); }

 private:
  Ref<ExecTarget> windows_;
};

}  // namespace Quarn::UpdateSystem
