#pragma once
// The engine's one string comparison for every ordering and set of names
// (mirror host tie-break, canonical JSON member order, key maps, packager file
// order, planner sets). Ordinal: byte-wise over UTF-8, case-sensitive.

#include <string_view>

namespace TolvarExpress {

struct NameComparer {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
  static int Compare(std::string_view a, std::string_view b) noexcept {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  static bool Equals(std::string_view a, std::string_view b) noexcept { return a == b; }
};

}  // namespace TolvarExpress
