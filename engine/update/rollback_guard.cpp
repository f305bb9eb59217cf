#include "engine/update/rollback_guard.hpp"

#include <fmt/format.h>

#include "engine/abstractions/tolvar_exception.hpp"
#include "engine/core/ascii_case.hpp"

namespace TolvarExpress::Engine {

bool SameChannel(std::string_view a, std::string_view b) noexcept { return Core::EqualsIgnoreCase(a, b); }

std::string RollbackRefusedMessage(std::int64_t release_seq, std::int64_t installed_seq,
                                   std::string_view installed_channel) {
  return fmt::format("{}{}{}{}{}{}", RollbackRefusedText1, release_seq, RollbackRefusedText2, installed_seq,
                     RollbackRefusedText3, installed_channel);
}

void CheckRollback(const Manifests::ReleaseManifest& release, const Manifests::LocalInstallState& installed,
                   bool allow_rollback) {
  if (allow_rollback) return;
  if (!SameChannel(release.Channel, installed.Channel)) return;
  if (release.ReleaseSeq >= installed.ReleaseSeq) return;
  throw Abstractions::TolvarException(
      RollbackRefusedMessage(release.ReleaseSeq, installed.ReleaseSeq, installed.Channel));
}

}  // namespace TolvarExpress::Engine
