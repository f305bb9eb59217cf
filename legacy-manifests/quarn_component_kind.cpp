/*
 * Maps a component kind to its text form through a fixed switch.
 */
#include "legacy-manifests/quarn_component_kind.hpp"

namespace Quarn::UpdateSystem {

std::string ToName(QuarnComponentKind kind) {
  switch (kind) {
    case QuarnComponentKind::Core:
      return "Core";
    case QuarnComponentKind::Ui:
      return "Ui";
    case QuarnComponentKind::Tools:
      return "Tools";
  }
  // Any value without a case lands here, so 3 gives "3".
  return std::to_string(static_cast<std::int32_t>(kind));
}

}  // namespace Quarn::UpdateSystem
