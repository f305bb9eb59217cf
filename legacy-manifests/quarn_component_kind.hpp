#pragma once
// The kind of a legacy component. In documents it is its integer value; in
// manifest URLs it is its member name.

#include <cstdint>
#include <string>

namespace Quarn::UpdateSystem {

enum class QuarnComponentKind : std::int32_t {
  Core = 0,
  Ui = 1,
  Tools = 2,
};

// The member's name exactly as declared ("Core", "Ui", "Tools"); a value that
// names no member gives its decimal number.
std::string ToName(QuarnComponentKind kind);

}  // namespace Quarn::UpdateSystem
